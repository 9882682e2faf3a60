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
  return identity::base64Std(std::string_view(reinterpret_cast<const char*>(mac), len));
}

rendezvous::TurnCredentials TurnIssuer::Issue(int64_t nowUnix) const {
  const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(c_.ttl).count();
  uint8_t tag[9];
  (void)identity::RandomBytes(tag, sizeof tag);
  rendezvous::TurnCredentials t;
  t.Username = fmt::format("{}:{}", nowUnix + ttl,
                           identity::base64RawURL(std::string_view(reinterpret_cast<char*>(tag), sizeof tag)));
  t.Password = TurnPassword(c_.secret, t.Username);
  t.TTL = ttl;
  t.Servers = c_.servers;
  return t;
}

Result<std::string> ReadSecretFile(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text)) return PathError("open", path, errno);
  std::string secret = text.substr(0, text.find_first_of("\r\n"));
  if (secret.empty()) return Errorf("{}: the secret is empty", path);
  return secret;
}

}  // namespace wux::server
