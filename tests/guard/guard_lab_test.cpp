// join with routed IPv6 and a DNS server on the lab's internet: while joined
// the joiner's global IPv6 leaves through the provider when the provider has
// IPv6 (else it fails at once, its LAN still working) and its DNS questions
// leave through the provider; after Ctrl-C both homes are exactly as before
// (v4 and v6 routes, rules, forwarding and accept_ra, resolv.conf, nft).
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

class GuardLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  }

  // providerIPv6 false: the provider's home has no IPv6 default route.
  void start(const std::vector<std::string>& labOptions, bool providerIPv6 = true) {
    std::vector<std::string> opts = {"--stun", "--echo", "--rendezvous", RendezvousPath()};
    opts.insert(opts.end(), labOptions.begin(), labOptions.end());
    lab.Up(opts);
    if (!providerIPv6) {
      test::Run r = lab.Exec("a", {"ip", "-6", "route", "del", "default"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const int unit = 120 + (getpid() % 40) * 2;
    tunA = "utun" + std::to_string(unit);
    tunB = "utun" + std::to_string(unit + 1);
    for (const char* side : {"a", "b"}) {
      test::Run init = lab.Exec(side, {program(), "init", side}, envFor(side));
      ASSERT_EQ(init.status, 0) << init.out << init.err;
    }
    beforeA = lab.Snapshot("a");
    beforeB = lab.Snapshot("b");
  }

  RunOptions envFor(const std::string& side, std::map<std::string, std::string> extra = {}) {
    RunOptions o = LabWuxEnv(side == "a" ? homeA.path() : homeB.path(), side == "a" ? tunA : tunB);
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  std::string program() { return WuxTesthooksPath(); }

  std::unique_ptr<Proc> spawn(const std::string& side, std::vector<std::string> args,
                              std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.Ns(side), program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Proc>(argv, envFor(side, extra), logs.file(side + ".log"));
  }

  // Invite in a, join in b with the joiner's extra settings; true once both
  // are connected.
  bool connect(std::map<std::string, std::string> joinEnv = {}) {
    prov = spawn("a", {"invite"});
    if (!prov->WaitFor("\n\n  （本次会合点", 20s)) return false;
    std::smatch m;
    std::string o = prov->Output();
    if (!std::regex_search(o, m, std::regex("\n  wux join (\\S+)\n"))) return false;
    cli = spawn("b", {"join", m[1]}, joinEnv);
    return cli->WaitFor("Ctrl-C 断开。\n", 60s) && prov->WaitFor("Ctrl-C 断开并还原。\n", 30s);
  }

  void disconnect() {
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(30s), 0) << cli->Output();
    prov->Signal(SIGINT);
    EXPECT_EQ(prov->Wait(30s), 0) << prov->Output();
    EXPECT_EQ(lab.Snapshot("a"), beforeA);
    EXPECT_EQ(lab.Snapshot("b"), beforeB);
  }

  // A TCP connection from b: "" when it was made, else the shell's complaint.
  std::string tcpFromB(const std::string& addr, int port) {
    test::Run r = lab.Exec("b", {"timeout", "5", "bash", "-c",
                           "exec 3<>/dev/tcp/" + addr + "/" + std::to_string(port) + " && echo ok"});
    return r.status == 0 ? "" : r.err + (r.status == 124 ? "timed out" : "");
  }

  // The address the lab's echo server saw b's IPv6 request come from
  // ("[addr]"), or curl's complaint.
  std::string echo6SeesB() {
    test::Run r = lab.Exec("b", {"curl", "-s", "-S", "-6", "-m", "10", "http://[2001:db8::80]/"}, {.timeout = 20s});
    if (r.status != 0) return "curl: " + r.err;
    return r.out.substr(0, r.out.rfind(':'));
  }

  // The address the lab's DNS saw b's question come from (whoami).
  std::string dnsSeesB() {
    test::Run r = lab.Exec("b", {"getent", "ahostsv4", "whoami.wux.test"}, {.timeout = 20s});
    return r.out.substr(0, r.out.find(' '));
  }

  // With a provider that has no IPv6.
  void expectGuarded(const std::vector<std::string>& labOptions) {
    start(labOptions, false);
    ASSERT_EQ(tcpFromB("2001:db8::80", 80), "");
    ASSERT_EQ(dnsSeesB(), "203.0.113.20");

    ASSERT_TRUE(connect()) << cli->Output() << "\n---\n" << prov->Output();
    EXPECT_NE(cli->Output().find("\nIPv6 已屏蔽(对方没有经隧道提供 IPv6),DNS 经对方解析。\n"
                                 "对方只分享上网:他家里的网络(路由器、打印机等)和他本机的服务从这里访问不到。\n\n已连接 —— "),
              std::string::npos)
        << cli->Output();
    // Global IPv6 is refused at once (no time-out); the LAN's IPv6 stays.
    const std::string refused = tcpFromB("2001:db8::80", 80);
    EXPECT_TRUE(refused.find("No route to host") != std::string::npos ||
                refused.find("Network is unreachable") != std::string::npos)
        << refused;
    EXPECT_EQ(tcpFromB("2001:db8:b::1", 53), "");
    // The question reaches the lab's DNS from the provider's home.
    EXPECT_EQ(dnsSeesB(), "203.0.113.10");
    std::string viaA = ReadAll("/run/wux-lab/" + lab.Name() + "/dns-ra.log");
    EXPECT_NE(viaA.find("udp 192.168.10.2 forward"), std::string::npos) << viaA;

    disconnect();
    EXPECT_EQ(tcpFromB("2001:db8::80", 80), "");
    EXPECT_EQ(dnsSeesB(), "203.0.113.20");
  }

  Lab lab{Lab::UniqueName("g")};
  TempDir homeA, homeB, logs;
  std::string tunA, tunB, beforeA, beforeB;
  std::unique_ptr<Proc> prov, cli;
};

TEST_F(GuardLab, IPv6IsRefusedAndDNSGoesThroughTheFriendWhileJoined) { expectGuarded({"--ipv6", "--dns"}); }

// A resolver on loopback (a local stub) must not keep the questions home.
TEST_F(GuardLab, ALoopbackStubIsBypassedToo) { expectGuarded({"--ipv6", "--dns-stub", "b"}); }

// The provider has IPv6: the joiner's IPv6 reaches the internet through it
// (NAT66: the server sees the provider's address), wux's own IPv6 servers
// stay on the joiner's own route, and both homes end as they were.
TEST_F(GuardLab, IPv6GoesThroughTheFriendWhenTheProviderHasIt) {
  start({"--ipv6", "--dns"});
  ASSERT_EQ(echo6SeesB(), "[2001:db8:b::2]");
  // The STUN servers by their IPv6 addresses too: they must stay reachable
  // outside the tunnel.
  ASSERT_TRUE(connect({{"WUX_STUN_SERVERS", "203.0.113.3:3478,203.0.113.4:3478,[2001:db8::3]:3478"}}))
      << cli->Output() << "\n---\n" << prov->Output();
  EXPECT_NE(cli->Output().find("\nIPv6 经隧道从对方的网络出去,DNS 经对方解析。\n"
                               "对方只分享上网:他家里的网络(路由器、打印机等)和他本机的服务从这里访问不到。\n\n已连接 —— "), std::string::npos)
      << cli->Output();
  EXPECT_EQ(echo6SeesB(), "[2001:db8:a::2]");
  test::Run viaTunnel = lab.Exec("b", {"ip", "-6", "route", "get", "2001:db8::80"});
  EXPECT_NE(viaTunnel.out.find("dev " + tunB), std::string::npos) << viaTunnel.out;
  test::Run pinned = lab.Exec("b", {"ip", "-6", "route", "get", "2001:db8::3"});
  EXPECT_NE(pinned.out.find("dev eth0"), std::string::npos) << pinned.out;
  // The LAN's IPv6 stays on the LAN.
  EXPECT_EQ(tcpFromB("2001:db8:b::1", 53), "");
  EXPECT_EQ(dnsSeesB(), "203.0.113.10");
  disconnect();
  EXPECT_EQ(echo6SeesB(), "[2001:db8:b::2]");
}

// Where IPv4 cannot be punched (both homes behind symmetric NATs, no relay)
// the dual-stack socket pairs over IPv6, and the tunnel works on it.
TEST_F(GuardLab, PairsOverIPv6WhereIPv4CannotPunch) {
  start({"--ipv6", "--dns", "--nat-a", "sym", "--nat-b", "sym"});
  ASSERT_TRUE(connect()) << cli->Output() << "\n---\n" << prov->Output();
  EXPECT_NE(cli->Output().find("直连成功: [2001:db8:a::2]:"), std::string::npos) << cli->Output();
  test::Run mtu = lab.Exec("b", {"ip", "link", "show", "dev", tunB});
  EXPECT_NE(mtu.out.find("mtu 1400 "), std::string::npos) << mtu.out;
  std::string o = lab.Exec("b", {"curl", "-s", "-m", "10", "http://203.0.113.80/"}).out;
  EXPECT_EQ(o.substr(0, o.find(':')), "203.0.113.10");
  EXPECT_EQ(echo6SeesB(), "[2001:db8:a::2]");
  disconnect();
}

// The homes reach the servers over IPv6 but not each other: the IPv6
// candidates never answer, the IPv4 path is used, and IPv6 still goes
// through the provider inside the tunnel.
TEST_F(GuardLab, AnUnansweredIPv6CandidateLeavesTheIPv4Path) {
  start({"--ipv6-isolated", "--dns"});
  ASSERT_TRUE(connect()) << cli->Output() << "\n---\n" << prov->Output();
  EXPECT_NE(cli->Output().find("直连成功: 203.0.113.10:"), std::string::npos) << cli->Output();
  EXPECT_EQ(echo6SeesB(), "[2001:db8:a::2]");
  disconnect();
}

TEST_F(GuardLab, KeepSettingsLeaveIPv6AndDNSAlone) {
  start({"--ipv6", "--dns"});
  ASSERT_TRUE(connect({{"WUX_KEEP_IPV6", "1"}, {"WUX_KEEP_DNS", "1"}})) << cli->Output();
  EXPECT_NE(cli->Output().find("\nIPv6 照常从本机网络出去(WUX_KEEP_IPV6),DNS 照常用本机的设置(WUX_KEEP_DNS)。\n"),
            std::string::npos)
      << cli->Output();
  EXPECT_EQ(tcpFromB("2001:db8::80", 80), "");
  EXPECT_EQ(dnsSeesB(), "203.0.113.20");
  disconnect();
}

// A join killed outright, then the machine rebooted: the run-time journal
// goes with /run, and the journal kept across the reboot alone brings back
// the resolver file (content, mode, owner) on `wux cleanup`.
TEST_F(GuardLab, AKilledJoinsResolverFileComesBackAfterAReboot) {
  start({"--ipv6", "--dns"});
  const std::string file = "/etc/netns/" + lab.Ns("b") + "/resolv.conf";
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::chown(file.c_str(), 0, 4), 0);
  auto resolver = [&] {
    return lab.Exec("b", {"stat", "-c", "%F %a %u:%g", "/etc/resolv.conf"}).out +
           lab.Exec("b", {"cat", "/etc/resolv.conf"}).out;
  };
  const std::string before = resolver();
  TempDir state;
  ASSERT_TRUE(connect({{"WUX_STATE_DIR", state.path()}})) << cli->Output();
  cli->Signal(SIGKILL);
  cli->Wait(10s);
  EXPECT_NE(resolver().find("nameserver 10.72."), std::string::npos) << resolver();
  // The reboot: the run-time state is gone.
  for (const std::string& f : ListDir(state.path())) std::filesystem::remove(state.file(f));
  ASSERT_FALSE(ListDir(homeB.file("persist")).empty());

  test::Run r = lab.Exec("b", {program(), "cleanup"}, envFor("b", {{"WUX_STATE_DIR", state.path()}}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("已把它留下的系统设置"), std::string::npos) << r.out;
  EXPECT_EQ(resolver(), before);
  for (const std::string& f : ListDir(homeB.file("persist"))) EXPECT_FALSE(f.ends_with(".journal")) << f;
  prov->Signal(SIGINT);
  EXPECT_EQ(prov->Wait(30s), 0) << prov->Output();
}

TEST_F(GuardLab, ATakenDNSPortEndsTheProviderWithAClearErrorAndRestores) {
  start({"--ipv6", "--dns"});
  // A resolver of the provider's own on every address takes port 53 of the
  // overlay address too.
  lab.Bg("a", logs.file("squat.log"),
         {"python3", "-c",
          "import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('0.0.0.0',53)); "
          "print('bound',flush=True); time.sleep(600)"});
  for (int i = 0; i < 100 && ReadAll(logs.file("squat.log")).find("bound") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  prov = spawn("a", {"invite"});
  ASSERT_TRUE(prov->WaitFor("\n\n  （本次会合点", 20s)) << prov->Output();
  std::smatch m;
  std::string o = prov->Output();
  ASSERT_TRUE(std::regex_search(o, m, std::regex("\n  wux join (\\S+)\n")));
  cli = spawn("b", {"join", m[1]});
  EXPECT_EQ(prov->Wait(60s), 1);
  EXPECT_NE(prov->Output().find("wux: 无法为对方转发 DNS(对方可以设 WUX_KEEP_DNS=1 用自己的 DNS): "),
            std::string::npos)
      << prov->Output();
  EXPECT_NE(prov->Output().find("10.72.0.1:53"), std::string::npos) << prov->Output();
  // The joiner either never connected or is interrupted now.
  cli->Signal(SIGINT);
  cli->Wait(30s);
  EXPECT_EQ(lab.Snapshot("a"), beforeA);
  EXPECT_EQ(lab.Snapshot("b"), beforeB);
}

}  // namespace
}  // namespace wux::test
