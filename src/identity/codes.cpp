// Serverless codes: the binary body of a version 2 invite, reply codes,
// meeting-point tags, and the reader that puts a pasted reply together.
//
// Invite body (base64url inside the invite's {"v":2,"c":...}):
//   name length - 1 (1), name (UTF-8), public key (32), secret (32),
//   candidate count (1), candidates, MAC (8)
// Reply code (base64url of):
//   format 0x44 (1), meeting tag (4), public key (32), name length - 1 (1),
//   name, candidate count (1), candidates, MAC (16)
// Candidate: type (1: bit 0 IPv6, bit 1 server-reflexive), address (4 or
// 16 bytes), port (2, big-endian).
//
// The invite's MAC key travels inside the invite, so that MAC can only
// catch a code changed by mistake (8 bytes: a miss is one in 2^64). The
// reply's MAC proves that its maker holds the invite, and names the invite
// code it answers through the code's digest.
#include <sodium.h>

#include <cstring>

#include "base/context.hpp"
#include "base/text.hpp"
#include "identity/identity.hpp"

namespace wux::identity {

namespace {

constexpr std::string_view kInviteMACLabel = "wux invite mac v2";
constexpr std::string_view kReplyMACLabel = "wux reply mac v2";
constexpr std::string_view kInviteDigestLabel = "wux invite v2";
constexpr size_t kInviteMACLen = 8;
constexpr size_t kReplyMACLen = 16;
// The reply's first byte makes every reply code start with "R"; the next
// formats keep that letter (0x45 to 0x47).
constexpr uint8_t kReplyFormat = 0x44;
constexpr uint8_t kReplyFormatLast = 0x47;
constexpr size_t kNameBytesMax = 256;  // kNameMax code points of at most 4 bytes
constexpr uint8_t kTypeIPv6 = 1;
constexpr uint8_t kTypeSrflx = 2;
// A reply code is at most about 820 characters (a long name, 16 IPv6
// candidates); the reader keeps no more than this of an unfinished one.
constexpr size_t kPendingMax = 2048;
constexpr size_t kPendingKept = 4;

template <size_t N>
std::string_view bytesOf(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// The part of an input that ends early: the caller says what was cut.
const Kind errShort{"input ends early"};

struct reader {
  std::string_view in;
  size_t at = 0;

  std::optional<std::string_view> take(size_t n) {
    if (in.size() - at < n) return std::nullopt;
    std::string_view s = in.substr(at, n);
    at += n;
    return s;
  }
  std::optional<uint8_t> byte() {
    auto s = take(1);
    if (!s) return std::nullopt;
    return static_cast<uint8_t>((*s)[0]);
  }
  template <size_t N>
  bool fill(std::array<uint8_t, N>& out) {
    auto s = take(N);
    if (s) std::memcpy(out.data(), s->data(), N);
    return s.has_value();
  }
  size_t left() const { return in.size() - at; }
};

// Why a candidate cannot stand in a code; empty when it can.
std::string unusable(const CodeCandidate& c) {
  const Addr& a = c.Addr.addr();
  if (!a.IsValid()) return "不是地址";
  if (c.Addr.port() == 0) return "端口为 0";
  if (a.IsUnspecified() || a.IsMulticast()) return "不是单播地址";
  if (!a.Zone().empty()) return "带网卡区域";
  if (a.Is4In6()) return "应当写成 IPv4";
  if (c.Kind != CodeKind::Host && c.Kind != CodeKind::Srflx) return "类型不认识";
  return "";
}

Error checkCandidates(const std::vector<CodeCandidate>& cands) {
  if (cands.empty()) return Error("没有地址");
  if (cands.size() > kCodeCandidatesMax) return Errorf("有 {} 个地址,最多 {} 个", cands.size(), kCodeCandidatesMax);
  for (size_t i = 0; i < cands.size(); ++i) {
    if (std::string why = unusable(cands[i]); !why.empty()) {
      return Errorf("第 {} 个地址 {} {}", i + 1, cands[i].Addr.String(), why);
    }
  }
  return {};
}

// The name a code carries: trimmed, valid, 1 to kNameBytesMax bytes.
Error checkName(std::string_view name) {
  if (TrimSpace(name).empty()) return Error("显示名为空");
  if (Error err = ValidateName(name)) return err;
  if (name.size() > kNameBytesMax) return Errorf("显示名超过 {} 字节", kNameBytesMax);
  return {};
}

Error checkFields(std::string_view name, const Key& key, const std::vector<CodeCandidate>& cands) {
  if (Error err = checkName(name)) return err;
  if (key.IsZero()) return Error(ErrZeroKey);
  return checkCandidates(cands);
}

void writeCandidates(std::string& out, const std::vector<CodeCandidate>& cands) {
  out += static_cast<char>(cands.size());
  for (const auto& c : cands) {
    const Addr& a = c.Addr.addr();
    uint8_t type = c.Kind == CodeKind::Srflx ? kTypeSrflx : 0;
    if (a.Is4()) {
      out += static_cast<char>(type);
      out += bytesOf(a.As4());
    } else {
      out += static_cast<char>(type | kTypeIPv6);
      out += bytesOf(a.As16());
    }
    out += static_cast<char>(c.Addr.port() >> 8);
    out += static_cast<char>(c.Addr.port() & 0xff);
  }
}

// The count and types are checked here (they give the lengths); the
// addresses themselves only once the MAC holds.
Result<std::vector<CodeCandidate>> readCandidates(reader& r) {
  auto count = r.byte();
  if (!count) return Error(errShort);
  if (*count > kCodeCandidatesMax) return Errorf("有 {} 个地址,最多 {} 个", *count, kCodeCandidatesMax);
  std::vector<CodeCandidate> out;
  for (size_t i = 0; i < *count; ++i) {
    auto type = r.byte();
    if (!type) return Error(errShort);
    if (*type & ~(kTypeIPv6 | kTypeSrflx)) return Errorf("第 {} 个地址的类型 {:#04x} 不认识", i + 1, *type);
    Addr a;
    if (*type & kTypeIPv6) {
      std::array<uint8_t, 16> b;
      if (!r.fill(b)) return Error(errShort);
      a = Addr::V6(b);
    } else {
      std::array<uint8_t, 4> b;
      if (!r.fill(b)) return Error(errShort);
      a = Addr::V4(b);
    }
    auto port = r.take(2);
    if (!port) return Error(errShort);
    const uint16_t p = static_cast<uint16_t>(static_cast<uint8_t>((*port)[0]) << 8 | static_cast<uint8_t>((*port)[1]));
    out.push_back({AddrPort(a, p), (*type & kTypeSrflx) ? CodeKind::Srflx : CodeKind::Host});
  }
  return out;
}

Result<std::string> readName(reader& r) {
  auto len = r.byte();
  if (!len) return Error(errShort);
  auto name = r.take(size_t{*len} + 1);
  if (!name) return Error(errShort);
  return std::string(*name);
}

// What NewServerlessInvite and NewReply keep of the candidates they get.
Result<std::vector<CodeCandidate>> keepCarried(const std::vector<CodeCandidate>& in) {
  std::vector<CodeCandidate> out;
  for (CodeCandidate c : in) {
    c.Addr = AddrPort(c.Addr.addr().Unmap(), c.Addr.port());
    if (!unusable(c).empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o.Addr == c.Addr;
    if (!seen) out.push_back(c);
  }
  if (out.empty()) return Error("wux/identity: 没有能放进码里的地址");
  if (out.size() > kCodeCandidatesMax) {
    return Errorf("wux/identity: 地址太多: {} 个,码里最多放 {} 个", out.size(), kCodeCandidatesMax);
  }
  return out;
}

Result<Key> publicOf(const Identity& id) {
  if (!id.Public.IsZero()) return id.Public;
  return publicFromPrivate(id.Private);
}

// The name a code shows for an identity: its own, else its fingerprint.
Result<std::string> codeName(const Identity& id, const Key& pub) {
  std::string name(TrimSpace(id.Name));
  if (name.empty()) name = pub.Fingerprint();
  if (Error err = ValidateName(name)) return Errorf("wux/identity: 名字不能用: {},请换一个名字", err);
  return name;
}

std::array<uint8_t, 32> inviteDigest(const Invite& inv) {
  std::string data(kInviteDigestLabel);
  data += encodeInviteBody(inv);
  auto d = Sha256(data);
  sodium_memzero(data.data(), data.size());
  return d;
}

bool macMatches(const Mac& want, std::string_view got) { return EqualConstantTime(Bytes(want).substr(0, got.size()), got); }

Error replyErr(std::string_view detail) { return Errorf("{}: {}", W(ErrReplyFormat), detail); }

// The reply's bytes: base64 in any alphabet, or a URL-safe code cut one
// character after a group of four (which base64 cannot decode at all):
// then *cut is set and that character left out.
Result<std::string> replyBytes(const std::string& s, bool* cut) {
  auto raw = decodeBase64Any(s);
  if (raw) return raw;
  bool urlSafe = true;
  for (char c : s) urlSafe = urlSafe && isURLSafe(static_cast<uint8_t>(c));
  if (urlSafe && s.size() % 4 == 1) {
    *cut = true;
    if (auto shorter = decodeBase64Any(std::string_view(s).substr(0, s.size() - 1))) return shorter;
  }
  return Errorf("{}: base64 解码失败: {}", W(ErrReplyFormat), raw.error());
}

}  // namespace

std::string MeetingTag::String() const { return groupedBase32(bytesOf(b), 6, 3); }

Mac inviteMAC(const PairingSecret& secret, std::string_view body) {
  Mac key = HmacSha256(secret.view(), kInviteMACLabel);
  Mac m = HmacSha256(Bytes(key), body);
  sodium_memzero(key.data(), key.size());
  return m;
}

Mac replyMAC(const Invite& inv, std::string_view body) {
  Mac key = HmacSha256(inv.Secret.view(), kReplyMACLabel);
  std::string data(bytesOf(inviteDigest(inv)));
  data += body;
  Mac m = HmacSha256(Bytes(key), data);
  sodium_memzero(key.data(), key.size());
  return m;
}

std::string encodeInviteBody(const Invite& inv) {
  if (!inv.Serverless() || inv.Secret.empty() || TrimSpace(inv.Name) != inv.Name) return "";
  if (checkFields(inv.Name, inv.PubKey, inv.Candidates)) return "";
  std::string out;
  out += static_cast<char>(inv.Name.size() - 1);
  out += inv.Name;
  out += bytesOf(inv.PubKey.b);
  out += inv.Secret.view();
  writeCandidates(out, inv.Candidates);
  out += Bytes(inviteMAC(inv.Secret, out)).substr(0, kInviteMACLen);
  return out;
}

Result<Invite> decodeInviteBody(std::string_view text) {
  auto inviteErr = [](const Error& detail) { return Errorf("{}: {}", W(ErrInviteFormat), W(detail)); };
  auto raw = decodeBase64Any(text);
  if (!raw) return inviteErr(Errorf("地址字段 c 不是 base64: {}", raw.error()));
  std::string body = std::move(*raw);
  Defer wipe([&] { sodium_memzero(body.data(), body.size()); });
  reader r{body};
  Invite inv;
  inv.Version = kServerlessInvite;
  std::array<uint8_t, PairingSecret::kSize> secret{};
  Defer wipeSecret([&] { sodium_memzero(secret.data(), secret.size()); });
  auto name = readName(r);
  Result<std::vector<CodeCandidate>> cands = Error(errShort);
  if (name && r.fill(inv.PubKey.b) && r.fill(secret)) cands = readCandidates(r);
  const size_t macAt = r.at;
  auto mac = cands ? r.take(kInviteMACLen) : std::nullopt;
  if (!name || !cands || !mac) {
    const Error& err = !name ? name.error() : cands ? Error(errShort) : cands.error();
    if (Is(err, errShort)) return inviteErr(Error("邀请码不完整(可能只复制了一部分)"));
    return inviteErr(err);
  }
  if (r.left() > 0) return inviteErr(Errorf("末尾多出 {} 字节", r.left()));
  inv.Secret = PairingSecret(secret);
  if (!macMatches(inviteMAC(inv.Secret, std::string_view(body).substr(0, macAt)), *mac)) {
    return inviteErr(Error("校验失败: 邀请码被改动过,或者抄错了"));
  }
  inv.Name = std::string(TrimSpace(*name));
  inv.Candidates = std::move(*cands);
  if (Error err = checkFields(inv.Name, inv.PubKey, inv.Candidates)) return inviteErr(err);
  return inv;
}

MeetingTag Invite::Tag() const {
  MeetingTag t;
  if (!Serverless()) return t;
  const auto d = inviteDigest(*this);
  std::memcpy(t.b.data(), d.data(), t.b.size());
  return t;
}

Result<Invite> NewServerlessInvite(const Identity* id, const std::vector<CodeCandidate>& candidates) {
  if (id == nullptr) return Error("wux/identity: 身份为 nil");
  auto pub = publicOf(*id);
  if (!pub) return pub.error();
  auto cands = keepCarried(candidates);
  if (!cands) return cands.error();
  auto name = codeName(*id, *pub);
  if (!name) return name.error();
  auto secret = PairingSecret::Random();
  if (!secret) return secret.error();
  Invite inv;
  inv.Version = kServerlessInvite;
  inv.Name = std::move(*name);
  inv.PubKey = *pub;
  inv.Secret = *secret;
  inv.Candidates = std::move(*cands);
  return inv;
}

Result<Reply> NewReply(const Identity* joiner, const Invite& inv, const std::vector<CodeCandidate>& candidates) {
  if (joiner == nullptr) return Error("wux/identity: 身份为 nil");
  if (!inv.Serverless() || inv.Secret.empty()) return Error("wux/identity: 这份邀请不用回复码");
  auto pub = publicOf(*joiner);
  if (!pub) return pub.error();
  auto cands = keepCarried(candidates);
  if (!cands) return cands.error();
  auto name = codeName(*joiner, *pub);
  if (!name) return name.error();
  return Reply{inv.Tag(), std::move(*name), *pub, std::move(*cands)};
}

std::string Reply::Encode(const Invite& inv) const {
  if (!inv.Serverless() || inv.Secret.empty() || !(For == inv.Tag()) || TrimSpace(Name) != Name) return "";
  if (checkFields(Name, PubKey, Candidates)) return "";
  std::string out;
  out += static_cast<char>(kReplyFormat);
  out += bytesOf(For.b);
  out += bytesOf(PubKey.b);
  out += static_cast<char>(Name.size() - 1);
  out += Name;
  writeCandidates(out, Candidates);
  out += Bytes(replyMAC(inv, out)).substr(0, kReplyMACLen);
  return base64RawURL(out);
}

Result<Reply> DecodeReply(std::string_view text, const Invite& inv) {
  if (!inv.Serverless() || inv.Secret.empty()) return Error("wux/identity: 这份邀请不用回复码");
  const std::string s = RemoveSpace(text);
  if (s.empty()) return replyErr("空字符串");
  bool cut = false;
  auto raw = replyBytes(s, &cut);
  if (!raw) return raw.error();
  const std::string& b = *raw;
  const Error incomplete = Errorf("{}: 可能只复制了一部分", W(ErrReplyIncomplete));
  if (b.empty()) return s[0] == 'R' ? incomplete : replyErr("不是 wux 的回复码");
  const uint8_t format = static_cast<uint8_t>(b[0]);
  if (format == '{') return replyErr("这是邀请码,不是回复码");
  if (format > kReplyFormat && format <= kReplyFormatLast) {
    return Errorf("{}: 是 r{},本程序只认 r1", W(ErrReplyVersion), format - kReplyFormat + 1);
  }
  if (format != kReplyFormat) return replyErr("不是 wux 的回复码");

  reader r{b, 1};
  Reply rep;
  Result<std::string> name = Error(errShort);
  Result<std::vector<CodeCandidate>> cands = Error(errShort);
  if (r.fill(rep.For.b) && r.fill(rep.PubKey.b)) name = readName(r);
  if (name) cands = readCandidates(r);
  const size_t macAt = r.at;
  auto mac = cands ? r.take(kReplyMACLen) : std::nullopt;
  if (!name || !cands || !mac) {
    const Error& err = !name ? name.error() : cands ? Error(errShort) : cands.error();
    return Is(err, errShort) ? incomplete : replyErr(err.text());
  }
  if (r.left() > 0) return replyErr(fmt::format("末尾多出 {} 字节", r.left()));
  if (cut) return replyErr("末尾多出 1 个字符");
  if (const MeetingTag want = inv.Tag(); !(rep.For == want)) {
    return Errorf("{}: 它回复的会合点是 {},这份邀请的会合点是 {}", W(ErrReplyOtherInvite), rep.For.String(),
                  want.String());
  }
  if (!macMatches(replyMAC(inv, std::string_view(b).substr(0, macAt)), *mac)) {
    return Errorf("{}: 回复码被改动过,或者抄错了", W(ErrReplyMAC));
  }
  rep.Name = std::string(TrimSpace(*name));
  rep.Candidates = std::move(*cands);
  if (Error err = checkFields(rep.Name, rep.PubKey, rep.Candidates)) return Errorf("{}: {}", W(ErrReplyFormat), W(err));
  return rep;
}

Result<std::optional<Reply>> ReplyReader::Line(std::string_view line) {
  if (RemoveSpace(line).empty()) return std::optional<Reply>();
  // The line continues each start held so far, or starts a code itself;
  // whatever is still a start is kept for the next line.
  std::vector<std::string> tries;
  for (const std::string& p : pending_) tries.push_back(p + std::string(line));
  tries.emplace_back(line);
  pending_.clear();
  Error lineErr;
  for (const std::string& t : tries) {
    auto r = DecodeReply(t, inv_);
    if (r) {
      pending_.clear();
      return std::optional<Reply>(std::move(*r));
    }
    if (Is(r.error(), ErrReplyIncomplete) && t.size() <= kPendingMax) pending_.push_back(t);
    lineErr = r.error();
  }
  if (pending_.size() > kPendingKept) pending_.erase(pending_.begin(), pending_.end() - kPendingKept);
  if (!pending_.empty()) return std::optional<Reply>();
  return lineErr;
}

}  // namespace wux::identity
