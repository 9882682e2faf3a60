#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helpers.hpp"
#include "tunnel/platform/darwin.hpp"
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {
namespace {

TEST(PfConf, WithAndWithoutAnchors) {
  const Prefix o = MustParsePrefix("10.72.0.0/16");
  EXPECT_EQ(pfConf("en0", o, false),
            "# wux: 临时规则,还原方式 pfctl -f /etc/pf.conf\n"
            "nat on en0 inet from 10.72.0.0/16 to any -> (en0)\n"
            "dummynet-anchor \"wux/*\"\n");
  EXPECT_EQ(pfConf("en0", o, true),
            "# wux: 临时规则,还原方式 pfctl -f /etc/pf.conf\n"
            "scrub-anchor \"com.apple/*\"\n"
            "nat-anchor \"com.apple/*\"\n"
            "nat on en0 inet from 10.72.0.0/16 to any -> (en0)\n"
            "rdr-anchor \"com.apple/*\"\n"
            "dummynet-anchor \"com.apple/*\"\n"
            "dummynet-anchor \"wux/*\"\n"
            "anchor \"com.apple/*\"\n"
            "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n");
}

// The IPv6 overlay's NAT rules: beside the IPv4 ones, out of the IPv6
// default route's interface, in the same load.
TEST(NAT66, RulesOnBothPlatforms) {
  const Exit6 v6{MustParsePrefix("fd12:3456:789a::1/64"), "en1"};
  EXPECT_EQ(pfConf("en0", MustParsePrefix("10.72.0.0/16"), false, v6),
            "# wux: 临时规则,还原方式 pfctl -f /etc/pf.conf\n"
            "nat on en0 inet from 10.72.0.0/16 to any -> (en0)\n"
            "nat on en1 inet6 from fd12:3456:789a::/64 to any -> (en1)\n"
            "dummynet-anchor \"wux/*\"\n");
  const std::string nft = nftConf("utun3", "eth0", MustParsePrefix("10.72.0.0/16"), v6);
  EXPECT_TRUE(nft.starts_with(nftConf("utun3", "eth0", MustParsePrefix("10.72.0.0/16"))));
  EXPECT_TRUE(nft.ends_with("# wux: 临时规则,还原方式 nft delete table ip6 wux_utun3\n"
                            "table ip6 wux_utun3\n"
                            "delete table ip6 wux_utun3\n"
                            "table ip6 wux_utun3 {\n"
                            "\tchain postrouting {\n"
                            "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
                            "\t\tip6 saddr fd12:3456:789a::/64 oifname \"en1\" masquerade\n"
                            "\t}\n"
                            "}\n"))
      << nft;
}

// Whether a machine can be an IPv6 exit: its default route's interface
// (also from a route listed with its next hops) and a usable global
// address there.
TEST(IPv6Uplink, Parsers) {
  EXPECT_EQ(parseIPRoute6Default("default via fe80::1 dev eth0 proto ra metric 1024 expires 1798sec pref medium\n"),
            "eth0");
  EXPECT_EQ(parseIPRoute6Default("default proto ra metric 1024 pref medium\n"
                                 "\tnexthop via fe80::1 dev wlan0 weight 1\n"
                                 "\tnexthop via fe80::2 dev eth1 weight 1\n"),
            "wlan0");
  EXPECT_EQ(parseIPRoute6Default("2001:db8::/64 dev eth0 proto kernel metric 256\n"), "");
  EXPECT_EQ(parseIPRoute6Default(""), "");
  struct Case {
    const char* name;
    std::string text;
    bool darwin, want;
  } cases[] = {
      {"global", "2: eth0    inet6 2001:db8:1::2/64 scope global dynamic mngtmpaddr \\       valid_lft 86380sec", false,
       true},
      {"deprecated only", "2: eth0    inet6 2001:db8:1::2/64 scope global deprecated dynamic", false, false},
      {"ULA only", "2: eth0    inet6 fd00::2/64 scope global", false, false},
      {"nothing", "", false, false},
      {"macOS global", "\tinet6 fe80::1%en0 prefixlen 64 secured scopeid 0x4\n\tinet6 2001:db8::5 prefixlen 64 autoconf secured",
       true, true},
      {"macOS detached", "\tinet6 2001:db8::5 prefixlen 64 detached autoconf", true, false},
      {"macOS link-local only", "\tinet6 fe80::1%en0 prefixlen 64 secured scopeid 0x4", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.darwin ? hasGlobalIPv6Darwin(c.text) : hasGlobalIPv6(c.text), c.want) << c.name;
}

TEST(ParsePFToken, Cases) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"No ALTQ support in kernel\npf enabled\nToken : 42\n", "42"},
      {"TOKEN:7", "7"},
      {"token:\ntoken: 99\n", "99"},
      {"  token  :  123 \ntoken: 5", "123"},
      {"pf enabled\n", ""},
      {"tokens: 5\nmy token: 6\n", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(parsePFToken(tc.text), tc.want) << tc.text;
}

// macOS, before the invite code: pf's own state and filter rules as pfctl
// prints them, and whether they drop the friend's forwarded traffic (in on
// a utun, out through en0).
TEST(DarwinExitCheck, PfThatDropsForwardedTrafficIsTold) {
  const std::string on = "Status: Enabled for 0 days 00:10:02           Debug: Urgent\n";
  const std::string off = "Status: Disabled                             Debug: Urgent\n";
  const std::string apple = "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n";
  struct Case {
    const char* name;
    std::string info, rules;
    bool drops;
  } cases[] = {
      {"the system's own rules", on, apple, false},
      {"block drop all, pf disabled", off, "block drop all\n", false},
      {"block drop all", on, apple + "block drop all\n", true},
      {"a block lifted by later passes", on, "block drop all\npass in all\npass out all flags S/SA keep state\n", false},
      {"a block lifted only for ssh", on,
       "block drop all\npass in quick on en0 proto tcp from any to any port = 22 flags S/SA keep state\npass out all\n", true},
      {"a quick block before the pass", on, "block drop in quick on utun3 all\npass in all\n", true},
      {"a block on the tunnels' group", on, "pass all\nblock return in on utun all\n", true},
      {"a block out through the exit", on, "block drop out on en0 all\n", true},
      {"a block on another interface", on, "block return in on en1 all\nblock drop out on en1 all\n", false},
      {"a block of IPv6 only", on, "block drop in inet6 all\n", false},
      {"a block of one outside source", on, "block drop in from 198.51.100.7 to any\n", false},
      {"a pass for the overlay lifts the block", on, "block drop all\npass from 10.0.0.0/8 to any\n", false},
      {"a block of part of the traffic", on, "block drop in proto udp from any to any port = 443\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner run;
    run.respond = [&](const std::string& line) -> Output {
      if (line == "pfctl -s info") return {c.info, {}};
      if (line == "pfctl -s rules") return {c.rules, {}};
      return {};
    };
    auto exit = newDarwinExit(run);
    auto got = exit->check(Context::Background(), "en0");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(got->Status.empty());
    EXPECT_EQ(got->Firewalls, c.drops ? std::vector<std::string>{"pf"} : std::vector<std::string>{});
  }
  // pf that cannot be looked at (no rights): an error, as on Linux.
  testing::FakeRunner run;
  run.respond = [](const std::string& line) -> Output {
    return testing::FakeRunner::Fail(line, "pfctl: /dev/pf: Permission denied");
  };
  EXPECT_FALSE(newDarwinExit(run)->check(Context::Background(), "en0").has_value());
}

TEST(NftConf, OwnTableReplacedAtomically) {
  EXPECT_EQ(nftTable("utun3"), "wux_utun3");
  EXPECT_EQ(nftConf("utun3", "eth0", MustParsePrefix("10.72.0.0/16")),
            "# wux: 临时规则,还原方式 nft delete table ip wux_utun3\n"
            "table ip wux_utun3\n"
            "delete table ip wux_utun3\n"
            "table ip wux_utun3 {\n"
            "\tchain postrouting {\n"
            "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
            "\t\tip saddr 10.72.0.0/16 oifname \"eth0\" masquerade\n"
            "\t}\n"
            "}\n");
}

TEST(OnceRestore, ConcurrentCallersShareOneRun) {
  std::atomic<int> runs{0};
  Error first("wux: 还原失败");
  RestoreFunc r = onceRestore([&](const Context&) {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return first;
  });
  std::vector<std::thread> ts;
  std::vector<Error> got(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = r(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const Error& e : got) EXPECT_TRUE(e.same(first));
  EXPECT_TRUE(r().same(first));
  EXPECT_EQ(runs.load(), 1);

  RestoreFunc ok = onceRestore([&](const Context&) {
    ++runs;
    return Error();
  });
  EXPECT_TRUE(ok().ok());
  EXPECT_TRUE(ok().ok());
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace wux::tunnel
