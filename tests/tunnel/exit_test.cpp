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
            "nat on en0 inet from 10.72.0.0/16 to any -> (en0)\n");
  EXPECT_EQ(pfConf("en0", o, true),
            "# wux: 临时规则,还原方式 pfctl -f /etc/pf.conf\n"
            "scrub-anchor \"com.apple/*\"\n"
            "nat-anchor \"com.apple/*\"\n"
            "nat on en0 inet from 10.72.0.0/16 to any -> (en0)\n"
            "rdr-anchor \"com.apple/*\"\n"
            "dummynet-anchor \"com.apple/*\"\n"
            "anchor \"com.apple/*\"\n"
            "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n");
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
