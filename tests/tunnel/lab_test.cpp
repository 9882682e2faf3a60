// Real tunnels in network namespaces: wireguard-go, TUN, iproute2 and
// nftables inside the lab. Every test compares before/after snapshots of the
// hosts it touched (links, addresses, routes, forwarding, ruleset) and checks
// that no process is left in them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lab.hpp"
#include "lab_driver.hpp"
#include "support.hpp"

extern char** environ;

namespace wux::tunnel {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using namespace labtest;

class TunnelLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_GE(sodium_init(), 0);
  }
  std::string Exec(Lab& lab, const std::string& host, const std::vector<std::string>& argv) {
    auto r = lab.Exec(host, argv);
    return r.out + r.err;
  }
  // No process (no wireguard-go) is left in the host's namespace.
  void ExpectNoProcesses(Lab& lab, const std::string& host) {
    auto r = test::RunProgram({"ip", "netns", "pids", lab.Ns(host)});
    EXPECT_EQ(TrimSpace(r.out), "") << "processes left in " << host;
  }
  // A one-shot TCP server on server:addr answers the address the client's
  // connection came from; returns what the client read.
  std::string Exchange(Lab& lab, const std::string& server, const std::string& addr, const std::string& client) {
    std::thread srv([&] {
      lab.Exec(server, {"timeout", "20", "python3", "-c",
                        "import socket\ns=socket.create_server(('" + addr +
                            "',8080))\nc,a=s.accept()\nc.sendall(a[0].encode())\nc.close()"});
    });
    auto r = lab.Exec(client, {"timeout", "20", "python3", "-c",
                               "import socket,time\n"
                               "for i in range(100):\n"
                               "  try:\n"
                               "    c=socket.create_connection(('" + addr + "',8080),timeout=2); break\n"
                               "  except OSError: time.sleep(0.1)\n"
                               "print(c.recv(100).decode())"});
    srv.join();
    return std::string(TrimSpace(r.out + r.err));
  }
  static std::string Peer(const std::string& pub, const std::string& ep, const std::string& allowed, int ka) {
    return pub + "|" + ep + "|" + allowed + "|" + std::to_string(ka);
  }
};

TEST_F(TunnelLab, ClientUpDown) {
  Lab lab(Lab::UniqueName("tc"));
  lab.Up();
  std::string before = lab.Snapshot("a");
  KeyPair me = NewKeys(), peer = NewKeys();
  Driver d(lab.Ns("a"), "utun41",
           {"client", me.priv, "51820", "10.72.3.4/32", "1380", Peer(peer.pub, "203.0.113.20:51820", "-", 0)});
  ASSERT_EQ(d.Line(), "up utun41");
  EXPECT_NE(Exec(lab, "a", {"ip", "-br", "addr", "show", "utun41"}).find("10.72.3.4/32"), std::string::npos);
  EXPECT_NE(Exec(lab, "a", {"ip", "link", "show", "utun41"}).find("mtu 1380"), std::string::npos);
  std::string routes = Exec(lab, "a", {"ip", "-4", "route", "show"});
  EXPECT_NE(routes.find("0.0.0.0/1 dev utun41"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev utun41"), std::string::npos) << routes;
  EXPECT_NE(routes.find("203.0.113.20 via 192.168.10.1 dev eth0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default via 192.168.10.1 dev eth0"), std::string::npos) << routes;

  EXPECT_EQ(d.Cmd("up"), "up error: wux: 隧道已经启动");
  EXPECT_EQ(d.Cmd("name"), "name utun41");
  EXPECT_EQ(d.Cmd("down"), "down ok");
  EXPECT_EQ(d.Cmd("name"), "name ");
  EXPECT_EQ(lab.Snapshot("a"), before);
  // Up again after Down, then end through the driver's own teardown.
  EXPECT_EQ(d.Cmd("up"), "up utun41");
  int status = -1;
  EXPECT_EQ(d.Finish(&status), "down ok");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lab.Snapshot("a"), before);
  ExpectNoProcesses(lab, "a");
  EXPECT_FALSE(test::Exists("/var/run/wireguard/utun41.sock"));
}

TEST_F(TunnelLab, ProviderUpDown) {
  Lab lab(Lab::UniqueName("tp"));
  lab.Up();
  std::string before = lab.Snapshot("b");
  KeyPair me = NewKeys(), p1 = NewKeys(), p2 = NewKeys();
  Driver d(lab.Ns("b"), "utun42",
           {"provider", me.priv, "0", "10.72.0.1/32", "0", Peer(p1.pub, "-", "10.72.0.2/32", 0),
            Peer(p2.pub, "203.0.113.10:4000", "10.72.5.9/32", 0)});
  ASSERT_EQ(d.Line(), "up utun42");
  std::string routes = Exec(lab, "b", {"ip", "-4", "route", "show"});
  EXPECT_NE(routes.find("10.72.0.2 dev utun42"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.72.5.9 dev utun42"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_NE(Exec(lab, "b", {"ip", "link", "show", "utun42"}).find("mtu 1420"), std::string::npos);
  // Listen port 0: the device picked one, and the tunnel reads it back.
  std::string stats = d.Cmd("stats");
  EXPECT_NE(stats.find(p1.pub + ":0:0:0"), std::string::npos) << stats;
  std::string port = d.Cmd("port");
  EXPECT_TRUE(std::regex_match(port, std::regex("port [1-9][0-9]*"))) << port;
  EXPECT_NE(Exec(lab, "b", {"ss", "-Hlun"}).find(":" + port.substr(5) + " "), std::string::npos);
  EXPECT_EQ(d.Finish(), "down ok");
  EXPECT_EQ(lab.Snapshot("b"), before);
  ExpectNoProcesses(lab, "b");
}

TEST_F(TunnelLab, TakenPortFailsAndLeavesNothing) {
  Lab lab(Lab::UniqueName("tk"));
  lab.Up();
  lab.Bg("a", "/dev/null",
         {"python3", "-c",
          "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('0.0.0.0',51830))\n"
          "time.sleep(120)"});
  for (int i = 0; i < 100 && Exec(lab, "a", {"ss", "-Hlun", "sport = :51830"}).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  std::string before = lab.Snapshot("a");
  auto pidsBefore = test::RunProgram({"ip", "netns", "pids", lab.Ns("a")}).out;
  KeyPair me = NewKeys(), peer = NewKeys();
  Driver d(lab.Ns("a"), "utun43",
           {"client", me.priv, "51830", "10.72.3.4/32", "0", Peer(peer.pub, "203.0.113.20:51820", "-", 0)});
  std::string l = d.Line();
  EXPECT_TRUE(l.starts_with("up error: wux: 启动 WireGuard 设备失败(UDP 端口 51830 可能被占用,打洞用的 socket "
                            "要先关掉): "))
      << l;
  int status = 0;
  d.Finish(&status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(lab.Snapshot("a"), before);
  EXPECT_EQ(test::RunProgram({"ip", "netns", "pids", lab.Ns("a")}).out, pidsBefore);
  EXPECT_FALSE(test::Exists("/var/run/wireguard/utun43.sock"));
  // The device's own complaint reached standard output in our format.
  bool seen = false;
  for (const auto& line : d.Log())
    seen |= std::regex_match(line, std::regex(R"(ERROR: wux/wg: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)"));
  EXPECT_TRUE(seen);
}

TEST_F(TunnelLab, ExitThenRestoreLeavesRulesetAndForwarding) {
  Lab lab(Lab::UniqueName("te"));
  lab.Up();
  // A ruleset of the system's own that must stay untouched.
  lab.Exec("b", {"nft", "add", "table", "inet", "sysown"});
  lab.Exec("b", {"nft", "add", "chain", "inet", "sysown", "in", "{ type filter hook input priority 0; }"});
  std::string before = lab.Snapshot("b");
  ASSERT_NE(before.find("## forwarding\n0\n"), std::string::npos) << before;
  KeyPair me = NewKeys(), p1 = NewKeys();
  Driver d(lab.Ns("b"), "utun44",
           {"provider", me.priv, "51820", "10.72.0.1/32", "0", Peer(p1.pub, "-", "10.72.0.2/32", 0)});
  ASSERT_EQ(d.Line(), "up utun44");
  EXPECT_EQ(d.Cmd("exit"), "exit ok");
  EXPECT_EQ(TrimSpace(Exec(lab, "b", {"sysctl", "-n", "net.ipv4.ip_forward"})), "1");
  std::string table = Exec(lab, "b", {"nft", "list", "table", "ip", "wux_utun44"});
  EXPECT_NE(table.find("ip saddr 10.72.0.0/16 oifname \"eth0\" masquerade"), std::string::npos) << table;
  EXPECT_TRUE(Exec(lab, "b", {"sh", "-c", "ls /tmp/wux-*.nft 2>/dev/null"}).empty());
  EXPECT_EQ(d.Cmd("restore"), "restore ok");
  EXPECT_EQ(d.Cmd("restore"), "restore ok");  // once only, same result
  EXPECT_EQ(d.Finish(), "down ok");
  EXPECT_EQ(lab.Snapshot("b"), before);
  ExpectNoProcesses(lab, "b");
}

TEST_F(TunnelLab, ExitRefusedWhenDefaultRouteIsInTheTunnel) {
  Lab lab(Lab::UniqueName("tx"));
  lab.Up();
  std::string before = lab.Snapshot("a");
  KeyPair me = NewKeys(), peer = NewKeys();
  Driver d(lab.Ns("a"), "utun45",
           {"client", me.priv, "51820", "10.72.3.4/32", "0", Peer(peer.pub, "203.0.113.20:51820", "-", 0)});
  ASSERT_EQ(d.Line(), "up utun45");
  lab.Exec("a", {"ip", "route", "replace", "default", "dev", "utun45"});
  EXPECT_EQ(d.Cmd("exit"), "exit error: wux: 默认路由走的是隧道网卡 utun45 —— 本机正在当使用方,不能同时当提供方出口");
  lab.Exec("a", {"ip", "route", "replace", "default", "via", "192.168.10.1", "dev", "eth0"});
  EXPECT_EQ(d.Finish(), "down ok");
  EXPECT_EQ(lab.Snapshot("a"), before);
  ExpectNoProcesses(lab, "a");
}

// A driver killed outright (SIGKILL: no unwinding at all) takes its engine
// along, and with the engine the interface: nothing of the tunnel keeps
// running. The bound is generous; the outcome is what is checked.
TEST_F(TunnelLab, KilledOwnerTakesTheEngineAndInterfaceAlong) {
  Lab lab(Lab::UniqueName("tz"));
  lab.Up();
  KeyPair me = NewKeys(), peer = NewKeys();
  Driver d(lab.Ns("a"), "utun48",
           {"client", me.priv, "51820", "10.72.3.4/32", "0", Peer(peer.pub, "203.0.113.20:51820", "-", 0)});
  ASSERT_EQ(d.Line(), "up utun48");
  ASSERT_FALSE(TrimSpace(test::RunProgram({"ip", "netns", "pids", lab.Ns("a")}).out).empty());
  d.Kill();
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = TrimSpace(test::RunProgram({"ip", "netns", "pids", lab.Ns("a")}).out).empty() &&
           Exec(lab, "a", {"ip", "-br", "link"}).find("utun48") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "engine or interface left: " << Exec(lab, "a", {"ip", "-br", "link"});
  EXPECT_FALSE(test::Exists("/var/run/wireguard/utun48.sock"));
}

// Host a (client) and host b (provider) behind two endpoint-independent
// NATs: each side's endpoint is the other router's public address with the
// same port. Traffic flows both ways, and through b's exit to the internet.
TEST_F(TunnelLab, TwoNamespacesPassTraffic) {
  Lab lab(Lab::UniqueName("tt"));
  lab.Up({"--echo"});
  std::string beforeA = lab.Snapshot("a"), beforeB = lab.Snapshot("b");
  KeyPair ka = NewKeys(), kb = NewKeys();
  Driver b(lab.Ns("b"), "utun47",
           {"provider", kb.priv, "51851", "10.72.0.1/32", "0", Peer(ka.pub, "203.0.113.10:51850", "10.72.0.2/32", 2)});
  ASSERT_EQ(b.Line(), "up utun47");
  Driver a(lab.Ns("a"), "utun46",
           {"client", ka.priv, "51850", "10.72.0.2/32", "0", Peer(kb.pub, "203.0.113.20:51851", "-", 2)});
  ASSERT_EQ(a.Line(), "up utun46");

  // Both directions over the overlay: the server answers with the address
  // the connection came from.
  EXPECT_EQ(Exchange(lab, "b", "10.72.0.1", "a"), "10.72.0.2");
  EXPECT_EQ(Exchange(lab, "a", "10.72.0.2", "b"), "10.72.0.1");
  std::string sa = a.Cmd("stats");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sa, m, std::regex(kb.pub + ":(\\d+):(\\d+):(\\d+)"))) << sa;
  EXPECT_GT(std::stoull(m[1]), 0u);
  EXPECT_GT(std::stoull(m[3]), 0u);

  // b as the exit: a's requests to the internet leave from b's router.
  auto direct = lab.Exec("b", {"curl", "-s", "--max-time", "5", "http://203.0.113.80/"});
  EXPECT_TRUE(direct.out.starts_with("203.0.113.20:")) << direct.out;
  EXPECT_EQ(b.Cmd("exit"), "exit ok");
  auto r = lab.Exec("a", {"curl", "-s", "--max-time", "10", "http://203.0.113.80/"});
  EXPECT_TRUE(r.out.starts_with("203.0.113.20:")) << r.out << r.err;
  EXPECT_EQ(b.Cmd("restore"), "restore ok");

  EXPECT_EQ(a.Finish(), "down ok");
  EXPECT_EQ(b.Finish(), "down ok");
  EXPECT_EQ(lab.Snapshot("a"), beforeA);
  EXPECT_EQ(lab.Snapshot("b"), beforeB);
  ExpectNoProcesses(lab, "a");
  ExpectNoProcesses(lab, "b");
}

}  // namespace
}  // namespace wux::tunnel
