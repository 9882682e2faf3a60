#include "cli/relay.hpp"

#include <fmt/format.h>

#include "base/loop.hpp"
#include "cli/cmds.hpp"
#include "cli/run.hpp"
#include "nat/stun.hpp"
#include "path/liveness.hpp"

namespace wux::cli {

RelayState::RelayState(path::Manager& m) : m_(m) {
  m_.OnEvent([this](const path::Event& ev) { onEvent(ev); });
}

RelayState::~RelayState() { m_.OnEvent(nullptr); }

void RelayState::onEvent(const path::Event& ev) {
  switch (ev.type) {
    case path::Event::Type::RelayReady: relayed_ = ev.relayed; break;
    case path::Event::Type::RelayFailed:
      relayed_.reset();
      failed_ = ev.err.text();
      break;
    case path::Event::Type::RelayNeedsCredentials: needCreds_ = true; break;
    case path::Event::Type::PathDead:
    case path::Event::Type::PathAlive: break;  // the connected state watches these
  }
  if (wake) wake();
}

void RelayState::OnPublished(const Context& ctx, const rendezvous::Published& pub) {
  if (!pub.Turn || pub.Turn->Servers.empty()) return;
  offered_ = true;
  nat::TurnCredentials creds{pub.Turn->Username, pub.Turn->Password};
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
  if (!relayed_) return {};
  return {relayed_->String()};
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

Error holdConnected(CommandRun& run, path::Manager& mgr, const nat::ProbeAuth& auth) {
  path::Recovery recovery;
  bool expired = false;
  Loop::Handle limit;
  mgr.OnEvent([&](const path::Event& ev) {
    if (ev.type == path::Event::Type::PathDead && !recovery.active()) {
      recovery.Start(Clock::now(), path::Recovery::Reason::PathDead);
      out("\n网络变化,正在重新连接…\n");
      limit = Loop::Current().At(recovery.deadline(), [&] { expired = true; });
    } else if (ev.type == path::Event::Type::PathAlive && recovery.active()) {
      recovery.Succeeded();
      limit.Reset();
      out("已恢复\n");
    }
  });
  mgr.WatchLiveness(auth);
  (void)Loop::Current().Run(run.ctx(), [&] { return expired; });
  mgr.OnEvent(nullptr);
  if (expired && !run.interrupted())
    return Error("连接已断开: 到对方的路径 75 秒没有任何回应,60 秒内也没能恢复;已断开并还原系统设置");
  return {};
}

}  // namespace wux::cli
