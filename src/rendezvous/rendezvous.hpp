// Rendezvous records, their JSON form, the package's error kinds and the
// field rules.
//
// The rules run two ways: strictly before anything is sent (validate*: a bad
// field refuses the whole request, naming the field) and leniently on what
// the service sends back (sanitize*: bad candidates are dropped, the display
// name is cleaned). Service texts pass through clip() before they reach a
// message. Everything here is a pure function; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wux::rendezvous {

// What one side publishes under a token. The first four members are the
// original record; the others are written only when set, so a record that
// leaves them empty has exactly the original JSON form.
struct Endpoint {
  std::string PeerID;                   // "peer_id": the publisher's fingerprint
  std::string PubKey;                   // "pub_key": its public key, base64 text
  std::vector<std::string> Candidates;  // "candidates": ip:port texts, preferred first
  std::string Name;                     // "name": display name
  int64_t Version = 0;                  // "version": rises with each publish; 0 = absent
  std::vector<std::string> Relay;       // "relay": relayed ip:port of the publisher's TURN allocations
  std::string Status;                   // "status": short ASCII code of the provider's exit state
  std::vector<std::string> Caps;        // "caps": short ASCII words of what the provider offers
  // A paired friend's door record (no candidates needed): the publisher's
  // fresh nonce, and in a joiner's hello the provider's nonce it answers.
  std::string Nonce;                    // "nonce": base64url text
  std::string PeerNonce;                // "peer_nonce": base64url text
  std::string MAC;                      // "mac": base64url record MAC (see recordCanonical)

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A TURN server and how it is reached.
struct TurnServer {
  std::string Transport;  // "transport": "udp", "tcp" or "tls"
  std::string Address;    // "server": host:port
  std::string Name;       // "name": the name a TLS server's certificate is checked against; left out when empty

  friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

// Short-lived TURN credentials handed out with a publish answer; the same
// credentials serve every server.
struct TurnCredentials {
  std::string Username;              // "username": "<expiry unix time>:<tag>"
  std::string Password;              // "password": base64(HMAC-SHA1(secret, username))
  int64_t TTL = 0;                   // "ttl": seconds the credentials stay valid
  std::vector<std::string> Servers;  // "servers": host:port of the UDP TURN servers alone
  // "transports": every server with its transport (UDP ones too); left out
  // when empty. Entries a reader does not know are skipped, not refused.
  std::vector<TurnServer> Transports;

  friend bool operator==(const TurnCredentials&, const TurnCredentials&) = default;
};

inline constexpr size_t kMaxTurnServers = 16;  // entries of "transports" read

inline const Kind ErrInvalidToken{"wux: token 不合法"};
inline const Kind ErrInvalidEndpoint{"wux: endpoint 不合法"};
inline const Kind ErrBadResponse{"wux: 会合服务返回了无法解析的响应"};
inline const Kind ErrRejected{"wux: 会合服务拒绝了请求"};
inline const Kind ErrClosed{"wux: 会合客户端已关闭"};
inline const Kind ErrPeerNotReady{"wux: peer not ready"};

inline constexpr size_t kTokenMin = 8;
inline constexpr size_t kTokenMax = 128;
inline constexpr size_t kPeerIDMax = 64;
inline constexpr size_t kPubKeyMax = 128;
inline constexpr size_t kCandidateMax = 64;
inline constexpr size_t kMaxCandidates = 16;
inline constexpr size_t kNameMax = 64;   // code points
inline constexpr size_t kClipMax = 120;  // code points
inline constexpr size_t kMaxRelay = 4;
inline constexpr size_t kMaxCaps = 16;
inline constexpr size_t kWordMax = 32;   // bytes of a status code or capability word
inline constexpr size_t kMACLen = 43;    // base64url of 32 bytes, no padding
inline constexpr size_t kNonceMin = 16;  // bytes of a nonce's text
inline constexpr size_t kNonceMax = 64;

inline constexpr std::string_view kRoleProvider = "provider";
inline constexpr std::string_view kRoleClient = "client";

bool isURLSafeByte(unsigned char c);
bool isBase64Byte(unsigned char c);

// Strict checks before sending. validateToken/validateEndpoint return errors
// of kind ErrInvalidToken/ErrInvalidEndpoint; the field checks return plain
// messages that the callers wrap.
Error validateToken(std::string_view token);
Error validatePeerID(std::string_view id);
Error validatePubKey(std::string_view key);
Error validateCandidate(std::string_view cand);
Error validateName(std::string_view name);
// A status code or capability: 1..32 bytes of A-Z a-z 0-9 . - _
Error validateWord(std::string_view word);
// A nonce: 16..64 bytes of A-Z a-z 0-9 - _
Error validateNonce(std::string_view nonce);
// A record with a nonce (a door record) may have no candidates at all.
Error validateEndpoint(const Endpoint& ep);

// Lenient cleaning of a received endpoint and of received texts.
Result<Endpoint> sanitizePeer(const Endpoint& ep);
std::string sanitizeName(std::string_view name);
std::string clip(std::string_view text);
// " (" + clip(note) + ")" when the body is a JSON object with a non-empty
// "error" text member; "" otherwise.
std::string serverNote(std::string_view body);

// The bytes a record MAC covers: length-prefixed fields (u32 big-endian
// length, then the bytes) of "wux-record-v1", token, role ("provider" or
// "client"), peer_id, pub_key, name; then the count of candidates (u32) and
// each candidate, the count of relay entries and each, the version (u64
// big-endian), status, and the count of caps and each; then, only when the
// record carries a nonce or a peer nonce, the nonce and the peer nonce (so
// a record without them has the same bytes as before they existed). The
// MAC member itself is not covered.
std::string recordCanonical(std::string_view token, std::string_view role, const Endpoint& ep);

// Wire records. Reading ignores unknown members and leaves missing or null
// members empty; member names match exactly, else ignoring ASCII case.
struct publishRequest {
  std::string Token;
  Endpoint endpoint;
  std::string WriteKey;  // "write_key": left out when empty (a peer's first publish)
};
struct publishResponse {
  bool OK = false;
  std::string Error;                   // left out when empty
  std::string WriteKey;                // "write_key": left out when empty
  std::optional<TurnCredentials> Turn; // "turn": left out when absent
};
// Written as "ready", "endpoint", "others", "error".
struct awaitResponse {
  bool Ready = false;
  std::optional<rendezvous::Endpoint> Endpoint;  // left out when absent
  std::string Error;                             // left out when empty
  std::vector<rendezvous::Endpoint> Others;      // "others": left out when empty
  // "registered": false when the poller's own record is not held under the
  // token (the service forgot it: restart, expiry); left out otherwise.
  std::optional<bool> Registered;
};

// A held watch over many tokens at once (POST <base>/api/rv/watch): a
// provider that waits for any of its paired friends asks with one request
// instead of one poll per friend. The service answers at once when a token
// holds a record of another peer newer than its "since", or lacks the
// asker's own record; otherwise it holds the request up to "wait" seconds.
inline constexpr size_t kMaxWatchTokens = 256;
struct WatchItem {
  std::string Token;  // "token"
  int64_t Since = 0;  // "since": the newest version of another peer already used; 0: none
  friend bool operator==(const WatchItem&, const WatchItem&) = default;
};
struct watchRequest {
  std::string Self;              // "self": the asker's peer id
  int64_t Wait = 0;              // "wait": seconds the service may hold the request
  std::vector<WatchItem> Items;  // "tokens"
};
struct WatchNews {
  std::string Token;              // "token"
  std::vector<Endpoint> Records;  // "records": every other peer's record under it
};
struct watchResponse {
  std::vector<WatchNews> News;            // "news"
  std::vector<std::string> Unregistered;  // "unregistered": tokens without the asker's record
  std::string Error;                      // "error": left out when empty
};
std::string encodeWatchRequest(const watchRequest& r);
std::string encodeWatchResponse(const watchResponse& r);
Result<watchRequest> parseWatchRequest(std::string_view body);
Result<watchResponse> parseWatchResponse(std::string_view body);
// The checks a watch request passes before any store is asked.
Error validateWatch(const watchRequest& r, size_t maxTokens = kMaxWatchTokens);

OrderedJson endpointJSON(const Endpoint& ep);
OrderedJson turnJSON(const TurnCredentials& t);
std::string encodePublishRequest(const publishRequest& r);
std::string encodePublishResponse(const publishResponse& r);
std::string encodeAwaitResponse(const awaitResponse& r);
// {"error": text}
std::string encodeErrorNote(std::string_view text);

Result<Endpoint> parseEndpoint(const Json& v);
Result<TurnCredentials> parseTurn(const Json& v);
Result<publishRequest> parsePublishRequest(std::string_view body);
Result<publishResponse> parsePublishResponse(std::string_view body);
Result<awaitResponse> parseAwaitResponse(std::string_view body);

}  // namespace wux::rendezvous
