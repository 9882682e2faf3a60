// invite and join end to end in the namespace lab: a provider behind NAT A,
// a client behind NAT B, STUN servers, the rendezvous service and an HTTP
// server that answers with the caller's address on the "internet".
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

using Out = wux::test::Run;
const std::string kEcho = "http://203.0.113.80/";

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  }

  void start(const std::vector<std::string>& labOptions) {
    std::vector<std::string> opts = {"--stun", "--echo", "--rendezvous", RendezvousPath()};
    opts.insert(opts.end(), labOptions.begin(), labOptions.end());
    lab.Up(opts);
    const int unit = 40 + (getpid() % 40) * 2;
    tunA = "utun" + std::to_string(unit);
    tunB = "utun" + std::to_string(unit + 1);
    for (const char* side : {"a", "b"}) {
      Out init = wux(side, {"init", std::string(side) == "a" ? "提供方" : "使用方"});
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

  Out wux(const std::string& side, std::vector<std::string> args) {
    args.insert(args.begin(), program());
    return lab.Exec(side, args, envFor(side));
  }

  std::unique_ptr<Proc> spawn(const std::string& side, std::vector<std::string> args,
                              std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.Ns(side), program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Proc>(argv, envFor(side, extra), logs.file(side + ".log"));
  }


  // The address the echo server saw the side's request come from.
  std::string seenFrom(const std::string& side) {
    std::string o = lab.Exec(side, {"curl", "-s", "-m", "10", kEcho}).out;
    return o.substr(0, o.find(':'));
  }

  // The address b's web traffic is seen from once it is `want` (tried for
  // about 10 s: a path that just moved may still be settling), else the last.
  std::string bSeenAs(const std::string& want) {
    std::string via = seenFrom("b");
    for (int i = 0; i < 40 && via != want; ++i) {
      std::this_thread::sleep_for(250ms);
      via = seenFrom("b");
    }
    return via;
  }

  // Starts invite in a and returns the code it printed.
  std::string invite(std::unique_ptr<Proc>& p, std::map<std::string, std::string> extra = {}) {
    p = spawn("a", {"invite"}, extra);
    EXPECT_TRUE(p->WaitFor("\n\n  （本次会合点", 20s)) << p->Output();
    std::smatch m;
    std::string outp = p->Output();
    if (!std::regex_search(outp, m, std::regex("\n  wux join (\\S+)\n"))) return "";
    return m[1];
  }

  // Invites on a, joins on b and waits until both sides print 已连接.
  ::testing::AssertionResult connected(std::unique_ptr<Proc>& prov, std::unique_ptr<Proc>& cli) {
    const std::string code = invite(prov);
    if (code.empty()) return ::testing::AssertionFailure() << "no invite code\n" << prov->Output();
    cli = spawn("b", {"join", code});
    if (!cli->WaitFor("Ctrl-C 断开。\n", 60s))
      return ::testing::AssertionFailure() << cli->Output() << "\n---\n" << prov->Output();
    if (!prov->WaitFor("Ctrl-C 断开并还原。\n", 30s)) return ::testing::AssertionFailure() << prov->Output();
    return ::testing::AssertionSuccess();
  }

  void expectNothingLeft() {
    EXPECT_EQ(lab.Snapshot("a"), beforeA);
    EXPECT_EQ(lab.Snapshot("b"), beforeB);
    for (const char* side : {"a", "b"}) {
      Out r = RunProgram({"bash", "-c", "for p in $(ip netns pids " + lab.Ns(side) + "); do cat /proc/$p/comm; done"});
      EXPECT_EQ(r.out.find("wireguard"), std::string::npos) << side << ": " << r.out;
    }
  }

  static std::string meetingPoint(const std::string& outp) {
    std::smatch m;
    if (std::regex_search(outp, m, std::regex("┌─ 会合点  (\\S+)\n"))) return m[1];
    return "";
  }

  Lab lab{Lab::UniqueName("p")};
  TempDir homeA, homeB, logs;
  std::string tunA, tunB, beforeA, beforeB;
};

TEST_F(Pairing, BothSidesConnectShareTheExitAndRestoreEverything) {
  start({});
  EXPECT_EQ(seenFrom("b"), "203.0.113.20");  // NAT B, without the tunnel
  std::unique_ptr<Proc> prov, cli;
  ASSERT_TRUE(connected(prov, cli));
  const std::string tag = meetingPoint(prov->Output());
  EXPECT_EQ(tag.size(), 7u);
  EXPECT_EQ(meetingPoint(cli->Output()), tag);
  EXPECT_NE(cli->Output().find("\n已连接 —— 你的流量正在从 提供方 的网络出去。\n"), std::string::npos);
  EXPECT_NE(prov->Output().find("\n已连接 —— 使用方 正在通过你的网络上网（网卡 " + tunA + "）。\n"), std::string::npos);

  // The client's web traffic now leaves from NAT A's public address.
  EXPECT_EQ(bSeenAs("203.0.113.10"), "203.0.113.10");

  Out peersB = wux("b", {"peers"});
  EXPECT_NE(peersB.out.find("提供方"), std::string::npos);
  EXPECT_NE(peersB.out.find(" 否 "), std::string::npos) << peersB.out;
  Out peersA = wux("a", {"peers"});
  EXPECT_NE(peersA.out.find("使用方"), std::string::npos);
  EXPECT_NE(peersA.out.find(" 是 "), std::string::npos) << peersA.out;

  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(30s), 0);
  EXPECT_TRUE(cli->Output().ends_with("Ctrl-C 断开。\n\n正在断开…\n")) << cli->Output();
  prov->Signal(SIGINT);
  std::this_thread::sleep_for(20ms);
  prov->Signal(SIGINT);  // a second one during the unwinding changes nothing
  EXPECT_EQ(prov->Wait(30s), 0);
  EXPECT_TRUE(prov->Output().ends_with("Ctrl-C 断开并还原。\n\n正在断开并还原系统设置…\n")) << prov->Output();
  expectNothingLeft();
  EXPECT_EQ(seenFrom("b"), "203.0.113.20");
}

TEST_F(Pairing, InterruptDuringBringUpUnwindsEverything) {
  start({});
  std::unique_ptr<Proc> prov;
  const std::string code = invite(prov, {{"WUX_TEST_PAUSE", "exit"}});
  ASSERT_FALSE(code.empty());
  auto cli = spawn("b", {"join", code}, {{"WUX_TEST_PAUSE", "up"}});
  ASSERT_TRUE(cli->WaitFor("wux-test: paused at up", 60s)) << cli->Output();
  // The joiner's engine is up while it pauses, so the provider's handshake
  // completes and it goes on to pause before sharing its exit.
  ASSERT_TRUE(prov->WaitFor("wux-test: paused at exit", 30s)) << prov->Output();
  cli->Signal(SIGTERM);
  prov->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(30s), 0);
  EXPECT_EQ(prov->Wait(30s), 0);
  EXPECT_EQ(cli->Output().find("已连接"), std::string::npos);
  EXPECT_TRUE(cli->Output().ends_with("\n正在断开…\n")) << cli->Output();
  EXPECT_EQ(prov->Output().find("已连接"), std::string::npos);
  EXPECT_TRUE(prov->Output().ends_with("\n正在断开并还原系统设置…\n")) << prov->Output();
  expectNothingLeft();
}

TEST_F(Pairing, SymmetricNATsOnBothSidesFailWithTheReport) {
  start({"--nat-a", "sym", "--nat-b", "sym"});
  std::unique_ptr<Proc> prov;
  const std::string code = invite(prov);
  ASSERT_FALSE(code.empty());
  auto cli = spawn("b", {"join", code});
  EXPECT_EQ(cli->Wait(90s), 1);
  const std::string o = cli->Output();
  EXPECT_NE(o.find("wux: 打洞失败: wux: 打洞超时,"), std::string::npos) << o;
  EXPECT_NE(o.find("  我方公布的候选:\n    192.168.20.2:"), std::string::npos) << o;
  EXPECT_NE(o.find("  对方公布的候选(提供方):\n    192.168.10.2:"), std::string::npos) << o;
  EXPECT_NE(o.find("  ← 私网地址,不同网络时不可达\n"), std::string::npos);
  // What was tried: the direct candidates, and why no relay.
  EXPECT_NE(o.find("\n  试过的路径:\n    直连: "), std::string::npos) << o;
  EXPECT_TRUE(o.ends_with(" 个候选地址都没有回应\n    中继: 没有可用的中继 —— 会合服务没有提供中继(TURN)\n"
                          "  可以先让两台处在同一个局域网里测试其余部分。\n\n"))
      << o;
  EXPECT_EQ(prov->Wait(90s), 1);
  expectNothingLeft();
}

// The same pair with the lab's coturn: the rendezvous hands out TURN
// credentials, both sides allocate and publish their relay, and the pair
// connects through it; Ctrl-C on either side restores everything.
TEST_F(Pairing, SymmetricNATsOnBothSidesConnectThroughTheRelay) {
  start({"--nat-a", "sym", "--nat-b", "sym", "--turn", "lab-turn-secret"});
  std::unique_ptr<Proc> prov, cli;
  ASSERT_TRUE(connected(prov, cli));
  for (const std::string& o : {cli->Output(), prov->Output()}) {
    EXPECT_NE(o.find("\n直连失败 → 经中继 "), std::string::npos) << o;
    EXPECT_EQ(o.find("直连成功"), std::string::npos) << o;
  }
  EXPECT_NE(prov->Output().find("经中继 203.0.113.6:3478 转发"), std::string::npos) << prov->Output();
  EXPECT_NE(cli->Output().find("经中继 203.0.113.6:"), std::string::npos) << cli->Output();

  // The client's web traffic leaves from NAT A's public address, through the relay.
  EXPECT_EQ(bSeenAs("203.0.113.10"), "203.0.113.10");
  Out mtu = lab.Exec("b", {"ip", "link", "show", tunB});
  EXPECT_NE(mtu.out.find("mtu 1380"), std::string::npos) << mtu.out;

  prov->Signal(SIGINT);
  EXPECT_EQ(prov->Wait(30s), 0);
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(30s), 0);
  expectNothingLeft();
}

// Router B stops passing UDP while connected: both sides notice the dead
// path and say so; once it passes again both say it recovered.
TEST_F(Pairing, ALostPathIsReportedAndSoIsItsReturn) {
  start({});
  std::unique_ptr<Proc> prov, cli;
  ASSERT_TRUE(connected(prov, cli));
  Out cut = lab.Exec("rb", {"nft", "add table inet cut { chain f { type filter hook forward priority -10; "
                                   "meta l4proto udp drop; }; }"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  const std::string lost = "\n网络变化,正在重新连接…\n";
  EXPECT_TRUE(cli->WaitFor(lost, 30s)) << cli->Output();
  EXPECT_TRUE(prov->WaitFor(lost, 30s)) << prov->Output();
  ASSERT_EQ(lab.Exec("rb", {"nft", "delete", "table", "inet", "cut"}).status, 0);
  EXPECT_TRUE(cli->WaitFor(lost + "已恢复\n", 30s)) << cli->Output();
  EXPECT_TRUE(prov->WaitFor(lost + "已恢复\n", 30s)) << prov->Output();
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(30s), 0);
  prov->Signal(SIGINT);
  EXPECT_EQ(prov->Wait(30s), 0);
  expectNothingLeft();
}

// The provider's exit breaks while connected (its forwarding is switched
// off behind wux's back): the provider publishes the new state and the
// joiner says why its traffic stops; once mended, nothing more is shown.
TEST_F(Pairing, ALaterExitFaultIsShownToTheJoiner) {
  start({});
  std::unique_ptr<Proc> prov, cli;
  ASSERT_TRUE(connected(prov, cli));
  const std::string shown = "  ⚠ 提供方的 IP 转发没有打开(或被关掉了),朋友的流量出不去\n";
  ASSERT_EQ(lab.Exec("a", {"sysctl", "-qw", "net.ipv4.ip_forward=0"}).status, 0);
  EXPECT_TRUE(cli->WaitFor(shown, 30s)) << cli->Output() << "\n---\n" << prov->Output();
  ASSERT_EQ(lab.Exec("a", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}).status, 0);
  // Mended: the client's traffic leaves from NAT A again.
  EXPECT_EQ(bSeenAs("203.0.113.10"), "203.0.113.10");
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(30s), 0);
  prov->Signal(SIGINT);
  EXPECT_EQ(prov->Wait(30s), 0);
  const std::string out = cli->Output();
  EXPECT_EQ(out.find(shown), out.rfind(shown)) << "shown once: " << out;
  expectNothingLeft();
}

// The network changes under a connected pair; both sides notice, gather
// and publish again, punch again (through the relay where the new pair
// needs it) and the client's traffic flows through the tunnel again; or,
// when the peer is gone for good, both end after the recovery's limit.
// Ctrl-C afterwards leaves both hosts as they were.
struct Change {
  std::string name;
  std::vector<std::string> labOptions;
  std::vector<std::string> nat;  // lab.sh nat NAME ...; empty: UDP through router B is cut for good
  std::string exitAfter;         // NAT A's public address once recovered; empty: both end
  int mtu = 1420;                // both tunnels' MTU once recovered (lower when relayed)
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class Recovering : public Pairing, public ::testing::WithParamInterface<Change> {};

TEST_P(Recovering, AfterANetworkChange) {
  const Change& c = GetParam();
  start(c.labOptions);
  std::unique_ptr<Proc> prov, cli;
  ASSERT_TRUE(connected(prov, cli));
  if (c.nat.empty()) {
    ASSERT_EQ(lab.Exec("rb", {"nft", "add table inet cut { chain f { type filter hook forward priority -10; "
                                     "meta l4proto udp drop; }; }"}).status, 0);
  } else {
    std::vector<std::string> argv = {"bash", Lab::Script(), "nat", lab.Name()};
    argv.insert(argv.end(), c.nat.begin(), c.nat.end());
    Out r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::string lost = "\n网络变化,正在重新连接…\n";
  if (c.exitAfter.empty()) {
    EXPECT_EQ(cli->Wait(120s), 1);
    EXPECT_EQ(prov->Wait(60s), 1);
    for (const std::string& o : {cli->Output(), prov->Output()}) {
      EXPECT_NE(o.find(lost), std::string::npos) << o;
      EXPECT_NE(o.find("60 秒内也没能恢复;已断开并还原系统设置"), std::string::npos) << o;
      EXPECT_EQ(o.find("已恢复"), std::string::npos) << o;
    }
    expectNothingLeft();
    return;
  }
  EXPECT_TRUE(cli->WaitFor(lost, 40s)) << cli->Output() << "\n---\n" << prov->Output();
  EXPECT_TRUE(prov->WaitFor(lost, 40s)) << prov->Output();
  EXPECT_TRUE(cli->WaitFor("已恢复\n", 60s)) << cli->Output() << "\n---\n" << prov->Output();
  EXPECT_TRUE(prov->WaitFor("已恢复\n", 60s)) << prov->Output();
  // The client's web traffic leaves from NAT A's (new) public address again.
  EXPECT_EQ(bSeenAs(c.exitAfter), c.exitAfter) << cli->Output() << "\n---\n" << prov->Output();
  for (const auto& [side, tun] : {std::pair{"a", tunA}, std::pair{"b", tunB}}) {
    const std::string link = lab.Exec(side, {"ip", "-o", "link", "show", "dev", tun}).out;
    EXPECT_NE(link.find(" mtu " + std::to_string(c.mtu) + " "), std::string::npos) << side << ": " << link;
  }
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(30s), 0) << cli->Output();
  prov->Signal(SIGINT);
  EXPECT_EQ(prov->Wait(30s), 0) << prov->Output();
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, Recovering,
    ::testing::Values(Change{"ProviderNATGetsANewAddress", {}, {"a", "--addr", "11"}, "203.0.113.11"},
                      Change{"ClientNATGetsANewAddress", {}, {"b", "--addr", "21"}, "203.0.113.10"},
                      // New mappings get other ports, as after a router's restart.
                      Change{"ClientNATForgetsItsMappings", {}, {"b", "--forget", "--ports", "20000-29999"}, "203.0.113.10"},
                      Change{"ClientNATTurnsSymmetricAndTheRelayTakesOver",
                             {"--turn", "lab-turn-secret"},
                             {"b", "--mode", "sym", "--addr", "21"},
                             "203.0.113.10",
                             1380},
                      Change{"PeerGoneForGood", {}, {}, ""}),
    [](const auto& info) { return info.param.name; });

// The client's machine gains an address and loses it again while
// connected: each change is seen at once (not only once the path went
// quiet), both sides gather, publish and punch again, and traffic flows.
TEST_F(Pairing, ALocalAddressChangeStartsARecoveryOnBothSides) {
  start({});
  std::unique_ptr<Proc> prov, cli;
  ASSERT_TRUE(connected(prov, cli));
  const std::string lost = "\n网络变化,正在重新连接…\n";
  for (const char* op : {"add", "del"}) {
    ASSERT_EQ(lab.Exec("b", {"ip", "addr", op, "192.168.20.3/24", "dev", "eth0"}).status, 0);
    const std::string once = lost + "已恢复\n";
    const std::string twice = once + "\n网络变化";
    const std::string& want = std::string(op) == "add" ? once : twice;
    EXPECT_TRUE(cli->WaitFor(want, 60s)) << op << "\n" << cli->Output() << "\n---\n" << prov->Output();
    EXPECT_TRUE(prov->WaitFor(once, 60s)) << op << "\n" << prov->Output();
  }
  EXPECT_TRUE(cli->WaitFor(lost + "已恢复\n" + lost + "已恢复\n", 60s)) << cli->Output();
  EXPECT_EQ(bSeenAs("203.0.113.10"), "203.0.113.10");
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(30s), 0) << cli->Output();
  prov->Signal(SIGINT);
  EXPECT_EQ(prov->Wait(30s), 0) << prov->Output();
  expectNothingLeft();
}

TEST_F(Pairing, FriendWhoNeverComesGetsTheReminderOnce) {
  start({});
  std::unique_ptr<Proc> prov;
  ASSERT_FALSE(invite(prov, {{"WUX_TEST_MEETING_SECONDS", "30"}}).empty());
  EXPECT_EQ(prov->Wait(60s), 1);
  const std::string o = prov->Output();
  const std::string reminder = "\n  ⚠ 等了 25 秒还没见到对方。最常见的原因是**两边的邀请码不是同一个** ——\n";
  ASSERT_NE(o.find(reminder), std::string::npos) << o;
  EXPECT_EQ(o.find(reminder), o.rfind(reminder));
  EXPECT_NE(o.find("wux: 等待对方: wux: 等待对端中止,对端始终没有发布地址: wux: peer not ready (context deadline exceeded)"), std::string::npos) << o;
  expectNothingLeft();
}

TEST_F(Pairing, UnreachableRendezvousFailsAtPublishing) {
  start({});
  Out r = lab.Exec("a", {program(), "invite"}, envFor("a", {{"WUX_RENDEZVOUS", "http://203.0.113.5:9"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("wux: 发布地址: wux: 发布候选地址失败(共尝试 4 次): wux: 发布请求失败: ", 0), 0u) << r.err;
  expectNothingLeft();
}

}  // namespace
}  // namespace wux::test
