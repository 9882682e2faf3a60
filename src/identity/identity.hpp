// Keys, fingerprints, the identity file and invite codes.
//
// Key is a 32-byte Curve25519 key held by value (all zero: no key). The
// identity file holds this machine's key pair and display name; invite codes
// carry the provider's name, public key, rendezvous URL, one-time token and
// the pairing secret from which both sides derive their MAC keys.
// All functions are free of shared state and may run on any thread.
#pragma once

#include <algorithm>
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
  // Byte order, for maps (spelled out: Apple's libc++ has no <=> on std::array).
  friend bool operator<(const Key& a, const Key& b) {
    return std::lexicographical_compare(a.b.begin(), a.b.end(), b.b.begin(), b.b.end());
  }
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

// Display names (of the identity, of invites): valid UTF-8, at most
// kNameMax code points, no control character. Empty passes (callers decide).
inline constexpr size_t kNameMax = 64;
Error ValidateName(std::string_view name);

struct Identity {
  Key Private;
  Key Public;
  std::string Name;

  ~Identity() { Private.Wipe(); }
  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;

  // Creates the file atomically: a new temporary file in the same folder
  // (mode 0600, fsync), then a link to the target, which never replaces an
  // existing file (that fails with EEXIST), then a sync of the folder. The
  // folder is created 0700 when missing. Run as root in another user's
  // folder, the file (and any folder made) gets that user as owner.
  Error Save(const std::string& path) const;
};

Result<Identity> Generate(std::string_view name);
// A missing file gives the stat error itself, so IsNotExist(err) holds.
Result<Identity> Load(const std::string& path);
Error checkPerm(const std::string& path, unsigned mode);
// The identity file's content read back (the text is wiped as it is read)
// and written (one line feed at the end).
Result<Identity> decodeIdentity(std::string& content);
Result<std::string> encodeIdentity(const Identity& id);
inline constexpr size_t kIdentityFileMax = 64 * 1024;

// The pairing secret of an invite: 32 bytes, or none. Wiped when
// destroyed; compared in constant time.
class PairingSecret {
 public:
  static constexpr size_t kSize = 32;
  PairingSecret() = default;
  explicit PairingSecret(const std::array<uint8_t, kSize>& bytes) : b_(bytes), set_(true) {}
  PairingSecret(const PairingSecret&) = default;
  PairingSecret& operator=(const PairingSecret&) = default;
  ~PairingSecret();

  bool empty() const { return !set_; }
  size_t size() const { return set_ ? kSize : 0; }
  const uint8_t* data() const { return b_.data(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), size()}; }
  // 32 bytes from the secure random source.
  static Result<PairingSecret> Random();

  friend bool operator==(const PairingSecret& a, const PairingSecret& b);

 private:
  std::array<uint8_t, kSize> b_{};
  bool set_ = false;
};

struct Invite {
  int64_t Version = 0;
  std::string Name;
  Key PubKey;
  std::string Rendezvous;
  std::string Token;
  PairingSecret Secret;  // empty when the code has none; never sent to the rendezvous service

  // base64url (no padding) of the compact JSON; "s" follows "t" when the
  // invite has a secret.
  std::string Encode() const;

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

// HMAC-SHA-256 (RFC 2104) of data under key, any key length.
using Mac = std::array<uint8_t, 32>;
Mac HmacSha256(std::string_view key, std::string_view data);
inline std::string_view Bytes(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }
// Equality of two byte strings in time that does not depend on where they
// differ (the lengths are not secret).
bool EqualConstantTime(std::string_view a, std::string_view b);

// The keys both sides of a pairing derive from the invite's secret:
//   RecordKey = HMAC-SHA256(secret, "wux record mac v1")  (rendezvous records)
//   ProbeKey  = HMAC-SHA256(secret, "wux probe mac v1")   (punch and path probes)
// Wiped when destroyed.
struct PairingKeys {
  Mac RecordKey{};
  Mac ProbeKey{};

  // Fails on an empty secret: keys from nothing would prove nothing.
  static Result<PairingKeys> Derive(const PairingSecret& secret);
  PairingKeys() = default;
  PairingKeys(const PairingKeys&) = default;
  PairingKeys& operator=(const PairingKeys&) = default;
  ~PairingKeys();
};

}  // namespace wux::identity
