// IP address, address-and-port and prefix values.
//
// Addr is absent, IPv4 (4 bytes) or IPv6 (16 bytes, optional zone). An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays IPv6 until Unmap(). Text
// forms: dotted decimal; RFC 5952 for IPv6 (mapped ones as ::ffff:a.b.c.d);
// "a.b.c.d:port" / "[v6%zone]:port"; "addr/bits" with the address unmasked.
// Plain values, no shared state.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wux {

class Addr {
 public:
  Addr() = default;  // absent
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr V4(const std::array<uint8_t, 4>& b);
  static Addr V6(const std::array<uint8_t, 16>& b, std::string zone = "");

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  int BitLen() const { return bits_; }
  Addr Unmap() const;  // ::ffff:a.b.c.d -> a.b.c.d; others unchanged
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;
  std::array<uint8_t, 4> As4() const;    // for IPv4 (and mapped) addresses
  const std::array<uint8_t, 16>& As16() const { return b_; }  // IPv4 is stored mapped

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsGlobalUnicast() const;

  std::string String() const;  // "invalid IP" when absent

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.bits_ == b.bits_ && a.b_ == b.b_ && a.zone_ == b.zone_;
  }
  friend bool operator<(const Addr& a, const Addr& b);

 private:
  std::array<uint8_t, 16> b_{};
  int bits_ = 0;
  std::string zone_;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr a, uint16_t port) : addr_(std::move(a)), port_(port) {}
  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  std::string String() const;  // "invalid AddrPort" when absent

  // Socket address conversion. AF_INET for IPv4, AF_INET6 otherwise.
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  static AddrPort FromSockaddr(const sockaddr* sa);

  friend bool operator==(const AddrPort& a, const AddrPort& b) {
    return a.addr_ == b.addr_ && a.port_ == b.port_;
  }
  friend bool operator<(const AddrPort& a, const AddrPort& b) {
    if (a.addr_ == b.addr_) return a.port_ < b.port_;
    return a.addr_ < b.addr_;
  }

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;  // absent
  Prefix(Addr a, int bits) : addr_(std::move(a)), bits_(bits) {}
  const Addr& addr() const { return addr_; }
  int Bits() const { return addr_.IsValid() ? bits_ : -1; }
  bool IsValid() const;
  bool Contains(const Addr& a) const;
  Prefix Masked() const;
  std::string String() const;  // "invalid Prefix" when absent

  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.addr_ == b.addr_ && a.Bits() == b.Bits();
  }

 private:
  Addr addr_;
  int bits_ = -1;
};

Result<Addr> ParseAddr(std::string_view s);
Result<AddrPort> ParseAddrPort(std::string_view s);
Result<Prefix> ParsePrefix(std::string_view s);
Addr MustParseAddr(std::string_view s);       // for constants and tests
Prefix MustParsePrefix(std::string_view s);
AddrPort MustParseAddrPort(std::string_view s);

// Splits "host:port" / "[v6]:port" / "host" like Go's net.SplitHostPort,
// but tolerating a missing port (port text empty then).
struct HostPort {
  std::string host;
  std::string port;
  bool hasPort = false;
};
Result<HostPort> SplitHostPort(std::string_view s);

}  // namespace wux

template <>
struct fmt::formatter<wux::Addr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wux::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<wux::AddrPort> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wux::AddrPort& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<wux::Prefix> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wux::Prefix& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
