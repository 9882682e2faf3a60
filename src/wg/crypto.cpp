/*
 * Wraps libsodium and OpenSSL into the hashing, key derivation, key agreement and sealing calls
 * the protocol is built from. OpenSSL algorithms come from one process-wide set built on first
 * use, which the hash and MAC functions reach through need(). Kdf chains Hmac, Hmac and Mac share
 * evpMac, and Seal and Open share one nonce layout. A library that breaks its contract ends the
 * process, while input from the network that does not verify comes back as false.
 */
#include "wg/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wux::wg {

namespace {

// The algorithms are fetched once; the objects are shared read-only by
// every thread. A library without them is unusable: CheckCrypto() tells
// the device before it starts, and the primitives abort if it was ignored.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_MAC* hmac = nullptr;
  bool sodium = false;
  Algorithms() {
    // sodium_init() gives 0 the first time and 1 if libsodium was already set up; only a negative
    // value is a failure.
    sodium = sodium_init() >= 0;
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  }
  bool ok() const { return sodium && blake2s && blake2smac && hmac; }
};

// A function-local static, so the first caller builds it and C++ makes concurrent first callers
// wait. A failed fetch stays failed for the life of the process.
const Algorithms& algs() {
  static const Algorithms a;
  return a;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wux/wg: %s failed\n", what);
  std::abort();
}

const Algorithms& need() {
  const Algorithms& a = algs();
  if (!a.ok()) fail("crypto setup");
  return a;
}

// One keyed MAC computation through an EVP_MAC.
void evpMac(EVP_MAC* alg, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts, uint8_t* out,
            size_t outLen) {
  // A failed step turns ok false and short-circuits the later ones, so the context is freed on a
  // single path before the abort.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  if (!ctx) fail("EVP_MAC_CTX_new");
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  // Empty parts are skipped because an empty span may carry a null pointer.
  for (Bytes p : parts) ok = ok && (p.empty() || EVP_MAC_update(ctx, p.data(), p.size()) == 1);
  size_t got = 0;
  ok = ok && EVP_MAC_final(ctx, out, &got, outLen) == 1 && got == outLen;
  EVP_MAC_CTX_free(ctx);
  if (!ok) fail("MAC");
}

}  // namespace

bool CryptoReady() { return algs().ok(); }

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

// Parts are joined without separators or lengths: {"ab", "c"} and {"a", "bc"} give the same
// digest, so callers need fixed-size or otherwise unambiguous parts.
Digest Hash(std::initializer_list<Bytes> parts) {
  const Algorithms& a = need();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) fail("EVP_MD_CTX_new");
  Digest out{};
  unsigned got = 0;
  bool ok = EVP_DigestInit_ex2(ctx, a.blake2s, nullptr) == 1;
  for (Bytes p : parts) ok = ok && (p.empty() || EVP_DigestUpdate(ctx, p.data(), p.size()) == 1);
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &got) == 1 && got == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) fail("BLAKE2s");
  return out;
}

Mac16 Mac(Bytes key, std::initializer_list<Bytes> parts) {
  // The parameter keeps a pointer to size, so size has to live until evpMac returns. BLAKE2s mixes
  // the output length into its state, so this is not the first 16 bytes of a 32-byte MAC.
  size_t size = kMacLen;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac16 out{};
  evpMac(need().blake2smac, params, key, parts, out.data(), out.size());
  return out;
}

void Hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashLen]) {
  // A writable array because the OpenSSL constructor takes a char*; the length 0 there makes it
  // use strlen.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  evpMac(need().hmac, params, key, parts, out, kHashLen);
}

// τ0 = HMAC(key, input); τ1 = HMAC(τ0, 0x1); τi = HMAC(τ0, τ(i-1) || i).
void Kdf(Bytes key, Bytes input, std::initializer_list<SymKey*> outs) {
  SymKey t0;
  Hmac(key, {input}, t0.data());
  uint8_t i = 1;
  const SymKey* prev = nullptr;
  for (SymKey* o : outs) {
    const uint8_t n[1] = {i++};
    if (prev) {
      Hmac(t0, {*prev, Bytes(n, 1)}, o->data());
    } else {
      Hmac(t0, {Bytes(n, 1)}, o->data());
    }
    prev = o;
  }
}

bool Dh(const PrivateKey& priv, const PublicKey& pub, SymKey& out) {
  need();
  // libsodium refuses (and reports) an all-zero result.
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

PublicKey PublicOf(const PrivateKey& priv) {
  need();
  PublicKey pub{};
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) fail("X25519 base");
  return pub;
}

PrivateKey GeneratePrivate() {
  PrivateKey k;
  RandomBytes(k.data(), k.size());
  // Clamping for X25519: 248 clears the low three bits of the first byte. In the last byte the top
  // bit goes and the next is set, so 0x00 becomes 0x40 and 0xff becomes 0x7f.
  k.b[0] &= 248;
  k.b[31] = (k.b[31] & 127) | 64;
  return k;
}

void RandomBytes(void* p, size_t n) {
  need();
  randombytes_buf(p, n);
}

namespace {
std::array<uint8_t, 12> nonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  // Counter 0x0102 puts 0x02 in n[4] and 0x01 in n[5]; n[0] to n[3] stay zero.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}
}  // namespace

// The ciphertext has the length of plain and the tag follows it directly, the layout Open expects.
// A counter must not be used twice with the same key, as that would repeat the nonce.
void Seal(const SymKey& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
  const auto nonce = nonceOf(counter);
  unsigned long long macLen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), &macLen, plain.data(), plain.size(),
                                                     ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

bool Open(const SymKey& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out) {
  // Without this check the subtraction below would wrap. Exactly kTagLen bytes is valid: an empty
  // plaintext whose tag is still verified.
  if (sealed.size() < kTagLen) return false;
  const auto nonce = nonceOf(counter);
  const size_t n = sealed.size() - kTagLen;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n, sealed.data() + n,
                                                            ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

void XSeal(Bytes key, const uint8_t nonce[kXNonceLen], Bytes plain, Bytes ad, uint8_t* out) {
  unsigned long long macLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), &macLen, plain.data(), plain.size(),
                                                      ad.data(), ad.size(), nullptr, nonce, key.data());
}

bool XOpen(Bytes key, const uint8_t nonce[kXNonceLen], Bytes sealed, Bytes ad, uint8_t* out) {
  // Bytes carries its length only at run time, unlike SymKey, so the key size is checked before
  // the cipher reads kKeyLen bytes.
  if (sealed.size() < kTagLen || key.size() != kKeyLen) return false;
  const size_t n = sealed.size() - kTagLen;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n, sealed.data() + n,
                                                             ad.data(), ad.size(), nonce, key.data()) == 0;
}

Timestamp Tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // floor rounds towards the past, so the remainder is not negative even before 1970: -0.25 s
  // becomes -1 s plus 750000000 ns.
  const auto secs = floor<seconds>(since);
  uint64_t s = (uint64_t{1} << 62) + static_cast<uint64_t>(secs.count());
  uint32_t ns = static_cast<uint32_t>(duration_cast<nanoseconds>(since - secs).count());
  // 500000000 ns becomes 29 * 2^24 = 486539264. Two times within the same step of about 16.8 ms
  // give equal labels.
  ns &= ~((uint32_t{1} << 24) - 1);
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return out;
}

// sodium_memcmp reads a.size() bytes from both, so the lengths must match first; only the contents
// are compared in constant time.
bool EqualCT(Bytes a, Bytes b) { return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

bool IsZeroCT(Bytes a) { return sodium_is_zero(a.data(), a.size()) == 1; }

}  // namespace wux::wg
