#include "connection/relay.hpp"

#include <fmt/format.h>

#include "nat/stun.hpp"

namespace wux::connection {

RelayState::RelayState(path::Manager& m) : m_(m) {
  // An allocation of an earlier stage of the run (the meeting) is taken
  // over as it is: its address went out with that stage's record.
  if (m_.RelayState() != nat::TurnState::Idle) {
    offered_ = started_ = true;
    relayed_ = m_.Relayed();
    published_ = true;
    if (auto s = m_.RelayServer()) serverName_ = s->String();
  }
}

void RelayState::OnEvent(const path::Event& ev) {
  switch (ev.type) {
    case path::Event::Type::RelayReady: relayed_ = ev.relayed; break;
    case path::Event::Type::RelayFailed:
      relayed_.reset();
      failed_ = ev.err.text();
      break;
    case path::Event::Type::RelayNeedsCredentials: needCreds_ = true; break;
    default: break;  // the connection watches the path's own events
  }
}

bool RelayState::WantsCredentials(int64_t now) const {
  // After a publish made for them, an answer without any is not asked
  // again for a minute.
  if (!offered_) return askedAt_ < 0;  // once: a service without a relay stays so
  if (askedAt_ >= 0 && now < askedAt_ + 60) return false;
  if (expires_ <= 0) return false;
  return now >= expires_ - (expires_ - issued_) / 4;
}

void RelayState::OnPublished(const Context& ctx, const rendezvous::Published& pub) {
  if (!pub.Turn || pub.Turn->Servers.empty()) return;
  offered_ = true;
  if (pub.Turn->TTL > 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    issued_ = now;
    expires_ = now + pub.Turn->TTL;
    askedAt_ = -1;
  }
  nat::TurnCredentials creds{pub.Turn->Username, pub.Turn->Password};
  const auto state = m_.RelayState();
  if (started_ && (state == nat::TurnState::Failed || state == nat::TurnState::Released)) {
    started_ = false;  // the old allocation is gone: a new one
    relayed_.reset();
    published_ = false;
    needCreds_ = false;
  }
  if (started_) {
    // Fresh ones replace the old for the allocation's next request.
    m_.SetRelayCredentials(std::move(creds));
    needCreds_ = false;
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

}  // namespace wux::connection
