// wux check: probes the NAT with STUN and says whether friends can reach
// this machine directly.
#include <unistd.h>

#include <fmt/format.h>

#include "base/context.hpp"
#include "cli/cmds.hpp"
#include "cli/run.hpp"
#include "cli/settings.hpp"
#include "journal/journal.hpp"
#include "nat/nat.hpp"
#include "portmap/portmap.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

Result<std::vector<std::string>> stunServers(const std::string& setting, bool dualStack) {
  auto list = nat::ParseSTUNServers(setting, dualStack);
  if (!list) return Errorf("WUX_STUN_SERVERS 有误,请改正或删掉它: {}", W(list.error()));
  if (list->empty()) return nat::DefaultSTUNServers();
  return list;
}

namespace {

// A mapping asked for by check is deleted at once; should check be killed
// first, the router forgets it after this.
constexpr auto kCheckLifetime = std::chrono::minutes(2);
// How long the router's answers may take after the STUN probe.
constexpr auto kCheckMapWait = std::chrono::seconds(4);

// Asks the router for a mapping of the check's own port while STUN runs.
// Journaled where a run's journal can be written (as root); without, the
// short lifetime stands in for the repair.
std::unique_ptr<portmap::Mapper> askRouter(const Settings& s, uint16_t port,
                                           std::shared_ptr<journal::Recorder>& rec) {
  if (s.noPortmap) return nullptr;
  auto route = portmap::DefaultRoute();
  if (!route) return nullptr;
  if (::geteuid() == 0) rec = journal::NewRun(s.stateDir);
  auto m = std::make_unique<portmap::Mapper>(portmap::Options{
      .Port = port, .Lifetime = kCheckLifetime, .Journal = rec.get(),
      .Description = "wux check " + (rec ? rec->Tag() : std::to_string(::getpid()))});
  m->Start(*route, [](std::optional<portmap::Mapping>) {});
  return m;
}

}  // namespace

Error cmdCheck() {
  const Settings settings = Settings::FromEnvironment();
  auto servers = stunServers(settings.stunServers);
  if (!servers) return servers.error();
  auto conn = nat::UDPConn::ListenUDP4();
  if (!conn) return conn.error();
  auto port = nat::localPort(&*conn);
  if (!port) return port.error();
  CommandRun run;
  auto [ctx, cancel] = WithTimeout(run.ctx(), std::chrono::seconds(15));
  std::shared_ptr<journal::Recorder> rec;
  auto mapper = askRouter(settings, static_cast<uint16_t>(*port), rec);
  Defer cleanup([&, cancel = cancel] {
    if (mapper) {
      auto [closeCtx, release] = WithTimeout(Context::Background(), std::chrono::seconds(2));
      (void)mapper->Close(closeCtx);
      release();
    }
    cancel();
    (void)conn->Close();
  });
  auto probe = nat::ProbeNAT(ctx, &*conn, *servers);
  if (run.interrupted()) return run.meetingInterrupted();
  if (!probe) return probe.error();
  std::optional<portmap::Mapping> mapping;
  if (mapper) {
    auto [mapCtx, release] = WithTimeout(ctx, kCheckMapWait);
    (void)Loop::Current().Run(mapCtx, [&] { return mapper->Settled(); });
    release();
    if (run.interrupted()) return run.meetingInterrupted();
    mapping = mapper->Current();
  }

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
  out(fmt::format("端口映射: {}\n", mapping ? portmap::Name(mapping->Proto) : "无"));
  out("\n");
  // A port the router forwards reaches this machine whatever its NAT does.
  if (probe->Direct() || (mapping && !probe->UDPBlocked)) {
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
