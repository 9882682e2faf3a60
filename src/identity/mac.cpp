// HMAC-SHA-256, the pairing secret and the keys derived from it.
#include <sodium.h>

#include "identity/identity.hpp"

namespace wux::identity {

namespace {

constexpr std::string_view kRecordLabel = "wux record mac v1";
constexpr std::string_view kProbeLabel = "wux probe mac v1";

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Mac HmacSha256(std::string_view key, std::string_view data) {
  // The multi-part form takes keys of any length (longer ones are hashed
  // first, as RFC 2104 says); the one-shot form only 32-byte keys.
  static const int ready = sodium_init();
  (void)ready;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, u8(key), key.size());
  crypto_auth_hmacsha256_update(&st, u8(data), data.size());
  Mac out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

PairingSecret::~PairingSecret() { sodium_memzero(b_.data(), b_.size()); }

Result<PairingSecret> PairingSecret::Random() {
  std::array<uint8_t, kSize> b;
  if (Error err = RandomBytes(b.data(), b.size())) return Errorf("wux/identity: 读随机数失败: {}", W(err));
  PairingSecret s(b);
  sodium_memzero(b.data(), b.size());
  return s;
}

bool operator==(const PairingSecret& a, const PairingSecret& b) {
  return a.set_ == b.set_ && EqualConstantTime(a.view(), b.view());
}

Result<PairingKeys> PairingKeys::Derive(const PairingSecret& secret) {
  if (secret.empty()) return Error("wux/identity: 没有配对密钥,无法派生 MAC 密钥");
  PairingKeys k;
  k.RecordKey = HmacSha256(secret.view(), kRecordLabel);
  k.ProbeKey = HmacSha256(secret.view(), kProbeLabel);
  return k;
}

PairingKeys::~PairingKeys() {
  sodium_memzero(RecordKey.data(), RecordKey.size());
  sodium_memzero(ProbeKey.data(), ProbeKey.size());
}

}  // namespace wux::identity
