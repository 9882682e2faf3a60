#include "server/proxy.hpp"

#include <cstring>

#include "base/text.hpp"

namespace wux::server {

namespace {

constexpr std::string_view kV1 = "PROXY ";
constexpr size_t kV1Max = 107;  // the longest version 1 line, CRLF included
constexpr std::string_view kV2{"\r\n\r\n\0\r\nQUIT\n", 12};

bool startsLike(std::string_view data, std::string_view sig) {
  const size_t n = std::min(data.size(), sig.size());
  return data.substr(0, n) == sig.substr(0, n);
}

std::variant<ProxyHeader, ProxyParse> parseV1(std::string_view data) {
  const size_t end = data.find("\r\n");
  if (end == std::string_view::npos) return data.size() < kV1Max ? ProxyParse::NeedMore : ProxyParse::Invalid;
  if (end + 2 > kV1Max) return ProxyParse::Invalid;
  const std::vector<std::string> f = Split(data.substr(kV1.size(), end - kV1.size()), ' ');
  ProxyHeader h{end + 2, std::nullopt};
  if (!f.empty() && f[0] == "UNKNOWN") return h;
  if (f.size() != 5 || (f[0] != "TCP4" && f[0] != "TCP6")) return ProxyParse::Invalid;
  auto src = ParseAddr(f[1]);
  auto dst = ParseAddr(f[2]);
  if (!src || !dst || src->Is4() != (f[0] == "TCP4") || !src->Zone().empty()) return ProxyParse::Invalid;
  h.source = *src;
  return h;
}

std::variant<ProxyHeader, ProxyParse> parseV2(std::string_view data) {
  if (data.size() < 16) return ProxyParse::NeedMore;
  const auto u8 = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  const size_t len = size_t{u8(14)} << 8 | u8(15);
  if (data.size() < 16 + len) return ProxyParse::NeedMore;
  if ((u8(12) >> 4) != 2) return ProxyParse::Invalid;
  ProxyHeader h{16 + len, std::nullopt};
  const uint8_t cmd = u8(12) & 0x0f;
  if (cmd == 0) return h;  // LOCAL: the proxy's own connection (a health check)
  if (cmd != 1) return ProxyParse::Invalid;
  const uint8_t fam = u8(13) >> 4;
  if (fam == 1 && len >= 12) {
    h.source = Addr::V4(u8(16), u8(17), u8(18), u8(19));
  } else if (fam == 2 && len >= 36) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data.data() + 16, 16);
    h.source = Addr::V6(b).Unmap();
  }
  return h;  // other families (unix sockets): the connection's address stands
}

}  // namespace

bool IsTrusted(const Addr& a, const std::vector<Prefix>& trusted) {
  const Addr plain = a.Unmap().WithZone("");
  for (const Prefix& p : trusted) {
    if (p.Contains(plain)) return true;
  }
  return false;
}

std::variant<ProxyHeader, ProxyParse> ParseProxyHeader(std::string_view data) {
  if (data.empty()) return ProxyParse::NeedMore;
  if (startsLike(data, kV1)) {
    if (data.size() < kV1.size()) return ProxyParse::NeedMore;
    return parseV1(data);
  }
  if (startsLike(data, kV2)) {
    if (data.size() < kV2.size()) return ProxyParse::NeedMore;
    return parseV2(data);
  }
  return ProxyParse::NotProxy;
}

std::optional<Addr> ForwardedClient(std::string_view xff, const std::vector<Prefix>& trusted) {
  const std::vector<std::string> parts = Split(xff, ',');
  std::optional<Addr> leftmost;
  for (size_t i = parts.size(); i-- > 0;) {
    const std::string_view entry = TrimSpace(parts[i]);
    auto a = ParseAddr(entry);
    if (!a) {
      // "ip:port" and "[v6]:port" are seen in the wild too.
      auto ap = ParseAddrPort(entry);
      if (!ap) return std::nullopt;
      a = ap->addr();
    }
    if (!IsTrusted(*a, trusted)) return a->Unmap();
    leftmost = a->Unmap();
  }
  return leftmost;
}

}  // namespace wux::server
