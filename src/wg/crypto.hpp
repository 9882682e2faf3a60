// The primitives of WireGuard's handshake and transport, from libsodium
// (X25519, ChaCha20-Poly1305, XChaCha20-Poly1305) and OpenSSL 3 (BLAKE2s-256,
// keyed BLAKE2s, HMAC over BLAKE2s). Nothing here is written by hand beyond
// the glue: the KDF chain and the TAI64N label are the protocol's own
// definitions on top of these calls.
//
// Pure functions; any thread. Secret values live in Secret<N>, which wipes
// its bytes when it goes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace wux::wg {

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kMacLen = 16;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kTimestampLen = 12;
inline constexpr size_t kXNonceLen = 24;

// Whether libsodium and OpenSSL offer every algorithm above (the device
// checks once before it starts; the primitives abort without them).
bool CryptoReady();

// sodium_memzero, out of line so the compiler keeps it.
void Wipe(void* p, size_t n);

// Bytes that must not outlive their use: wiped on destruction and before
// being overwritten by assignment.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> b{};
  Secret() = default;
  Secret(const Secret& o) : b(o.b) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) b = o.b;
    return *this;
  }
  ~Secret() { Wipe(b.data(), N); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  static constexpr size_t size() { return N; }
  operator Bytes() const { return {b.data(), N}; }  // NOLINT: reads as the bytes
  void Clear() { Wipe(b.data(), N); }
};

using PublicKey = std::array<uint8_t, kKeyLen>;
using PrivateKey = Secret<kKeyLen>;
using SymKey = Secret<kKeyLen>;
using Digest = std::array<uint8_t, kHashLen>;
using Mac16 = std::array<uint8_t, kMacLen>;
using Timestamp = std::array<uint8_t, kTimestampLen>;

inline Bytes B(const PublicKey& k) { return {k.data(), k.size()}; }

// HASH: BLAKE2s-256 of the concatenated parts.
Digest Hash(std::initializer_list<Bytes> parts);
// MAC: keyed BLAKE2s with a 16-byte output (key 1..32 bytes).
Mac16 Mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
void Hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashLen]);
// KDF1..KDF3 of the protocol: n outputs (1..3) from key and input.
void Kdf(Bytes key, Bytes input, std::initializer_list<SymKey*> outs);

// X25519. False when the result is all zero (a low-order public key).
bool Dh(const PrivateKey& priv, const PublicKey& pub, SymKey& out);
PublicKey PublicOf(const PrivateKey& priv);
// A fresh private key (clamped) from the system's random source.
PrivateKey GeneratePrivate();
// n random bytes from the system's random source.
void RandomBytes(void* p, size_t n);

// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes || counter (LE).
// out has room for plain.size() + kTagLen; out may equal plain's data.
void Seal(const SymKey& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);
// out has room for sealed.size() - kTagLen; false when it does not verify.
bool Open(const SymKey& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out);
// XChaCha20-Poly1305 with a 24-byte nonce.
void XSeal(Bytes key, const uint8_t nonce[kXNonceLen], Bytes plain, Bytes ad, uint8_t* out);
bool XOpen(Bytes key, const uint8_t nonce[kXNonceLen], Bytes sealed, Bytes ad, uint8_t* out);

// TAI64N of a wall-clock time: 8 bytes of 2^62 + seconds, 4 bytes of
// nanoseconds, both big-endian. The nanoseconds are rounded down to a
// multiple of 2^24 so the label does not tell the peer our exact clock.
Timestamp Tai64n(std::chrono::system_clock::time_point t);

// Byte-wise comparisons that take the same time whatever the contents.
bool EqualCT(Bytes a, Bytes b);
bool IsZeroCT(Bytes a);

}  // namespace wux::wg
