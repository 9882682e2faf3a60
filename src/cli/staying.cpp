// The connected state: the held poll, the recovery driver and the pins.
#include "cli/staying.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/loop.hpp"
#include "cli/cmds.hpp"
#include "cli/policy.hpp"
#include "cli/relay.hpp"
#include "cli/run.hpp"
#include "nat/punch.hpp"
#include "netwatch/netwatch.hpp"
#include "nat/stun.hpp"
#include "path/punch.hpp"
#include "path/recovery.hpp"

namespace wux::cli {

namespace {

using namespace std::chrono_literals;
using Step = path::Recovery::Step;

// One punch round of a recovery; then a new gather.
constexpr auto kRoundLimit = 20s;
constexpr auto kPinLimit = 10s;
// How often the provider looks at its exit's state.
constexpr auto kExitCheck = 5s;

const char* const kLost = "连接已断开: 到对方的路径 75 秒没有任何回应,60 秒内也没能恢复;已断开并还原系统设置";

// The tunnels' own addresses: never a candidate (a path through the tunnel
// would carry the tunnel inside itself).
bool overlay(const Addr& a) { return Prefix(Addr::V4(10, 72, 0, 0), 16).Contains(a.Unmap()); }

// The host part of a URL: "https://host:port/x" → "host:port" (the
// scheme's port when none is given); "" when it has none.
std::string urlHostPort(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "";
  const size_t close = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) return rest;
  return rest + (url.starts_with("https") ? ":443" : ":80");
}

bool sameCandidates(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

class Stay {
 public:
  Stay(CommandRun& run, Staying& s) : run_(run), s_(s), relay_(s.mgr) {
    relay_.observe = [this](const path::Event& ev) { onEvent(ev); };
  }
  ~Stay() {
    relay_.observe = nullptr;
    netwatch_.reset();
  }

  Error Run();

 private:
  void onEvent(const path::Event& ev);
  void report();
  void hold();
  void gather();
  void publishOwn();
  void punch();
  void wait();
  void checkExit();
  // The exit's rules follow the machine (see RestoreFunc::Refresh): on
  // every check, and at the loop's top after a change of its networks.
  void refreshExit(const Context& ctx);
  void followNetwork();
  void checkQuota(const Context& ctx);
  void armExitCheck();
  void watchNetwork();
  void onNetwork(const netwatch::Snapshot& before, const netwatch::Snapshot& after);
  // Pins to be made again through the machine's new gateway.
  void repinIfDue();
  void peerRecord(const rendezvous::Endpoint& e);
  // What a recovery probes: the peer's public candidates and those on a
  // network of our own (reached without a route), and its relays.
  std::vector<AddrPort> targets() const;
  void movePins(const std::vector<AddrPort>& probing);
  std::pair<Context, CancelFunc> stepContext(Duration atMost = Duration::max()) const;

  CommandRun& run_;
  Staying& s_;
  RelayState relay_;
  path::Recovery rec_;
  bool shown_ = false;  // the lost line is on screen, 已恢复 not yet
  bool broken_ = false;
  std::vector<Addr> pins_;
  bool holding_ = false;   // in the held poll
  bool exitDue_ = false;   // the exit's state is to be looked at
  std::string shownStatus_;  // the provider's exit state last shown
  Loop::Handle exitTimer_;
  std::unique_ptr<netwatch::Watcher> netwatch_;
  bool repin_ = false;
  bool repinPath_ = false;  // the manager moved the path by itself
  std::string refreshErr_;  // the exit's last refresh failure shown
  bool fenceDue_ = false;   // the machine's networks changed
  std::optional<Error> end_;  // the run ends (quota): with this result
};

Error Stay::Run() {
  s_.mgr.WatchLiveness(probeAuth(s_.pairing));
  armExitCheck();
  watchNetwork();
  while (!run_.ctx().Err() && !end_) {
    repinIfDue();
    followNetwork();
    const Step step = rec_.Next(Clock::now());
    report();
    switch (step) {
      case Step::Hold: hold(); break;
      case Step::Gather: gather(); break;
      case Step::Publish: publishOwn(); break;
      case Step::Punch: punch(); break;
      case Step::Wait: wait(); break;
      case Step::Fail: return run_.interrupted() ? Error() : Error(kLost);
    }
    report();
  }
  return end_ ? *end_ : Error();
}

void Stay::onEvent(const path::Event& ev) {
  const auto now = Clock::now();
  const auto& cur = s_.mgr.Current();
  switch (ev.type) {
    case path::Event::Type::PathDead: rec_.Start(now, path::Recovery::Reason::PathDead); break;
    case path::Event::Type::PathAlive: rec_.Alive(now); break;
    case path::Event::Type::RelayFailed:
    case path::Event::Type::RelayNeedsCredentials:
      // Only the allocation the tunnel goes through matters.
      if (cur && cur->leg == path::Leg::RelayOwn) rec_.Start(now, path::Recovery::Reason::RelayLost);
      break;
    case path::Event::Type::PathMoved: repinPath_ = true; break;  // the relay's wake follows
    case path::Event::Type::RelayReady: break;
  }
  report();
}

void Stay::report() {
  if (rec_.recovering() && !shown_) {
    shown_ = true;
    out("\n网络变化,正在重新连接…\n");
  } else if (rec_.state() == path::Recovery::State::Connected && shown_) {
    shown_ = false;
    out("已恢复\n");
  }
}

std::pair<Context, CancelFunc> Stay::stepContext(Duration atMost) const {
  TimePoint until = rec_.recovering() ? rec_.deadline() : TimePoint::max();
  if (atMost != Duration::max()) until = std::min(until, Clock::now() + atMost);
  if (until == TimePoint::max()) return WithCancel(run_.ctx());
  return WithDeadline(run_.ctx(), until);
}

void Stay::peerRecord(const rendezvous::Endpoint& e) {
  if (!s_.exit && e.Status == tunnel::kStatusQuota) {
    end_ = Errorf("连接已断开: {}", tunnel::ExitStatusText(e.Status));
    return;
  }
  if (e.Status != shownStatus_) {
    shownStatus_ = e.Status;
    if (!e.Status.empty()) out(fmt::format("  ⚠ {}\n", tunnel::ExitStatusText(e.Status)));
  }
  const bool moved = !sameCandidates(e.Candidates, s_.peer.Candidates);
  s_.peer = e;
  rec_.PeerRecord(Clock::now(), moved);
}

// Connected: the held poll for the other side's next record; any event of
// the manager ends it so the loop can look at the recovery again.
void Stay::hold() {
  checkExit();
  serveRelay(run_.ctx(), s_.client, s_.pairing, s_.self, relay_, broken_);
  holding_ = true;
  Waited w = awaitOrWake(run_.ctx(), s_.client, s_.pairing, s_.self.PeerID, relay_, nullptr);
  holding_ = false;
  if (w.peer) {
    peerRecord(*w.peer);
    return;
  }
  if (w.woken || run_.ctx().Err()) return;
  // The service failed (its own retries are used up): ask again later.
  auto [ctx, release] = stepContext(path::Recovery::kRetry);
  bool woken = false;
  relay_.wake = [&] { woken = true; };
  (void)Loop::Current().Run(ctx, [&] { return woken; });
  relay_.wake = nullptr;
  release();
}

// The machine's addresses and default gateway, watched while connected
// (not the tunnel's own interface). Without a watch, dead-path detection
// still finds every loss, only later.
void Stay::watchNetwork() {
  netwatch::Options o;
  o.ignore = {s_.tun.Name()};
  auto w = netwatch::Start(Loop::Current(), o, [this](const netwatch::Snapshot& before, const netwatch::Snapshot& after) {
    onNetwork(before, after);
  });
  if (w) netwatch_ = std::move(*w);
}

void Stay::onNetwork(const netwatch::Snapshot& before, const netwatch::Snapshot& after) {
  if (before.gateway4 != after.gateway4) repin_ = true;
  if (before.addresses != after.addresses) rec_.Start(Clock::now(), path::Recovery::Reason::AddressChange);
  // The exit's fence follows the machine's networks.
  if (s_.exit && before.prefixes != after.prefixes) fenceDue_ = true;
  report();
  if (relay_.wake) relay_.wake();
}

// A pin is a route through the gateway of its time: after a change of the
// default gateway every pin is made again (the old ones lead nowhere now).
void Stay::repinIfDue() {
  if (repinPath_) {
    repinPath_ = false;
    movePins({});
  }
  if (!repin_) return;
  repin_ = false;
  auto want = pins_.empty() ? stayPins(s_, {}) : pins_;
  auto [ctx, release] = WithTimeout(run_.ctx(), kPinLimit);
  (void)s_.tun.SetPins(ctx, {});
  pins_.clear();
  if (!s_.tun.SetPins(ctx, want)) pins_ = std::move(want);
  release();
}

void Stay::armExitCheck() {
  if (!s_.exit) return;
  exitTimer_ = Loop::Current().After(kExitCheck, [this] {
    exitDue_ = true;
    if (holding_ && relay_.wake) relay_.wake();
    armExitCheck();
  });
}

// The provider's exit state, published in a newer record when it changed
// (a failed publish is tried again at the next check).
void Stay::checkExit() {
  if (!s_.exit || !exitDue_) return;
  exitDue_ = false;
  auto [ctx, release] = WithTimeout(run_.ctx(), kExitCheck);
  refreshExit(ctx);
  const std::string status = s_.exit->Status(ctx);
  if (status != s_.self.Status && !ctx.Err()) {
    const std::string before = s_.self.Status;
    s_.self.Status = status;
    if (publish(ctx, s_.client, s_.pairing, s_.self, relay_)) s_.self.Status = before;
  }
  checkQuota(ctx);
  release();
}

void Stay::refreshExit(const Context& ctx) {
  fenceDue_ = false;
  Error e = s_.exit->Refresh(ctx);
  if (e && e.text() != refreshErr_ && !ctx.Err()) {
    refreshErr_ = e.text();
    warn(fmt::format("⚠ 没能让出口规则跟上本机网络的变化: {}\n", e.text()));
  } else if (!e) {
    refreshErr_.clear();
  }
}

void Stay::followNetwork() {
  if (!s_.exit || !fenceDue_) return;
  auto [ctx, release] = WithTimeout(run_.ctx(), kExitCheck);
  refreshExit(ctx);
  release();
}

// The friend's traffic in this run against the quota; once reached, the
// friend is told (a best-effort publish) and the run ends.
void Stay::checkQuota(const Context& ctx) {
  if (!s_.quota || end_ || ctx.Err()) return;
  auto key = identity::ParseKey(s_.peer.PubKey);
  auto stats = s_.tun.Stats(ctx);
  if (!key || !stats) return;
  auto it = stats->find(*key);
  if (it == stats->end() || it->second.RxBytes + it->second.TxBytes < s_.quota) return;
  s_.self.Status = tunnel::kStatusQuota;
  (void)publish(ctx, s_.client, s_.pairing, s_.self, relay_);
  out(fmt::format("\n这次连接的流量已达到上限 {}(WUX_QUOTA),断开朋友的连接。\n", quotaText(s_.quota)));
  end_ = Error();
}

void Stay::wait() {
  auto at = rec_.Wake();
  if (!at) return;
  auto [ctx, release] = WithDeadline(run_.ctx(), *at);
  bool woken = false;
  relay_.wake = [&] { woken = true; };
  (void)Loop::Current().Run(ctx, [&] { return woken; });
  relay_.wake = nullptr;
  release();
}

void Stay::gather() {
  movePins({});
  auto [ctx, release] = stepContext();
  auto own = nat::Gather(ctx, &s_.mgr, s_.servers.stun);
  release();
  std::vector<nat::Candidate> usable;
  if (own)
    std::copy_if(own->begin(), own->end(), std::back_inserter(usable),
                 [](const nat::Candidate& c) { return !overlay(c.Addr.addr()); });
  if (!usable.empty()) s_.self.Candidates = candidateStrings(usable);
  rec_.Gathered(Clock::now(), !usable.empty());
}

void Stay::publishOwn() {
  auto [ctx, release] = stepContext();
  Error err = publish(ctx, s_.client, s_.pairing, s_.self, relay_);
  release();
  rec_.Published(Clock::now(), !err);
}

std::vector<AddrPort> Stay::targets() const {
  std::vector<Addr> ownNets;
  for (const auto& c : toCandidates(s_.self.Candidates))
    if (c.Addr.addr().IsPrivate()) ownNets.push_back(c.Addr.addr());
  auto onOwnNet = [&](const Addr& a) {
    return std::any_of(ownNets.begin(), ownNets.end(), [&](const Addr& o) { return Prefix(o, 24).Masked().Contains(a); });
  };
  std::vector<AddrPort> out;
  for (const AddrPort& t : nat::usableTargets(toCandidates(s_.peer.Candidates))) {
    const Addr a = t.addr().Unmap();
    if (overlay(a) || !a.Is4()) continue;
    if (a.IsPrivate() && !onOwnNet(a)) continue;  // behind the peer's NAT: only through the tunnel
    out.push_back(t);
  }
  return out;
}

// One punch round with the peer's newest record. It ends with a path that
// answered our probe (in use from then on, pins moved), or when the
// recovery wants something else (a trigger, the old path heard again, a
// newer record of the peer), or when the round's time is up.
void Stay::punch() {
  const uint64_t punchedWith = rec_.PeerRecords();
  const auto direct = targets();
  const auto relays = relayAddrs(s_.peer.Relay);
  std::vector<AddrPort> probing = direct;
  probing.insert(probing.end(), relays.begin(), relays.end());
  movePins(probing);

  auto [ctx, release] = stepContext(kRoundLimit);
  path::MeetRun mr(s_.mgr, direct, probeAuth(s_.pairing));
  mr.meet().SetPeerRelays(relays, Clock::now());
  mr.Poke();
  auto stale = [&] { return rec_.Next(Clock::now()) != Step::Punch || rec_.PeerRecords() != punchedWith; };
  bool polling = true, ownEnabled = false;
  while (!mr.Done() && !ctx.Err() && !stale()) {
    repinIfDue();
    followNetwork();
    serveRelay(ctx, s_.client, s_.pairing, s_.self, relay_, broken_);
    if (!ownEnabled && s_.mgr.Relayed()) {
      ownEnabled = true;
      mr.meet().EnableOwnRelay(Clock::now());
      mr.Poke();
    }
    if (!polling) {
      bool woken = false;
      relay_.wake = [&] { woken = true; };
      mr.OnDone([&] { woken = true; });
      (void)Loop::Current().Run(ctx, [&] { return woken; });
      relay_.wake = nullptr;
      mr.OnDone(nullptr);
      continue;
    }
    Waited w = awaitOrWake(ctx, s_.client, s_.pairing, s_.self.PeerID, relay_, &mr);
    if (w.peer) {
      peerRecord(*w.peer);
    } else if (!w.woken && !ctx.Err()) {
      polling = false;  // the service failed: punch on without it
    }
  }
  const bool roundOver = !mr.Done() && ctx.Err() && !run_.ctx().Err() && !stale();
  release();
  if (mr.Done() && rec_.recovering()) {
    if (mr.Commit()) {
      movePins({});
      rec_.PunchEnded(Clock::now(), true);
      return;
    }
  }
  if (roundOver) rec_.PunchEnded(Clock::now(), false);
}

void Stay::movePins(const std::vector<AddrPort>& probing) {
  auto [ctx, release] = WithTimeout(run_.ctx(), kPinLimit);
  Defer done(release);
  // The MTU follows the path: a relayed one carries the TURN framing too.
  // A failure costs only fragmentation of the largest packets.
  if (const auto& cur = s_.mgr.Current()) (void)s_.tun.SetMTU(ctx, pathMTU(*cur));
  auto want = stayPins(s_, probing);
  if (want == pins_) return;
  // A pin that cannot move costs only the path it was for; the punch shows.
  if (!s_.tun.SetPins(ctx, want)) pins_ = std::move(want);
}

}  // namespace

Servers resolveServers(const Context& ctx, const std::vector<std::string>& stun, const std::string& rendezvousURL) {
  Servers s;
  auto add = [&](const Addr& a) {
    if (std::find(s.pins.begin(), s.pins.end(), a) == s.pins.end()) s.pins.push_back(a);
  };
  for (const std::string& entry : stun) {
    auto r = nat::resolveSTUNTargets(ctx, {entry});
    if (r.targets.empty()) {
      s.stun.push_back(entry);
      continue;
    }
    s.stun.push_back(r.targets.front().addr.String());
    add(r.targets.front().addr.addr());
  }
  if (const std::string hp = urlHostPort(rendezvousURL); !hp.empty()) {
    auto r = nat::resolveSTUNTargets(ctx, {hp});
    std::string addrs;
    for (const auto& t : r.targets) {
      add(t.addr.addr());
      const Addr a = t.addr.addr().Unmap();
      addrs += (addrs.empty() ? "" : ",") + (a.Is4() ? a.String() : "[" + a.String() + "]");
    }
    if (!addrs.empty()) s.rendezvous.push_back(hp + ":" + addrs);
  }
  return s;
}

std::vector<Addr> stayPins(const Staying& s, const std::vector<AddrPort>& probing) {
  std::vector<Addr> pins = s.servers.pins;
  auto add = [&](const Addr& a, bool privateToo) {
    const Addr u = a.Unmap();
    if (u.Is4() && !overlay(u) && (privateToo || !u.IsPrivate()) && std::find(pins.begin(), pins.end(), u) == pins.end())
      pins.push_back(u);
  };
  // The path's own pins as the bring-up made them; of what a punch
  // probes only public addresses (a private one of our own network is
  // reached without a route).
  if (const auto& cur = s.mgr.Current())
    for (const Addr& a : pathPins(*cur, s.mgr.RelayServer())) add(a, true);
  for (const AddrPort& t : probing) add(t.addr(), false);
  return pins;
}

Error holdConnected(CommandRun& run, Staying& s) { return Stay(run, s).Run(); }

}  // namespace wux::cli
