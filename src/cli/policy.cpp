#include "cli/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "cli/cmds.hpp"
#include "cli/run.hpp"
#include "tunnel/tunnel.hpp"

namespace wux::cli {

Result<FriendPolicy> friendPolicy(const Settings& s) {
  FriendPolicy p;
  const std::string lan = ToLower(s.allowLAN);
  if (lan == "1" || lan == "true") {
    p.allowLAN = true;
  } else if (!lan.empty() && lan != "0" && lan != "false") {
    return Errorf("WUX_ALLOW_LAN 有误,请改正或删掉它: 只认 1 或 true(放开),0 或 false(不放开),给的是 {}",
                  Quote(s.allowLAN));
  }
  if (!s.rate.empty()) {
    auto r = tunnel::ParseRate(s.rate);
    if (!r) return Errorf("WUX_RATE 有误,请改正或删掉它: {}", W(r.error()));
    p.rate = *r;
  }
  if (!s.quota.empty()) {
    auto q = tunnel::ParseQuota(s.quota);
    if (!q) return Errorf("WUX_QUOTA 有误,请改正或删掉它: {}", W(q.error()));
    p.quota = *q;
  }
  return p;
}

namespace {

std::string largestUnit(uint64_t v, const std::vector<std::pair<uint64_t, const char*>>& units, const char* base) {
  uint64_t best = 1;
  const char* name = base;
  for (const auto& [mult, n] : units)
    if (mult > best && v % mult == 0) {
      best = mult;
      name = n;
    }
  return fmt::format("{}{}", v / best, name);
}

constexpr uint64_t kKi = 1024;

}  // namespace

std::string rateText(uint64_t v) {
  return largestUnit(v,
                     {{1'000, "kbit"},
                      {1'000'000, "mbit"},
                      {1'000'000'000, "gbit"},
                      {1'000'000'000'000, "tbit"},
                      {kKi, "kibit"},
                      {kKi * kKi, "mibit"},
                      {kKi * kKi * kKi, "gibit"},
                      {kKi * kKi * kKi * kKi, "tibit"}},
                     "bit");
}

std::string quotaText(uint64_t v) {
  return largestUnit(v,
                     {{1'000, "KB"},
                      {1'000'000, "MB"},
                      {1'000'000'000, "GB"},
                      {1'000'000'000'000, "TB"},
                      {kKi, "KiB"},
                      {kKi * kKi, "MiB"},
                      {kKi * kKi * kKi, "GiB"},
                      {kKi * kKi * kKi * kKi, "TiB"}},
                     "B");
}

namespace {

std::string limitsText(const std::string& rate, const std::string& quota, const char* rateNote,
                       const char* quotaNote) {
  std::string s;
  if (!rate.empty()) s += fmt::format("上下行各限速 {}{}", rate, rateNote);
  if (!quota.empty()) s += fmt::format("{}这次最多 {} 流量{},用满即断开", s.empty() ? "" : ";", quota, quotaNote);
  return s;
}

}  // namespace

std::string policyLines(const FriendPolicy& p) {
  std::string s = p.allowLAN
                      ? "  ⚠ WUX_ALLOW_LAN=1:朋友除了上网,还能访问你家里的网络(路由器、打印机、NAS 等)和本机的服务。\n"
                      : "  朋友只能经你的网络上互联网,碰不到你家里的网络(路由器、打印机、NAS 等)和本机的服务"
                        "(要放开,设 WUX_ALLOW_LAN=1)。\n";
  const std::string limits = limitsText(p.rate ? rateText(p.rate) : "", p.quota ? quotaText(p.quota) : "",
                                        "(WUX_RATE)", "(WUX_QUOTA)");
  if (!limits.empty()) s += fmt::format("  每个朋友{}。\n", limits);
  return s + "\n";
}

std::vector<std::string> policyCaps(const FriendPolicy& p) {
  std::vector<std::string> caps{p.allowLAN ? kCapLAN : kCapInternetOnly};
  if (p.rate) caps.push_back(kCapRatePrefix + rateText(p.rate));
  if (p.quota) caps.push_back(kCapQuotaPrefix + quotaText(p.quota));
  return caps;
}

std::string joinerPolicyLine(const rendezvous::Endpoint& provider) {
  const auto& caps = provider.Caps;
  auto has = [&](const char* w) { return std::find(caps.begin(), caps.end(), w) != caps.end(); };
  std::string rate, quota;
  for (const std::string& c : caps) {
    if (c.starts_with(kCapRatePrefix)) rate = c.substr(std::string(kCapRatePrefix).size());
    if (c.starts_with(kCapQuotaPrefix)) quota = c.substr(std::string(kCapQuotaPrefix).size());
  }
  std::string s;
  if (has(kCapInternetOnly)) s = "对方只分享上网:他家里的网络(路由器、打印机等)和他本机的服务从这里访问不到";
  else if (has(kCapLAN)) s = "对方也开放了他家里的网络(WUX_ALLOW_LAN):他的路由器、打印机等设备你都能访问";
  const std::string limits = limitsText(rate, quota, "", "");
  if (!limits.empty()) s += (s.empty() ? "对方给你" : ";对方给你") + limits;
  return s.empty() ? "" : s + "。\n";
}

void keepCounters(const std::vector<peers::Peer>& stored, peers::Peer& rec) {
  for (const peers::Peer& p : stored)
    if (p.PeerID == rec.PeerID) {
      rec.RxBytes = p.RxBytes;
      rec.TxBytes = p.TxBytes;
      return;
    }
}

void addRunTraffic(tunnel::Tunnel& tun, const identity::Key& peer, const std::string& peerID) {
  auto stats = tun.Stats(unwindContext());
  if (!stats) return;
  auto it = stats->find(peer);
  if (it == stats->end() || (it->second.RxBytes == 0 && it->second.TxBytes == 0)) return;
  auto store = peers::Open(peersPath());
  if (!store) return;
  for (const peers::Peer& p : store->Peers) {
    if (p.PeerID != peerID) continue;
    peers::Peer rec = p;
    rec.RxBytes += it->second.RxBytes;
    rec.TxBytes += it->second.TxBytes;
    store->Add(rec);
    if (Error e = store->Save()) warn(fmt::format("⚠ 没能记下这次的流量: {}\n", e.text()));
    return;
  }
}

}  // namespace wux::cli
