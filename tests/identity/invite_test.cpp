#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "identity/identity.hpp"

namespace wux::identity {
namespace {

constexpr const char* kAlicePriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kAlicePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";  // 43 characters
// The bytes 0, 1, ..., 31 in base64url without padding.
const std::string kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string code(std::string_view json) { return base64RawURL(json); }

// An invite object with one member replaced (or removed when value is empty).
std::string wire(std::map<std::string, std::string> change = {}) {
  std::map<std::string, std::string> m = {{"v", "1"},
                                          {"n", "\"Alice\""},
                                          {"k", std::string("\"") + kAlicePub + "\""},
                                          {"r", "\"https://rv.example\""},
                                          {"t", "\"" + kToken + "\""}};
  for (auto& [k, v] : change) m[k] = v;
  std::string out = "{";
  for (const char* k : {"v", "n", "k", "r", "t", "s"}) {
    if (m[k].empty()) continue;
    if (out.size() > 1) out += ",";
    out += std::string("\"") + k + "\":" + m[k];
  }
  return out + "}";
}

Identity alice(std::string name) {
  Identity id;
  id.Private = *ParseKey(kAlicePriv);
  id.Public = *ParseKey(kAlicePub);
  id.Name = std::move(name);
  return id;
}

TEST(DecodeInvite, RejectsInvalidCodes) {
  const std::string F = "wux/identity: 邀请码格式错误: ";
  const std::string json = F + "不是合法 JSON: …";
  const std::string zero = std::string(43, 'A') + "=";
  struct Case {
    const char* name;
    std::string in;
    std::string msg;  // exact, or a prefix when it ends with "…"
    std::vector<const Kind*> kinds;
    std::vector<const Kind*> notKinds;
  } cases[] = {
      {"empty", "", F + "空字符串", {&ErrInviteFormat}, {}},
      {"blank", " \n\t ", F + "空字符串", {&ErrInviteFormat}, {}},
      {"link with nothing after #", "https://wux.example/join#", F + "空字符串", {&ErrInviteFormat}, {}},
      {"not base64", "abc$def", F + "base64 解码失败: illegal base64 data at input byte 3", {&ErrInviteFormat}, {}},
      {"not json", code("hello"), json, {&ErrInviteFormat}, {}},
      {"not an object", code("[1,2]"), json, {&ErrInviteFormat}, {}},
      {"v as text", code(wire({{"v", "\"1\""}})), json, {&ErrInviteFormat}, {}},
      {"v with fraction", code(wire({{"v", "1.0"}})), json, {&ErrInviteFormat}, {}},
      {"v with exponent", code(wire({{"v", "1e0"}})), json, {&ErrInviteFormat}, {}},
      {"trailing brace", code(wire() + "}"), F + "JSON 后面还有多余数据", {&ErrInviteFormat}, {}},
      {"trailing bracket", code(wire() + " ]"), F + "JSON 后面还有多余数据", {&ErrInviteFormat}, {}},
      {"trailing value", code(wire() + "\n{}"), F + "JSON 后面还有多余数据", {&ErrInviteFormat}, {}},
      {"v missing", code(wire({{"v", ""}})), F + "缺少版本字段 v", {&ErrInviteFormat}, {}},
      {"v null", code(wire({{"v", "null"}})), F + "缺少版本字段 v", {&ErrInviteFormat}, {}},
      {"v 3", code(wire({{"v", "3"}})), "wux/identity: 邀请码版本不支持: 是 v3,本程序只认 v1 和 v2", {&ErrInviteVersion},
       {&ErrInviteFormat}},
      {"n missing", code(wire({{"n", ""}})), F + "缺少显示名字段 n", {&ErrInviteFormat}, {}},
      {"n blank", code(wire({{"n", "\"   \""}})), F + "显示名为空", {&ErrInviteFormat}, {}},
      {"k missing", code(wire({{"k", ""}})), F + "缺少公钥字段 k", {&ErrInviteFormat}, {}},
      {"k short", code(wire({{"k", "\"AAAA\""}})),
       F + "公钥无效: wux/identity: 密钥长度不对: 解出 3 字节,应当是 32 字节", {&ErrInviteFormat, &ErrKeyLength}, {}},
      {"k not base64", code(wire({{"k", "\"?\""}})),
       F + "公钥无效: wux/identity: 密钥不是合法的 base64: illegal base64 data at input byte 0",
       {&ErrInviteFormat, &ErrKeyBase64}, {}},
      {"k zero", code(wire({{"k", "\"" + zero + "\""}})), F + "wux/identity: 密钥是全零",
       {&ErrInviteFormat, &ErrZeroKey}, {}},
      {"r missing", code(wire({{"r", ""}})), F + "缺少会合服务字段 r", {&ErrInviteFormat}, {}},
      {"r blank", code(wire({{"r", "\" \""}})), F + "wux/identity: 会合服务地址为空", {&ErrInviteFormat}, {}},
      {"r without scheme", code(wire({{"r", "\"rv.example/x\""}})),
       F + "wux/identity: 会合服务地址 \"rv.example/x\" 缺少 scheme 或 host", {&ErrInviteFormat}, {}},
      {"r without host", code(wire({{"r", "\"https:///x\""}})),
       F + "wux/identity: 会合服务地址 \"https:///x\" 缺少 scheme 或 host", {&ErrInviteFormat}, {}},
      {"r unparsable", code(wire({{"r", "\"http://a b/\""}})), F + "wux/identity: 会合服务地址无法解析: …",
       {&ErrInviteFormat}, {}},
      {"t missing", code(wire({{"t", ""}})), F + "缺少令牌字段 t", {&ErrInviteFormat}, {}},
      {"t of 21", code(wire({{"t", "\"" + kToken.substr(0, 21) + "\""}})),
       F + "令牌只有 21 个字符,至少要 22 个(128 bit)", {&ErrInviteFormat}, {}},
      {"t short and unsafe: length first", code(wire({{"t", "\"abc.def\""}})),
       F + "令牌只有 7 个字符,至少要 22 个(128 bit)", {&ErrInviteFormat}, {}},
      {"t with dot", code(wire({{"t", "\"" + kToken.substr(0, 29) + ".\""}})), F + "令牌含不能放进 URL 的字符",
       {&ErrInviteFormat}, {}},
      {"t with equals", code(wire({{"t", "\"=" + kToken.substr(0, 29) + "\""}})), F + "令牌含不能放进 URL 的字符",
       {&ErrInviteFormat}, {}},
      // Names that could paint the screen or flood it.
      {"n with an escape sequence", code(wire({{"n", "\"Eve\\u001b[2J\""}})), F + "显示名含控制字符",
       {&ErrInviteFormat}, {}},
      {"n with a line feed inside", code(wire({{"n", "\"Eve\\n指纹 XXXX\""}})), F + "显示名含控制字符",
       {&ErrInviteFormat}, {}},
      {"n with a C1 control", code(wire({{"n", "\"a\\u009bb\""}})), F + "显示名含控制字符", {&ErrInviteFormat}, {}},
      {"n of 65 characters", code(wire({{"n", "\"" + repeat("名", 65) + "\""}})), F + "显示名超过 64 个字符",
       {&ErrInviteFormat}, {}},
      {"n of 90000 characters", code(wire({{"n", "\"" + std::string(90000, 'a') + "\""}})),
       F + "显示名超过 64 个字符", {&ErrInviteFormat}, {}},
      // The pairing secret: optional, but exactly 43 URL-safe characters when there.
      {"s empty", code(wire({{"s", "\"\""}})), F + "配对密钥 s 不是 43 个 URL 安全字符", {&ErrInviteFormat}, {}},
      {"s of 42", code(wire({{"s", "\"" + kSecret.substr(0, 42) + "\""}})), F + "配对密钥 s 不是 43 个 URL 安全字符",
       {&ErrInviteFormat}, {}},
      {"s of 44", code(wire({{"s", "\"" + kSecret + "A\""}})), F + "配对密钥 s 不是 43 个 URL 安全字符",
       {&ErrInviteFormat}, {}},
      {"s padded", code(wire({{"s", "\"" + kSecret.substr(0, 42) + "=\""}})),
       F + "配对密钥 s 不是 43 个 URL 安全字符", {&ErrInviteFormat}, {}},
      {"s in the standard alphabet", code(wire({{"s", "\"" + kSecret.substr(0, 42) + "+\""}})),
       F + "配对密钥 s 不是 43 个 URL 安全字符", {&ErrInviteFormat}, {}},
      {"s as a number", code(wire({{"s", "7"}})), json, {&ErrInviteFormat}, {}},
      {"s checked after t", code(wire({{"s", "\"x\""}, {"t", "\"short\""}})),
       F + "令牌只有 5 个字符,至少要 22 个(128 bit)", {&ErrInviteFormat}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv = DecodeInvite(c.in);
    ASSERT_FALSE(inv);
    const std::string& text = inv.error().text();
    if (c.msg.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.msg.substr(0, c.msg.size() - 3)) && text.size() > c.msg.size()) << text;
    } else {
      EXPECT_EQ(text, c.msg);
    }
    for (const Kind* k : c.kinds) EXPECT_TRUE(Is(inv.error(), *k)) << k->text;
    for (const Kind* k : c.notKinds) EXPECT_FALSE(Is(inv.error(), *k)) << k->text;
  }
}

TEST(DecodeInvite, NormalisesWhatItAccepts) {
  auto inv = DecodeInvite(code(wire({{"n", "\"  Alice  \""},
                                     {"r", "\" https://rv.example/base/// \""},
                                     {"t", "\"" + kToken.substr(0, 22) + "\""}})));
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->Version, 1);
  EXPECT_EQ(inv->Name, "Alice");
  EXPECT_EQ(inv->PubKey.String(), kAlicePub);
  EXPECT_EQ(inv->Rendezvous, "https://rv.example/base");
  EXPECT_EQ(inv->Token, kToken.substr(0, 22));
}

TEST(DecodeInvite, AcceptsNamesUpToTheLimitAndCodesWithOrWithoutSecret) {
  auto longName = DecodeInvite(code(wire({{"n", "\" " + repeat("名", 64) + " \""}})));
  ASSERT_TRUE(longName) << longName.error().text();
  EXPECT_EQ(longName->Name, repeat("名", 64));
  // Bidirectional and zero-width characters are no controls: they are
  // escaped where names are shown.
  auto bidi = DecodeInvite(code(wire({{"n", "\"a\u202Eb\u200Bc\""}})));
  ASSERT_TRUE(bidi) << bidi.error().text();

  auto without = DecodeInvite(code(wire()));
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_TRUE(without->Secret.empty());
  auto null = DecodeInvite(code(wire({{"s", "null"}})));
  ASSERT_TRUE(null) << null.error().text();
  EXPECT_TRUE(null->Secret.empty());
  auto with = DecodeInvite(code(wire({{"s", "\"" + kSecret + "\""}})));
  ASSERT_TRUE(with) << with.error().text();
  ASSERT_EQ(with->Secret.size(), 32u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(with->Secret.data()[i], i);
}

TEST(Invite, EncodeWritesTheSecretAfterTheTokenOnlyWhenThere) {
  auto inv = DecodeInvite(code(wire({{"s", "\"" + kSecret + "\""}})));
  ASSERT_TRUE(inv);
  EXPECT_EQ(*decodeBase64Any(inv->Encode()),
            "{\"v\":1,\"n\":\"Alice\",\"k\":\"" + std::string(kAlicePub) +
                "\",\"r\":\"https://rv.example\",\"t\":\"" + kToken + "\",\"s\":\"" + kSecret + "\"}");
  inv->Secret = PairingSecret{};
  EXPECT_EQ(*decodeBase64Any(inv->Encode()), "{\"v\":1,\"n\":\"Alice\",\"k\":\"" + std::string(kAlicePub) +
                                                 "\",\"r\":\"https://rv.example\",\"t\":\"" + kToken + "\"}");
}

TEST(Invite, EncodeDecodeRoundTripsInEveryWrittenForm) {
  // A name that makes the code contain "_", so its standard form has "/":
  // that takes a "?" (0x3F) as the last byte of a group of three.
  Invite want;
  for (int i = 0; i < 3; ++i) {
    const Identity id = alice("  Alice" + std::string(i, 'x') + "? ");
    want = *NewInvite(&id, "https://rv.example/");
    if (want.Encode().find('_') != std::string::npos) break;
  }
  const std::string c = want.Encode();
  ASSERT_NE(c.find('_'), std::string::npos);
  EXPECT_EQ(want.Name.back(), '?');
  ASSERT_EQ(c.find_first_of("=+/"), std::string::npos);
  std::string standard = c;
  for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  std::string padded = c + std::string((4 - c.size() % 4) % 4, '=');
  std::string broken = c;
  broken.insert(20, "\r\n");
  broken.insert(7, "\n");
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"bare", c},
      {"spaces and line breaks around", "  \n" + c + " \r\n"},
      {"line breaks inside", broken},
      {"spaces inside, as a chat app wraps", c.substr(0, 30) + " \u3000" + c.substr(30)},
      {"padded", padded},
      {"standard alphabet, never cut at its /", standard},
      {"hash", "#" + c},
      {"link with fragment", "https://wux.example/join/x#" + c},
      {"link with path", "wux://join/" + c},
      {"scheme and code", "wux://" + c},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = DecodeInvite(tc.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
}

TEST(NewInvite, FillsNameKeyURLAndAFreshToken) {
  Identity blank = alice("   ");
  blank.Public = Key{};  // derived from the private key, the identity unchanged
  auto inv = NewInvite(&blank, " ftp://files.example/share// ");
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_TRUE(blank.Public.IsZero());
  EXPECT_EQ(inv->Version, 1);
  EXPECT_EQ(inv->PubKey.String(), kAlicePub);
  EXPECT_EQ(inv->Name, inv->PubKey.Fingerprint());
  EXPECT_EQ(inv->Rendezvous, "ftp://files.example/share");
  EXPECT_EQ(inv->Token.size(), 43u);
  for (char ch : inv->Token) EXPECT_TRUE(isURLSafe(static_cast<uint8_t>(ch))) << ch;
  EXPECT_EQ(inv->Secret.size(), 32u);
  std::set<std::string> tokens, secrets;
  for (int i = 0; i < 3; ++i) {
    auto again = NewInvite(&blank, "https://rv.example");
    tokens.insert(again->Token);
    secrets.insert(std::string(again->Secret.view()));
  }
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(secrets.size(), 3u);
}

TEST(NewInvite, PassesErrorsThrough) {
  EXPECT_EQ(NewInvite(nullptr, "https://rv.example").error().text(), "wux/identity: 身份为 nil");
  Identity none;
  auto r = NewInvite(&none, "https://rv.example");
  EXPECT_EQ(r.error().text(), "wux/identity: 密钥是全零: 私钥为空");
  EXPECT_TRUE(Is(r.error(), ErrZeroKey));
  Identity a = alice("A");
  EXPECT_EQ(NewInvite(&a, "").error().text(), "wux/identity: 会合服务地址为空");
  // A name the friend's wux would refuse is refused here already.
  Identity bad = alice("Eve\n指纹");
  EXPECT_EQ(NewInvite(&bad, "https://rv.example").error().text(), "wux/identity: 名字不能用: 显示名含控制字符,请换一个名字");
}

TEST(NormalizeRendezvous, KeepsTextButTrailingSlashes) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error with msg
    const char* msg;
  } cases[] = {
      {" https://rv.example/ ", "https://rv.example", ""},
      {"HTTP://RV.Example:8443/Path?q=1/", "HTTP://RV.Example:8443/Path?q=1", ""},
      {"http://[::1]:9/", "http://[::1]:9", ""},
      {"http://h/\u3000/", "http://h", ""},
      {"localhost:8080", nullptr, "wux/identity: 会合服务地址 \"localhost:8080\" 缺少 scheme 或 host"},
      {"http:/h", nullptr, "wux/identity: 会合服务地址 \"http:/h\" 缺少 scheme 或 host"},
      {"http://user@/x", nullptr, "wux/identity: 会合服务地址 \"http://user@/x\" 缺少 scheme 或 host"},
      {"http://h/\x01", nullptr, "wux/identity: 会合服务地址无法解析: invalid control character in URL"},
      {"://h", nullptr, "wux/identity: 会合服务地址无法解析: parse \"://h\": missing protocol scheme"},
      {"%zz", nullptr, "wux/identity: 会合服务地址无法解析: parse \"%zz\": invalid URL escape \"%zz\""},
      {"1http://h", nullptr,
       "wux/identity: 会合服务地址无法解析: parse \"1http://h\": first path segment in URL cannot contain colon"},
      {"http://h/%zz", nullptr, "wux/identity: 会合服务地址无法解析: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/a%2", nullptr, "wux/identity: 会合服务地址无法解析: parse \"http://h/a%2\": invalid URL escape \"%2\""},
      {"http://h:8a/", nullptr, "wux/identity: 会合服务地址无法解析: parse \"http://h:8a/\": invalid port \":8a\" after host"},
      {"http://h/?q=%zz", "http://h/?q=%zz", ""},
      {"http://h/%41#x", "http://h/%41#x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalizeRendezvous(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.msg);
    }
  }
}

TEST(IsURLSafe, AcceptsExactlyTheURLAlphabet) {
  int n = 0;
  for (int c = 0; c < 256; ++c) n += isURLSafe(static_cast<uint8_t>(c));
  EXPECT_EQ(n, 64);
  for (char c : std::string("Az09-_")) EXPECT_TRUE(isURLSafe(static_cast<uint8_t>(c)));
  for (char c : std::string("+/=.~ ")) EXPECT_FALSE(isURLSafe(static_cast<uint8_t>(c)));
}

}  // namespace
}  // namespace wux::identity
