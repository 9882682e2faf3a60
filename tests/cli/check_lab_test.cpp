// wux check in the lab: behind each kind of NAT, against real STUN servers.
#include <gtest/gtest.h>

#include <regex>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;
using Result = wux::test::Run;

const std::string kServers = "203.0.113.3:3478,203.0.113.4:3478";
const std::string kFirstVerdict = "结论: 可以被朋友直接连上,适合当提供方。\n";
const std::string kSecondVerdict = "结论: 难以被直接连上。当使用方没问题,当提供方需要中继。\n";

Result check(const Lab& lab, const std::string& host, const std::string& servers = kServers) {
  return lab.Exec(host, {WuxPath(), "check", "ignored-argument"}, {.env = {{"WUX_STUN_SERVERS", servers}}, .timeout = 60s});
}

void addIPv6(const Lab& lab, const std::string& host, const std::string& addr) {
  Result r = lab.Exec(host, {"ip", "-6", "addr", "add", addr + "/64", "dev", "eth0", "nodad"});
  ASSERT_EQ(r.status, 0) << r.err;
}

class CheckLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
    if (!Exists(WuxPath())) GTEST_SKIP() << "wux is not built";
  }
};

TEST_F(CheckLab, VerdictFollowsTheNATKind) {
  Lab lab;
  lab.Up({"--stun", "--nat-a", "eim", "--nat-b", "sym"});

  auto eim = check(lab, "a");
  ASSERT_EQ(eim.status, 0) << eim.out << eim.err;
  EXPECT_TRUE(std::regex_match(eim.out, std::regex("NAT 映射行为   endpoint-independent\n"
                                                       "外部地址       203\\.0\\.113\\.10:[0-9]+\n"
                                                       "IPv6           无\n"
                                                       "UDP            正常\n"
                                                       "端口映射: 无\n"
                                                       "\n" + kFirstVerdict)))
      << eim.out;

  auto sym = check(lab, "b");
  ASSERT_EQ(sym.status, 0) << sym.err;
  EXPECT_TRUE(std::regex_match(sym.out, std::regex("NAT 映射行为   symmetric\n"
                                                       "外部地址       203\\.0\\.113\\.20:[0-9]+\n"
                                                       "IPv6           无\n"
                                                       "UDP            正常\n"
                                                       "端口映射: 无\n"
                                                       "\n" + kSecondVerdict)))
      << sym.out;

  // A global IPv6 address makes even a symmetric NAT directly reachable.
  addIPv6(lab, "b", "2001:db8:b::2");
  auto v6 = check(lab, "b");
  ASSERT_EQ(v6.status, 0) << v6.err;
  EXPECT_TRUE(std::regex_match(v6.out, std::regex("NAT 映射行为   symmetric\n"
                                                      "外部地址       203\\.0\\.113\\.20:[0-9]+\n"
                                                      "IPv6           2001:db8:b::2\n"
                                                      "UDP            正常\n"
                                                       "端口映射: 无\n"
                                                      "\n" + kFirstVerdict)))
      << v6.out;
}

// A router that forwards a port when asked (miniupnpd: PCP, NAT-PMP, UPnP)
// makes even a symmetric NAT reachable; check asks, says which protocol
// answered first and deletes the mapping before it ends.
TEST_F(CheckLab, APortMappingIsNamedAndCountsForTheVerdict) {
  Lab lab;
  lab.Up({"--stun", "--nat-a", "sym", "--upnp"});
  auto r = check(lab, "a");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("NAT 映射行为   symmetric\n"
                                                     "外部地址       11\\.0\\.113\\.10:[0-9]+\n"
                                                     "IPv6           无\n"
                                                     "UDP            正常\n"
                                                     "端口映射: PCP\n"
                                                     "\n" + kFirstVerdict)))
      << r.out;
  Result rules = lab.Exec("ra", {"nft", "list", "chain", "inet", "wuxupnp", "prerouting_miniupnpd"});
  EXPECT_EQ(rules.out.find("dnat"), std::string::npos) << rules.out;

  // Turned off, nothing is asked of the router.
  const std::string routerLog = "/run/wux-lab/" + lab.Name() + "/miniupnpd.log";
  auto requests = [&] {
    const std::string log = ReadAll(routerLog);
    size_t n = 0;
    for (const char* what : {"request received from", "M-SEARCH from", "#AddPortMapping"})
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const size_t asked = requests();
  Result off = lab.Exec("a", {WuxPath(), "check"},
                        {.env = {{"WUX_STUN_SERVERS", kServers}, {"WUX_NO_PORTMAP", "1"}}, .timeout = 60s});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_NE(off.out.find("UDP            正常\n端口映射: 无\n\n" + kSecondVerdict), std::string::npos) << off.out;
  EXPECT_EQ(requests(), asked);
}

TEST_F(CheckLab, BlockedUDPIsReportedWithTheSecondVerdict) {
  Lab lab;
  lab.Up({"--stun", "--nat-a", "block"});
  addIPv6(lab, "a", "2001:db8:a::2");  // no help while UDP is blocked
  auto r = check(lab, "a");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAT 映射行为   unknown\n"
            "外部地址       无\n"
            "IPv6           2001:db8:a::2\n"
            "UDP            受阻\n"
            "端口映射: 无\n"
            "\n" + kSecondVerdict);
}

TEST_F(CheckLab, NoUsableServerIsAnErrorWithoutOutput) {
  Lab lab;
  lab.Up({});
  auto r = check(lab, "a", "203.0.113.3:abc");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("没有可用的 STUN 服务器: wux: STUN 服务器 \"203.0.113.3:abc\" 端口不合法"), std::string::npos)
      << r.err;
}

// Needs no lab: the setting is refused before any socket is opened.
TEST(Check, RefusesServerEntriesTheSocketCannotUse) {
  if (!Exists(WuxPath())) GTEST_SKIP() << "wux is not built";
  struct Case {
    std::string servers, err;
  } cases[] = {
      {"203.0.113.3:3478,203.0.113.4:0",
       "wux: WUX_STUN_SERVERS 有误,请改正或删掉它: wux: STUN 服务器 \"203.0.113.4:0\" 的端口是 0,请写 1 到 65535 之间的端口\n"},
      {"[2001:db8::3]:3478",
       "wux: WUX_STUN_SERVERS 有误,请改正或删掉它: wux: STUN 服务器 \"[2001:db8::3]:3478\" 是 IPv6 地址,"
       "而查询用的是 IPv4 socket,请换成 IPv4 地址或主机名\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.servers);
    Result r = RunProgram({WuxPath(), "check"}, {.env = {{"WUX_STUN_SERVERS", c.servers}}, .timeout = 30s});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace wux::test
