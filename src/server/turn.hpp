// Short-lived TURN credentials in the shared-secret scheme TURN servers such
// as coturn check with use-auth-secret: username "<expiry unix time>:<tag>",
// password base64(HMAC-SHA1(secret, username)). The tag is the same for
// every answer under one token (both sides of a pairing), so that the TURN
// server's per-user quota counts one pairing's allocations; it is derived
// with the secret, so the TURN server's log cannot be tied to a token. The
// secret never leaves this object and is never logged. Const methods; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::server {

inline constexpr std::string_view kTurnUDP = "udp";
inline constexpr std::string_view kTurnTCP = "tcp";
inline constexpr std::string_view kTurnTLS = "tls";

struct TurnConfig {
  std::vector<rendezvous::TurnServer> servers;  // every server with its transport
  std::string secret;
  Duration ttl = std::chrono::minutes(10);
};

class TurnIssuer {
 public:
  explicit TurnIssuer(TurnConfig c) : c_(std::move(c)) {}
  // Fresh credentials for the pairing under token, valid from nowUnix for
  // the configured time.
  rendezvous::TurnCredentials Issue(int64_t nowUnix, std::string_view token) const;

 private:
  TurnConfig c_;
};

// base64(HMAC-SHA1(secret, username)), standard alphabet with padding.
std::string TurnPassword(std::string_view secret, std::string_view username);
// The user name's tag for a token: 16 base64url characters of
// HMAC-SHA256(secret, "wux-turn-tag:" + token).
std::string TurnTag(std::string_view secret, std::string_view token);

// Reads a secret file: the first line without its line end; an error for an
// empty secret or a file that cannot be read.
Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace wux::server
