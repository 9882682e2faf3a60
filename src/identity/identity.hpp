// Keys, fingerprints, the identity file, invite codes and reply codes.
//
// Key is a 32-byte Curve25519 key held by value (all zero: no key). The
// identity file holds this machine's key pair and display name; invite codes
// carry the provider's name, public key, rendezvous URL, one-time token and
// the pairing secret from which both sides derive their MAC keys. A
// serverless invite carries the provider's addresses instead of a
// rendezvous URL and token, and the friend answers it with a reply code
// that carries the friend's key and addresses.
// All functions are free of shared state and may run on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace wux::identity {

inline const Kind ErrKeyBase64{"wux/identity: 密钥不是合法的 base64"};
inline const Kind ErrKeyLength{"wux/identity: 密钥长度不对"};
inline const Kind ErrZeroKey{"wux/identity: 密钥是全零"};
inline const Kind ErrKeyMismatch{"wux/identity: 公钥和私钥不匹配"};
inline const Kind ErrPermTooOpen{"wux/identity: 私钥文件权限过宽"};
inline const Kind ErrIdentityFormat{"wux/identity: 身份文件格式错误"};
inline const Kind ErrInviteVersion{"wux/identity: 邀请码版本不支持"};
inline const Kind ErrInviteFormat{"wux/identity: 邀请码格式错误"};
inline const Kind ErrReplyFormat{"wux/identity: 回复码格式错误"};
inline const Kind ErrReplyIncomplete{"wux/identity: 回复码不完整"};
inline const Kind ErrReplyVersion{"wux/identity: 回复码版本不支持"};
inline const Kind ErrReplyOtherInvite{"wux/identity: 这个回复码不是回复这份邀请的"};
inline const Kind ErrReplyMAC{"wux/identity: 回复码校验失败"};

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
// The first 5*chars bits of bytes in the fingerprint's alphabet, with a
// "-" after every group characters.
std::string groupedBase32(std::string_view bytes, size_t chars, size_t group);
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

// An address that a code carries for the peer to punch toward.
enum class CodeKind : uint8_t { Host = 0, Srflx = 1 };
struct CodeCandidate {
  AddrPort Addr;  // IPv4, or IPv6 without a zone
  CodeKind Kind = CodeKind::Host;
  friend bool operator==(const CodeCandidate&, const CodeCandidate&) = default;
};
inline constexpr size_t kCodeCandidatesMax = 16;

// The meeting-point tag of a serverless invite: the first bytes of its
// code's digest, which both sides can compute and a reply names. Shown as
// six characters of the fingerprint alphabet ("XXX-XXX", 30 bits).
struct MeetingTag {
  std::array<uint8_t, 4> b{};
  std::string String() const;
  friend bool operator==(const MeetingTag&, const MeetingTag&) = default;
};

inline constexpr int64_t kRendezvousInvite = 1;  // rendezvous URL and token
inline constexpr int64_t kServerlessInvite = 2;  // the provider's candidates instead

struct Invite {
  int64_t Version = 0;
  std::string Name;
  Key PubKey;
  std::string Rendezvous;  // version 1
  std::string Token;       // version 1
  PairingSecret Secret;  // empty when the code has none; never sent to the rendezvous service
  std::vector<CodeCandidate> Candidates;  // version 2

  bool Serverless() const { return Version == kServerlessInvite; }
  // Version 2 only (all zero for others).
  MeetingTag Tag() const;

  // Version 1: base64url (no padding) of the compact JSON; "s" follows "t"
  // when the invite has a secret. Version 2: base64url of {"v":2,"c":BODY},
  // BODY the binary form (name, key, secret, candidates, MAC) in base64url,
  // so that a wux that knows only version 1 reads a well-formed invite of
  // an unknown version. Empty text for an invite no decoder would accept.
  std::string Encode() const;

  friend bool operator==(const Invite&, const Invite&) = default;
};

Result<Invite> NewInvite(const Identity* id, std::string_view rendezvousURL);
// A version 2 invite with a fresh secret. Keeps the candidates a peer
// elsewhere can aim at (an address with a zone, port 0, an unspecified or
// multicast address are left out; IPv4-mapped addresses are written as
// IPv4; each address once); fails when none is left or more than
// kCodeCandidatesMax are.
Result<Invite> NewServerlessInvite(const Identity* id, const std::vector<CodeCandidate>& candidates);
// Accepts the bare code, "#" + code, or a link ending in "/" or "#" + code;
// white space anywhere in the code is skipped.
Result<Invite> DecodeInvite(std::string_view text);

// A reply code: the friend's answer to a serverless invite.
struct Reply {
  MeetingTag For;  // the invite code it answers
  std::string Name;
  Key PubKey;
  std::vector<CodeCandidate> Candidates;

  // The code under the invite's secret: base64url (no padding) of the
  // binary form. Empty text when inv is not the invite this reply answers
  // or a field is one no decoder accepts.
  std::string Encode(const Invite& inv) const;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// The joiner's reply to a serverless invite: its name (the fingerprint
// when blank), public key and candidates (kept as NewServerlessInvite
// keeps them).
Result<Reply> NewReply(const Identity* joiner, const Invite& inv, const std::vector<CodeCandidate>& candidates);
// Reads a reply code and checks that it answers inv and was made by a
// holder of inv. White space anywhere is skipped. Errors: ErrReplyFormat
// (not a reply code, damaged), ErrReplyIncomplete (the start of a code
// only), ErrReplyVersion, ErrReplyOtherInvite (a reply to another invite;
// the text names both meeting-point tags), ErrReplyMAC (changed, or made
// without the invite's secret).
Result<Reply> DecodeReply(std::string_view text, const Invite& inv);

// Puts a reply code together from the lines a person pastes into a
// terminal, where a code that a chat app or the terminal broke over lines
// arrives as several. No I/O; one caller at a time.
class ReplyReader {
 public:
  explicit ReplyReader(Invite inv) : inv_(std::move(inv)) {}
  // One line of input: the reply once one decodes; nullopt for a blank
  // line or for the start of a code, kept to be joined with the lines that
  // follow (Pending() tells); an error, one line for the user, when the
  // line is not a reply to this invite.
  Result<std::optional<Reply>> Line(std::string_view line);
  bool Pending() const { return !pending_.empty(); }

 private:
  Invite inv_;
  std::vector<std::string> pending_;  // starts of a code, the latest last
};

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

// The MACs of serverless codes (full length; a code keeps a prefix):
//   invite: HMAC-SHA256(HMAC-SHA256(secret, "wux invite mac v2"), body)
//   reply:  HMAC-SHA256(HMAC-SHA256(secret, "wux reply mac v2"),
//                       SHA-256("wux invite v2" || invite body) || reply body)
// over the bytes before the MAC.
Mac inviteMAC(const PairingSecret& secret, std::string_view body);
Mac replyMAC(const Invite& inv, std::string_view body);
// The binary form of a version 2 invite, the part inside "c" (empty for an
// invite that has none), and the invite read back from that part's text.
std::string encodeInviteBody(const Invite& inv);
Result<Invite> decodeInviteBody(std::string_view text);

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
