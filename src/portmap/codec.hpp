// The wire formats of the two port-mapping protocols that speak UDP to the
// gateway: PCP's MAP request and response (RFC 6887) and NAT-PMP's answers
// (RFC 6886; libnatpmp builds and sends the requests, these parsers vet
// what comes back before it takes it). Pure: values in, values out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace wux::portmap {

using Bytes = std::span<const uint8_t>;

// Both protocols listen on this port of the gateway.
inline constexpr uint16_t kServerPort = 5351;
inline constexpr uint8_t kProtoUDP = 17;

// An answer that is not what the request asked for, or not an answer at all.
inline const Kind ErrMalformed{"wux: 端口映射应答格式不对"};
// The gateway speaks another version of the protocol (a NAT-PMP-only
// gateway answering PCP, say).
inline const Kind ErrUnsupportedVersion{"wux: 网关不支持这个端口映射协议版本"};

namespace pcp {

inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kOpMap = 1;
inline constexpr uint8_t kResponseBit = 0x80;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kMapSize = 60;       // header + MAP opcode data
inline constexpr size_t kMaxMessage = 1100;

// Result codes (RFC 6887 section 7.4).
enum Code : uint8_t {
  Success = 0,
  UnsuppVersion = 1,
  NotAuthorized = 2,
  MalformedRequest = 3,
  UnsuppOpcode = 4,
  UnsuppOption = 5,
  MalformedOption = 6,
  NetworkFailure = 7,
  NoResources = 8,
  UnsuppProtocol = 9,
  UserExQuota = 10,
  CannotProvideExternal = 11,
  AddressMismatch = 12,
  ExcessiveRemotePeers = 13,
};

using Nonce = std::array<uint8_t, 12>;

struct MapRequest {
  uint32_t Lifetime = 0;   // seconds; 0 deletes the mapping
  Addr Client;             // our address as the gateway sees it
  Nonce MapNonce{};
  uint8_t Protocol = kProtoUDP;
  uint16_t InternalPort = 0;
  uint16_t SuggestedPort = 0;   // 0: no suggestion
  Addr SuggestedAddr;           // absent: no suggestion
};

struct MapResponse {
  uint8_t ResultCode = 0;
  uint32_t Lifetime = 0;
  uint32_t Epoch = 0;
  Nonce MapNonce{};
  uint8_t Protocol = 0;
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  Addr ExternalAddr;  // IPv4 addresses come unmapped
};

std::vector<uint8_t> EncodeMap(const MapRequest& r);
// A MAP response: ErrUnsupportedVersion when the gateway answered with
// another version (NAT-PMP's "unsupported version" included), ErrMalformed
// for anything else that is not a whole MAP response.
Result<MapResponse> ParseMap(Bytes b);
// Whether a response answers this request (same nonce, protocol and port).
bool Answers(const MapRequest& req, const MapResponse& resp);

}  // namespace pcp

namespace natpmp {

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kOpAddress = 0;
inline constexpr uint8_t kOpMapUDP = 1;
inline constexpr uint8_t kResponseBit = 0x80;

// Result codes (RFC 6886 section 3.5).
enum Code : uint16_t {
  Success = 0,
  UnsuppVersion = 1,
  NotAuthorized = 2,
  NetworkFailure = 3,
  OutOfResources = 4,
  UnsuppOpcode = 5,
};

struct Answer {
  uint8_t Op = 0;  // the request's opcode (the answer's minus 128)
  uint16_t ResultCode = 0;
  uint32_t Epoch = 0;
  Addr Public;                 // kOpAddress
  uint16_t InternalPort = 0;   // kOpMapUDP
  uint16_t ExternalPort = 0;
  uint32_t Lifetime = 0;
};

// An answer of version 0: 12 bytes for the public address, 16 for a
// mapping; a failure (non-zero result) needs only its first 8.
Result<Answer> ParseAnswer(Bytes b);
// Whether an answer is the one a request of op (for internalPort, when
// a mapping) waits for.
bool Answers(uint8_t op, uint16_t internalPort, const Answer& a);

}  // namespace natpmp

}  // namespace wux::portmap
