// Invite codes: making them, writing them as text and reading them back with
// full validation.
#include <curl/curl.h>
#include <sodium.h>

#include <cstring>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"
#include "identity/identity.hpp"
#include "identity/urlsyntax.hpp"

namespace wux::identity {

namespace {

constexpr int64_t kInviteVersion = kRendezvousInvite;
// Every version 2 code starts with the base64 of {"v":2,"c":" (12 bytes,
// four whole groups).
constexpr std::string_view kServerlessPrefix = "eyJ2IjoyLCJjIjoi";
constexpr size_t kMinTokenLen = 22;  // 22 characters of 6 bits: at least 128 bits
constexpr size_t kSecretLen = 43;    // 32 bytes in base64url without padding
constexpr std::string_view kWhere = "identity.inviteWire";

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Whether the URL text names a scheme and a non-empty host in the
// "scheme://host" form. Only the structure is looked at here; libcurl
// validates the rest.
bool hasSchemeAndHost(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSchemeChar(s[i], i == 0)) ++i;
  if (i == 0 || i == s.size() || s[i] != ':') return false;
  std::string_view rest = s.substr(i + 1);
  if (!HasPrefix(rest, "//")) return false;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty();
}

Error checkControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  return {};
}

Error parseURL(std::string_view s) {
  CURLU* u = curl_url();
  if (!u) return Error("out of memory");
  const std::string text(s);
  // Any scheme parses here; the rendezvous client decides which it speaks.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Errorf("parse {}: {}", Quote(s), curl_url_strerror(rc));
  return {};
}

Error inviteErr(std::string_view detail) { return Errorf("{}: {}", W(ErrInviteFormat), detail); }

struct InviteWire {
  std::optional<int64_t> V;
  std::optional<std::string> N, K, R, T, S, C;
  ~InviteWire() {
    if (S) sodium_memzero(S->data(), S->size());
    if (C) sodium_memzero(C->data(), C->size());
  }
};

Error readWire(const Json& j, InviteWire& w) {
  if (Error err = RequireObject(j, kWhere)) return err;
  auto v = GetInt(j, "v", kWhere);
  if (!v) return v.error();
  w.V = *v;
  std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"n", &w.N}, {"k", &w.K}, {"r", &w.R}, {"t", &w.T}, {"s", &w.S}, {"c", &w.C}};
  for (auto& [name, field] : texts) {
    auto s = GetString(j, name, kWhere);
    if (!s) return s.error();
    *field = std::move(*s);
  }
  return {};
}

// "s": exactly 43 URL-safe characters, which always decode to 32 bytes.
Result<PairingSecret> decodeSecret(std::string_view text) {
  if (text.size() != kSecretLen) return inviteErr("配对密钥 s 不是 43 个 URL 安全字符");
  for (char c : text) {
    if (!isURLSafe(static_cast<uint8_t>(c))) return inviteErr("配对密钥 s 不是 43 个 URL 安全字符");
  }
  auto raw = decodeBase64Any(text);
  if (!raw || raw->size() != PairingSecret::kSize) return inviteErr("配对密钥 s 不是 43 个 URL 安全字符");
  std::array<uint8_t, PairingSecret::kSize> b;
  std::memcpy(b.data(), raw->data(), b.size());
  sodium_memzero(raw->data(), raw->size());
  PairingSecret s(b);
  sodium_memzero(b.data(), b.size());
  return s;
}

}  // namespace

Error ValidateName(std::string_view name) {
  if (!ValidUTF8(name)) return Error("显示名不是合法的 UTF-8");
  if (RuneCount(name) > kNameMax) return Errorf("显示名超过 {} 个字符", kNameMax);
  for (size_t i = 0; i < name.size();) {
    Rune r = DecodeRune(name, i);
    if (IsControl(r.cp)) return Error("显示名含控制字符");
    i += r.width;
  }
  return {};
}

bool isURLSafe(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Result<std::string> newToken() {
  uint8_t raw[32];
  if (Error err = RandomBytes(raw, sizeof raw)) return Errorf("wux/identity: 读随机数失败: {}", W(err));
  return base64RawURL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

Result<std::string> normalizeRendezvous(std::string_view url) {
  const std::string_view s = TrimSpace(url);
  if (s.empty()) return Error("wux/identity: 会合服务地址为空");
  Error err = checkControl(s);
  if (!err) {
    if (Error bad = CheckURLSyntax(s)) err = Errorf("parse {}: {}", Quote(s), W(bad));
  }
  if (!err && hasSchemeAndHost(s)) err = parseURL(s);
  if (err) return Errorf("wux/identity: 会合服务地址无法解析: {}", W(err));
  if (!hasSchemeAndHost(s)) return Errorf("wux/identity: 会合服务地址 {} 缺少 scheme 或 host", Quote(s));
  std::string out = TrimRight(s, '/');
  // Cutting slashes can bare white space at the end ("http://h/\u3000/");
  // normalising again keeps the result a fixed point, so a decoded invite
  // encodes and decodes to itself.
  if (out.size() != s.size() && TrimSpace(out).size() != out.size()) return normalizeRendezvous(out);
  return out;
}

Result<Invite> NewInvite(const Identity* id, std::string_view rendezvousURL) {
  if (id == nullptr) return Error("wux/identity: 身份为 nil");
  Key pub = id->Public;
  if (pub.IsZero()) {
    auto derived = publicFromPrivate(id->Private);
    if (!derived) return derived.error();
    pub = *derived;
  }
  auto url = normalizeRendezvous(rendezvousURL);
  if (!url) return url.error();
  auto token = newToken();
  if (!token) return token.error();
  auto secret = PairingSecret::Random();
  if (!secret) return secret.error();
  std::string name(TrimSpace(id->Name));
  if (name.empty()) name = pub.Fingerprint();
  // The friend's wux refuses a code with such a name: say so here instead.
  if (Error err = ValidateName(name)) return Errorf("wux/identity: 名字不能用: {},请换一个名字", err);
  Invite inv;
  inv.Version = kInviteVersion;
  inv.Name = std::move(name);
  inv.PubKey = pub;
  inv.Rendezvous = std::move(*url);
  inv.Token = std::move(*token);
  inv.Secret = *secret;
  return inv;
}

std::string Invite::Encode() const {
  if (Serverless()) {
    std::string body = encodeInviteBody(*this);
    if (body.empty()) return "";
    OrderedJson j;
    j["v"] = Version;
    j["c"] = base64RawURL(body);
    std::string text = DumpCompact(j);
    std::string out = base64RawURL(text);
    sodium_memzero(body.data(), body.size());
    sodium_memzero(text.data(), text.size());
    auto& c = j["c"].get_ref<std::string&>();
    sodium_memzero(c.data(), c.size());
    return out;
  }
  OrderedJson j;
  j["v"] = Version;
  j["n"] = Name;
  j["k"] = PubKey.String();
  j["r"] = Rendezvous;
  j["t"] = Token;
  std::string secretText;
  if (!Secret.empty()) {
    secretText = base64RawURL(Secret.view());
    j["s"] = secretText;
  }
  std::string out;
  try {
    std::string text = DumpCompact(j);
    out = base64RawURL(text);
    sodium_memzero(text.data(), text.size());
  } catch (...) {
  }
  sodium_memzero(secretText.data(), secretText.size());
  if (j.contains("s")) {
    auto& s = j["s"].get_ref<std::string&>();
    sodium_memzero(s.data(), s.size());
  }
  return out;
}

Result<Invite> DecodeInvite(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.find("://") != std::string_view::npos || HasPrefix(s, "#")) {
    s.remove_prefix(s.find_last_of("/#") + 1);
  }
  // A chat app or a terminal may break a long code with spaces or lines.
  const std::string compact = RemoveSpace(s);
  if (compact.empty()) return inviteErr("空字符串");
  // A version 2 code that does not even decode to its frame was cut or
  // damaged: say that rather than what the parsers saw.
  const bool serverless = HasPrefix(compact, kServerlessPrefix);
  const char* const damaged = "邀请码不完整或被改动过(可能只复制了一部分)";
  auto raw = decodeBase64Any(compact);
  if (!raw && serverless) return inviteErr(damaged);
  if (!raw) return Errorf("{}: base64 解码失败: {}", W(ErrInviteFormat), raw.error());
  bool trailing = false;
  auto j = ParseFirstJSON(*raw, trailing);
  sodium_memzero(raw->data(), raw->size());
  InviteWire w;
  Error jerr = j ? readWire(*j, w) : j.error();
  if ((jerr || trailing) && serverless) return inviteErr(damaged);
  if (jerr) return Errorf("{}: 不是合法 JSON: {}", W(ErrInviteFormat), jerr);
  if (trailing) return inviteErr("JSON 后面还有多余数据");

  if (!w.V) return inviteErr("缺少版本字段 v");
  if (*w.V == kServerlessInvite) {
    if (!w.C) return inviteErr("缺少地址字段 c");
    return decodeInviteBody(*w.C);
  }
  if (*w.V != kInviteVersion) {
    return Errorf("{}: 是 v{},本程序只认 v{} 和 v{}", W(ErrInviteVersion), *w.V, kInviteVersion, kServerlessInvite);
  }
  if (!w.N) return inviteErr("缺少显示名字段 n");
  const std::string_view name = TrimSpace(*w.N);
  if (name.empty()) return inviteErr("显示名为空");
  if (Error err = ValidateName(name)) return Errorf("{}: {}", W(ErrInviteFormat), err);
  if (!w.K) return inviteErr("缺少公钥字段 k");
  auto key = ParseKey(*w.K);
  if (!key) return Errorf("{}: 公钥无效: {}", W(ErrInviteFormat), W(key.error()));
  if (key->IsZero()) return Errorf("{}: {}", W(ErrInviteFormat), W(ErrZeroKey));
  if (!w.R) return inviteErr("缺少会合服务字段 r");
  auto url = normalizeRendezvous(*w.R);
  if (!url) return Errorf("{}: {}", W(ErrInviteFormat), W(url.error()));
  if (!w.T) return inviteErr("缺少令牌字段 t");
  if (w.T->size() < kMinTokenLen) {
    return Errorf("{}: 令牌只有 {} 个字符,至少要 {} 个(128 bit)", W(ErrInviteFormat), w.T->size(), kMinTokenLen);
  }
  for (char c : *w.T) {
    if (!isURLSafe(static_cast<uint8_t>(c))) return inviteErr("令牌含不能放进 URL 的字符");
  }
  PairingSecret secret;
  if (w.S) {
    auto s = decodeSecret(*w.S);
    if (!s) return s.error();
    secret = *s;
  }

  Invite inv;
  inv.Version = kInviteVersion;
  inv.Name = std::string(name);
  inv.PubKey = *key;
  inv.Rendezvous = std::move(*url);
  inv.Token = std::move(*w.T);
  inv.Secret = secret;
  return inv;
}

}  // namespace wux::identity
