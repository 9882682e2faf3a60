// Short-lived TURN credentials in the shared-secret scheme TURN servers such
// as coturn check with use-auth-secret: username "<expiry unix time>:<tag>",
// password base64(HMAC-SHA1(secret, username)). The secret never leaves
// this object and is never logged. Const methods; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "rendezvous/rendezvous.hpp"

namespace wux::server {

struct TurnConfig {
  std::vector<std::string> servers;  // host:port of UDP TURN servers
  std::string secret;
  Duration ttl = std::chrono::hours(12);
};

class TurnIssuer {
 public:
  explicit TurnIssuer(TurnConfig c) : c_(std::move(c)) {}
  // Fresh credentials valid from nowUnix for the configured time, with a
  // random tag.
  rendezvous::TurnCredentials Issue(int64_t nowUnix) const;

 private:
  TurnConfig c_;
};

// base64(HMAC-SHA1(secret, username)), standard alphabet with padding.
std::string TurnPassword(std::string_view secret, std::string_view username);

// Reads a secret file: the first line without its line end; an error for an
// empty secret or a file that cannot be read.
Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace wux::server
