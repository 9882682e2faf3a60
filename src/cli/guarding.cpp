#include "cli/guarding.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/loop.hpp"
#include "dns/resolvconf.hpp"
#include "guard/recorder.hpp"

namespace wux::cli {

Result<std::unique_ptr<dns::Forwarder>> startFriendDNS(const Addr& self) {
  auto upstreams = dns::SystemResolvers();
  if (!upstreams) return Errorf("无法为对方转发 DNS: {}", W(upstreams.error()));
  dns::Config cfg;
  cfg.listen = {AddrPort(self, 53)};
  cfg.upstreams = *upstreams;
  cfg.allow = {MustParsePrefix("10.72.0.0/16")};
  auto f = dns::Forwarder::Start(Loop::Current(), cfg);
  if (!f) return Errorf("无法为对方转发 DNS(对方可以设 WUX_KEEP_DNS=1 用自己的 DNS): {}", W(f.error()));
  return f;
}

namespace {

// The host of a URL when it is an IPv6 literal ("https://[2001:db8::5]:443/x").
std::optional<Addr> urlIPv6(const std::string& url) {
  size_t open = url.find("://[");
  if (open == std::string::npos) return std::nullopt;
  size_t close = url.find(']', open);
  if (close == std::string::npos) return std::nullopt;
  auto a = ParseAddr(std::string_view(url).substr(open + 4, close - open - 4));
  if (!a) return std::nullopt;
  return *a;
}

}  // namespace

std::vector<Addr> ownIPv6(const AddrPort& peer, const std::vector<std::string>& stun, const std::string& rendezvous) {
  std::vector<Addr> out;
  if (peer.addr().Is6()) out.push_back(peer.addr());
  for (const std::string& s : stun) {
    auto hp = SplitHostPort(s);
    if (!hp) continue;
    auto a = ParseAddr(hp->host);
    if (a && a->Is6()) out.push_back(*a);
  }
  if (auto a = urlIPv6(rendezvous)) out.push_back(*a);
  return out;
}

Result<std::unique_ptr<guard::Guard>> guardJoin(const Context& ctx, const Settings& s, const std::string& tun,
                                                const Addr& friendDNS, std::vector<Addr> keep,
                                                std::shared_ptr<journal::Recorder> journal, bool tunnel6) {
  if (s.keepIPv6 && s.keepDNS) return std::unique_ptr<guard::Guard>();
  guard::Options o;
  o.blockIPv6 = !s.keepIPv6;
  o.tunnelIPv6 = tunnel6 && !s.keepIPv6;
  o.keepIPv6 = std::move(keep);
  o.dns = !s.keepDNS;
  o.tun = tun;
  o.dnsServer = friendDNS;
  std::shared_ptr<guard::Recorder> rec, kept;
  if (journal) {
    // The same run's journal where a reboot keeps it, for the resolver file.
    kept = std::make_shared<guard::JournalRecorder>(journal::NewRun(s.persistDir, journal->Tag()));
    rec = std::make_shared<guard::JournalRecorder>(std::move(journal));
  }
  return guard::Apply(ctx, o, std::move(rec), std::move(kept));
}

std::string guardLine(const Settings& s, const guard::Guard* g) {
  std::string v6 = "IPv6 已屏蔽(对方没有经隧道提供 IPv6)";
  if (s.keepIPv6) v6 = "IPv6 照常从本机网络出去(WUX_KEEP_IPV6)";
  else if (g && g->outcome().ipv6Absent) v6 = "本机没有 IPv6";
  else if (g && g->outcome().ipv6Tunnelled) v6 = "IPv6 经隧道从对方的网络出去";
  std::string dns = s.keepDNS ? "DNS 照常用本机的设置(WUX_KEEP_DNS)" : "DNS 经对方解析";
  return fmt::format("{},{}。\n", v6, dns);
}

void restoreGuard(guard::Guard& g, const Context& ctx) {
  if (Error err = g.Restore(ctx)) {
    std::string text = fmt::format("⚠ 还原系统设置失败: {}\n", err.text());
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace wux::cli
