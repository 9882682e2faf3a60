// wux check: probes the NAT with STUN and says whether friends can reach
// this machine directly.
#include <fmt/format.h>

#include "base/context.hpp"
#include "cli/cmds.hpp"
#include "cli/run.hpp"
#include "cli/settings.hpp"
#include "nat/nat.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

Result<std::vector<std::string>> stunServers(const std::string& setting, bool dualStack) {
  auto list = nat::ParseSTUNServers(setting, dualStack);
  if (!list) return Errorf("WUX_STUN_SERVERS 有误,请改正或删掉它: {}", W(list.error()));
  if (list->empty()) return nat::DefaultSTUNServers();
  return list;
}

Error cmdCheck() {
  auto servers = stunServers(Settings::FromEnvironment().stunServers);
  if (!servers) return servers.error();
  auto conn = nat::UDPConn::ListenUDP4();
  if (!conn) return conn.error();
  CommandRun run;
  auto [ctx, cancel] = WithTimeout(run.ctx(), std::chrono::seconds(15));
  Defer cleanup([&, cancel = cancel] {
    cancel();
    (void)conn->Close();
  });
  auto probe = nat::ProbeNAT(ctx, &*conn, *servers);
  if (run.interrupted()) return run.meetingInterrupted();
  if (!probe) return probe.error();

  // Labels are padded so that every value starts at display column 16
  // (a Chinese character takes two columns).
  out(fmt::format("NAT 映射行为   {}\n", nat::String(probe->Mapping)));
  out(fmt::format("外部地址       {}\n", probe->External.IsValid() ? probe->External.String() : "无"));
  if (probe->IPv6.IsValid()) {
    out(fmt::format("IPv6           {}\n", probe->IPv6.String()));
  } else {
    out("IPv6           无\n");
  }
  out(fmt::format("UDP            {}\n", probe->UDPBlocked ? "受阻" : "正常"));
  out("\n");
  if (probe->Direct()) {
    out("结论: 可以被朋友直接连上,适合当提供方。\n");
  } else {
    out("结论: 难以被直接连上。当使用方没问题,当提供方需要中继。\n");
  }
  // As a would-be provider: only when something stands in the way (and
  // the machine could be looked at).
  if (auto exit = tunnel::CheckExit(ctx); exit && !exit->Status.empty()) {
    out(fmt::format("提供方出口     {}\n", exit->Detail));
  } else if (exit && !exit->Firewalls.empty()) {
    std::string names;
    for (const std::string& f : exit->Firewalls) names += (names.empty() ? "" : "/") + f;
    out(fmt::format("提供方出口     本机防火墙会丢弃转发流量({}),当提供方时 wux 会临时放行\n", names));
  }
  return {};
}

}  // namespace wux::cli
