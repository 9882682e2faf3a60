#include "path/punch.hpp"

#include <utility>

namespace wux::path {

MeetRun::MeetRun(Manager& m, std::vector<AddrPort> direct, const nat::ProbeAuth& auth, std::function<void()> done,
                 MeetTimes t)
    : m_(m),
      meet_(std::move(direct), auth, [this](Leg l, Bytes d, const AddrPort& to) { send(l, d, to); }, t),
      onDone_(std::move(done)) {
  sub_ = m_.Subscribe([this](const AddrPort& from, Bytes d) {
    const bool used = meet_.Receive(from, d, Clock::now());
    if (used) arm();
    return used;
  });
  relayedSub_ = m_.SubscribeRelayed([this](const AddrPort& from, Bytes d) {
    const bool used = meet_.ReceiveRelayed(from, d, Clock::now());
    if (used) arm();
    return used;
  });
  // Our allocation may come while the punch runs.
  events_ = m_.SubscribeEvents([this](const Event& ev) {
    if (ev.type != Event::Type::RelayReady || meet_.Done()) return;
    meet_.EnableOwnRelay(Clock::now());
    arm();
  });
  meet_.Start(Clock::now());
  if (m_.Relayed()) meet_.EnableOwnRelay(Clock::now());
  arm();
}

MeetRun::~MeetRun() {
  sub_.Reset();
  relayedSub_.Reset();
  events_.Reset();
  timer_.Reset();
}

void MeetRun::send(Leg leg, Bytes d, const AddrPort& to) {
  if (leg != Leg::RelayOwn) {
    (void)m_.SendTo(d, to);
    return;
  }
  if (permitted_.insert(to.addr()).second) (void)m_.PermitPeer(to.addr());
  (void)m_.SendRelayed(d, to);
}

void MeetRun::SetPeerRelays(const std::vector<AddrPort>& relays) {
  meet_.SetPeerRelays(relays, Clock::now());
  arm();
}

void MeetRun::arm() {
  auto at = meet_.NextWake();
  if (!at) {
    timer_.Reset();
    if (meet_.Done() && onDone_) std::exchange(onDone_, nullptr)();
    return;
  }
  timer_ = Loop::Current().At(*at, [this] {
    meet_.Advance(Clock::now());
    arm();
  });
}

std::optional<Path> MeetRun::Commit() {
  const auto& chosen = meet_.Chosen();
  if (!chosen) return std::nullopt;
  bool ownUsed = false;
  for (const Path& p : meet_.Answered()) {
    m_.Accept(p);
    ownUsed = ownUsed || p.leg == Leg::RelayOwn;
  }
  m_.Use(*chosen);
  // No path goes through our allocation: give it back.
  if (!ownUsed && m_.Relayed()) m_.ReleaseRelay();
  return chosen;
}

Result<Path> PunchWithRelay(const Context& ctx, Manager& m, const std::vector<AddrPort>& direct,
                            const std::vector<AddrPort>& peerRelays, const nat::ProbeAuth& auth) {
  if (direct.empty() && peerRelays.empty()) return Error("wux: 远端没有可用的候选地址");
  MeetRun run(m, direct, auth);
  run.SetPeerRelays(peerRelays);
  Error err = Loop::Current().Run(ctx, [&] { return run.Done(); });
  if (auto p = run.Commit()) return *p;
  return Errorf("wux: 打洞超时,{} 个候选地址都没打通(收到过 {} 个对端探测包): {}", run.meet().Targets(),
                run.meet().ProbedBy(), W(err ? err : ctx.Err()));
}

}  // namespace wux::path
