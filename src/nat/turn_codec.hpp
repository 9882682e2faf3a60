// TURN on the wire: STUN-framed TURN messages (RFC 8656 / 5766 over RFC
// 5389), ChannelData frames, MESSAGE-INTEGRITY with the long-term key,
// FINGERPRINT, and the time-limited credentials of coturn's
// `use-auth-secret` scheme.
//
// Pure functions and plain values (apart from the random transaction
// IDs): nothing here keeps state, blocks or touches a socket, so any thread may call them. Every length read from a
// datagram is checked against what is really there; a decoding failure
// wraps ErrTurnMalformed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace wux::nat {

using Bytes = std::span<const uint8_t>;
using TurnTxID = std::array<uint8_t, 12>;
using TurnKey = std::array<uint8_t, 16>;  // MD5(username ":" realm ":" password)

inline const Kind ErrTurnMalformed{"wux: TURN 报文不合法"};
inline const Kind ErrTurnTooLarge{"wux: 数据报太大,无法经中继转发"};

inline constexpr uint32_t kTurnMagicCookie = 0x2112A442;

// Methods.
inline constexpr uint16_t kTurnAllocate = 0x003;
inline constexpr uint16_t kTurnRefresh = 0x004;
inline constexpr uint16_t kTurnSend = 0x006;
inline constexpr uint16_t kTurnData = 0x007;
inline constexpr uint16_t kTurnCreatePermission = 0x008;
inline constexpr uint16_t kTurnChannelBind = 0x009;

enum class TurnClass : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

// Attributes.
inline constexpr uint16_t kTurnAttrUsername = 0x0006;
inline constexpr uint16_t kTurnAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kTurnAttrErrorCode = 0x0009;
inline constexpr uint16_t kTurnAttrChannelNumber = 0x000C;
inline constexpr uint16_t kTurnAttrLifetime = 0x000D;
inline constexpr uint16_t kTurnAttrXorPeerAddress = 0x0012;
inline constexpr uint16_t kTurnAttrData = 0x0013;
inline constexpr uint16_t kTurnAttrRealm = 0x0014;
inline constexpr uint16_t kTurnAttrNonce = 0x0015;
inline constexpr uint16_t kTurnAttrXorRelayedAddress = 0x0016;
inline constexpr uint16_t kTurnAttrRequestedTransport = 0x0019;
inline constexpr uint16_t kTurnAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kTurnAttrSoftware = 0x8022;
inline constexpr uint16_t kTurnAttrFingerprint = 0x8028;

inline constexpr uint8_t kTransportUDP = 17;

// Upper bounds of the text attributes (RFC 5389 section 15).
inline constexpr size_t kTurnMaxUsername = 512;
inline constexpr size_t kTurnMaxText = 763;  // REALM, NONCE, SOFTWARE, reason phrase

// Channel numbers a client may bind (RFC 8656 section 12).
inline constexpr uint16_t kTurnFirstChannel = 0x4000;
inline constexpr uint16_t kTurnLastChannel = 0x4FFF;
// The largest datagram the codec builds: the IPv4 UDP payload limit.
inline constexpr size_t kTurnMaxDatagram = 65507;

uint16_t TurnMessageType(uint16_t method, TurnClass c);
// 12 bytes from the system's secure random source.
Result<TurnTxID> NewTurnTxID();

struct TurnErrorCode {
  int Code = 0;
  std::string Reason;  // control characters replaced, as the server sent it otherwise
  std::string String() const;  // "486 Allocation Quota Reached"
};

// A decoded message. Only the first of repeated attributes counts; unknown
// attributes (SOFTWARE among them) are skipped, and so is everything after
// MESSAGE-INTEGRITY except FINGERPRINT.
struct TurnMessage {
  uint16_t Method = 0;
  TurnClass Class = TurnClass::Request;
  TurnTxID ID{};
  std::optional<std::string> Username, Realm, Nonce;
  std::optional<TurnErrorCode> ErrorCode;
  std::optional<uint32_t> Lifetime;  // seconds
  std::optional<uint8_t> RequestedTransport;
  std::optional<AddrPort> XorRelayed, XorMapped, XorPeer;
  std::optional<uint16_t> Channel;
  std::optional<Bytes> Data;  // points into the decoded datagram
  size_t IntegrityAt = 0;     // offset of MESSAGE-INTEGRITY in the datagram; 0: none
  bool Fingerprinted = false; // FINGERPRINT was present (and matched)
};

// Decodes one STUN-framed datagram: 20-byte header with the cookie, a length
// that is a multiple of 4 and equals the rest of the datagram, attributes
// that fit. A FINGERPRINT that is present must match.
Result<TurnMessage> DecodeTurnMessage(Bytes datagram);

// Whether m (decoded from datagram) carries a MESSAGE-INTEGRITY that matches
// key. Compared in constant time.
bool CheckTurnIntegrity(Bytes datagram, const TurnMessage& m, Bytes key);

// Builds one message. Attributes are appended in call order and padded
// with zero bytes; Finish adds MESSAGE-INTEGRITY (when a key is given) and
// FINGERPRINT (when asked) last.
class TurnEncoder {
 public:
  TurnEncoder(uint16_t method, TurnClass c, const TurnTxID& id);
  TurnEncoder& Add(uint16_t type, Bytes value);
  TurnEncoder& AddText(uint16_t type, std::string_view text);
  TurnEncoder& AddU32(uint16_t type, uint32_t value);
  TurnEncoder& AddXorAddress(uint16_t type, const AddrPort& addr);
  TurnEncoder& AddErrorCode(int code, std::string_view reason);
  TurnEncoder& AddChannel(uint16_t channel);
  TurnEncoder& AddRequestedTransport(uint8_t protocol);
  std::vector<uint8_t> Finish(Bytes integrityKey = {}, bool fingerprint = false);

 private:
  std::vector<uint8_t> buf_;
  TurnTxID id_;
};

// The long-term credential key. The password is used as given: the
// passwords of the `use-auth-secret` scheme are base64 text, on which
// SASLprep changes nothing.
TurnKey TurnLongTermKey(std::string_view username, std::string_view realm, std::string_view password);

// The password coturn's `use-auth-secret` expects for username:
// base64(HMAC-SHA1(secret, username)).
std::string TurnSecretPassword(std::string_view secret, std::string_view username);

// ChannelData: channel number, length, data, and over UDP optionally up to
// three bytes of padding.
struct ChannelData {
  uint16_t Channel = 0;
  Bytes Payload;  // points into the decoded datagram
};
// True when the first two bits say ChannelData (0b01) rather than STUN (0b00).
bool IsChannelData(Bytes datagram);
// Refuses a channel outside 0x4000-0x4FFF, a datagram shorter than its
// length field says (truncated) and one longer than that plus padding.
Result<ChannelData> DecodeChannelData(Bytes datagram);
// Writes the frame (unpadded) into out; refuses a payload that would not
// fit one datagram.
Error EncodeChannelData(uint16_t channel, Bytes payload, std::vector<uint8_t>& out);

}  // namespace wux::nat
