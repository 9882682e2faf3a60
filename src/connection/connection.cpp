#include "connection/connection.hpp"

#include <algorithm>

#include "nat/punch.hpp"

namespace wux::connection {

namespace {

using namespace std::chrono_literals;
using Step = Machine::Step;
using Stage = Machine::Stage;
using Reason = path::Recovery::Reason;

// One punch round of a recovery; then a new gather.
constexpr auto kRoundLimit = 20s;
constexpr auto kPinLimit = 10s;
// How often the provider looks at its exit's state.
constexpr auto kExitCheck = 5s;
// The engine is asked about its handshake at once, whenever the peer's
// datagrams reach it, and otherwise at growing pauses up to this.
constexpr auto kHandshakeFirst = 50ms;
constexpr auto kHandshakeMax = 1s;

int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool sameCandidates(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

Host::~Host() = default;

Connection::Connection(path::Manager& mgr, rendezvous::Client& client, Setup setup, Host& host, Observer observe)
    : mgr_(mgr),
      client_(client),
      setup_(std::move(setup)),
      host_(host),
      observe_(std::move(observe)),
      machine_(Clock::now(), setup_.meetingLimit, setup_.times),
      relay_(mgr) {
  const identity::Identity& id = *setup_.pairing.id;
  met_.self.PeerID = id.Public.Fingerprint();
  met_.self.PubKey = id.Public.String();
  met_.self.Name = id.Name;
  met_.self.Caps = setup_.pairing.caps;
}

Connection::~Connection() {
  // Operations first: their callbacks point here.
  punch_.reset();
  gather_.reset();
  publish_.reset();
  poll_.reset();
  relayPublish_.reset();
  events_.Reset();
  netwatch_.reset();
}

void Connection::Start() {
  if (started_) return;
  started_ = true;
  events_ = mgr_.SubscribeEvents([this](const path::Event& ev) { onEvent(ev); });
  machine_.Begin(Clock::now());
  advance();
}

void Connection::Stop() {
  machine_.Stop();
  advance();
}

// Runs what the machine wants now; called after every event. Re-entry (a
// callback of something started here) is folded into one more round.
void Connection::advance() {
  if (advancing_) {
    again_ = true;
    return;
  }
  advancing_ = true;
  do {
    again_ = false;
    const Step step = machine_.Next(Clock::now());
    flush();
    if (step == Step::End) {
      fail(Error());
      break;
    }
    if (step != Step::Punch) dropPunch();
    switch (step) {
      case Step::Gather:
        if (!gather_) startGather();
        break;
      case Step::Publish:
        if (!publish_) startPublish();
        break;
      case Step::Await:
      case Step::Punch:
        if (step == Step::Punch) ensurePunch();
        ensurePoll();
        serveRelay();
        break;
      case Step::Hold:
      case Step::Wait:
        if (machine_.stage() == Stage::Connected) {
          ensurePoll();
          serveRelay();
        }
        break;
      case Step::BringUp:
      case Step::CheckHandshake:
      case Step::Connect:
        // From the top of the loop (RunStep). No record is taken meanwhile:
        // the connected state's first poll asks for what came since.
        poll_.reset();
        break;
      case Step::End: break;
    }
    flush();
    armWake();
  } while (again_);
  advancing_ = false;
}

void Connection::flush() {
  for (Machine::Event e : machine_.TakeEvents()) {
    if (!observe_) continue;
    switch (e) {
      case Machine::Event::Published: observe_(Progress::Published); break;
      case Machine::Event::Reminder: observe_(Progress::Reminder); break;
      case Machine::Event::PeerReady: observe_(Progress::PeerReady); break;
      case Machine::Event::Punched: observe_(Progress::Punched); break;
      case Machine::Event::Connected: observe_(Progress::Connected); break;
      case Machine::Event::Lost: observe_(Progress::Lost); break;
      case Machine::Event::Recovered: observe_(Progress::Recovered); break;
    }
  }
}

void Connection::armWake() {
  if (Ended()) {
    wake_.Reset();
    return;
  }
  const auto at = machine_.Wake();
  if (!at) {
    wake_.Reset();
    return;
  }
  wake_ = Loop::Current().At(*at, [this] {
    wake_.Reset();
    advance();
  });
}

// The machine ended: what it was doing stops, and the error says why.
void Connection::fail(Error e) {
  if (!Ended()) machine_.Stop();
  if (e && !err_) err_ = std::move(e);
  const Error late(DeadlineExceeded);
  switch (machine_.ending()) {
    case Ending::AwaitFailed:
      if (!err_) err_ = poll_ ? poll_->Aborted(late) : Errorf("{}", W(late));
      break;
    case Ending::PunchFailed:
      if (!punchFailure_) {
        PunchFailure f;
        f.own = met_.own;
        f.peer = met_.peer;
        f.relayWhy = relay_.Why();
        size_t probedBy = 0;
        if (punch_) {
          f.targets = punch_->meet().Targets();
          probedBy = punch_->meet().ProbedBy();
        }
        f.relayTried = !met_.peer.Relay.empty() || mgr_.Relayed().has_value();
        f.err = err_ ? err_
                     : Errorf("wux: 打洞超时,{} 个候选地址都没打通(收到过 {} 个对端探测包): {}", f.targets, probedBy,
                              W(late));
        punchFailure_ = std::move(f);
      }
      if (!err_) err_ = punchFailure_->err;
      break;
    default: break;
  }
  punch_.reset();
  gather_.reset();
  publish_.reset();
  poll_.reset();
  relayPublish_.reset();
  wake_.Reset();
  roundTimer_.Reset();
  handshakeTimer_.Reset();
  exitTimer_.Reset();
  pollRetry_.Reset();
  netwatch_.reset();
  flush();
}

// ---- the meeting's and the recovery's asynchronous steps ----

void Connection::startGather() {
  const bool recovering = machine_.stage() == Stage::Connected;
  if (recovering && (pinsFor_ != std::vector<AddrPort>{} || pinsDue_)) {
    // The pins go back to the path's own first (from the top of the loop).
    pinsWanted_ = std::vector<AddrPort>{};
    pinsDue_ = true;
    return;
  }
  gather_ = nat::StartGather(&mgr_, setup_.servers.stun,
                             [this](Result<std::vector<nat::Candidate>> r) { gathered(std::move(r)); });
}

void Connection::gathered(Result<std::vector<nat::Candidate>> r) {
  gather_.reset();
  const auto now = Clock::now();
  if (machine_.stage() == Stage::Connected) {
    std::vector<nat::Candidate> usable;
    if (r)
      std::copy_if(r->begin(), r->end(), std::back_inserter(usable),
                   [](const nat::Candidate& c) { return !IsOverlay(c.Addr.addr()); });
    if (!usable.empty()) met_.self.Candidates = CandidateStrings(usable);
    machine_.Gathered(now, !usable.empty());
  } else if (r) {
    met_.own = *r;
    met_.self.Candidates = CandidateStrings(*r);
    machine_.Gathered(now, true);
  } else {
    err_ = r.error();
    machine_.Gathered(now, false);
  }
  advance();
}

void Connection::startPublish() {
  met_.self.Relay = relay_.Relays();
  const bool carried = !met_.self.Relay.empty();
  publish_ = client_.StartPublish(setup_.pairing.token, met_.self, [this, carried](Result<rendezvous::Published> r) {
    publish_.reset();
    if (r) {
      if (carried) relay_.MarkPublished();
      turnDue_ = *r;
    } else if (machine_.stage() != Stage::Connected) {
      err_ = r.error();
    }
    machine_.Published(Clock::now(), r.has_value());
    advance();
  });
}

void Connection::ensurePoll() {
  if (poll_ || pollRetry_) return;
  if (machine_.stage() == Stage::Punching && pollFailed_) return;
  poll_ = client_.StartAwait(setup_.pairing.token, met_.self.PeerID,
                             [this](Result<rendezvous::Endpoint> r) { polled(std::move(r)); });
}

void Connection::polled(Result<rendezvous::Endpoint> r) {
  poll_.reset();
  if (r) {
    peerRecord(*r);
  } else {
    switch (machine_.stage()) {
      case Stage::Awaiting:
        err_ = r.error();
        machine_.AwaitFailed(Clock::now());
        break;
      case Stage::Punching: pollFailed_ = true; break;  // the service failed: punch on without it
      case Stage::Connected:
        // The service failed (its own retries are used up): ask again later.
        pollRetry_ = Loop::Current().After(path::Recovery::kRetry, [this] {
          pollRetry_.Reset();
          advance();
        });
        break;
      default: break;
    }
  }
  advance();
}

void Connection::peerRecord(const rendezvous::Endpoint& e) {
  const auto now = Clock::now();
  switch (machine_.stage()) {
    case Stage::Awaiting:
      met_.peer = e;
      machine_.PeerRecord(now, false);
      break;
    case Stage::Punching:
      met_.peer = e;
      if (punch_) punch_->SetPeerRelays(RelayAddrs(e.Relay));
      break;
    case Stage::Connected: {
      if (e.Status != shownStatus_) {
        shownStatus_ = e.Status;
        const bool show = !e.Status.empty();
        met_.peer.Status = e.Status;
        if (show && observe_) observe_(Progress::PeerStatus);
      }
      const bool moved = !sameCandidates(e.Candidates, met_.peer.Candidates);
      met_.peer = e;
      machine_.PeerRecord(now, moved);
      break;
    }
    default: break;
  }
}

void Connection::ensurePunch() {
  const bool meeting = machine_.stage() == Stage::Punching;
  if (punch_) {
    // A newer record of the peer while recovering: punch with it.
    if (meeting || machine_.PeerRecords() == punchRound_) return;
    dropPunch();
  }
  std::vector<AddrPort> direct;
  const auto relays = RelayAddrs(met_.peer.Relay);
  if (meeting) {
    direct = nat::usableTargets(ToCandidates(met_.peer.Candidates));
  } else {
    direct = RecoveryTargets(met_.self.Candidates, met_.peer.Candidates);
    std::vector<AddrPort> probing = direct;
    probing.insert(probing.end(), relays.begin(), relays.end());
    if (probing != pinsFor_ || pinsDue_) {
      // What the round probes is pinned first (from the top of the loop).
      pinsWanted_ = std::move(probing);
      pinsDue_ = true;
      return;
    }
  }
  punchRound_ = machine_.PeerRecords();
  punch_ = std::make_unique<path::MeetRun>(mgr_, direct, ProbeAuthOf(setup_.pairing), [this] {
    // Acted on from a timer of its own: the punch's callbacks are on the stack.
    punchDoneTimer_ = Loop::Current().After(Duration::zero(), [this] {
      punchDoneTimer_.Reset();
      punchDone();
    });
  });
  punch_->SetPeerRelays(relays);
  if (!meeting) {
    roundTimer_ = Loop::Current().After(kRoundLimit, [this] {
      roundTimer_.Reset();
      dropPunch();
      machine_.PunchEnded(Clock::now(), false);
      advance();
    });
  }
}

void Connection::punchDone() {
  if (!punch_) return;
  const bool meeting = machine_.stage() == Stage::Punching;
  auto chosen = punch_->Commit();
  if (meeting && chosen) met_.path = *chosen;
  if (meeting && !chosen) (void)0;  // the failure is recorded as the machine ends
  if (!meeting && chosen) {
    pinsWanted_ = std::vector<AddrPort>{};
    pinsDue_ = true;
  }
  if (meeting && !chosen) {
    machine_.PunchEnded(Clock::now(), false);
    advance();
    return;
  }
  dropPunch();
  machine_.PunchEnded(Clock::now(), chosen.has_value());
  advance();
}

void Connection::dropPunch() {
  punch_.reset();
  roundTimer_.Reset();
  punchDoneTimer_.Reset();
}

// A publish besides the machine's own: the relayed address once it exists,
// fresh credentials (asked for, wanted, or about to expire).
void Connection::serveRelay() {
  if (relayBroken_ || relayPublish_ || publish_) return;
  const int64_t now = wallSeconds();
  const bool peerSeen = machine_.stage() == Stage::Punching || machine_.stage() == Stage::Connected;
  const bool wants = peerSeen && relay_.WantsCredentials(now);
  if (!relay_.Unpublished() && !relay_.NeedsCredentials() && !wants) return;
  if (wants) relay_.Asked(now);
  sidePublish([this](bool ok) {
    if (!ok) relayBroken_ = true;  // a failed publish only costs the relay: not tried again
  });
}

void Connection::sidePublish(std::function<void(bool)> then) {
  met_.self.Relay = relay_.Relays();
  const bool carried = !met_.self.Relay.empty();
  relayPublish_ = client_.StartPublish(setup_.pairing.token, met_.self,
                                       [this, carried, then = std::move(then)](Result<rendezvous::Published> r) {
                                         relayPublish_.reset();
                                         if (r) {
                                           if (carried) relay_.MarkPublished();
                                           turnDue_ = *r;
                                         }
                                         then(r.has_value());
                                         advance();
                                       });
}

void Connection::onEvent(const path::Event& ev) {
  relay_.OnEvent(ev);
  const auto now = Clock::now();
  const auto& cur = mgr_.Current();
  switch (ev.type) {
    case path::Event::Type::PathDead: machine_.Trigger(now, Reason::PathDead); break;
    case path::Event::Type::PathAlive: machine_.Alive(now); break;
    case path::Event::Type::RelayFailed:
    case path::Event::Type::RelayNeedsCredentials:
      // Only the allocation the tunnel goes through matters.
      if (cur && cur->leg == path::Leg::RelayOwn) machine_.Trigger(now, Reason::RelayLost);
      break;
    case path::Event::Type::PathMoved: repinPath_ = true; break;
    case path::Event::Type::TunnelHeard: machine_.CheckDue(); break;
    case path::Event::Type::RelayReady: break;
  }
  advance();
}

// The machine's addresses and default gateway, watched while connected
// (not the tunnel's own interface). Without a watch, dead-path detection
// still finds every loss, only later.
void Connection::watchNetwork() {
  netwatch::Options o;
  o.ignore = {host_.TunnelName()};
  auto w = netwatch::Start(Loop::Current(), o, [this](const netwatch::Snapshot& before, const netwatch::Snapshot& after) {
    onNetwork(before, after);
  });
  if (w) netwatch_ = std::move(*w);
}

void Connection::onNetwork(const netwatch::Snapshot& before, const netwatch::Snapshot& after) {
  if (before.gateway4 != after.gateway4) repin_ = true;
  if (before.addresses != after.addresses) machine_.Trigger(Clock::now(), Reason::AddressChange);
  advance();
}

void Connection::armExitCheck() {
  if (setup_.pairing.role != rendezvous::Role::Provider) return;
  exitTimer_ = Loop::Current().Every(kExitCheck, [this] { exitDue_ = true; });
}

void Connection::armHandshakeCheck(Duration after) {
  handshakeTimer_ = Loop::Current().After(after, [this] {
    handshakeTimer_.Reset();
    machine_.CheckDue();
  });
}

// ---- the steps from the top of the loop ----

bool Connection::StepDue() const {
  if (Ended()) return false;
  if (machine_.SystemStepDue()) return true;
  return turnDue_.has_value() || exitDue_ || repin_ || repinPath_ || pinsDue_;
}

void Connection::RunStep(const Context& ctx) {
  if (Ended() || !started_) return;
  if (turnDue_) runTurn(ctx);
  switch (machine_.stage()) {
    case Stage::BringingUp: runBringUp(ctx); break;
    case Stage::Handshaking:
      if (machine_.SystemStepDue()) runHandshake(ctx);
      break;
    case Stage::Connected:
      if (machine_.SystemStepDue()) runConnect(ctx);
      break;
    default: break;
  }
  if (!Ended() && machine_.stage() == Stage::Connected) {
    if (repin_) {
      // A pin is a route through the gateway of its time: after a change of
      // the default gateway every pin is made again.
      repin_ = false;
      auto [pctx, release] = WithTimeout(ctx, kPinLimit);
      auto want = pins_.empty() ? StayPins(setup_.servers.pins, mgr_.Current(), mgr_.RelayServer(), {}) : pins_;
      (void)host_.SetPins(pctx, {});
      pins_.clear();
      if (!host_.SetPins(pctx, want)) pins_ = std::move(want);
      release();
    }
    if (repinPath_) {
      repinPath_ = false;
      movePins(ctx, {});
    }
    if (pinsDue_) {
      pinsDue_ = false;
      movePins(ctx, pinsWanted_);
      pinsFor_ = pinsWanted_;
    }
    if (exitDue_) runExitCheck(ctx);
  }
  pinsDue_ = pinsDue_ && machine_.stage() == Stage::Connected;
  exitDue_ = false;
  advance();
}

void Connection::runTurn(const Context& ctx) {
  auto pub = std::move(*turnDue_);
  turnDue_.reset();
  relay_.OnPublished(ctx, pub);
}

void Connection::runBringUp(const Context& ctx) {
  if (Error e = host_.BringUp(ctx, met_)) {
    err_ = e;
    machine_.BroughtUp(Clock::now(), false);
    return;
  }
  machine_.BroughtUp(Clock::now(), true);
  handshakeEvery_ = kHandshakeFirst;
}

void Connection::runHandshake(const Context& ctx) {
  mgr_.NotifyTunnel();
  auto done = host_.Handshaken(ctx);
  const bool in = done && *done;
  machine_.Handshake(Clock::now(), in);
  if (in) {
    handshakeTimer_.Reset();
    return;
  }
  if (ctx.Err()) {
    err_ = ctx.Err();
    machine_.Stop();
    return;
  }
  armHandshakeCheck(handshakeEvery_);
  handshakeEvery_ = std::min<Duration>(handshakeEvery_ * 2, kHandshakeMax);
}

void Connection::runConnect(const Context& ctx) {
  if (Error e = host_.Connected(ctx)) {
    err_ = e;
    machine_.HostConnected(Clock::now(), false);
    return;
  }
  machine_.HostConnected(Clock::now(), true);
  flush();
  mgr_.WatchLiveness(ProbeAuthOf(setup_.pairing));
  armExitCheck();
  watchNetwork();
}

// The provider's exit state, published in a newer record when it changed
// (a failed publish is tried again at the next check).
void Connection::runExitCheck(const Context& ctx) {
  exitDue_ = false;
  if (relayPublish_) return;  // another publish is out: the next check
  auto [cctx, release] = WithTimeout(ctx, kExitCheck);
  const auto status = host_.ExitStatus(cctx);
  const bool late = bool(cctx.Err());
  release();
  if (!status || late || *status == met_.self.Status) return;
  const std::string before = met_.self.Status;
  met_.self.Status = *status;
  sidePublish([this, before](bool ok) {
    if (!ok) met_.self.Status = before;
  });
}

void Connection::movePins(const Context& ctx, const std::vector<AddrPort>& probing) {
  auto [pctx, release] = WithTimeout(ctx, kPinLimit);
  Defer done(release);
  // The MTU follows the path: a relayed one carries the TURN framing too.
  // A failure costs only fragmentation of the largest packets.
  if (const auto& cur = mgr_.Current()) (void)host_.SetMTU(pctx, PathMTU(*cur));
  auto want = StayPins(setup_.servers.pins, mgr_.Current(), mgr_.RelayServer(), probing);
  if (want == pins_) return;
  // A pin that cannot move costs only the path it was for; the punch shows.
  if (!host_.SetPins(pctx, want)) pins_ = std::move(want);
}

}  // namespace wux::connection
