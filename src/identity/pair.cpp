// The keys of a paired friendship: X25519 of the two identity keys, then
// HKDF-SHA-256 (OpenSSL's EVP_KDF) with labels of their own.
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>

#include "identity/identity.hpp"

namespace wux::identity {

namespace {

constexpr std::string_view kSalt = "wux pair v1";
constexpr std::string_view kDoorToken = "wux pair door token v1";
constexpr std::string_view kDoorKey = "wux pair door mac v1";
constexpr std::string_view kProviderWrite = "wux pair write key v1 provider";
constexpr std::string_view kClientWrite = "wux pair write key v1 client";
constexpr std::string_view kSessionToken = "wux pair session token v1";
constexpr std::string_view kSessionRecord = "wux pair session record mac v1";
constexpr std::string_view kSessionProbe = "wux pair session probe mac v1";

std::string_view view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// One HKDF step. Extract: key is the input keying material, out the PRK.
// Expand: key is the PRK. Fails only when OpenSSL lacks HKDF.
bool hkdf(bool extract, std::string_view key, std::string_view saltOrInfo, Mac& out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  int mode = extract ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY : EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(extract ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
                                        const_cast<char*>(saltOrInfo.data()), saltOrInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

Mac expand(const Mac& prk, std::string_view label, std::string_view extra = {}) {
  std::string info(label);
  info.append(extra);
  Mac out{};
  // HKDF is part of every OpenSSL 3 default provider; without it the
  // all-zero result is never used (Derive checked it).
  (void)hkdf(false, view(prk.data(), prk.size()), info, out);
  sodium_memzero(info.data(), info.size());
  return out;
}

std::string textOf(const Mac& m) { return base64RawURL(view(m.data(), m.size())); }

}  // namespace

Result<Nonce> NewNonce() {
  Nonce n;
  if (Error err = RandomBytes(n.data(), n.size())) return Errorf("wux/identity: 读随机数失败: {}", W(err));
  return n;
}

std::string NonceText(const Nonce& n) { return base64RawURL(view(n.data(), n.size())); }

std::optional<Nonce> ParseNonce(std::string_view text) {
  if (text.size() != 43) return std::nullopt;
  for (char c : text)
    if (!isURLSafe(static_cast<uint8_t>(c))) return std::nullopt;
  auto raw = decodeBase64Any(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  Nonce n;
  std::memcpy(n.data(), raw->data(), n.size());
  return n;
}

Result<PairKeys> PairKeys::Derive(const Identity& self, const Key& peer) {
  if (sodium_init() < 0) return Error("wux/identity: libsodium 初始化失败");
  if (peer.IsZero()) return Errorf("{}: 对方公钥为空", W(ErrZeroKey));
  std::array<uint8_t, 32> shared;
  // crypto_scalarmult fails on an all-zero result: a key of low order,
  // which would give every pair the same secret.
  if (crypto_scalarmult(shared.data(), self.Private.b.data(), peer.b.data()) != 0)
    return Error("wux/identity: 对方公钥无效,算不出共享密钥");
  const bool selfFirst = self.Public < peer;
  const Key& lo = selfFirst ? self.Public : peer;
  const Key& hi = selfFirst ? peer : self.Public;
  std::string ikm = std::string(view(shared.data(), shared.size())) + std::string(view(lo.b.data(), 32)) +
                    std::string(view(hi.b.data(), 32));
  sodium_memzero(shared.data(), shared.size());
  PairKeys k;
  const bool ok = hkdf(true, ikm, kSalt, k.prk_);
  sodium_memzero(ikm.data(), ikm.size());
  if (!ok) return Error("wux/identity: HKDF 不可用(OpenSSL)");
  k.DoorToken = textOf(expand(k.prk_, kDoorToken));
  k.DoorKey = expand(k.prk_, kDoorKey);
  k.ProviderWriteKey = textOf(expand(k.prk_, kProviderWrite));
  k.ClientWriteKey = textOf(expand(k.prk_, kClientWrite));
  return k;
}

PairKeys::Session PairKeys::ForSession(const Nonce& provider, const Nonce& client) const {
  const std::string nonces = std::string(view(provider.data(), 32)) + std::string(view(client.data(), 32));
  Session s;
  s.Token = textOf(expand(prk_, kSessionToken, nonces));
  s.Keys.RecordKey = expand(prk_, kSessionRecord, nonces);
  s.Keys.ProbeKey = expand(prk_, kSessionProbe, nonces);
  return s;
}

PairKeys::~PairKeys() {
  sodium_memzero(prk_.data(), prk_.size());
  sodium_memzero(DoorKey.data(), DoorKey.size());
  sodium_memzero(ProviderWriteKey.data(), ProviderWriteKey.size());
  sodium_memzero(ClientWriteKey.data(), ClientWriteKey.size());
}

}  // namespace wux::identity
