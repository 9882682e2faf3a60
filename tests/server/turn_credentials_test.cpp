#include "server/turn.hpp"

#include <gtest/gtest.h>

#include "identity/identity.hpp"

namespace wux::server {
namespace {

TEST(Turn, PasswordIsBase64OfHMACSHA1) {
  // Worked out independently: base64(HMAC-SHA1(secret, username)).
  EXPECT_EQ(TurnPassword("north-wind-shared-secret", "1700043200:wux-test"), "tFiCT+peN4J3VRzkSz6hO6uKqAY=");
}

TEST(Turn, IssuesFreshCredentialsThatExpireAfterTheTTL) {
  TurnIssuer issuer({{"turn.example.org:3478", "192.0.2.7:3478"}, "s3cret", std::chrono::minutes(90)});
  auto a = issuer.Issue(1700000000);
  auto b = issuer.Issue(1700000000);
  ASSERT_EQ(a.Username.substr(0, 11), "1700005400:");
  EXPECT_EQ(a.Username.size(), 11u + 12u);  // a random 9-byte tag, base64url
  EXPECT_NE(a.Username, b.Username);
  EXPECT_EQ(a.Password, TurnPassword("s3cret", a.Username));
  EXPECT_EQ(a.TTL, 5400);
  EXPECT_EQ(a.Servers, (std::vector<std::string>{"turn.example.org:3478", "192.0.2.7:3478"}));
}

}  // namespace
}  // namespace wux::server
