/*
 * Derives TURN logins from a shared secret by keyed hashing alone, so issuing one stores nothing.
 * Issue puts the expiry and TurnTag's result into the username, then has TurnPassword sign that
 * whole username. ReadSecretFile stands apart from this path; OpenStore uses it to load the
 * store's password.
 */
#include "server/turn.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>

#include "base/text.hpp"
#include "identity/identity.hpp"

namespace wux::server {

std::string TurnPassword(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  // SHA-1 leaves len at 20, so the password has 28 characters, the last one '='.
  return identity::base64Std(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string TurnTag(std::string_view secret, std::string_view token) {
  const auto mac = identity::HmacSha256(secret, "wux-turn-tag:" + std::string(token));
  return identity::base64RawURL(identity::Bytes(mac)).substr(0, 16);
}

rendezvous::TurnCredentials TurnIssuer::Issue(int64_t nowUnix, std::string_view token) const {
  const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(c_.ttl).count();
  rendezvous::TurnCredentials t;
  // With nowUnix 1000 and a ttl of 600 seconds the name starts "1600:". It must be complete before
  // the next line signs it.
  t.Username = fmt::format("{}:{}", nowUnix + ttl, TurnTag(c_.secret, token));
  t.Password = TurnPassword(c_.secret, t.Username);
  t.TTL = ttl;
  // Clients that know only "servers" read them as UDP servers: only those
  // go there. "transports" lists every one.
  for (const auto& s : c_.servers) {
    if (s.Transport == kTurnUDP) t.Servers.push_back(s.Address);
  }
  t.Transports = c_.servers;
  return t;
}

Result<std::string> ReadSecretFile(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text)) return PathError("open", path, errno);
  // Without a line end find_first_of gives npos and the whole text is kept. A file that starts
  // with a blank line counts as empty.
  std::string secret = text.substr(0, text.find_first_of("\r\n"));
  if (secret.empty()) return Errorf("{}: the secret is empty", path);
  return secret;
}

}  // namespace wux::server
