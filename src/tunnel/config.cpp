// Tunnel configuration rules: normalize() checks every field in a fixed
// order, fills the defaults and returns a private copy.
#include <map>
#include <regex>

#include "base/text.hpp"
#include "tunnel/internal.hpp"

namespace wux::tunnel {

// Parsed once, on the first call; C++ makes that initialization thread-safe, and the returned
// reference stays valid until the program's statics are destroyed.
const Prefix& overlayNet() {
  static const Prefix p = MustParsePrefix("10.72.0.0/16");
  return p;
}
const Prefix& allIPv4() {
  static const Prefix p = MustParsePrefix("0.0.0.0/0");
  return p;
}
const Prefix& lowerHalf() {
  static const Prefix p = MustParsePrefix("0.0.0.0/1");
  return p;
}
const Prefix& upperHalf() {
  static const Prefix p = MustParsePrefix("128.0.0.0/1");
  return p;
}

const Prefix& allIPv6() {
  static const Prefix p = MustParsePrefix("::/0");
  return p;
}
const Prefix& uniqueLocal() {
  static const Prefix p = MustParsePrefix("fc00::/7");
  return p;
}

std::string String(Role r) {
  switch (r) {
    case RoleClient: return "client";
    case RoleProvider: return "provider";
  }
  // Reached only by a value outside the enum, such as an integer cast to Role.
  return fmt::format("Role({})", static_cast<int>(r));
}

bool keyIsZero(const identity::Key& k) {
  for (uint8_t b : k.b)
    if (b != 0) return false;
  return true;
}

std::string keyHex(const identity::Key& k) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : k.b) {
    // High nibble first, so the byte 0xa3 becomes "a3".
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string shortKey(const identity::Key& k) { return keyHex(k).substr(0, 8); }

std::string prefixList(const std::vector<Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) s += ' ';
    s += ps[i].String();
  }
  return s + "]";
}

Error checkOverlayAddr(const Prefix& a) {
  const std::string net = overlayNet().String();
  if (!a.IsValid()) return Errorf("wux: 本端地址为空(需要一个 {} 里的地址,如 10.72.0.1/32)", net);
  if (!a.addr().Is4()) return Errorf("wux: 本端地址 {} 不是 IPv4(覆盖网段是 {})", a, net);
  if (a.Bits() < overlayNet().Bits())
    return Errorf("wux: 本端地址前缀 /{} 比覆盖网 {} 还宽", a.Bits(), net);
  if (!overlayNet().Contains(a.addr())) return Errorf("wux: 本端地址 {} 不在覆盖网段 {} 内", a, net);
  return {};
}

namespace {

// The IPv6 overlay address: one unique-local host.
Error checkOverlayAddr6(const Prefix& a) {
  if (!a.addr().Is6() || a.addr().Is4In6() || !uniqueLocal().Contains(a.addr()) || a.Bits() != 128)
    return Errorf("wux: 本端 IPv6 地址 {} 不是唯一本地(fc00::/7)的 /128 地址", a);
  return {};
}

// The /64 that a provider's IPv6 overlay shares with its peers.
Prefix overlay6Net(const Prefix& self) { return Prefix(self.addr(), 64).Masked(); }

// Writes into p, which is normalize's own copy, so the defaults filled in here reach the returned
// Config.
Error clientPeer(PeerConfig& p, size_t i, bool ipv6) {
  if (p.AllowedIPs.empty()) p.AllowedIPs = {allIPv4()};
  const bool both = ipv6 && p.AllowedIPs.size() == 2 && p.AllowedIPs[0] == allIPv4() && p.AllowedIPs[1] == allIPv6();
  if (!both && (p.AllowedIPs.size() != 1 || !(p.AllowedIPs[0] == allIPv4())))
    return Errorf("wux: 使用方的 peer AllowedIPs 只能是 {}(全部流量走隧道),给的是 {}", "0.0.0.0/0",
                  prefixList(p.AllowedIPs));
  if (!p.Endpoint.IsValid())
    return Errorf("wux: 使用方必须知道 peer[{}]({}…)的 endpoint —— 先打洞拿到地址再 Open", i,
                  shortKey(p.PublicKey));
  if (p.Keepalive == 0) p.Keepalive = 25;
  return {};
}

// A provider's peer's IPv6 host: a /128 of the provider's /64, at most one.
Error providerPeer6(const Prefix& a, size_t i, const Prefix& self6, bool& had) {
  // For self6 fd00:1::1 the shared net is fd00:1::/64: fd00:1::2/128 passes, fd00:1:0:1::2/128
  // lies outside it, and fd00:1::1 is refused as the provider's own.
  if (a.Bits() != 128 || !overlay6Net(self6).Contains(a.addr()) || a.addr() == self6.addr())
    return Errorf("wux: peer[{}] 的 IPv6 AllowedIP {} 必须是 {} 里的单个 /128 地址(本端除外)", i, a,
                  overlay6Net(self6));
  // had belongs to one peer and is set by its first good IPv6 entry, so a repeat of that same
  // address is refused here too, before the search through seen.
  if (had) return Errorf("wux: peer[{}] 只能分到一个 IPv6 地址,多给了 {}", i, a);
  had = true;
  return {};
}

// seen carries the addresses of all peers checked so far, each with its peer's index. One host
// thus has one owner, and an address listed twice within one peer is refused as well.
Error providerPeer(const PeerConfig& p, size_t i, const Prefix& self, const Prefix& self6,
                   std::vector<std::pair<Prefix, size_t>>& seen) {
  if (p.AllowedIPs.empty())
    return Errorf("wux: 提供方必须给 peer[{}]({}…)指定分配到的 /32 地址", i, shortKey(p.PublicKey));
  bool had6 = false;
  for (const Prefix& a : p.AllowedIPs) {
    if (!a.IsValid()) return Errorf("wux: peer[{}] 的 AllowedIP 无效", i);
    // IPv6 entries are taken only when the provider has an IPv6 overlay address. Otherwise they
    // fall through to the IPv4 checks below and are refused there.
    if (self6.IsValid() && a.addr().Is6() && !a.addr().Is4In6()) {
      if (Error e = providerPeer6(a, i, self6, had6)) return e;
      for (const auto& [q, j] : seen)
        if (q == a) return Errorf("wux: peer[{}] 和 peer[{}] 都分到了 {}", i, j, a);
      seen.emplace_back(a, i);
      continue;
    }
    if (!a.addr().Is4()) return Errorf("wux: peer[{}] 的 AllowedIP {} 不是 IPv4(覆盖网只用 IPv4)", i, a);
    if (a.Bits() != 32)
      return Errorf("wux: 提供方给 peer[{}] 的 AllowedIP 必须是单个 /32 主机地址,给的是 {}", i, a);
    if (!overlayNet().Contains(a.addr()))
      return Errorf("wux: peer[{}] 的 AllowedIP {} 不在覆盖网段 {} 内", i, a, overlayNet());
    if (a.addr() == self.addr()) return Errorf("wux: peer[{}] 的 AllowedIP {} 和本端地址撞了", i, a);
    // Comparing for equality is enough to rule out overlaps, because every stored entry is a
    // single host: /32 for IPv4, /128 for IPv6.
    for (const auto& [q, j] : seen)
      if (q == a) return Errorf("wux: peer[{}] 和 peer[{}] 都分到了 {}", i, j, a);
    seen.emplace_back(a, i);
  }
  return {};
}

}  // namespace

// Stops at the first broken rule, so a caller gets one error and never a half-checked Config.
// openWith hands the result to the tunnel, which relies on these checks and does not repeat them.
Result<Config> normalize(const Config& in) {
  Config c = in;  // a deep copy: the caller's lists stay untouched
  // Compared as an integer so that a value outside the enum is caught before the role picks a
  // branch further down.
  int role = static_cast<int>(c.Role);
  if (role != RoleClient && role != RoleProvider)
    return Errorf("wux: 未知角色 {}(只能是 RoleClient 或 RoleProvider)", role);
  if (keyIsZero(c.PrivateKey)) return Error("wux: 私钥为空(先用 identity.Generate 生成身份)");
  if (c.ListenPort < 0 || c.ListenPort > 65535)
    return Errorf("wux: 监听端口 {} 不合法(0-65535,0 表示让内核随便挑一个)", c.ListenPort);
  // Zero is replaced before anything else reads it, so the MTU in the result is always a concrete
  // size.
  if (c.MTU == 0) {
    c.MTU = kDefaultMTU;
  } else if (c.MTU < kMinMTU || c.MTU > kMaxMTU) {
    return Errorf("wux: MTU {} 不合法(要在 {}-{} 之间,0 表示用默认 {})", c.MTU, kMinMTU, kMaxMTU,
                  kDefaultMTU);
  }
  // Both local addresses must pass before the peer loop, since providerPeer measures each peer's
  // addresses against them.
  if (Error e = checkOverlayAddr(c.Address)) return e;
  if (c.Address6.IsValid())
    if (Error e = checkOverlayAddr6(c.Address6)) return e;
  if (c.Peers.empty()) return Error("wux: 没有 peer,隧道没有对端");
  if (c.Role == RoleClient && c.Peers.size() > 1)
    return Errorf("wux: 使用方只能有一个出口 peer(全部流量只能从一个朋友家出去),给了 {} 个",
                  c.Peers.size());

  // Maps each key to the index of the peer that brought it, so the error for a duplicate can name
  // both peers.
  std::map<identity::Key, size_t> keys;
  std::vector<std::pair<Prefix, size_t>> hosts;
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    PeerConfig& p = c.Peers[i];
    if (keyIsZero(p.PublicKey)) return Errorf("wux: peer[{}] 公钥为空", i);
    if (auto it = keys.find(p.PublicKey); it != keys.end())
      return Errorf("wux: peer[{}] 和 peer[{}] 公钥相同({}…)", i, it->second, shortKey(p.PublicKey));
    keys[p.PublicKey] = i;
    // A missing endpoint passes here. Only clientPeer insists on one; a provider's peer may come
    // without.
    if (p.Endpoint.IsValid() && p.Endpoint.port() == 0)
      return Errorf("wux: peer[{}]({}…)的 endpoint {} 没有端口", i, shortKey(p.PublicKey), p.Endpoint);
    if (p.Keepalive < 0 || p.Keepalive > 65535)
      return Errorf("wux: peer[{}] 的 keepalive {} 不合法(0-{} 秒,0 表示关掉)", i, p.Keepalive, 65535);
    Error e = c.Role == RoleClient ? clientPeer(p, i, c.Address6.IsValid())
                                   : providerPeer(p, i, c.Address, c.Address6, hosts);
    if (e) return e;
  }
  return c;
}

bool tunNameOK(const std::string& s) {
  // Compiled once. "utun" and "utun7" match; "tun0" and "utun7a" do not.
  static const std::regex re("^utun[0-9]*$");
  return std::regex_match(s, re);
}

}  // namespace wux::tunnel
