#include <gtest/gtest.h>

#include <string>

#include "identity/identity.hpp"

namespace wux::identity {
namespace {

std::string hex(const Mac& m) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : m) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// A key pair from 32 counting bytes starting at seed (X25519 clamps the
// scalar itself).
Identity counting(uint8_t seed) {
  Identity id;
  for (size_t i = 0; i < 32; ++i) id.Private.b[i] = static_cast<uint8_t>(seed + i);
  id.Public = *publicFromPrivate(id.Private);
  return id;
}

Nonce filled(uint8_t v) {
  Nonce n;
  n.fill(v);
  return n;
}

// Vectors computed independently (Python's cryptography X25519 and hmac
// HKDF) for the pair counting(1), counting(100).
TEST(PairKeys, MatchFixedVectorsOnBothSides) {
  const Identity a = counting(1), b = counting(100);
  ASSERT_EQ(a.Public.String(), "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=");
  ASSERT_EQ(b.Public.String(), "fZwkMWU5glwYluV/KBl3Rnk85gy+461H2p0HuF+lXio=");
  auto ka = PairKeys::Derive(a, b.Public);
  auto kb = PairKeys::Derive(b, a.Public);
  ASSERT_TRUE(ka && kb);
  for (const PairKeys* k : {&*ka, &*kb}) {
    EXPECT_EQ(k->DoorToken, "ODNhT21IfFes9SPhjIklf8gDMPwPtgLKQCYMZgu8kTU");
    EXPECT_EQ(hex(k->DoorKey), "457e45c492124e4a867c0eab398a88ae8bad1e40346fdfb8dcfd7ee77c12ad11");
    EXPECT_EQ(k->ProviderWriteKey, "W5kBnksxcJvQnRluMLkIXTJkniaF94c69hP-kV9ErKY");
    EXPECT_EQ(k->ClientWriteKey, "BPN-dYEDs8pw0kexeRuBM4CA-1DI3QFE8L5VyVdOK1w");
    auto s = k->ForSession(filled(7), filled(9));
    EXPECT_EQ(s.Token, "JaKHikIve_RU_TvZp5KLj4n1KF8ZapjcHn6HwHgMhtU");
    EXPECT_EQ(hex(s.Keys.RecordKey), "4bb3d03e04c79b8fa27676aa6322a9f6522e9d279377df419c8fe822f3441da7");
    EXPECT_EQ(hex(s.Keys.ProbeKey), "21882ff705f5acea797d6f1193a0fd205811cffda8e849026ea0c1ede207e333");
  }
}

TEST(PairKeys, AnyOtherKeyOrNonceGivesOtherValues) {
  const Identity a = counting(1), b = counting(100), c = counting(200);
  auto ab = PairKeys::Derive(a, b.Public);
  auto ac = PairKeys::Derive(a, c.Public);
  auto cb = PairKeys::Derive(c, b.Public);
  ASSERT_TRUE(ab && ac && cb);
  EXPECT_NE(ab->DoorToken, ac->DoorToken);
  EXPECT_NE(ab->DoorToken, cb->DoorToken);
  EXPECT_NE(ac->DoorToken, cb->DoorToken);
  EXPECT_NE(ab->DoorKey, ac->DoorKey);
  EXPECT_NE(ab->ProviderWriteKey, ab->ClientWriteKey);
  // The same pair, another connection: another token and other keys.
  auto s1 = ab->ForSession(filled(7), filled(9));
  for (auto s2 : {ab->ForSession(filled(7), filled(8)), ab->ForSession(filled(6), filled(9)),
                  ab->ForSession(filled(9), filled(7))}) {
    EXPECT_NE(s1.Token, s2.Token);
    EXPECT_NE(s1.Keys.RecordKey, s2.Keys.RecordKey);
    EXPECT_NE(s1.Keys.ProbeKey, s2.Keys.ProbeKey);
  }
  EXPECT_NE(s1.Keys.RecordKey, s1.Keys.ProbeKey);
}

TEST(PairKeys, RefuseKeysWithoutASharedSecret) {
  const Identity a = counting(1);
  EXPECT_FALSE(PairKeys::Derive(a, Key{}));
  Key lowOrder;  // the point of order 1 (u = 1)
  lowOrder.b[0] = 1;
  auto r = PairKeys::Derive(a, lowOrder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "wux/identity: 对方公钥无效,算不出共享密钥");
}

TEST(Nonce, TextRoundTripsAndRefusesOthers) {
  auto n = NewNonce();
  ASSERT_TRUE(n);
  const std::string t = NonceText(*n);
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(ParseNonce(t), *n);
  for (std::string bad : {std::string(), t.substr(1), t + "A", std::string(42, 'A') + "=", std::string(42, 'A') + "+"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseNonce(bad));
  }
}

}  // namespace
}  // namespace wux::identity
