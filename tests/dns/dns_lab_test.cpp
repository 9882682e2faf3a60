// The forwarder in the namespace lab, as a provider runs it: in host B,
// forwarding to B's own resolver (its router, which asks the lab's DNS),
// asked from B's LAN neighbour (router B stands in for a peer).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lab.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

std::string Driver() { return std::string(WUX_BUILD_DIR) + "/tests/dns_driver"; }

class DnsLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  }

  // Starts the forwarder in b with extra options; waits for "ready".
  void Serve(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {Driver(), "serve", "192.168.20.2:53", "[2001:db8:b::2]:53", "--allow",
                                     "192.168.20.0/24", "--allow", "2001:db8:b::/64"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    log = "/run/wux-lab/" + lab.Name() + "/forwarder.log";
    lab.Bg("b", log, argv);
    for (int i = 0; i < 200 && ReadAll(log).find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_NE(ReadAll(log).find("ready"), std::string::npos) << ReadAll(log);
  }

  std::string Ask(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Driver(), "query"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Run r = lab.Exec("rb", argv, {.timeout = 20s});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  Lab lab{Lab::UniqueName("dn")};
  std::string log;
};

TEST_F(DnsLabTest, ForwardsToTheProvidersResolverWithTcpFallback) {
  lab.Up({"--dns", "--ipv6"});
  Serve();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"A over UDP", {"192.168.20.2:53", "echo.wux.test"}, "rcode=0 tc=0 answers=1\n"},
      {"AAAA over IPv6", {"[2001:db8:b::2]:53", "echo.wux.test", "--type", "28"}, "rcode=0 tc=0 answers=1\n"},
      {"unknown name", {"192.168.20.2:53", "nope.wux.test"}, "rcode=3 tc=0 answers=0\n"},
      {"large answer over UDP is truncated", {"192.168.20.2:53", "big.wux.test"}, "rcode=0 tc=1 answers=0\n"},
      {"and whole over TCP", {"192.168.20.2:53", "big.wux.test", "--tcp"}, "rcode=0 tc=0 answers=40\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(c.args), c.want);
  }
  // The questions left the lab's internet through B's connection, the
  // large one over TCP all the way.
  std::string dnsLog = ReadAll("/run/wux-lab/" + lab.Name() + "/dns.log");
  EXPECT_NE(dnsLog.find("tcp 203.0.113.20 big.wux.test"), std::string::npos) << dnsLog;
}

TEST_F(DnsLabTest, FloodIsCutAndATakenPortIsReported) {
  lab.Up({"--dns", "--ipv6"});
  Serve({"--client-rate", "0.001", "--client-burst", "10"});
  std::string out = Ask({"192.168.20.2:53", "echo.wux.test", "--count", "300"});
  size_t answers = 0;
  for (size_t at = 0; (at = out.find("rcode=0", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 10u) << out;

  test::Run second = lab.Exec("b", {Driver(), "serve", "192.168.20.2:53"}, {.timeout = 20s});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.out.find("192.168.20.2:53 (udp) 已被占用"), std::string::npos) << second.out;
}

}  // namespace
}  // namespace wux::test
