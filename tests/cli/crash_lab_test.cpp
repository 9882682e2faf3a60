// invite and join killed outright (SIGKILL: nothing unwinds) while they
// are connected, in the namespace lab with routed IPv6 and a lab DNS: the
// engine goes with the killed side, the client's traffic leaves through
// its own NAT again, and the next run (invite, or wux cleanup) restores
// what the kernel kept (the joiner's IPv6 block and resolv.conf too), so
// the host ends as it was before the first run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

const std::string kEcho = "http://203.0.113.80/";
const std::string kRestored = "⚠ 之前有 wux 没能正常退出,已把它留下的系统设置(网卡、路由、转发、NAT、防火墙规则、IPv6 屏蔽、DNS)还原。\n";

class Crash : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
    lab.Up({"--stun", "--echo", "--ipv6", "--dns", "--rendezvous", RendezvousPath()});
    // A provider without IPv6 leaves the joiner's IPv6 blocked.
    if (GetParam() == "client-blocked") ASSERT_EQ(lab.Exec("a", {"ip", "-6", "route", "del", "default"}).status, 0);
    const int unit = 40 + (getpid() % 40) * 2;
    tun["a"] = "utun" + std::to_string(unit);
    tun["b"] = "utun" + std::to_string(unit + 1);
    for (const char* side : {"a", "b"}) {
      wux::test::Run init = lab.Exec(side, {program(), "init", std::string(side) == "a" ? "提供方" : "使用方"}, envFor(side));
      ASSERT_EQ(init.status, 0) << init.out << init.err;
      before[side] = lab.Snapshot(side);
    }
  }

  RunOptions envFor(const std::string& side) {
    RunOptions o = LabWuxEnv(side == "a" ? homeA.path() : homeB.path(), tun[side]);
    o.env["WUX_STATE_DIR"] = side == "a" ? stateA.path() : stateB.path();
    // The provider's rate cap leaves a device of its own behind a crash.
    if (side == "a") o.env["WUX_RATE"] = "50mbit";
    return o;
  }
  std::string program() { return WuxTesthooksPath(); }
  std::unique_ptr<Proc> spawn(const std::string& side, std::vector<std::string> args, const std::string& log) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.Ns(side), program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Proc>(argv, envFor(side), logs.file(log));
  }
  std::string invite(std::unique_ptr<Proc>& p, const std::string& log) {
    p = spawn("a", {"invite"}, log);
    EXPECT_TRUE(p->WaitFor("\n\n  （本次会合点", 20s)) << p->Output();
    std::smatch m;
    std::string o = p->Output();
    return std::regex_search(o, m, std::regex("\n  wux join (\\S+)\n")) ? std::string(m[1]) : "";
  }
  std::string seenFrom(const std::string& side) {
    std::string o = lab.Exec(side, {"curl", "-s", "-m", "5", kEcho}).out;
    return o.substr(0, o.find(':'));
  }
  bool engineGone(const std::string& side) {
    for (int i = 0; i < 400; ++i) {
      wux::test::Run r = RunProgram({"bash", "-c", "for p in $(ip netns pids " + lab.Ns(side) + "); do cat /proc/$p/comm; done"});
      if (r.out.find("wireguard") == std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Lab lab{Lab::UniqueName("k")};
  TempDir homeA, homeB, stateA, stateB, logs;
  std::map<std::string, std::string> tun, before;
};

// GetParam(): the side killed, "client" (its IPv6 tunnelled through the
// provider), "client-blocked" (a provider without IPv6) or "provider".
TEST_P(Crash, KilledWhileConnectedIsRepairedByTheNextRun) {
  const bool client = GetParam() != "provider";
  const bool blocked = GetParam() == "client-blocked";
  std::unique_ptr<Proc> prov;
  const std::string code = invite(prov, "a.log");
  ASSERT_FALSE(code.empty());
  auto cli = spawn("b", {"join", code}, "b.log");
  ASSERT_TRUE(cli->WaitFor("Ctrl-C 断开。\n", 60s)) << cli->Output() << "\n---\n" << prov->Output();
  ASSERT_TRUE(prov->WaitFor("Ctrl-C 断开并还原。\n", 30s)) << prov->Output();
  std::string via = seenFrom("b");
  for (int i = 0; i < 20 && via != "203.0.113.10"; ++i) via = seenFrom("b");
  ASSERT_EQ(via, "203.0.113.10");

  const std::string killed = client ? "b" : "a";
  (client ? cli : prov)->Signal(SIGKILL);
  EXPECT_EQ((client ? cli : prov)->Wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(engineGone(killed));
  EXPECT_NE(lab.Snapshot(killed), before[killed]);  // what the kernel kept

  if (client) {
    // The guard stays behind the killed join until the repair; IPv6 routed
    // into the tunnel went with the tunnel.
    const std::string left = lab.Snapshot("b");
    EXPECT_EQ(left.find("unreachable 2000::/3") != std::string::npos, blocked) << left;
    EXPECT_EQ(left.find("::/1 dev"), std::string::npos) << left;
    EXPECT_NE(left.find("nameserver 10.72."), std::string::npos) << left;
    // With the engine gone, the client is back on its own NAT at once.
    EXPECT_EQ(seenFrom("b"), "203.0.113.20");
    wux::test::Run r = lab.Exec("b", {program(), "cleanup"}, envFor("b"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kRestored);
    prov->Signal(SIGINT);
    EXPECT_EQ(prov->Wait(30s), 0);
  } else {
    // The fence stays in the NAT's table, the cap's device beside it.
    const std::string left = lab.Snapshot("a");
    EXPECT_NE(left.find("set fence"), std::string::npos) << left;
    EXPECT_NE(left.find("wux-" + tun["a"]), std::string::npos) << left;
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(30s), 0);
    // The next invite restores before it prints its code, and its own
    // Ctrl-C leaves the host as before the first run.
    std::unique_ptr<Proc> next;
    ASSERT_FALSE(invite(next, "a2.log").empty());
    const std::string o = next->Output();
    EXPECT_NE(o.find(kRestored), std::string::npos) << o;
    EXPECT_LT(o.find(kRestored), o.find("wux join ")) << o;
    next->Signal(SIGINT);
    EXPECT_NE(next->Wait(30s), -1);
  }
  for (const char* side : {"a", "b"}) EXPECT_EQ(lab.Snapshot(side), before[side]) << side;
  for (const TempDir* d : {&stateA, &stateB})
    for (const std::string& f : ListDir(d->path())) EXPECT_FALSE(f.ends_with(".journal")) << f;
}

INSTANTIATE_TEST_SUITE_P(Sides, Crash, ::testing::Values("client", "client-blocked", "provider"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace wux::test
