#include "base/netip.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <stdexcept>

namespace wux {

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error parseErr(std::string_view in, std::string_view msg) {
  return Errorf("ParseAddr(\"{}\"): {}", in, msg);
}

// Parses dotted decimal; rejects leading zeros, empty fields and values > 255.
Result<std::array<uint8_t, 4>> parse4(std::string_view s, std::string_view whole) {
  std::array<uint8_t, 4> out{};
  int field = 0, val = 0, digits = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (digits == 0) return parseErr(whole, "IPv4 field must have at least one digit");
      if (field > 3) return parseErr(whole, "IPv4 address too long");
      out[field++] = static_cast<uint8_t>(val);
      val = digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return parseErr(whole, fmt::format("unexpected character {:?}", c));
    if (digits > 0 && val == 0) return parseErr(whole, "IPv4 field has octet with leading zero");
    val = val * 10 + (c - '0');
    ++digits;
    if (val > 255) return parseErr(whole, "IPv4 field has value >255");
  }
  if (field < 4) return parseErr(whole, "IPv4 address too short");
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Addr> parse6(std::string_view whole) {
  std::string_view s = whole;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return parseErr(whole, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> b{};
  int ellipsis = -1;  // byte position of "::"
  size_t i = 0;
  int pos = 0;        // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return Addr::V6(b, zone);
  }
  while (i < s.size()) {
    // One group of up to four hex digits, or an embedded IPv4 tail.
    size_t j = i;
    int val = 0;
    while (j < s.size() && hexVal(s[j]) >= 0 && j - i < 5) {
      val = val * 16 + hexVal(s[j]);
      ++j;
    }
    if (j == i) return parseErr(whole, "each colon-separated field must have at least one digit");
    if (j - i > 4) return parseErr(whole, "IPv6 field has value >=2^16");
    if (j < s.size() && s[j] == '.') {
      if (ellipsis < 0 && pos != 12) return parseErr(whole, "embedded IPv4 address must replace the final 2 fields of the address");
      if (pos + 4 > 16) return parseErr(whole, "too many hex fields to fit an embedded IPv4 at the end of the address");
      auto v4 = parse4(s.substr(i), whole);
      if (!v4) return v4.error();
      std::memcpy(&b[pos], v4->data(), 4);
      pos += 4;
      i = s.size();
      break;
    }
    if (pos + 2 > 16) return parseErr(whole, "too many hex fields");
    b[pos] = static_cast<uint8_t>(val >> 8);
    b[pos + 1] = static_cast<uint8_t>(val & 0xff);
    pos += 2;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return parseErr(whole, fmt::format("unexpected character, want colon"));
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return parseErr(whole, "multiple :: in address");
      ellipsis = pos;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return parseErr(whole, "colon must be followed by more characters");
    }
  }
  if (pos < 16) {
    if (ellipsis < 0) return parseErr(whole, "address string too short");
    int n = 16 - pos;
    for (int k = pos - 1; k >= ellipsis; --k) b[k + n] = b[k];
    for (int k = ellipsis; k < ellipsis + n; ++k) b[k] = 0;
  } else if (ellipsis >= 0) {
    return parseErr(whole, "the :: must expand to at least one field of zeros");
  }
  return Addr::V6(b, zone);
}

Result<int> parsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return Error("invalid port");
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return Error("invalid port");
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return Error("invalid port");
  return v;
}

}  // namespace

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

Addr Addr::V4(const std::array<uint8_t, 4>& b) {
  Addr r;
  std::memcpy(r.b_.data(), kV4Prefix.data(), 12);
  std::memcpy(r.b_.data() + 12, b.data(), 4);
  r.bits_ = 32;
  return r;
}

Addr Addr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  Addr r;
  r.b_ = b;
  r.bits_ = 128;
  r.zone_ = std::move(zone);
  return r;
}

bool Addr::Is4In6() const { return Is6() && std::memcmp(b_.data(), kV4Prefix.data(), 12) == 0; }

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(As4());
}

Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr r = *this;
  r.zone_ = std::move(zone);
  return r;
}

std::array<uint8_t, 4> Addr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

bool Addr::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  if (Is6()) return zone_.empty() && b_ == std::array<uint8_t, 16>{};
  return false;
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  if (a.Is6()) {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    return a.b_ == one;
  }
  return false;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  if (a.Is6()) return a.b_[0] == 0xff;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  if (a.Is6()) return a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 224 && a.b_[13] == 0 && a.b_[14] == 0;
  if (a.Is6()) return a.b_[0] == 0xff && (a.b_[1] & 0x0f) == 0x02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && b_[0] == 0xff && (b_[1] & 0x0f) == 0x01;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    auto v = a.As4();
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  if (a.Is6()) return (a.b_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  Addr a = Unmap().WithZone("");
  if (!a.IsValid()) return false;
  if (a.Is4() && (a.IsUnspecified() || a.As4() == std::array<uint8_t, 4>{255, 255, 255, 255})) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  if (Is4()) {
    auto v = As4();
    return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
  }
  std::string out;
  if (Is4In6()) {
    auto v = As4();
    out = fmt::format("::ffff:{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
    // RFC 5952: compress the longest run (first on ties) of two or more zero groups.
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[i]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

bool operator<(const Addr& a, const Addr& b) {
  if (a.bits_ != b.bits_) return a.bits_ < b.bits_;
  if (a.b_ != b.b_) return a.b_ < b.b_;
  return a.zone_ < b.zone_;
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return fmt::format("{}:{}", addr_.String(), port_);
  return fmt::format("[{}]:{}", addr_.String(), port_);
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (addr_.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    auto v = addr_.As4();
    std::memcpy(&sin->sin_addr, v.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port_);
  std::memcpy(&sin6->sin6_addr, addr_.As16().data(), 16);
  if (!addr_.Zone().empty()) {
    unsigned idx = if_nametoindex(addr_.Zone().c_str());
    if (idx == 0) idx = static_cast<unsigned>(std::strtoul(addr_.Zone().c_str(), nullptr, 10));
    sin6->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

AddrPort AddrPort::FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return {Addr::V4(b), ntohs(sin->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    std::string zone;
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      zone = if_indextoname(sin6->sin6_scope_id, name) ? name : std::to_string(sin6->sin6_scope_id);
    }
    return {Addr::V6(b, zone), ntohs(sin6->sin6_port)};
  }
  return {};
}

bool Prefix::IsValid() const {
  return addr_.IsValid() && addr_.Zone().empty() && bits_ >= 0 && bits_ <= addr_.BitLen();
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || a.Is4() != addr_.Is4() || !a.Zone().empty()) return false;
  const int off = addr_.Is4() ? 12 : 0;
  const auto& x = addr_.As16();
  const auto& y = a.As16();
  int bits = bits_;
  for (int i = off; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  const int off = addr_.Is4() ? 12 : 0;
  int bits = bits_;
  for (int i = off; i < 16; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    b[i] &= mask;
  }
  if (addr_.Is4()) return {Addr::V4({b[12], b[13], b[14], b[15]}), bits_};
  return {Addr::V6(b), bits_};
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

Result<Addr> ParseAddr(std::string_view s) {
  if (s.empty()) return parseErr(s, "unable to parse IP");
  for (char c : s) {
    if (c == '.') {
      auto v = parse4(s, s);
      if (!v) return v.error();
      return Addr::V4(*v);
    }
    if (c == ':') return parse6(s);
    if (c == '%') return parseErr(s, "missing IPv6 address");
  }
  return parseErr(s, "unable to parse IP");
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Errorf("not an ip:port");
  std::string_view ip = s.substr(0, colon), port = s.substr(colon + 1);
  bool v6 = false;
  if (!ip.empty() && ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Errorf("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  auto p = parsePort(port);
  if (!p) return Errorf("invalid port {:?} parsing {:?}", port, s);
  auto a = ParseAddr(ip);
  if (!a) return a.error();
  if (v6 && a->Is4()) return Errorf("invalid ip:port {:?}, square brackets can only be used with IPv6 addresses", s);
  if (!v6 && a->Is6()) return Errorf("invalid ip:port {:?}, IPv6 addresses must be surrounded by square brackets", s);
  return AddrPort(*a, static_cast<uint16_t>(*p));
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return Errorf("netip.ParsePrefix({:?}): no '/'", s);
  auto a = ParseAddr(s.substr(0, slash));
  if (!a) return Errorf("netip.ParsePrefix({:?}): {}", s, a.error());
  if (!a->Zone().empty()) return Errorf("netip.ParsePrefix({:?}): IPv6 zones cannot be present in a prefix", s);
  std::string_view bs = s.substr(slash + 1);
  int bits = 0;
  if (bs.empty() || bs.size() > 3 || (bs.size() > 1 && bs[0] == '0')) return Errorf("netip.ParsePrefix({:?}): bad bits after slash: {:?}", s, bs);
  for (char c : bs) {
    if (c < '0' || c > '9') return Errorf("netip.ParsePrefix({:?}): bad bits after slash: {:?}", s, bs);
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) return Errorf("netip.ParsePrefix({:?}): prefix length out of range", s);
  return Prefix(*a, bits);
}

Addr MustParseAddr(std::string_view s) {
  auto r = ParseAddr(s);
  if (!r) throw std::invalid_argument(r.error().text());
  return *r;
}

Prefix MustParsePrefix(std::string_view s) {
  auto r = ParsePrefix(s);
  if (!r) throw std::invalid_argument(r.error().text());
  return *r;
}

AddrPort MustParseAddrPort(std::string_view s) {
  auto r = ParseAddrPort(s);
  if (!r) throw std::invalid_argument(r.error().text());
  return *r;
}

Result<HostPort> SplitHostPort(std::string_view s) {
  HostPort hp;
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos) return Errorf("address {}: missing ']' in address", s);
    hp.host = std::string(s.substr(1, end - 1));
    std::string_view rest = s.substr(end + 1);
    if (rest.empty()) return hp;
    if (rest.front() != ':') return Errorf("address {}: unexpected text after ']'", s);
    hp.port = std::string(rest.substr(1));
    hp.hasPort = true;
    return hp;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    hp.host = std::string(s);
    return hp;
  }
  if (s.find(':') != colon) return Errorf("address {}: too many colons in address", s);
  hp.host = std::string(s.substr(0, colon));
  hp.port = std::string(s.substr(colon + 1));
  hp.hasPort = true;
  return hp;
}

}  // namespace wux
