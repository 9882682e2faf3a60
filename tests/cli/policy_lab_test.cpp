// What a friend gets through the provider, end to end in the namespace lab
// (provider a, whose home LAN holds a second host with a web server and a
// router with an admin page and a cloud metadata address; joiner b): by
// default the internet and DNS through the friend, nothing of the
// provider's home or of the provider itself, the rate cap holding; with
// WUX_ALLOW_LAN=1 the home too. The quota ends the connection on both
// sides; a new network of the provider's is fenced while sharing. Each
// run leaves both hosts as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>
#include <string>
#include <thread>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;
using Out = wux::test::Run;

class PolicyLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  }

  void start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> opts = {"--stun", "--echo", "--home-lan", "a", "--rendezvous", RendezvousPath()};
    opts.insert(opts.end(), more.begin(), more.end());
    lab.Up(opts);
    const int unit = 40 + (getpid() % 40) * 2;
    tunA = "utun" + std::to_string(unit);
    tunB = "utun" + std::to_string(unit + 1);
    for (const char* side : {"a", "b"}) {
      Out init = lab.Exec(side, {WuxTesthooksPath(), "init", std::string(side) == "a" ? "提供方" : "使用方"}, envFor(side));
      ASSERT_EQ(init.status, 0) << init.out << init.err;
    }
    // A service of the provider's own, on every IPv4 address it has.
    lab.Bg("a", logs.file("own.log"), {"python3", SourceDir() + "/tests/lab/echo_server.py", "0.0.0.0", "8080"});
    beforeA = lab.Snapshot("a");
    beforeB = lab.Snapshot("b");
  }

  RunOptions envFor(const std::string& side, const std::map<std::string, std::string>& extra = {}) {
    RunOptions o = LabWuxEnv(side == "a" ? homeA.path() : homeB.path(), side == "a" ? tunA : tunB);
    for (const auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  std::unique_ptr<Proc> spawn(const std::string& side, std::vector<std::string> args,
                              const std::map<std::string, std::string>& extra, const std::string& log) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.Ns(side), WuxTesthooksPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Proc>(argv, envFor(side, extra), logs.file(log));
  }

  // Invite in a with the provider's settings, join in b; true once both
  // are connected.
  ::testing::AssertionResult connect(const std::map<std::string, std::string>& providerEnv, const std::string& run) {
    prov = spawn("a", {"invite"}, providerEnv, run + "-a.log");
    if (!prov->WaitFor("\n\n  （本次会合点", 20s)) return ::testing::AssertionFailure() << prov->Output();
    std::smatch m;
    const std::string o = prov->Output();
    if (!std::regex_search(o, m, std::regex("\n  wux join (\\S+)\n"))) return ::testing::AssertionFailure() << o;
    cli = spawn("b", {"join", m[1]}, {}, run + "-b.log");
    if (!cli->WaitFor("Ctrl-C 断开。\n", 60s) || !prov->WaitFor("Ctrl-C 断开并还原。\n", 30s))
      return ::testing::AssertionFailure() << cli->Output() << "\n---\n" << prov->Output();
    return ::testing::AssertionSuccess();
  }

  void disconnect() {
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(30s), 0) << cli->Output();
    prov->Signal(SIGINT);
    EXPECT_EQ(prov->Wait(30s), 0) << prov->Output();
    expectAsBefore();
  }

  void expectAsBefore() {
    EXPECT_EQ(lab.Snapshot("a"), beforeA);
    EXPECT_EQ(lab.Snapshot("b"), beforeB);
  }

  // What answered b's request for url (the echo server's view of the
  // caller's address), or "" when nothing did within a few seconds.
  std::string fromB(const std::string& url, const char* limit = "4") {
    Out r = lab.Exec("b", {"curl", "-s", "-g", "-m", limit, url}, {.timeout = 20s});
    return r.status == 0 ? r.out.substr(0, r.out.rfind(':')) : "";
  }

  // Mbit/s of iperf3 TCP from b to the internet's server (down: the reverse).
  double iperf(bool down) {
    std::vector<std::string> argv = {"iperf3", "-c", "203.0.113.1", "-t", "4", "-J"};
    if (down) argv.push_back("-R");
    Out r = lab.Exec("b", argv, {.timeout = 40s});
    std::smatch m;
    const std::regex sum("\"sum_received\":\\s*\\{[^}]*\"bits_per_second\":\\s*([0-9.e+]+)");
    if (r.status != 0 || !std::regex_search(r.out, m, sum)) {
      ADD_FAILURE() << r.out << r.err;
      return -1;
    }
    return std::stod(m[1]) / 1e6;
  }

  Lab lab{Lab::UniqueName("po")};
  TempDir homeA, homeB, logs;
  std::string tunA, tunB, beforeA, beforeB;
  std::unique_ptr<Proc> prov, cli;
};

// The table of destinations by mode, a rate cap in the first run.
TEST_F(PolicyLab, DestinationsByMode) {
  start({"--ipv6", "--dns"});
  lab.Bg("inet", logs.file("iperf.log"), {"iperf3", "-s", "-B", "203.0.113.1"});
  struct Dest {
    const char* what;
    std::string url;
    std::string seen;  // how the server sees b when it is reached (at least the start of it)
    bool internet;     // reached in both modes
  };
  const std::vector<Dest> dests = {
      {"the internet", "http://203.0.113.80/", "203.0.113.10", true},
      {"the internet over IPv6", "http://[2001:db8::80]/", "[2001:db8:a::2]", true},
      {"a host on the provider's LAN", "http://192.168.10.3/", "192.168.10.2", false},
      {"the same over IPv6", "http://[2001:db8:a::3]/", "[2001:db8:a::2]", false},
      {"the provider's router", "http://192.168.10.1/", "192.168.10.2", false},
      {"the cloud metadata address", "http://169.254.169.254/", "192.168.10.2", false},
      {"the provider itself", "http://192.168.10.2:8080/", "10.72.", false},  // b's overlay address
      {"the provider on the tunnel's address", "http://10.72.0.1:8080/", "10.72.", false},
  };
  struct Mode {
    const char* name;
    std::map<std::string, std::string> env;
    std::string inviteLine, joinLine;
  };
  const std::vector<Mode> modes = {
      {"internet only, capped",
       {{"WUX_RATE", "20mbit"}},
       "  朋友只能经你的网络上互联网,碰不到你家里的网络(路由器、打印机、NAS 等)和本机的服务(要放开,设 "
       "WUX_ALLOW_LAN=1)。\n  每个朋友上下行各限速 20mbit(WUX_RATE)。\n\n",
       "\n对方只分享上网:他家里的网络(路由器、打印机等)和他本机的服务从这里访问不到;对方给你上下行各限速 20mbit。\n"},
      {"the home too",
       {{"WUX_ALLOW_LAN", "1"}},
       "  ⚠ WUX_ALLOW_LAN=1:朋友除了上网,还能访问你家里的网络(路由器、打印机、NAS 等)和本机的服务。\n\n",
       "\n对方也开放了他家里的网络(WUX_ALLOW_LAN):他的路由器、打印机等设备你都能访问。\n"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const bool lan = mode.env.contains("WUX_ALLOW_LAN");
    ASSERT_TRUE(connect(mode.env, lan ? "lan" : "inet"));
    EXPECT_NE(prov->Output().find(mode.inviteLine), std::string::npos) << prov->Output();
    EXPECT_LT(prov->Output().find(mode.inviteLine), prov->Output().find("wux join ")) << prov->Output();
    EXPECT_NE(cli->Output().find(mode.joinLine), std::string::npos) << cli->Output();
    // All at once: each blocked one waits out its time limit.
    std::vector<std::future<std::string>> seen;
    for (const Dest& d : dests) seen.push_back(std::async(std::launch::async, [&, url = d.url] { return fromB(url); }));
    for (size_t i = 0; i < dests.size(); ++i) {
      SCOPED_TRACE(dests[i].what);
      const std::string got = seen[i].get();
      if (dests[i].internet || lan) {
        EXPECT_TRUE(got.starts_with(dests[i].seen)) << got;
      } else {
        EXPECT_EQ(got, "");
      }
    }
    // DNS through the friend, answered from the provider's home.
    Out dns = lab.Exec("b", {"getent", "ahostsv4", "whoami.wux.test"}, {.timeout = 20s});
    EXPECT_EQ(dns.out.substr(0, dns.out.find(' ')), "203.0.113.10") << dns.out << dns.err;
    if (mode.env.contains("WUX_RATE")) {
      for (bool down : {false, true}) {
        const double mbit = iperf(down);
        EXPECT_GT(mbit, 0) << (down ? "down" : "up");
        EXPECT_LE(mbit, 20.0) << (down ? "down" : "up");
      }
    }
    disconnect();
  }
}

// The quota ends the friend's connection: the provider says so and ends
// as a finished run, the joiner is told why and ends as a lost one.
TEST_F(PolicyLab, TheQuotaEndsTheConnectionOnBothSides) {
  start();
  lab.Bg("inet", logs.file("iperf.log"), {"iperf3", "-s", "-B", "203.0.113.1"});
  ASSERT_TRUE(connect({{"WUX_QUOTA", "2MiB"}}, "quota"));
  EXPECT_NE(cli->Output().find(";对方给你这次最多 2MiB 流量,用满即断开。\n"), std::string::npos) << cli->Output();
  (void)lab.Exec("b", {"iperf3", "-c", "203.0.113.1", "-n", "8M"}, {.timeout = 30s});
  EXPECT_EQ(prov->Wait(30s), 0) << prov->Output();
  EXPECT_EQ(cli->Wait(30s), 1) << cli->Output();
  EXPECT_TRUE(prov->Output().ends_with("\n这次连接的流量已达到上限 2MiB(WUX_QUOTA),断开朋友的连接。\n\n"
                                       "正在断开并还原系统设置…\n"))
      << prov->Output();
  EXPECT_TRUE(cli->Output().ends_with(
      "wux: 连接已断开: 这次连接的流量已达到提供方设的上限(WUX_QUOTA),提供方断开了连接\n"))
      << cli->Output();
  expectAsBefore();
  // The run's traffic is in both sides' counters.
  for (const char* side : {"a", "b"}) {
    Out peers = lab.Exec(side, {WuxTesthooksPath(), "peers"}, envFor(side));
    EXPECT_NE(peers.out.find("MB"), std::string::npos) << side << ": " << peers.out;
  }
}

// A network the provider joins while sharing is fenced within seconds:
// before, its host is the internet to the friend; after, home.
TEST_F(PolicyLab, ANewNetworkOfTheProviderIsFencedWhileSharing) {
  start();
  // 198.51.100.1 is the provider's router: reached through the default
  // route at first, on the provider's own link once it has an address there.
  ASSERT_EQ(lab.Exec("ra", {"ip", "addr", "add", "198.51.100.1/24", "dev", "lan"}).status, 0);
  lab.Bg("ra", logs.file("new.log"), {"python3", SourceDir() + "/tests/lab/echo_server.py", "198.51.100.1", "80"});
  ASSERT_TRUE(connect({}, "new"));
  std::string seen;
  for (int i = 0; i < 20 && seen.empty(); ++i) seen = fromB("http://198.51.100.1/", "2");
  EXPECT_EQ(seen, "192.168.10.2");

  ASSERT_EQ(lab.Exec("a", {"ip", "addr", "add", "198.51.100.2/24", "dev", "eth0"}).status, 0);
  // The address change starts a recovery on the provider's side; once the
  // tunnel carries traffic again the new network is fenced.
  bool fenced = false;
  for (int i = 0; i < 30 && !fenced; ++i) {
    fenced = fromB("http://203.0.113.80/", "2") == "203.0.113.10" && fromB("http://198.51.100.1/", "2").empty();
    if (!fenced) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(fenced) << cli->Output() << "\n---\n" << prov->Output();
  ASSERT_EQ(lab.Exec("a", {"ip", "addr", "del", "198.51.100.2/24", "dev", "eth0"}).status, 0);
  disconnect();
}

}  // namespace
}  // namespace wux::test
