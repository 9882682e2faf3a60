/*
 * Compares the exact text buildUAPI makes from a config that normalize has accepted: interface
 * lines first, then a block per peer that opens with its public_key. Whole strings are matched, so
 * a changed line order or a lost final newline fails.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace wux::tunnel {
namespace {

using testing::K;

TEST(BuildUAPI, ClientText) {
  auto c = normalize(testing::ClientConfig());
  ASSERT_TRUE(c.has_value());
  // Two digits plus 62 make 64, the hex length of a 32-byte key.
  const std::string h1 = "01" + std::string(62, '1'), h2 = "02" + std::string(62, '1');
  EXPECT_EQ(buildUAPI(*c),
            "private_key=" + h1 + "\nlisten_port=51820\nreplace_peers=true\n"
            "public_key=" + h2 + "\nendpoint=203.0.113.7:51820\npersistent_keepalive_interval=25\n"
            "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n");
}

TEST(BuildUAPI, ProviderPeersPortZeroAndIPv6) {
  Config c = testing::ProviderConfig();
  // Zero must still be written, as listen_port=0, not left out.
  c.ListenPort = 0;
  c.Peers[0].AllowedIPs.push_back(MustParsePrefix("10.72.0.3/32"));
  c.Peers[1].Endpoint = MustParseAddrPort("[2001:db8::7]:4000");
  c.Peers[1].Keepalive = 5;
  c.PrivateKey.b.fill(0xab);
  auto n = normalize(c);
  ASSERT_TRUE(n.has_value());
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  // The first peer gets no endpoint line, yet its zero keepalive is spelled out and both its
  // allowed_ip lines stay within its block.
  EXPECT_EQ(buildUAPI(*n),
            "private_key=" + abab +
                "\nlisten_port=0\nreplace_peers=true\n"
                "public_key=02" + std::string(62, '1') + "\n"
                "persistent_keepalive_interval=0\nreplace_allowed_ips=true\n"
                "allowed_ip=10.72.0.2/32\nallowed_ip=10.72.0.3/32\n"
                "public_key=03" + std::string(62, '1') + "\n"
                "endpoint=[2001:db8::7]:4000\npersistent_keepalive_interval=5\nreplace_allowed_ips=true\n"
                "allowed_ip=10.72.5.9/32\n");
}

}  // namespace
}  // namespace wux::tunnel
