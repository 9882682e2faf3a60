// What a friend gets through the exit: the limits' texts, the fenced
// destinations, and the rule texts both platforms load for them.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tunnel/platform/darwin.hpp"
#include "tunnel/platform/linux.hpp"
#include "tunnel/system.hpp"

namespace wux::tunnel {
namespace {

constexpr uint64_t kMi = 1024 * 1024;

TEST(Limits, RatesAreReadAsTcWritesThem) {
  struct Case {
    const char* text;
    uint64_t want;  // 0: refused
  } cases[] = {
      {"20mbit", 20'000'000},
      {"500kbit", 500'000},
      {"1gbit", 1'000'000'000},
      {"20Mbit", 20'000'000},
      {" 20mbit ", 20'000'000},
      {"1.5mbit", 1'500'000},
      {"2tbit", 2'000'000'000'000},
      {"1mibit", kMi},
      {"8kibit", 8192},
      {"64000", 64'000},  // a bare number is bits
      {"100bit", 100},
      {"2mbps", 16'000'000},  // tc's bps are bytes
      {"1kibps", 8192},
      {"", 0},
      {"0", 0},
      {"0mbit", 0},
      {"0.0001bit", 0},
      {"mbit", 0},
      {"20 mbit", 0},
      {"20mb", 0},
      {"20m", 0},
      {"-5mbit", 0},
      {"1e6", 0},
      {"20mbit/s", 0},
      {"18446744073709551616", 0},
      {"99999999tbit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRate(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), fmt::format("wux: 速率 \"{}\" 看不懂:要写成每秒比特数,如 500kbit、20mbit、1gbit(tc 的写法:"
                                            "bit、kbit、mbit、gbit、tbit 按 1000 进,kibit、mibit、gibit、tibit 按 1024 进,"
                                            "只写数字就是 bit;bps、kbps、mbps、gbps 是每秒字节),不能是 0",
                                            c.text));
  }
}

TEST(Limits, QuotasAreBytes) {
  struct Case {
    const char* text;
    uint64_t want;  // 0: refused
  } cases[] = {
      {"10GiB", 10 * 1024 * kMi},
      {"10gib", 10 * 1024 * kMi},
      {"500MB", 500'000'000},
      {"2TB", 2'000'000'000'000},
      {"1.5KiB", 1536},
      {"4096", 4096},
      {"7b", 7},
      {"16EiB", 0},
      {"10G", 0},
      {"10GiBs", 0},
      {"0GiB", 0},
      {"GiB", 0},
      {"", 0},
      {"20000000TB", 0},  // past 2^64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseQuota(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("如 500MB、10GiB、2TB"), std::string::npos) << r.error().text();
  }
}

std::vector<Prefix> P(std::initializer_list<const char*> ps) {
  std::vector<Prefix> out;
  for (const char* p : ps) out.push_back(MustParsePrefix(p));
  return out;
}

// The machine's own networks join the special ranges; those inside a
// range go (nftables refuses overlapping intervals), a public one stays.
TEST(Fence, SpecialRangesAndTheMachinesOwnNetworksEachOnce) {
  const auto own = P({"192.168.20.0/24", "203.0.113.8/29", "2001:db8:b::/64", "fe80::/64", "100.64.0.0/10",
                      "198.51.100.0/24", "::ffff:198.51.100.0/120", "127.0.0.0/8", "::1/128"});
  EXPECT_EQ(fencePrefixes(false, own),
            P({"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
               "192.168.0.0/16", "198.51.100.0/24", "203.0.113.8/29", "224.0.0.0/4", "240.0.0.0/4"}));
  EXPECT_EQ(fencePrefixes(true, own), P({"::1/128", "2001:db8:b::/64", "fc00::/7", "fe80::/10", "ff00::/8"}));
  // A connected network wider than a range swallows it.
  EXPECT_EQ(fencePrefixes(false, P({"10.72.0.0/16", "172.0.0.0/8"})),
            P({"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.0.0.0/8",
               "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4"}));
}

Fence labFence() {
  return Fence{fencePrefixes(false, P({"192.168.20.0/24", "203.0.113.8/29"})),
               fencePrefixes(true, P({"2001:db8:b::/64"})), MustParseAddr("10.72.0.1")};
}

// Only destinations are fenced (the way out may pass a fenced network:
// the gateway's LAN), the host itself but for DNS on the tunnel's address.
TEST(Fence, LinuxTablesCarryTheFenceBesideTheNAT) {
  const Fence f = labFence();
  const std::string v4 =
      "# wux: 临时规则,还原方式 nft delete table ip wux_utun4\n"
      "table ip wux_utun4\n"
      "delete table ip wux_utun4\n"
      "table ip wux_utun4 {\n"
      "\tset fence {\n"
      "\t\ttype ipv4_addr\n"
      "\t\tflags interval\n"
      "\t\telements = { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, "
      "192.168.0.0/16, 203.0.113.8/29, 224.0.0.0/4, 240.0.0.0/4 }\n"
      "\t}\n"
      "\tchain forward {\n"
      "\t\ttype filter hook forward priority filter - 10; policy accept;\n"
      "\t\tiifname \"utun4\" ip daddr @fence drop\n"
      "\t}\n"
      "\tchain input {\n"
      "\t\ttype filter hook input priority filter - 10; policy accept;\n"
      "\t\tiifname \"utun4\" ct state established,related accept\n"
      "\t\tiifname \"utun4\" ip daddr 10.72.0.1 udp dport 53 accept\n"
      "\t\tiifname \"utun4\" ip daddr 10.72.0.1 tcp dport 53 accept\n"
      "\t\tiifname \"utun4\" drop\n"
      "\t}\n"
      "\tchain postrouting {\n"
      "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
      "\t\tip saddr 10.72.0.0/16 oifname \"eth0\" masquerade\n"
      "\t}\n"
      "}\n";
  EXPECT_EQ(nftConf("utun4", "eth0", overlayNet(), {}, &f), v4);
  const Exit6 v6{MustParsePrefix("fd12:3456:789a::/64"), "eth1"};
  const std::string both = nftConf("utun4", "eth0", overlayNet(), v6, &f);
  ASSERT_TRUE(both.starts_with(v4));
  EXPECT_EQ(both.substr(v4.size()),
            "# wux: 临时规则,还原方式 nft delete table ip6 wux_utun4\n"
            "table ip6 wux_utun4\n"
            "delete table ip6 wux_utun4\n"
            "table ip6 wux_utun4 {\n"
            "\tset fence {\n"
            "\t\ttype ipv6_addr\n"
            "\t\tflags interval\n"
            "\t\telements = { 2001:db8:b::/64, fc00::/7, fe80::/10, ff00::/8 }\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter - 10; policy accept;\n"
            "\t\tiifname \"utun4\" ip6 daddr @fence drop\n"
            "\t}\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter - 10; policy accept;\n"
            "\t\tiifname \"utun4\" ct state established,related accept\n"
            "\t\tiifname \"utun4\" drop\n"
            "\t}\n"
            "\tchain postrouting {\n"
            "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
            "\t\tip6 saddr fd12:3456:789a::/64 oifname \"eth1\" masquerade\n"
            "\t}\n"
            "}\n");
  // WUX_ALLOW_LAN: the NAT alone, as before.
  EXPECT_EQ(nftConf("utun4", "eth0", overlayNet()).find("fence"), std::string::npos);
  EXPECT_EQ(nftFenceUpdate("utun4", f, true),
            "flush set ip wux_utun4 fence\n"
            "add element ip wux_utun4 fence { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, "
            "172.16.0.0/12, 192.168.0.0/16, 203.0.113.8/29, 224.0.0.0/4, 240.0.0.0/4 }\n"
            "flush set ip6 wux_utun4 fence\n"
            "add element ip6 wux_utun4 fence { 2001:db8:b::/64, fc00::/7, fe80::/10, ff00::/8 }\n");
}

// The fence's chains drop by design: the openings of the host's firewall
// must not take them for a firewall to open (an accept put before the
// fence's drop would undo it), nor the engine-port guard's.
TEST(Fence, WuxOwnTablesAreNotTheHostsFirewall) {
  const char* const ruleset = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
 {"table": {"family": "ip", "name": "wux_utun4", "handle": 7}},
 {"chain": {"family": "ip", "table": "wux_utun4", "name": "forward", "handle": 2, "type": "filter", "hook": "forward", "prio": -10, "policy": "accept"}},
 {"chain": {"family": "ip", "table": "wux_utun4", "name": "input", "handle": 3, "type": "filter", "hook": "input", "prio": -10, "policy": "accept"}},
 {"rule": {"family": "ip", "table": "wux_utun4", "chain": "forward", "handle": 5, "expr": [{"drop": null}]}},
 {"rule": {"family": "ip", "table": "wux_utun4", "chain": "input", "handle": 6, "expr": [{"drop": null}]}},
 {"table": {"family": "inet", "name": "wux_guard_4000", "handle": 8}},
 {"chain": {"family": "inet", "table": "wux_guard_4000", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}},
 {"rule": {"family": "inet", "table": "wux_guard_4000", "chain": "input", "handle": 2, "expr": [{"drop": null}]}},
 {"table": {"family": "inet", "name": "filter", "handle": 9}},
 {"chain": {"family": "inet", "table": "filter", "name": "forward", "handle": 1, "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}}]})";
  auto tables = parseNftRuleset(ruleset);
  ASSERT_TRUE(tables.has_value()) << tables.error().text();
  const auto fwd = forwardSpots(*tables, nullptr);
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].table, "filter");
  EXPECT_TRUE(inputSpots(*tables, nullptr).empty());
  EXPECT_TRUE(forwardSpots6(*tables, nullptr).size() == 1u);
}

std::vector<std::string> cmdLines(const std::vector<FwCommand>& cmds) {
  std::vector<std::string> out;
  for (const FwCommand& c : cmds) {
    std::string l = c.tool;
    for (const std::string& a : c.args) l += " " + a;
    out.push_back(l);
  }
  return out;
}

TEST(Shaping, LinuxShapesEachFriendBothWays) {
  const std::vector<std::vector<Prefix>> friends = {P({"10.72.0.2/32", "fd12::2/128"}), P({"10.72.0.3/32"})};
  EXPECT_EQ(cmdLines(tcShape("utun4", 20'000'000, friends)),
            (std::vector<std::string>{
                "ip link add wux-utun4 type ifb",
                "ip link set dev wux-utun4 up",
                "tc qdisc add dev utun4 root handle 1: htb",
                "tc class add dev utun4 parent 1: classid 1:1 htb rate 20000000bit ceil 20000000bit quantum 1514",
                "tc filter add dev utun4 parent 1: protocol ip prio 1 u32 match ip dst 10.72.0.2/32 flowid 1:1",
                "tc filter add dev utun4 parent 1: protocol ipv6 prio 2 u32 match ip6 dst fd12::2/128 flowid 1:1",
                "tc class add dev utun4 parent 1: classid 1:2 htb rate 20000000bit ceil 20000000bit quantum 1514",
                "tc filter add dev utun4 parent 1: protocol ip prio 1 u32 match ip dst 10.72.0.3/32 flowid 1:2",
                "tc qdisc add dev wux-utun4 root handle 1: htb",
                "tc class add dev wux-utun4 parent 1: classid 1:1 htb rate 20000000bit ceil 20000000bit quantum 1514",
                "tc filter add dev wux-utun4 parent 1: protocol ip prio 1 u32 match ip src 10.72.0.2/32 flowid 1:1",
                "tc filter add dev wux-utun4 parent 1: protocol ipv6 prio 2 u32 match ip6 src fd12::2/128 flowid 1:1",
                "tc class add dev wux-utun4 parent 1: classid 1:2 htb rate 20000000bit ceil 20000000bit quantum 1514",
                "tc filter add dev wux-utun4 parent 1: protocol ip prio 1 u32 match ip src 10.72.0.3/32 flowid 1:2",
                "tc qdisc add dev utun4 handle ffff: ingress",
                "tc filter add dev utun4 parent ffff: protocol all prio 1 u32 match u32 0 0 action mirred egress "
                "redirect dev wux-utun4",
            }));
  // No friends named: the interface as one.
  const auto whole = cmdLines(tcShape("utun4", 500'000, {}));
  EXPECT_NE(std::find(whole.begin(), whole.end(),
                      "tc filter add dev wux-utun4 parent 1: protocol all prio 1 u32 match u32 0 0 flowid 1:1"),
            whole.end());
}

// macOS: one table for both families, rules that name the overlay (every
// run loads the same main ruleset), the anchor for each run's dummynet.
TEST(Fence, DarwinRulesetCarriesTheFence) {
  const Fence f = labFence();
  const Exit6 v6{MustParsePrefix("fd12:3456:789a::/64"), "en0"};
  EXPECT_EQ(pfConf("en0", overlayNet(), false, v6, &f),
            "# wux: 临时规则,还原方式 pfctl -f /etc/pf.conf\n"
            "table <wux_fence> { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, "
            "192.168.0.0/16, 203.0.113.8/29, 224.0.0.0/4, 240.0.0.0/4, 2001:db8:b::/64, fc00::/7, fe80::/10, "
            "ff00::/8 }\n"
            "nat on en0 inet from 10.72.0.0/16 to any -> (en0)\n"
            "nat on en0 inet6 from fd12:3456:789a::/64 to any -> (en0)\n"
            "dummynet-anchor \"wux/*\"\n"
            "pass in quick inet proto { udp, tcp } from 10.72.0.0/16 to 10.72.0.1 port 53\n"
            "block drop in quick inet from 10.72.0.0/16 to <wux_fence>\n"
            "block drop in quick inet6 from fd12:3456:789a::/64 to <wux_fence>\n");
  EXPECT_EQ(pfFenceReplace(Fence{P({"10.0.0.0/8"}), P({"fc00::/7"}), {}}),
            (std::vector<std::string>{"-t", "wux_fence", "-T", "replace", "10.0.0.0/8", "fc00::/7"}));
  EXPECT_EQ(dummynetRules("utun4", {{30128, 30129}}, {P({"10.72.0.2/32", "fd12::2/128"})}),
            "dummynet in quick on utun4 inet from 10.72.0.2/32 to any pipe 30128\n"
            "dummynet out quick on utun4 inet from any to 10.72.0.2/32 pipe 30129\n"
            "dummynet in quick on utun4 inet6 from fd12::2/128 to any pipe 30128\n"
            "dummynet out quick on utun4 inet6 from any to fd12::2/128 pipe 30129\n");
  EXPECT_EQ(dummynetRules("utun4", {{30128, 30129}}, {}),
            "dummynet in quick on utun4 all pipe 30128\ndummynet out quick on utun4 all pipe 30129\n");
  EXPECT_EQ(dnctlBandwidth(20'000'000), "20000Kbit/s");
  EXPECT_EQ(dnctlBandwidth(500), "500bit/s");
}

}  // namespace
}  // namespace wux::tunnel
