// Serverless invite codes and reply codes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "identity/identity.hpp"

namespace wux::identity {
namespace {

constexpr const char* kAlicePriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kAlicePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kBobPub = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";  // the bytes 100..131

// The fixed vectors were computed apart from this code (Python's hmac,
// hashlib and base64, from the layout in codes.cpp): alice's key, the
// secret 0..31, and two IPv4 candidates on each side.
const std::string kInviteCode =
    "eyJ2IjoyLCJjIjoiQkdGc2FXTmxoU0R3Q1lrd3AxUjBpMzNjdEQ3M1dnMl9PZzBtT0JyMDY2U3BqcXFiVG1vQUFRSURCQVVHQndnSkNnc01E"
    "UTRQRUJFU0V4UVZGaGNZR1JvYkhCMGVId0lBd0tnQkZNcHNBc3NBY1FmS2JJRTJhZmxvZk1QViJ9";
const std::string kInviteTag = "3WR-J2D";
const std::string kReplyCode =
    "RB8xITdkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5_gIGCgwJib2ICAAoAAAKcQALGM2QJnEBYyS8P55bh5U70KwdoENXe";

CodeCandidate host(const char* ap) { return {MustParseAddrPort(ap), CodeKind::Host}; }
CodeCandidate srflx(const char* ap) { return {MustParseAddrPort(ap), CodeKind::Srflx}; }

PairingSecret counting(uint8_t from = 0) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(from + i);
  return PairingSecret(b);
}

Invite fixedInvite() {
  Invite inv;
  inv.Version = kServerlessInvite;
  inv.Name = "alice";
  inv.PubKey = *ParseKey(kAlicePub);
  inv.Secret = counting();
  inv.Candidates = {host("192.168.1.20:51820"), srflx("203.0.113.7:51820")};
  return inv;
}

Reply fixedReply(const Invite& inv) {
  return Reply{inv.Tag(), "bob", *ParseKey(kBobPub), {host("10.0.0.2:40000"), srflx("198.51.100.9:40000")}};
}

Identity identity(const char* priv, std::string name) {
  Identity id;
  id.Private = *ParseKey(priv);
  id.Public = *publicFromPrivate(id.Private);
  id.Name = std::move(name);
  return id;
}

std::string bytes(std::string_view b64) { return *decodeBase64Any(b64); }
std::string keyBytes(const char* b64) { return bytes(b64); }

// Binary pieces of the two layouts.
std::string cand(uint8_t type, std::string addr, uint16_t port) {
  return std::string(1, static_cast<char>(type)) + addr + static_cast<char>(port >> 8) + static_cast<char>(port & 255);
}
const std::string kV4 = std::string("\xcb\x00\x71\x07", 4);  // 203.0.113.7
std::string name(std::string_view n) { return std::string(1, static_cast<char>(n.size() - 1)) + std::string(n); }

// An invite body with a valid MAC, in its frame.
std::string sealedInvite(const std::string& body, const PairingSecret& secret = counting()) {
  const std::string sealed = body + std::string(Bytes(inviteMAC(secret, body)).substr(0, 8));
  return base64RawURL("{\"v\":2,\"c\":\"" + base64RawURL(sealed) + "\"}");
}
std::string inviteBody(std::string_view nm, const std::string& key, const std::string& cands, uint8_t count = 1) {
  return name(nm) + key + std::string(counting().view()) + static_cast<char>(count) + cands;
}

std::string sealedReply(const Invite& inv, const std::string& body) {
  return base64RawURL(body + std::string(Bytes(replyMAC(inv, body)).substr(0, 16)));
}
std::string replyBody(const Invite& inv, std::string_view nm, const std::string& key, const std::string& cands,
                      uint8_t count = 1, uint8_t format = 0x44) {
  const MeetingTag t = inv.Tag();
  return std::string(1, static_cast<char>(format)) + std::string(reinterpret_cast<const char*>(t.b.data()), 4) + key +
         name(nm) + static_cast<char>(count) + cands;
}

std::string replaced(std::string s, size_t at, char c) {
  s[at] = c;
  return s;
}

TEST(ServerlessCodes, MatchTheFixedVectors) {
  const Invite inv = fixedInvite();
  EXPECT_EQ(inv.Encode(), kInviteCode);
  EXPECT_EQ(kInviteCode.size(), 184u);
  EXPECT_EQ(inv.Tag().String(), kInviteTag);
  auto decoded = DecodeInvite(kInviteCode);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, inv);
  EXPECT_EQ(decoded->Tag().String(), kInviteTag);

  const Reply rep = fixedReply(inv);
  EXPECT_EQ(rep.Encode(inv), kReplyCode);
  EXPECT_EQ(kReplyCode.size(), 96u);
  auto back = DecodeReply(kReplyCode, inv);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, rep);
}

// What a wux that knows only version 1 does with the code: base64, one JSON
// object and nothing after it, members of the right types, then the
// version check, which refuses it as "是 v2,本程序只认 v1".
TEST(ServerlessCodes, AreWellFormedInvitesOfAnUnknownVersionToAnOlderWux) {
  auto raw = decodeBase64Any(kInviteCode);
  ASSERT_TRUE(raw);
  auto j = ParseJSON(*raw);
  ASSERT_TRUE(j) << j.error().text();
  ASSERT_TRUE(j->is_object());
  EXPECT_EQ(j->size(), 2u);
  ASSERT_TRUE((*j)["v"].is_number_integer());
  EXPECT_EQ((*j)["v"].get<int64_t>(), 2);
  EXPECT_TRUE((*j)["c"].is_string());
  auto v3 = DecodeInvite(base64RawURL("{\"v\":3,\"c\":\"x\"}"));
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().text(), "wux/identity: 邀请码版本不支持: 是 v3,本程序只认 v1 和 v2");
  EXPECT_TRUE(Is(v3.error(), ErrInviteVersion));
}

TEST(ServerlessCodes, SurviveLineBreaksSpacesAndOtherAlphabets) {
  const Invite inv = fixedInvite();
  auto broken = [](std::string c) {
    c.insert(70, "\r\n");
    c.insert(40, "\u3000");
    c.insert(20, " \n  ");
    return c;
  };
  auto standard = [](std::string c) {
    for (char& ch : c) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    return c;
  };
  for (const std::string& in : {broken(kInviteCode), "  " + kInviteCode + "\n", "#" + kInviteCode}) {
    auto got = DecodeInvite(in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, inv);
  }
  for (const std::string& in : {broken(kReplyCode), standard(kReplyCode), kReplyCode + "\r\n"}) {
    auto got = DecodeReply(in, inv);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, fixedReply(inv));
  }
}

TEST(DecodeInvite, RejectsBadServerlessCodes) {
  const std::string F = "wux/identity: 邀请码格式错误: ";
  const std::string damaged = F + "邀请码不完整或被改动过(可能只复制了一部分)";
  const std::string mac = F + "校验失败: 邀请码被改动过,或者抄错了";
  const std::string alice = keyBytes(kAlicePub);
  const std::string framed = bytes(kInviteCode);
  const std::string body = bytes(framed.substr(12, framed.size() - 14));  // the fixed code's inside, MAC included
  auto frame = [](const std::string& inside) { return base64RawURL("{\"v\":2,\"c\":\"" + base64RawURL(inside) + "\"}"); };
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += cand(0, kV4, static_cast<uint16_t>(1000 + i));
  struct Case {
    const char* name;
    std::string in, msg;
  } cases[] = {
      {"no c", base64RawURL("{\"v\":2}"), F + "缺少地址字段 c"},
      {"c not base64", base64RawURL("{\"v\":2,\"c\":\"$$\"}"), F + "地址字段 c 不是 base64: illegal base64 data at input byte 0"},
      // Cut or damaged as text: the frame itself is broken.
      {"cut after 20 characters", kInviteCode.substr(0, 20), damaged},
      {"cut in the middle", kInviteCode.substr(0, 100), damaged},
      {"last character missing", kInviteCode.substr(0, kInviteCode.size() - 1), damaged},
      {"a character doubled", kInviteCode.substr(0, 50) + kInviteCode.substr(49), damaged},
      // Cut or changed inside.
      {"body cut", frame(body.substr(0, 60)), F + "邀请码不完整(可能只复制了一部分)"},
      {"body without its MAC", frame(body.substr(0, body.size() - 8)), F + "邀请码不完整(可能只复制了一部分)"},
      {"a byte more", frame(body + "x"), F + "末尾多出 1 字节"},
      {"a changed candidate", frame(replaced(body, body.size() - 10, '\x08')), mac},
      {"a changed key", frame(replaced(body, 10, 'x')), mac},
      {"a changed name", frame(replaced(body, 1, 'A')), mac},
      {"sealed under another secret",
       frame(body.substr(0, body.size() - 8) +
             std::string(Bytes(inviteMAC(counting(1), body.substr(0, body.size() - 8))).substr(0, 8))),
       mac},
      {"unknown address type", frame(inviteBody("a", alice, cand(4, kV4, 1))), F + "第 1 个地址的类型 0x04 不认识"},
      // Sealed, so only the checks after the MAC can refuse them.
      {"no candidate", sealedInvite(inviteBody("a", alice, "", 0)), F + "没有地址"},
      {"17 candidates", sealedInvite(inviteBody("a", alice, seventeen, 17)), F + "有 17 个地址,最多 16 个"},
      {"zero key", sealedInvite(inviteBody("a", std::string(32, '\0'), cand(0, kV4, 1))),
       F + "wux/identity: 密钥是全零"},
      {"blank name", sealedInvite(inviteBody("  ", alice, cand(0, kV4, 1))), F + "显示名为空"},
      {"name with an escape", sealedInvite(inviteBody("a\x1b[2J", alice, cand(0, kV4, 1))), F + "显示名含控制字符"},
      {"port 0", sealedInvite(inviteBody("a", alice, cand(0, kV4, 0))), F + "第 1 个地址 203.0.113.7:0 端口为 0"},
      {"unspecified", sealedInvite(inviteBody("a", alice, cand(0, std::string(4, '\0'), 9))),
       F + "第 1 个地址 0.0.0.0:9 不是单播地址"},
      {"multicast", sealedInvite(inviteBody("a", alice, cand(1, "\xff\x02" + std::string(13, '\0') + "\x01", 9))),
       F + "第 1 个地址 [ff02::1]:9 不是单播地址"},
      {"IPv4 written as IPv6",
       sealedInvite(inviteBody("a", alice, cand(1, std::string(10, '\0') + "\xff\xff" + kV4, 9))),
       F + "第 1 个地址 [::ffff:203.0.113.7]:9 应当写成 IPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv = DecodeInvite(c.in);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().text(), c.msg);
    EXPECT_TRUE(Is(inv.error(), ErrInviteFormat));
  }
}

TEST(DecodeReply, RejectsBadReplies) {
  const Invite inv = fixedInvite();
  const std::string F = "wux/identity: 回复码格式错误: ";
  const std::string incomplete = "wux/identity: 回复码不完整: 可能只复制了一部分";
  const std::string mac = "wux/identity: 回复码校验失败: 回复码被改动过,或者抄错了";
  const std::string raw = bytes(kReplyCode);
  const std::string bob = keyBytes(kBobPub);
  // A reply to another invite of alice's, and one made for this invite's
  // tag by someone who does not hold its secret.
  Invite other = fixedInvite();
  other.Secret = counting(7);
  const Reply toOther = fixedReply(other);
  Invite forger = other;
  std::string forged = replyBody(inv, "eve", bob, cand(0, kV4, 9));
  forged += std::string(Bytes(replyMAC(forger, forged)).substr(0, 16));
  struct Case {
    const char* name;
    std::string in, msg;
    const Kind* kind;
  } cases[] = {
      {"empty", "", F + "空字符串", &ErrReplyFormat},
      {"blank", " \r\n\u3000", F + "空字符串", &ErrReplyFormat},
      {"garbage", "hello, world", F + "base64 解码失败: illegal base64 data at input byte 5", &ErrReplyFormat},
      {"not a reply", "hello", F + "不是 wux 的回复码", &ErrReplyFormat},
      {"the invite code pasted back", kInviteCode, F + "这是邀请码,不是回复码", &ErrReplyFormat},
      {"a later format", base64RawURL("\x45" + raw.substr(1)), "wux/identity: 回复码版本不支持: 是 r2,本程序只认 r1",
       &ErrReplyVersion},
      {"cut before the MAC", kReplyCode.substr(0, 60), incomplete, &ErrReplyIncomplete},
      {"one character missing", kReplyCode.substr(0, kReplyCode.size() - 1), incomplete, &ErrReplyIncomplete},
      {"one character more", kReplyCode + "A", F + "末尾多出 1 个字符", &ErrReplyFormat},
      {"two characters more", kReplyCode + "AA", F + "末尾多出 1 字节", &ErrReplyFormat},
      {"a character lost inside", kReplyCode.substr(0, 30) + kReplyCode.substr(31), incomplete, &ErrReplyIncomplete},
      {"a changed candidate", base64RawURL(replaced(raw, raw.size() - 18, '\x63')), mac, &ErrReplyMAC},
      {"a changed key", base64RawURL(replaced(raw, 9, 'x')), mac, &ErrReplyMAC},
      {"a reply to another invite", toOther.Encode(other),
       "wux/identity: 这个回复码不是回复这份邀请的: 它回复的会合点是 " + other.Tag().String() + ",这份邀请的会合点是 " +
           kInviteTag,
       &ErrReplyOtherInvite},
      {"made without the invite's secret", base64RawURL(forged), mac, &ErrReplyMAC},
      {"unknown address type", base64RawURL(replyBody(inv, "b", bob, cand(8, kV4, 9))), F + "第 1 个地址的类型 0x08 不认识",
       &ErrReplyFormat},
      {"zero key", sealedReply(inv, replyBody(inv, "b", std::string(32, '\0'), cand(0, kV4, 9))),
       F + "wux/identity: 密钥是全零", &ErrZeroKey},
      {"name with a line feed", sealedReply(inv, replyBody(inv, "b\n指纹", bob, cand(0, kV4, 9))), F + "显示名含控制字符",
       &ErrReplyFormat},
      {"no candidate", sealedReply(inv, replyBody(inv, "b", bob, "", 0)), F + "没有地址", &ErrReplyFormat},
      {"port 0", sealedReply(inv, replyBody(inv, "b", bob, cand(2, kV4, 0))), F + "第 1 个地址 203.0.113.7:0 端口为 0",
       &ErrReplyFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeReply(c.in, inv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.msg);
    EXPECT_TRUE(Is(r.error(), *c.kind));
    EXPECT_EQ(r.error().text().find('\n'), std::string::npos);
  }
  // Every start of a reply is told apart from a damaged one.
  for (size_t n = 1; n < kReplyCode.size(); ++n) {
    auto r = DecodeReply(kReplyCode.substr(0, n), inv);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrReplyIncomplete)) << n << ": " << r.error().text();
  }
}

TEST(ServerlessCodes, NewOnesKeepWhatAPeerCanUseAndRoundTrip) {
  const Identity alice = identity(kAlicePriv, "  Alice  ");
  const std::vector<CodeCandidate> gathered = {
      host("[fe80::1%eth0]:5000"),          // a zone means nothing elsewhere
      host("0.0.0.0:5000"),                 // nobody can aim at these
      host("10.0.0.5:0"),
      host("[::ffff:10.0.0.5]:5000"),       // written as IPv4
      host("10.0.0.5:5000"),                // the same again
      host("[2001:db8::5]:5000"),
      srflx("203.0.113.7:62000"),
  };
  auto inv = NewServerlessInvite(&alice, gathered);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->Version, kServerlessInvite);
  EXPECT_EQ(inv->Name, "Alice");
  EXPECT_EQ(inv->PubKey.String(), kAlicePub);
  EXPECT_EQ(inv->Secret.size(), 32u);
  EXPECT_EQ(inv->Candidates, (std::vector<CodeCandidate>{host("10.0.0.5:5000"), host("[2001:db8::5]:5000"),
                                                         srflx("203.0.113.7:62000")}));
  auto back = DecodeInvite(inv->Encode());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *inv);

  Identity bob = identity(kAlicePriv, " ");
  bob.Public = Key{};  // derived, and the blank name becomes the fingerprint
  auto rep = NewReply(&bob, *inv, {srflx("198.51.100.9:40000")});
  ASSERT_TRUE(rep) << rep.error().text();
  EXPECT_EQ(rep->Name, inv->PubKey.Fingerprint());
  EXPECT_EQ(rep->For, inv->Tag());
  auto got = DecodeReply(rep->Encode(*inv), *inv);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, *rep);

  std::set<std::string> secrets, tags;
  for (int i = 0; i < 3; ++i) {
    auto again = NewServerlessInvite(&alice, gathered);
    secrets.insert(std::string(again->Secret.view()));
    tags.insert(again->Tag().String());
  }
  EXPECT_EQ(secrets.size(), 3u);
  EXPECT_EQ(tags.size(), 3u);
}

TEST(ServerlessCodes, NewOnesRefuseWhatTheyCannotCarry) {
  const Identity alice = identity(kAlicePriv, "Alice");
  std::vector<CodeCandidate> many;
  for (int i = 0; i < 17; ++i) many.push_back(host(("10.0.0." + std::to_string(i + 1) + ":9").c_str()));
  EXPECT_EQ(NewServerlessInvite(&alice, {host("0.0.0.0:9")}).error().text(), "wux/identity: 没有能放进码里的地址");
  EXPECT_EQ(NewServerlessInvite(&alice, many).error().text(), "wux/identity: 地址太多: 17 个,码里最多放 16 个");
  EXPECT_EQ(NewServerlessInvite(nullptr, many).error().text(), "wux/identity: 身份为 nil");
  Identity bad = alice;
  bad.Name = "Eve\n指纹";
  EXPECT_EQ(NewServerlessInvite(&bad, {host("10.0.0.1:9")}).error().text(),
            "wux/identity: 名字不能用: 显示名含控制字符,请换一个名字");
  // A reply belongs to a serverless invite, and only to the one it names.
  auto v1 = NewInvite(&alice, "https://rv.example");
  EXPECT_EQ(NewReply(&alice, *v1, {host("10.0.0.1:9")}).error().text(), "wux/identity: 这份邀请不用回复码");
  const Invite inv = fixedInvite();
  Invite other = inv;
  other.Secret = counting(3);
  EXPECT_EQ(fixedReply(inv).Encode(other), "");
}

TEST(ReplyReader, JoinsACodeBrokenOverLines) {
  const Invite inv = fixedInvite();
  const std::string a = kReplyCode.substr(0, 41), b = kReplyCode.substr(41, 30), c = kReplyCode.substr(71);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string err;  // of the last line; "" for the reply
  } cases[] = {
      {"whole", {kReplyCode}, ""},
      {"blank lines first", {"", "  ", kReplyCode}, ""},
      {"two lines", {a, b + c}, ""},
      {"three lines with blanks between", {a, "", b, c}, ""},
      {"indented parts", {"  " + a, "  " + b + c + "  "}, ""},
      {"a start, then the whole code", {a, kReplyCode}, ""},
      {"a start, the same start again, then its rest", {a, a, b + c}, ""},
      {"a start, then garbage", {a, "hello, world"},
       "wux/identity: 回复码格式错误: base64 解码失败: illegal base64 data at input byte 5"},
      {"garbage alone", {"hello, world"},
       "wux/identity: 回复码格式错误: base64 解码失败: illegal base64 data at input byte 5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReplyReader rd(inv);
    for (size_t i = 0; i + 1 < tc.lines.size(); ++i) {
      auto r = rd.Line(tc.lines[i]);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->has_value());
    }
    auto last = rd.Line(tc.lines.back());
    if (tc.err.empty()) {
      ASSERT_TRUE(last) << last.error().text();
      ASSERT_TRUE(last->has_value());
      EXPECT_EQ(**last, fixedReply(inv));
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().text(), tc.err);
    }
    EXPECT_FALSE(rd.Pending());
  }
  ReplyReader rd(inv);
  ASSERT_TRUE(rd.Line(a));
  EXPECT_TRUE(rd.Pending());  // standard input closing now leaves a code unfinished
}

}  // namespace
}  // namespace wux::identity
