#include <gtest/gtest.h>

#include <string>

#include "identity/identity.hpp"

namespace wux::identity {
namespace {

// RFC 7748, section 6.1: Alice's key pair.
constexpr const char* kAlicePriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kAlicePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

std::string bytesOf(size_t n, char c) { return std::string(n, c); }

TEST(ParseKey, AcceptsEveryBase64FormOfTheSameBytes) {
  const Key want = *ParseKey(kAlicePub);
  ASSERT_EQ(want.String(), kAlicePub);
  const std::string urlPadded = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"standard padded", kAlicePub},
      {"url padded", urlPadded},
      {"standard raw", std::string(kAlicePub, 43)},
      {"url raw", urlPadded.substr(0, 43)},
      {"spaces around", std::string("  \t") + kAlicePub + " \n"},
      {"line breaks inside", "hSDwCYkwp1R0i33c\r\ntD73Wg2/Og0mOBr066\nSpjqqbTmo="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParseKey(c.text);
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(*k, want);
    EXPECT_EQ(k->String(), kAlicePub);
  }
}

TEST(ParseKey, RejectsBadTextWithItsKind) {
  const std::string b31 = base64Std(bytesOf(31, 'x'));
  const std::string b33 = base64Std(bytesOf(33, 'x'));
  struct Case {
    const char* name;
    std::string text;
    std::string msg;
    const Kind* kind;
    const Kind* notKind;
  } cases[] = {
      {"blank", " \t\n ", "wux/identity: 密钥不是合法的 base64: 空字符串", &ErrKeyBase64, &ErrKeyLength},
      {"31 bytes", b31, "wux/identity: 密钥长度不对: 解出 31 字节,应当是 32 字节", &ErrKeyLength, &ErrKeyBase64},
      {"33 bytes", b33, "wux/identity: 密钥长度不对: 解出 33 字节,应当是 32 字节", &ErrKeyLength, &ErrKeyBase64},
      // The error is the one of the padded standard decoding.
      {"bad character", "hSDwCYkwp1R0i33ctD73Wg2/Og0m!Br066SpjqqbTmo=",
       "wux/identity: 密钥不是合法的 base64: illegal base64 data at input byte 28", &ErrKeyBase64, &ErrKeyLength},
      {"padding inside", "hSDw=Ykwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",
       "wux/identity: 密钥不是合法的 base64: illegal base64 data at input byte 4", &ErrKeyBase64, &ErrKeyLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParseKey(c.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), c.msg);
    EXPECT_TRUE(Is(k.error(), *c.kind));
    EXPECT_FALSE(Is(k.error(), *c.notKind));
  }
}

TEST(ParseKey, AllZeroKeyParsesButHasNoPublicKey) {
  auto k = ParseKey(std::string(43, 'A') + "=");
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->IsZero());
  auto pub = publicFromPrivate(*k);
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "wux/identity: 密钥是全零: 私钥为空");
  EXPECT_TRUE(Is(pub.error(), ErrZeroKey));
}

TEST(ParseKey, IgnoresUnusedLowBitsOfTheLastCharacter) {
  // "B" carries a set bit in the two bits that hold no data.
  auto k = ParseKey(std::string(42, 'A') + "B=");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_TRUE(k->IsZero());
}

TEST(Key, UnmarshalTextLeavesKeyUnchangedOnFailure) {
  Key k = *ParseKey(kAlicePub);
  Error err = k.UnmarshalText("nope");
  EXPECT_TRUE(Is(err, ErrKeyLength));
  EXPECT_EQ(k.String(), kAlicePub);
  ASSERT_FALSE(k.UnmarshalText(kAlicePriv));
  EXPECT_EQ(k.String(), kAlicePriv);
}

TEST(DecodeBase64Any, FollowsTheFourFormsAndReportsTheFirstError) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: fails
    const char* err;
  } cases[] = {
      {"QUJD", "ABC", ""},
      {"QUI=", "AB", ""},
      {"QUI", "AB", ""},
      {"QUJD\r\nRA==", "ABCD", ""},
      {"-_8", "\xfb\xff", ""},
      {"A", nullptr, "illegal base64 data at input byte 0"},
      {"QU=I", nullptr, "illegal base64 data at input byte 2"},
      {"QUJD=", nullptr, "illegal base64 data at input byte 4"},
      {"QUI=x", nullptr, "illegal base64 data at input byte 4"},
      {"QUJ.", nullptr, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = decodeBase64Any(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(Fingerprint, TakesTheFirstHundredBitsOfTheDigest) {
  std::array<uint8_t, 32> d{};
  d[0] = 0x12, d[1] = 0x34, d[2] = 0x56, d[3] = 0x78, d[4] = 0x9A;
  EXPECT_EQ(fingerprintOfDigest(d), "28T5-CY4T-0000-0000-0000");
  std::array<uint8_t, 32> ff{};
  for (int i = 0; i < 13; ++i) ff[i] = 0xFF;
  EXPECT_EQ(fingerprintOfDigest(ff), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
  // SHA-256 of 32 zero bytes begins 66 68 7a ad f8 62 bd 77 ...
  EXPECT_EQ(Key{}.Fingerprint(), "CSM7-NBFR-CAYQ-EV4F-R65R");
}

TEST(PublicFromPrivate, MatchesRFC7748AndClampsItself) {
  Key priv = *ParseKey(kAlicePriv);
  auto pub = publicFromPrivate(priv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->String(), kAlicePub);
  Key unclamped = priv;
  unclamped.b[0] |= 7;
  unclamped.b[31] |= 0x80;
  unclamped.b[31] &= ~0x40;
  EXPECT_EQ(*publicFromPrivate(unclamped), *pub);
}

TEST(Generate, MakesDistinctClampedKeyPairs) {
  auto a = Generate("  小明 ");
  auto b = Generate("   ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Name, "小明");
  EXPECT_EQ(b->Name, "");
  EXPECT_NE(a->Private, b->Private);
  for (const Identity* id : {&*a, &*b}) {
    EXPECT_EQ(id->Private.b[0] & 7, 0);
    EXPECT_EQ(id->Private.b[31] & 0xC0, 0x40);
    EXPECT_EQ(id->Public, *publicFromPrivate(id->Private));
  }
}

TEST(Key, WipeZeroesTheBytes) {
  Key k = *ParseKey(kAlicePriv);
  k.Wipe();
  EXPECT_TRUE(k.IsZero());
}

}  // namespace
}  // namespace wux::identity
