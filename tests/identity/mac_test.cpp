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

PairingSecret counting() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return PairingSecret(b);
}

TEST(HmacSha256, MatchesRFC4231) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  const std::string big(131, '\xaa');
  struct Case {
    const char* name;
    std::string key, data, want;
  } cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6: key longer than a block", big, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7: key and data longer than a block", big,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(HmacSha256(c.key, c.data)), c.want);
  }
}

TEST(PairingKeys, DerivesTheRecordAndProbeKeysOfASecret) {
  auto k = PairingKeys::Derive(counting());
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(hex(k->RecordKey), "4f215c8dc95b68f1d43b48867eb1754993683efbc8bc3ac7d501d7d9dc4772eb");
  EXPECT_EQ(hex(k->ProbeKey), "eeac2e2d01e316d93fe0ffd7e18f2e92ac7f7fd392b80d602b3a3acb606a63a3");
  // The same as HMAC of the labels under the secret, so the other side
  // gets the same keys from the same code.
  EXPECT_EQ(k->RecordKey, HmacSha256(counting().view(), "wux record mac v1"));

  auto none = PairingKeys::Derive(PairingSecret{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "wux/identity: 没有配对密钥,无法派生 MAC 密钥");
}

TEST(PairingSecret, RandomSecretsDifferAndCompareByContent) {
  auto a = PairingSecret::Random();
  auto b = PairingSecret::Random();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_FALSE(a->empty());
  EXPECT_FALSE(*a == *b);
  PairingSecret copy = *a;
  EXPECT_TRUE(copy == *a);
  EXPECT_TRUE(PairingSecret{} == PairingSecret{});
  EXPECT_FALSE(PairingSecret{} == *a);
  EXPECT_TRUE(PairingSecret{}.view().empty());
}

TEST(EqualConstantTime, ComparesBytesAndLengths) {
  EXPECT_TRUE(EqualConstantTime("", ""));
  EXPECT_TRUE(EqualConstantTime("abc", "abc"));
  EXPECT_FALSE(EqualConstantTime("abc", "abd"));
  EXPECT_FALSE(EqualConstantTime("abc", "ab"));
  EXPECT_FALSE(EqualConstantTime(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace wux::identity
