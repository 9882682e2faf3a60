// The TURN codec against the RFC 5769 sample messages, hand-built bytes and
// broken datagrams; the credential scheme against values computed with the
// openssl command line.
#include "nat/turn_codec.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace wux::nat {
namespace {

using Buf = std::vector<uint8_t>;

Buf hex(const std::string& text) {
  Buf out;
  std::istringstream in(text);
  for (std::string b; in >> b;) out.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
  return out;
}

Bytes bytes(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string hexOf(Bytes b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

// RFC 5769 section 2.1: a Binding request signed with a short-term
// password, with FINGERPRINT.
const Buf kSampleRequest = hex(R"(
  00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
  00 24 00 04 6e 00 01 ff
  80 29 00 08 93 2f f9 b1 51 26 3b 36
  00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
  00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
  80 28 00 04 e5 7a 3b cf)");
// Sections 2.2 and 2.3: the answers, IPv4 and IPv6.
const Buf kSampleV4Response = hex(R"(
  01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 08 00 01 a1 47 e1 12 a6 43
  00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
  80 28 00 04 c0 7d 4c 96)");
const Buf kSampleV6Response = hex(R"(
  01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
  00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
  80 28 00 04 c8 fb 0b 4c)");
// Section 2.4: a request signed with a long-term key.
const Buf kSampleLongTerm = hex(R"(
  00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
  00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
  00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41
  00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
  00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)");
const std::string kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";
const std::string kUsername = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";  // マトリックス
// "The<U+00AD>M<U+00AA>trix" after SASLprep.
const std::string kPrepped = "TheMatrIX";

const TurnTxID kID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(TurnCodec, ReadsAndVerifiesTheSampleMessages) {
  struct Case {
    const char* name;
    Buf msg;
    TurnClass cls;
    std::string mapped;
  };
  std::vector<Case> cases = {
      {"request", kSampleRequest, TurnClass::Request, ""},
      {"IPv4 response", kSampleV4Response, TurnClass::Success, "192.0.2.1:32853"},
      {"IPv6 response", kSampleV6Response, TurnClass::Success, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeTurnMessage(c.msg);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->Method, 0x001);
    EXPECT_EQ(m->Class, c.cls);
    EXPECT_TRUE(m->Fingerprinted);
    EXPECT_EQ(m->XorMapped ? m->XorMapped->String() : "", c.mapped);
    EXPECT_TRUE(CheckTurnIntegrity(c.msg, *m, bytes(kShortTermPassword)));
    EXPECT_FALSE(CheckTurnIntegrity(c.msg, *m, bytes("VOkJxbRl1RmTxUk/WvJxBT")));

    // One flipped bit anywhere before the signature breaks it; the
    // FINGERPRINT catches it first.
    Buf flipped = c.msg;
    flipped[m->IntegrityAt - 1] ^= 0x01;
    auto broken = DecodeTurnMessage(flipped);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "wux: TURN 报文不合法: FINGERPRINT 不符");
  }
  auto req = DecodeTurnMessage(kSampleRequest);
  EXPECT_EQ(req->Username.value_or(""), "evtj:h6vY");
}

TEST(TurnCodec, LongTermKeyMatchesTheSampleAndADigestOfItsParts) {
  TurnKey key = TurnLongTermKey(kUsername, "example.org", kPrepped);
  // md5sum of "マトリックス:example.org:TheMatrIX".
  EXPECT_EQ(hexOf(key), "e8ca7ad59d5eb0518e312911d2dab2a9");
  auto m = DecodeTurnMessage(kSampleLongTerm);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Username.value_or(""), kUsername);
  EXPECT_EQ(m->Realm.value_or(""), "example.org");
  EXPECT_EQ(m->Nonce.value_or(""), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_FALSE(m->Fingerprinted);
  EXPECT_TRUE(CheckTurnIntegrity(kSampleLongTerm, *m, key));
  EXPECT_FALSE(CheckTurnIntegrity(kSampleLongTerm, *m, TurnLongTermKey(kUsername, "example.org", "TheMatrix")));

  // Our encoder builds the very same bytes, and with FINGERPRINT added
  // the signature still verifies.
  TurnTxID id;
  std::copy(kSampleLongTerm.begin() + 8, kSampleLongTerm.begin() + 20, id.begin());
  auto build = [&] {
    return TurnEncoder(0x001, TurnClass::Request, id)
        .AddText(kTurnAttrUsername, kUsername)
        .AddText(kTurnAttrNonce, *m->Nonce)
        .AddText(kTurnAttrRealm, "example.org");
  };
  EXPECT_EQ(build().Finish(key), kSampleLongTerm);
  Buf fingerprinted = build().Finish(key, true);
  auto back = DecodeTurnMessage(fingerprinted);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->Fingerprinted);
  EXPECT_TRUE(CheckTurnIntegrity(fingerprinted, *back, key));
}

TEST(TurnCodec, SecretPasswordIsBase64OfHmacSha1) {
  // printf %s 1700000000:wux | openssl dgst -sha1 -hmac north-wind -binary | base64
  EXPECT_EQ(TurnSecretPassword("north-wind", "1700000000:wux"), "bCraLf4pGzzakl47HcXJFsA7EQY=");
}

TEST(TurnCodec, MessageTypesInterleaveMethodAndClass) {
  struct Case {
    uint16_t method;
    TurnClass cls;
    uint16_t want;
  };
  for (auto c : std::vector<Case>{{kTurnAllocate, TurnClass::Request, 0x0003},
                                  {kTurnAllocate, TurnClass::Success, 0x0103},
                                  {kTurnAllocate, TurnClass::Error, 0x0113},
                                  {kTurnRefresh, TurnClass::Error, 0x0114},
                                  {kTurnSend, TurnClass::Indication, 0x0016},
                                  {kTurnData, TurnClass::Indication, 0x0017},
                                  {kTurnCreatePermission, TurnClass::Request, 0x0008},
                                  {kTurnChannelBind, TurnClass::Success, 0x0109}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TurnMessageType(c.method, c.cls), c.want);
    Buf msg = TurnEncoder(c.method, c.cls, kID).Finish();
    auto m = DecodeTurnMessage(msg);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Method, c.method);
    EXPECT_EQ(m->Class, c.cls);
  }
}

TEST(TurnCodec, EncodesASendIndicationByteForByte) {
  Buf payload{'a', 'b', 'c'};
  Buf got = TurnEncoder(kTurnSend, TurnClass::Indication, kID)
                .AddXorAddress(kTurnAttrXorPeerAddress, MustParseAddrPort("192.0.2.1:32853"))
                .Add(kTurnAttrData, payload)
                .Finish();
  Buf want = hex(R"(00 16 00 14 21 12 a4 42 01 02 03 04 05 06 07 08 09 0a 0b 0c
                   00 12 00 08 00 01 a1 47 e1 12 a6 43
                   00 13 00 03 61 62 63 00)");
  EXPECT_EQ(got, want);
  auto m = DecodeTurnMessage(got);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->XorPeer->String(), "192.0.2.1:32853");
  EXPECT_EQ(Buf(m->Data->begin(), m->Data->end()), payload);

  // IPv6 peers are XORed with the transaction ID too.
  Buf v6 = TurnEncoder(kTurnSend, TurnClass::Indication, kID)
               .AddXorAddress(kTurnAttrXorPeerAddress, MustParseAddrPort("[2001:db8::7]:9"))
               .Finish();
  EXPECT_EQ(DecodeTurnMessage(v6)->XorPeer->String(), "[2001:db8::7]:9");
}

TEST(TurnCodec, ReadsTurnAttributesFirstOneWinsAndIgnoresWhatFollowsIntegrity) {
  TurnKey key = TurnLongTermKey("u", "r", "p");
  Buf msg = TurnEncoder(kTurnAllocate, TurnClass::Error, kID)
                .AddErrorCode(486, "Allocation Quota\x1b[2J Reached")
                .AddErrorCode(500, "second")
                .AddU32(kTurnAttrLifetime, 600)
                .AddChannel(0x4001)
                .AddRequestedTransport(kTransportUDP)
                .AddXorAddress(kTurnAttrXorRelayedAddress, MustParseAddrPort("203.0.113.6:49152"))
                .AddText(kTurnAttrSoftware, "ignored")
                .Finish(key, true);
  auto m = DecodeTurnMessage(msg);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->ErrorCode->String(), "486 Allocation Quota?[2J Reached");  // no escape reaches a terminal
  EXPECT_EQ(m->Lifetime.value_or(0), 600u);
  EXPECT_EQ(m->Channel.value_or(0), 0x4001);
  EXPECT_EQ(m->RequestedTransport.value_or(0), kTransportUDP);
  EXPECT_EQ(m->XorRelayed->String(), "203.0.113.6:49152");
  EXPECT_TRUE(CheckTurnIntegrity(msg, *m, key));

  // An attribute between MESSAGE-INTEGRITY and FINGERPRINT is not read.
  Buf tail = TurnEncoder(kTurnRefresh, TurnClass::Success, kID).Finish(key);
  Buf lifetime = hex("00 0d 00 04 00 00 02 58");
  tail.insert(tail.end(), lifetime.begin(), lifetime.end());
  tail[3] = static_cast<uint8_t>(tail.size() - 20);
  auto t = DecodeTurnMessage(tail);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_FALSE(t->Lifetime);
  EXPECT_EQ(t->IntegrityAt, 20u);
}

TEST(TurnCodec, RefusesBrokenMessages) {
  Buf ok = TurnEncoder(kTurnAllocate, TurnClass::Success, kID).AddU32(kTurnAttrLifetime, 600).Finish();
  auto edit = [&](auto f) {
    Buf b = ok;
    f(b);
    return b;
  };
  auto withAttrs = [&](const std::string& attrs) {
    Buf b(ok.begin(), ok.begin() + 20);
    Buf a = hex(attrs);
    b.insert(b.end(), a.begin(), a.end());
    b[2] = static_cast<uint8_t>(a.size() >> 8);
    b[3] = static_cast<uint8_t>(a.size());
    return b;
  };
  Buf longRealm = TurnEncoder(kTurnAllocate, TurnClass::Error, kID).AddText(kTurnAttrRealm, std::string(764, 'r')).Finish();
  Buf afterFingerprint = TurnEncoder(kTurnAllocate, TurnClass::Success, kID).Finish({}, true);
  Buf extra = hex("00 0d 00 04 00 00 02 58");
  afterFingerprint.insert(afterFingerprint.end(), extra.begin(), extra.end());
  afterFingerprint[3] += 8;

  struct Case {
    const char* name;
    Buf msg;
    std::string want;
  };
  const std::string mal = "wux: TURN 报文不合法: ";
  std::vector<Case> cases = {
      {"short header", Buf(ok.begin(), ok.begin() + 19), mal + "只有 19 字节,不足一个头部"},
      {"ChannelData bits", edit([](Buf& b) { b[0] = 0x40; }), mal + "首字节最高两位不为 0"},
      {"cookie", edit([](Buf& b) { b[4] = 0; }), mal + "magic cookie 是 0x0012a442"},
      {"odd length", edit([](Buf& b) { b[3] = 6; }), mal + "属性区长度 6 不是 4 的倍数"},
      {"truncated", Buf(ok.begin(), ok.end() - 4), mal + "报文被截断: 声明属性区 8 字节,只有 4 字节"},
      {"oversized", edit([](Buf& b) { b.insert(b.end(), 4, 0); }), mal + "报文过长: 声明属性区 8 字节,实有 12 字节"},
      {"attribute overrun", withAttrs("00 0d 00 08 00 00 02 58"), mal + "属性 0x000d 声明 8 字节,但只剩 4 字节"},
      {"lifetime size", withAttrs("00 0d 00 02 02 58 00 00"), mal + "属性 0x000d 应有 4 字节,实有 2 字节"},
      {"address family", withAttrs("00 16 00 08 00 02 a1 47 e1 12 a6 43"),
       mal + "属性 0x0016 的地址族 0x02 与长度 8 不符"},
      {"short address", withAttrs("00 12 00 02 00 01 00 00"), mal + "属性 0x0012 的地址只有 2 字节"},
      {"error class", withAttrs("00 09 00 04 00 00 07 01"), mal + "ERROR-CODE 类别 7 号码 1 不合法"},
      {"short error", withAttrs("00 09 00 03 00 00 04 00"), mal + "ERROR-CODE 只有 3 字节"},
      {"long realm", longRealm, mal + "属性 0x0014 有 764 字节,超过上限 763"},
      {"integrity size", withAttrs("00 08 00 04 00 00 00 00"), mal + "属性 0x0008 应有 20 字节,实有 4 字节"},
      {"after fingerprint", afterFingerprint, mal + "FINGERPRINT 之后还有属性 0x000d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeTurnMessage(c.msg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
    EXPECT_TRUE(Is(m.error(), ErrTurnMalformed));
  }
  // A message without MESSAGE-INTEGRITY never passes the check.
  auto plain = DecodeTurnMessage(ok);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(CheckTurnIntegrity(ok, *plain, bytes("")));
}

TEST(TurnCodec, ChannelDataAcceptsPaddingAndRefusesTruncatedOrOversizedFrames) {
  struct Case {
    const char* name;
    Buf datagram;
    std::string want;  // payload as hex, or the error text
  };
  const std::string mal = "wux: TURN 报文不合法: ";
  std::vector<Case> cases = {
      {"exact", hex("40 00 00 05 01 02 03 04 05"), "0102030405"},
      {"padded", hex("40 00 00 05 01 02 03 04 05 00 00 00"), "0102030405"},
      {"empty", hex("4f ff 00 00"), ""},
      {"short", hex("40 00 00"), mal + "ChannelData 只有 3 字节"},
      {"truncated", hex("40 01 00 08 01 02 03 04"), mal + "ChannelData 被截断: 声明 8 字节,只有 4 字节"},
      {"beyond padding", hex("40 00 00 05 01 02 03 04 05 00 00 00 00"), mal + "ChannelData 过长: 声明 5 字节,实有 9 字节"},
      {"reserved channel", hex("50 00 00 00"), mal + "通道号 0x5000 不在 0x4000-0x4FFF 之内"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsChannelData(c.datagram));
    auto cd = DecodeChannelData(c.datagram);
    EXPECT_EQ(cd ? hexOf(cd->Payload) : cd.error().text(), c.want);
  }
  Buf out;
  ASSERT_FALSE(EncodeChannelData(0x4abc, bytes("hello"), out));
  EXPECT_EQ(out, hex("4a bc 00 05 68 65 6c 6c 6f"));
  Buf huge(kTurnMaxDatagram - 3);
  Error e = EncodeChannelData(0x4000, huge, out);
  EXPECT_TRUE(Is(e, ErrTurnTooLarge));
  EXPECT_EQ(e.text(), "wux: 数据报太大,无法经中继转发: 65504 字节");
}

}  // namespace
}  // namespace wux::nat
