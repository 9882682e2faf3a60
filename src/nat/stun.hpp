// STUN: the Binding request/response codec (a small subset of RFC 5389: no
// authentication, no FINGERPRINT), the package's error kinds, the server
// list, and the query that asks several servers over the caller's packet
// connection for its server-reflexive address.
//
// The codec functions and StunQuery are pure (StunQuery is a state machine
// fed with time and datagrams). resolveSTUNTargets and stunQueryAll wait on
// the calling thread's event loop until they are done or their context ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The built-in public STUN servers, used when the caller names none.
std::vector<std::string> DefaultSTUNServers();
std::vector<std::string> builtinSTUNServers();

// The comma-separated host:port entries of a server list setting, trimmed,
// empty entries dropped (an empty result means "use the built-in list").
// Refuses entries that the socket cannot use: port 0, and IPv6 literals
// unless the queries go out on a dual-stack socket. Other entries pass as
// they are; the query reports the ones it cannot resolve.
Result<std::vector<std::string>> ParseSTUNServers(std::string_view text, bool dualStack = false);

// One entry split like the resolver does: host and port text ("3478" when
// the entry names none).
struct stunEntry {
  std::string host;
  std::string portText;
};
stunEntry splitSTUNEntry(const std::string& entry);
// A decimal port 0 to 65535, every character checked.
Result<uint16_t> parseSTUNPort(const std::string& s);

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
// the targets that resolved and the first failure met, in entry order.
struct resolvedTargets {
  std::vector<stunTarget> targets;
  Error err;
};
resolvedTargets resolveSTUNTargets(const Context& ctx, const std::vector<std::string>& entries);

// IPv4 addresses of host. The system resolver cannot be interrupted, so it
// runs on a helper thread that this call starts and joins; the caller waits
// on its loop until the answer is posted back or ctx ends (then the call
// still joins the helper before it returns the context's error).
Result<std::vector<Addr>> lookupIPv4(const Context& ctx, const std::string& host);

inline constexpr auto kSTUNQueryTimeout = std::chrono::seconds(5);
inline constexpr auto kSTUNRetransmit = std::chrono::milliseconds(400);
inline constexpr int kSTUNMaxRetransmits = 6;

// The Binding transactions of one query, one per target, all started
// together: each request is sent at once and again every 400 ms while its
// target has not answered, at most 6 times more; after that the query only
// listens. Answers are matched by transaction ID and the target's IP (not
// its port: some servers answer from another one); malformed, repeated and
// error answers are dropped. With a grace period the query also finishes
// that long after its first answer, so a slow server does not hold up the
// caller once a usable answer is in.
//
// Fed by its owner with the time and received datagrams; sends through the
// function it was given. Not thread-safe.
class StunQuery {
 public:
  using SendFunc = std::function<void(Bytes data, const AddrPort& to)>;

  // ids[i] is the transaction ID of targets[i].
  StunQuery(std::vector<stunTarget> targets, std::vector<stunTxID> ids, SendFunc send,
            std::optional<Duration> grace = std::nullopt);

  void Start(TimePoint now);
  // Retransmits what is due and ends the grace period.
  void Advance(TimePoint now);
  // True when the datagram belongs to this query (a STUN message with one
  // of its transaction IDs), whether or not it was usable.
  bool Receive(const AddrPort& from, Bytes data, TimePoint now);
  // When Advance has something to do next; nullopt when nothing.
  std::optional<TimePoint> NextWake() const;

  bool Finished() const { return finished_; }
  size_t Pending() const { return pending_; }
  // The answers, in target order.
  std::vector<stunResult> Results() const;

 private:
  struct Tx {
    stunTarget target;
    stunTxID id;
    std::array<uint8_t, 20> request;
    int sent = 0;
    TimePoint next;
    std::optional<AddrPort> answer;
  };
  void send(Tx& tx, TimePoint now);

  std::vector<Tx> txs_;
  SendFunc send_;
  std::optional<Duration> grace_;
  std::optional<TimePoint> graceEnd_;
  size_t pending_ = 0;
  bool finished_ = false;
};

struct queryOptions {
  // Bounds the wait to this long after the servers are resolved, however
  // far the caller's deadline lies.
  std::optional<Duration> maxWait;
  // Finish this long after the first answer (see StunQuery).
  std::optional<Duration> grace;
};

// Asks every server in parallel over conn. The wait ends when all have
// answered, when the grace after the first answer has passed, when the
// connection fails, when ctx ends, or (without a caller deadline or
// maxWait) after 5 s. No answer at all is no error.
Result<std::vector<stunResult>> stunQueryAll(const Context& ctx, PacketConn* conn,
                                             const std::vector<std::string>& entries, queryOptions opts = {});

}  // namespace wux::nat
