// STUN: the Binding request/response codec (a small subset of RFC 5389: no
// authentication, no FINGERPRINT), the package's error kinds, and the
// parallel query that asks several servers over the caller's socket for its
// server-reflexive address.
//
// The codec functions are pure. stunQueryAll blocks until every server has
// answered or its context ends; it runs one ReaderTask on the socket.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "nat/conn.hpp"

namespace wux::nat {

inline const Kind ErrNoUDPConn{"wux: nat 需要一个已绑定的 UDP socket"};
inline const Kind ErrSTUNMalformed{"wux: STUN 报文不合法"};
inline const Kind ErrSTUNTxID{"wux: STUN transaction ID 不匹配"};
inline const Kind ErrSTUNNoAddress{"wux: STUN 响应里没有映射地址"};
inline const Kind ErrSTUNServer{"wux: STUN 服务器返回错误"};

using stunTxID = std::array<uint8_t, 12>;

inline constexpr uint32_t kSTUNMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrErrorCode = 0x0009;

Result<stunTxID> newSTUNTxID();
std::array<uint8_t, 20> encodeBindingRequest(const stunTxID& id);
// The transaction ID of anything that looks like a STUN message (20 bytes,
// top bits of byte 0 clear, magic cookie), without parsing further.
std::optional<stunTxID> stunTxIDOf(Bytes datagram);

struct stunMessage {
  uint16_t type = 0;
  Bytes attrs;  // points into the decoded buffer
  stunTxID id{};
};
Result<stunMessage> decodeSTUNMessage(Bytes msg);
using stunAttrVisitor = std::function<Error(uint16_t type, Bytes value)>;
Error walkSTUNAttrs(Bytes attrs, const stunAttrVisitor& visit);
Result<AddrPort> parseAddressAttr(Bytes value, bool xorred, const stunTxID& id);
std::string formatErrorCode(Bytes value);
Result<AddrPort> parseBindingResponse(Bytes msg, const stunTxID& expected);

// The STUN servers used unless a caller names others: the built-in four, or
// the comma-separated host:port entries of WUX_STUN_SERVERS when that is set
// and not empty.
std::vector<std::string> DefaultSTUNServers();
std::vector<std::string> builtinSTUNServers();

struct stunTarget {
  std::string name;  // the entry as configured
  AddrPort addr;
};

struct stunResult {
  std::string Server;
  AddrPort Target;
  AddrPort Reflexive;
};

// Resolves the entries to targets (IPv4 DNS only, bounded by ctx). Returns
// the targets that resolved and the first failure met.
struct resolvedTargets {
  std::vector<stunTarget> targets;
  Error err;
};
resolvedTargets resolveSTUNTargets(const Context& ctx, const std::vector<std::string>& entries);

// IPv4 addresses of host, looked up on a helper thread so that ctx bounds
// the wait even while the system resolver blocks.
Result<std::vector<Addr>> lookupIPv4(const Context& ctx, const std::string& host);

inline constexpr auto kSTUNQueryTimeout = std::chrono::seconds(5);
inline constexpr auto kSTUNRetransmit = std::chrono::milliseconds(400);
inline constexpr int kSTUNMaxRetransmits = 6;

// Asks every server in parallel over conn. The wait ends when all have
// answered, when ctx ends, or (without a caller deadline) after 5 s.
// maxWait, when given, also bounds the wait to that long after the servers
// are resolved, however far the caller's deadline lies.
Result<std::vector<stunResult>> stunQueryAll(const Context& ctx, UDPConn* conn,
                                             const std::vector<std::string>& entries,
                                             std::optional<Duration> maxWait = std::nullopt);

}  // namespace wux::nat
