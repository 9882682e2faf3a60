// The IPv6 overlay of a pairing, the joiner's choice between tunnelling and
// refusing its IPv6, and the tunnel's MTU on an IPv6 path.
#include "cli/ipv6mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/meeting.hpp"

namespace wux::cli {
namespace {

identity::Key key(uint8_t fill) {
  identity::Key k;
  k.b.fill(fill);
  return k;
}

// fd, then the first 5 bytes of SHA-256 over the label and the provider's
// key; the provider ::1, a client its IPv4 overlay address in the low bits.
TEST(IPv6Overlay, DerivedFromTheProvidersKey) {
  const identity::Key provider = key(7), client = key(9);
  std::string in = "wux-overlay6-v1" + std::string(32, '\x07');
  const auto d = identity::Sha256(in);
  const Prefix net = overlay6Net(provider);
  EXPECT_EQ(net.Bits(), 64);
  const auto& b = net.addr().As16();
  EXPECT_EQ(b[0], 0xfd);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b[1 + i], d[i]) << i;
  for (int i = 6; i < 16; ++i) EXPECT_EQ(b[i], 0) << i;

  const Prefix p = overlayAddr6(true, provider, client);
  EXPECT_EQ(p.Bits(), 128);
  EXPECT_TRUE(net.Contains(p.addr()));
  EXPECT_EQ(p.addr().As16()[15], 1);
  const Prefix c = overlayAddr6(false, provider, client);
  EXPECT_TRUE(net.Contains(c.addr()));
  const auto v4 = overlayAddr(false, client).addr().As4();
  EXPECT_TRUE(std::equal(v4.begin(), v4.end(), c.addr().As16().begin() + 12));
  // Another provider, another prefix; the same pairing, the same addresses.
  EXPECT_NE(overlay6Net(key(8)), net);
  EXPECT_EQ(overlayAddr6(false, provider, client), c);
}

TEST(IPv6Mode, TheJoinersChoice) {
  if (::access("/proc/net/if_inet6", F_OK) != 0) GTEST_SKIP() << "no IPv6 in this kernel";
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    bool keep, want;
  } cases[] = {
      {"offered", {"ipv6", "dns"}, false, true},
      {"offered, kept local", {"ipv6", "dns"}, true, false},
      {"not offered", {"dns"}, false, false},
      {"an old provider", {}, false, false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.keepIPv6 = c.keep;
    rendezvous::Endpoint ep;
    ep.Caps = c.caps;
    EXPECT_EQ(tunnelIPv6(s, ep), c.want) << c.name;
  }
}

TEST(IPv6Mode, TheTunnelsMTUFollowsThePath) {
  struct Case {
    path::Leg leg;
    const char* peer;
    int want;
  } cases[] = {
      {path::Leg::Direct, "203.0.113.7:4000", 0},
      {path::Leg::Direct, "[::ffff:203.0.113.7]:4000", 0},
      {path::Leg::Direct, "[2001:db8:a::2]:4000", 1400},
      {path::Leg::RelayOwn, "203.0.113.7:4000", 1380},
  };
  for (const Case& c : cases)
    EXPECT_EQ(connection::PathMTU(path::Path{c.leg, MustParseAddrPort(c.peer)}), c.want) << c.peer;
}

}  // namespace
}  // namespace wux::cli
