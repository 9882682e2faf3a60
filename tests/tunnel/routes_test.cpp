#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tunnel/platform/darwin.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {
namespace {

std::vector<std::string> strs(const auto& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.String());
  return out;
}

TEST(RouteSets, ClientAndProvider) {
  auto c = normalize(testing::ClientConfig());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(strs(routesFor(*c)), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(strs(endpointPins(*c)), (std::vector<std::string>{"203.0.113.7"}));

  auto p = normalize(testing::ProviderConfig());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(strs(routesFor(*p)), (std::vector<std::string>{"10.72.0.2/32", "10.72.5.9/32"}));
  EXPECT_TRUE(endpointPins(*p).empty());
}

TEST(RouteSets, DeduplicatesAndSkips) {
  // Built by hand: normalize would refuse some of these shapes.
  Config c;
  c.Address = MustParsePrefix("10.72.0.1/32");
  auto all = MustParsePrefix("0.0.0.0/0");
  c.Peers = {
      {testing::K(2), MustParseAddrPort("[::ffff:203.0.113.7]:1"), {all}, 0},
      {testing::K(3), MustParseAddrPort("203.0.113.7:2"), {all, MustParsePrefix("10.72.0.1/24")}, 0},
      {testing::K(4), MustParseAddrPort("[2001:db8::1]:3"), {all, MustParsePrefix("fd00::/8"), Prefix()}, 0},
      {testing::K(5), MustParseAddrPort("198.51.100.1:4"), {MustParsePrefix("10.72.0.9/32")}, 0},
  };
  EXPECT_EQ(strs(routesFor(c)), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "10.72.0.9/32"}));
  // Mapped endpoints are unmapped; IPv6 ones and peers not carrying all
  // traffic give no pin; equal addresses pin once.
  EXPECT_EQ(strs(endpointPins(c)), (std::vector<std::string>{"203.0.113.7"}));
}

TEST(RouteTarget, HostOrNet) {
  EXPECT_EQ(routeTarget(MustParsePrefix("10.72.0.2/32")), (std::array<std::string, 2>{"-host", "10.72.0.2"}));
  EXPECT_EQ(routeTarget(MustParsePrefix("0.0.0.0/1")), (std::array<std::string, 2>{"-net", "0.0.0.0/1"}));
  EXPECT_EQ(routeTarget(MustParsePrefix("10.72.0.9/16")), (std::array<std::string, 2>{"-net", "10.72.0.9/16"}));
}

TEST(ParseRouteGet, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* gw;  // "" = absent
    const char* iface;
  };
  const Case cases[] = {
      {"typical",
       "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
       "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n",
       "192.168.1.1", "en0"},
      {"link gateway", "gateway: link#5\ninterface: en0\n", "", "en0"},
      {"ipv6 gateway", "gateway: fe80::1\ninterface: en1\n", "", "en1"},
      {"mapped gateway", "gateway: ::ffff:192.168.1.1\ninterface: en1\n", "", "en1"},
      {"case matters", "Gateway: 192.168.1.1\nInterface: en0\n", "", ""},
      {"later overrides", "gateway: 10.0.0.1\ninterface: en0\ngateway: 10.0.0.2\ninterface:\n", "10.0.0.2", ""},
      {"no colon lines", "route to default\ninterface : utun3 \n", "", "utun3"},
      {"empty", "", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DefaultRoute r = parseRouteGet(tc.text);
    EXPECT_EQ(r.gateway.IsValid() ? r.gateway.String() : "", tc.gw);
    EXPECT_EQ(r.iface, tc.iface);
  }
}

TEST(ParseIPRouteDefault, Cases) {
  DefaultRoute r = parseIPRouteDefault("default via 192.168.10.1 dev eth0 proto dhcp metric 100\n"
                                        "default via 10.0.0.1 dev wlan0 metric 600\n");
  EXPECT_EQ(r.gateway.String(), "192.168.10.1");
  EXPECT_EQ(r.iface, "eth0");
  r = parseIPRouteDefault("default dev utun3 scope link");
  EXPECT_FALSE(r.gateway.IsValid());
  EXPECT_EQ(r.iface, "utun3");
  r = parseIPRouteDefault("");
  EXPECT_EQ(r.iface, "");
}

}  // namespace
}  // namespace wux::tunnel
