#include "netwatch/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace wux::netwatch {
namespace {

Addr A(const char* s) { return MustParseAddr(s); }

// lo, a wired link, a Wi-Fi link without carrier, a link that is down and
// the run's tunnel.
State network() {
  State st;
  st.links = {{1, "lo", true, true, true},
              {2, "eth0", true, true, false},
              {3, "wlan0", true, false, false},
              {4, "eth1", false, false, false},
              {5, "utun5", true, true, false}};
  return st;
}

TEST(Compute, KeepsOnlyUsableAddressesSortedOnce) {
  State st = network();
  st.addrs = {
      {1, A("127.0.0.1")},        {1, A("::1")},
      {2, A("192.168.1.20")},     {2, A("2001:db8::20")},
      {2, A("fe80::1")},          {2, A("169.254.3.3")},
      {2, A("100.64.3.4")},       {2, A("fd00::5")},
      {2, A("2001:db8::99"), true, false},   // tentative
      {2, A("2001:db8::98"), false, true},   // deprecated
      {2, A("10.0.0.7"), false, true},       // IPv4 stays: only IPv6 deprecation is heeded
      {3, A("10.0.0.5")},         {4, A("10.1.0.5")},
      {5, A("10.72.0.2")},        {9, A("10.9.9.9")},  // unknown link
      {2, A("::ffff:192.168.1.20")},                   // the same address again, mapped
  };
  Snapshot s = Compute(st, {"utun5"});
  std::vector<Addr> want = {A("192.168.1.20"), A("2001:db8::20"), A("100.64.3.4"), A("fd00::5"), A("10.0.0.7")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(s.addresses, want);

  // Without the ignore list the tunnel's address counts like any other.
  Snapshot all = Compute(st, {});
  EXPECT_NE(std::find(all.addresses.begin(), all.addresses.end(), A("10.72.0.2")), all.addresses.end());
}

// The machine's own networks, for the exit's fence: every interface's,
// whatever its state, each address masked to its length; the ignored
// tunnel's, loopback and link-local ones and addresses of unknown length
// left out.
TEST(Compute, PrefixesAreEveryInterfacesOwnNetworks) {
  State st = network();
  auto with = [](int index, const char* a, int len) {
    IfAddr x{index, A(a)};
    x.prefixLen = len;
    return x;
  };
  st.addrs = {with(1, "127.0.0.1", 8),       with(2, "192.168.1.20", 24), with(2, "192.168.1.21", 24),
              with(2, "2001:db8:1::20", 64), with(2, "fe80::1", 64),      with(3, "100.64.3.4", 10),
              with(4, "203.0.113.9", 29),    with(5, "10.72.0.1", 32),    with(2, "::ffff:198.51.100.7", 120),
              {2, A("10.9.9.9")}};
  Snapshot s = Compute(st, {"utun5"});
  std::vector<Prefix> want;
  for (const char* p : {"100.64.0.0/10", "192.168.1.0/24", "198.51.100.0/24", "203.0.113.8/29", "2001:db8:1::/64"})
    want.push_back(MustParsePrefix(p));
  EXPECT_EQ(s.prefixes, want);
}

TEST(Compute, PicksTheDefaultRouteWithTheLowestMetricThroughAUsableLink) {
  struct Case {
    const char* name;
    std::vector<DefaultRoute> defaults;
    std::optional<Gateway> want4, want6;
  };
  DefaultRoute v4{false, true, true, 100, 2, A("192.168.1.1")};
  auto with = [](DefaultRoute r, auto f) {
    f(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, std::nullopt},
      {"one each",
       {v4, {true, true, true, 1024, 2, A("fe80::1")}},
       Gateway{A("192.168.1.1"), "eth0"},
       Gateway{A("fe80::1"), "eth0"}},
      {"lowest metric wins",
       {v4, with(v4, [](auto& r) { r.metric = 50, r.gateway = A("192.168.1.254"); })},
       Gateway{A("192.168.1.254"), "eth0"},
       std::nullopt},
      {"first on a tie",
       {v4, with(v4, [](auto& r) { r.gateway = A("192.168.1.254"); })},
       Gateway{A("192.168.1.1"), "eth0"},
       std::nullopt},
      {"links that are down, carrierless, loopback, ignored or unknown do not count",
       {with(v4, [](auto& r) { r.metric = 1, r.oif = 3; }), with(v4, [](auto& r) { r.metric = 1, r.oif = 4; }),
        with(v4, [](auto& r) { r.metric = 1, r.oif = 1; }), with(v4, [](auto& r) { r.metric = 0, r.oif = 5; }),
        with(v4, [](auto& r) { r.metric = 0, r.oif = 42; }), v4},
       Gateway{A("192.168.1.1"), "eth0"},
       std::nullopt},
      {"other tables and unreachable routes do not count",
       {with(v4, [](auto& r) { r.metric = 1, r.mainTable = false; }),
        with(v4, [](auto& r) { r.metric = 1, r.unicast = false; })},
       std::nullopt,
       std::nullopt},
      {"a route onto the link has no next hop",
       {with(v4, [](auto& r) { r.gateway = Addr(); })},
       Gateway{Addr(), "eth0"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st = network();
    st.defaults = c.defaults;
    Snapshot s = Compute(st, {"utun5"});
    EXPECT_EQ(s.gateway4, c.want4);
    EXPECT_EQ(s.gateway6, c.want6);
  }
}

}  // namespace
}  // namespace wux::netwatch
