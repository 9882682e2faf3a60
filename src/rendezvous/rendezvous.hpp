// Rendezvous records, their JSON form, the package's error kinds and the
// field rules.
//
// The rules run two ways: strictly before anything is sent (validate*: a bad
// field refuses the whole request, naming the field) and leniently on what
// the service sends back (sanitize*: bad candidates are dropped, the display
// name is cleaned). Service texts pass through clip() before they reach a
// message. Everything here is a pure function; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wux::rendezvous {

// What one side publishes under a token.
struct Endpoint {
  std::string PeerID;                   // "peer_id": the publisher's fingerprint
  std::string PubKey;                   // "pub_key": its public key, base64 text
  std::vector<std::string> Candidates;  // "candidates": ip:port texts, preferred first
  std::string Name;                     // "name": display name

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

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
Error validateEndpoint(const Endpoint& ep);

// Lenient cleaning of a received endpoint and of received texts.
Result<Endpoint> sanitizePeer(const Endpoint& ep);
std::string sanitizeName(std::string_view name);
std::string clip(std::string_view text);
// " (" + clip(note) + ")" when the body is a JSON object with a non-empty
// "error" text member; "" otherwise.
std::string serverNote(std::string_view body);

// Wire records. Reading ignores unknown members and leaves missing or null
// members empty; member names match exactly, else ignoring ASCII case.
struct publishRequest {
  std::string Token;
  Endpoint endpoint;
};
struct publishResponse {
  bool OK = false;
  std::string Error;  // left out when empty
};
struct awaitResponse {
  bool Ready = false;
  std::optional<rendezvous::Endpoint> Endpoint;  // left out when absent
  std::string Error;                             // left out when empty
};

OrderedJson endpointJSON(const Endpoint& ep);
std::string encodePublishRequest(const publishRequest& r);
std::string encodePublishResponse(const publishResponse& r);
std::string encodeAwaitResponse(const awaitResponse& r);
// {"error": text}
std::string encodeErrorNote(std::string_view text);

Result<Endpoint> parseEndpoint(const Json& v);
Result<publishRequest> parsePublishRequest(std::string_view body);
Result<publishResponse> parsePublishResponse(std::string_view body);
Result<awaitResponse> parseAwaitResponse(std::string_view body);

}  // namespace wux::rendezvous
