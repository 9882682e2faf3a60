#include "cli/relay.hpp"

#include <fmt/format.h>

#include "cli/cmds.hpp"
#include "nat/stun.hpp"

namespace wux::cli {

RelayState::RelayState(path::Manager& m) : m_(m) {
  // An allocation of an earlier stage of the run (the meeting) is taken
  // over as it is: its address went out with that stage's record.
  if (m_.RelayState() != nat::TurnState::Idle) {
    offered_ = started_ = true;
    relayed_ = m_.Relayed();
    published_ = true;
    if (auto s = m_.RelayServer()) serverName_ = s->String();
  }
  m_.OnEvent([this](const path::Event& ev) { onEvent(ev); });
}

RelayState::~RelayState() { m_.OnEvent(nullptr); }

void RelayState::onEvent(const path::Event& ev) {
  if (observe) observe(ev);
  switch (ev.type) {
    case path::Event::Type::RelayReady: relayed_ = ev.relayed; break;
    case path::Event::Type::RelayFailed:
      relayed_.reset();
      failed_ = ev.err.text();
      break;
    case path::Event::Type::RelayNeedsCredentials: needCreds_ = true; break;
    case path::Event::Type::PathDead:
    case path::Event::Type::PathAlive:
    case path::Event::Type::PathMoved: break;  // the connected state watches these
  }
  if (wake) wake();
}

void RelayState::OnPublished(const Context& ctx, const rendezvous::Published& pub) {
  if (!pub.Turn || pub.Turn->Servers.empty()) return;
  offered_ = true;
  nat::TurnCredentials creds{pub.Turn->Username, pub.Turn->Password};
  const auto state = m_.RelayState();
  if (started_ && (state == nat::TurnState::Failed || state == nat::TurnState::Released)) {
    started_ = false;  // the old allocation is gone: a new one
    relayed_.reset();
    published_ = false;
    needCreds_ = false;
  }
  if (started_) {
    if (needCreds_) {
      m_.SetRelayCredentials(std::move(creds));
      needCreds_ = false;
    }
    return;
  }
  // The first server that resolves; the others are spares for a later run.
  auto resolved = nat::resolveSTUNTargets(ctx, pub.Turn->Servers);
  if (resolved.targets.empty()) {
    failed_ = fmt::format("TURN 服务器 {} 无法解析: {}", pub.Turn->Servers.front(),
                          resolved.err ? resolved.err.text() : "没有 IPv4 地址");
    return;
  }
  const auto& t = resolved.targets.front();
  serverName_ = t.name;
  if (Error e = m_.StartRelay(t.addr, std::move(creds))) {
    failed_ = e.text();
    return;
  }
  started_ = true;
}

std::vector<std::string> RelayState::Relays() const {
  // Only an allocation that still exists: a released one must not be published.
  auto r = m_.Relayed();
  if (!r) return {};
  return {r->String()};
}

std::string RelayState::Why() const {
  if (relayed_) return "";
  if (!offered_) return "会合服务没有提供中继(TURN)";
  if (!failed_.empty()) return fmt::format("向 TURN 服务器 {} 申请中继失败: {}", serverName_, failed_);
  if (started_) return fmt::format("TURN 服务器 {} 的中继还没分配下来", serverName_);
  return "";
}

std::string relayProgress(const path::Path& p, const RelayState& relay) {
  if (p.leg == path::Leg::RelayOwn)
    return fmt::format("直连失败 → 经中继 {} 转发(直连候选都没打通,走本端在该 TURN 服务器上的中继地址)\n",
                       relay.ServerName());
  return fmt::format("直连失败 → 经中继 {} 转发(直连候选都没打通,走对方的 TURN 中继地址)\n", p.peer.String());
}

}  // namespace wux::cli
