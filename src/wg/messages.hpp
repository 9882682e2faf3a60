// WireGuard's four messages on the wire: handshake initiation (148 bytes),
// handshake response (92), cookie reply (64) and transport data (a 16-byte
// header, then the sealed packet). Every message starts with its type byte
// and three zero bytes; indices and counters are little-endian.
//
// The parsers take any received bytes and accept only the exact form (size,
// type, reserved zeros); they copy the fields out. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "wg/crypto.hpp"

namespace wux::wg {

enum class MsgType : uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeader = 16;
inline constexpr size_t kKeepaliveSize = kTransportHeader + kTagLen;
// Where mac1 and mac2 sit in the two handshake messages.
inline constexpr size_t kInitiationMac1 = 116;
inline constexpr size_t kResponseMac1 = 60;

using InitiationBytes = std::array<uint8_t, kInitiationSize>;
using ResponseBytes = std::array<uint8_t, kResponseSize>;
using CookieReplyBytes = std::array<uint8_t, kCookieReplySize>;

struct Initiation {
  uint32_t sender = 0;
  PublicKey ephemeral{};
  std::array<uint8_t, kKeyLen + kTagLen> encStatic{};
  std::array<uint8_t, kTimestampLen + kTagLen> encTimestamp{};
  Mac16 mac1{}, mac2{};
};

struct Response {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  PublicKey ephemeral{};
  std::array<uint8_t, kTagLen> encNothing{};
  Mac16 mac1{}, mac2{};
};

struct CookieReply {
  uint32_t receiver = 0;
  std::array<uint8_t, kXNonceLen> nonce{};
  std::array<uint8_t, kMacLen + kTagLen> encCookie{};
};

struct TransportHeader {
  uint32_t receiver = 0;
  uint64_t counter = 0;
};

// The type of a datagram whose first four bytes have the form of one of
// ours, else nullopt (nothing about its size is checked here).
std::optional<MsgType> TypeOf(Bytes d);

std::optional<Initiation> ParseInitiation(Bytes d);
std::optional<Response> ParseResponse(Bytes d);
std::optional<CookieReply> ParseCookieReply(Bytes d);
// A transport message: the header of one at least kKeepaliveSize long.
std::optional<TransportHeader> ParseTransportHeader(Bytes d);

InitiationBytes Marshal(const Initiation& m);
ResponseBytes Marshal(const Response& m);
CookieReplyBytes Marshal(const CookieReply& m);
void PutTransportHeader(uint8_t out[kTransportHeader], uint32_t receiver, uint64_t counter);

inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t{GetLE32(p)} | uint64_t{GetLE32(p + 4)} << 32; }
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  PutLE32(p, static_cast<uint32_t>(v));
  PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace wux::wg
