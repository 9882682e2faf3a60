// Keys, fingerprints, the identity file and invite codes.
//
// Key is a 32-byte Curve25519 key held by value (all zero: no key). The
// identity file holds this machine's key pair and display name; invite codes
// carry the provider's name, public key, rendezvous URL and one-time token.
// All functions are free of shared state and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wux::identity {

inline const Kind ErrKeyBase64{"wux/identity: 密钥不是合法的 base64"};
inline const Kind ErrKeyLength{"wux/identity: 密钥长度不对"};
inline const Kind ErrZeroKey{"wux/identity: 密钥是全零"};
inline const Kind ErrKeyMismatch{"wux/identity: 公钥和私钥不匹配"};
inline const Kind ErrPermTooOpen{"wux/identity: 私钥文件权限过宽"};
inline const Kind ErrIdentityFormat{"wux/identity: 身份文件格式错误"};
inline const Kind ErrInviteVersion{"wux/identity: 邀请码版本不支持"};
inline const Kind ErrInviteFormat{"wux/identity: 邀请码格式错误"};

struct Key {
  std::array<uint8_t, 32> b{};

  std::string String() const;       // standard base64 with padding, 44 characters
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);  // ParseKey; unchanged on failure
  bool IsZero() const;
  std::string Fingerprint() const;  // XXXX-XXXX-XXXX-XXXX-XXXX
  void Wipe();                      // zeroes the bytes in a way the compiler keeps

  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key& a, const Key& b) { return a.b <=> b.b; }
};

Result<Key> ParseKey(std::string_view text);
// Tries standard padded, URL padded, standard raw and URL raw base64 in that
// order; CR and LF are skipped anywhere. Fails with the first attempt's error.
Result<std::string> decodeBase64Any(std::string_view text);
std::string base64Std(std::string_view bytes);     // standard alphabet, "=" padding
std::string base64RawURL(std::string_view bytes);  // URL alphabet, no padding
// The 24-character fingerprint of a SHA-256 digest (its first 100 bits).
std::string fingerprintOfDigest(const std::array<uint8_t, 32>& digest);
Result<Key> publicFromPrivate(const Key& priv);
void clamp(Key& k);

struct Identity {
  Key Private;
  Key Public;
  std::string Name;

  ~Identity() { Private.Wipe(); }
  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;

  // Writes the file atomically (temporary file in the same folder, mode
  // 0600, fsync, rename); the folder is created 0700 when missing.
  Error Save(const std::string& path) const;
};

Result<Identity> Generate(std::string_view name);
// A missing file gives the stat error itself, so IsNotExist(err) holds.
Result<Identity> Load(const std::string& path);
Error checkPerm(const std::string& path, unsigned mode);

struct Invite {
  int64_t Version = 0;
  std::string Name;
  Key PubKey;
  std::string Rendezvous;
  std::string Token;

  std::string Encode() const;  // base64url (no padding) of the compact JSON

  friend bool operator==(const Invite&, const Invite&) = default;
};

Result<Invite> NewInvite(const Identity* id, std::string_view rendezvousURL);
// Accepts the bare code, "#" + code, or a link ending in "/" or "#" + code.
Result<Invite> DecodeInvite(std::string_view text);
Result<std::string> newToken();
Result<std::string> normalizeRendezvous(std::string_view url);
bool isURLSafe(uint8_t c);

// SHA-256 of bytes (shared with the pairing flow's tags and overlay addresses).
std::array<uint8_t, 32> Sha256(std::string_view data);
// Fills buf from the operating system's secure random source.
Error RandomBytes(uint8_t* buf, size_t n);

}  // namespace wux::identity
