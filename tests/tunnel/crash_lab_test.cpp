// A run killed outright (SIGKILL: no unwinding at all) in the namespace
// lab, and the repair by `wux cleanup`: whichever change was the last one
// made, afterwards the host equals its snapshot from before the run. The
// moments of the bring-up come from fake system tools first on PATH that
// kill their caller at their N-th call, before or after doing the real
// work; the program has no hooks for this.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "lab.hpp"
#include "lab_driver.hpp"
#include "support.hpp"

namespace wux::tunnel {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using namespace labtest;

// Counts its calls in its folder; at call number `stop` it kills its
// caller, before running the real tool or after it.
const char* const kFakeTool = R"SH(#!/bin/sh
d=$(dirname "$0")
n=$(( $(cat "$d/count") + 1 ))
echo $n >"$d/count"
echo "$n $(basename "$0") $*" >>"$d/calls"
if [ "$n" = "$(cat "$d/stop")" ] && [ "$(cat "$d/when")" = before ]; then kill -9 $PPID; exit 1; fi
/usr/sbin/$(basename "$0") "$@"
rc=$?
if [ "$n" = "$(cat "$d/stop")" ]; then kill -9 $PPID; fi
exit $rc
)SH";

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class CrashLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_GE(sodium_init(), 0);
    for (const char* t : {"ip", "nft", "sysctl", "iptables-nft", "iptables-legacy"}) {
      const std::string p = tools.path() + "/" + t;
      writeFile(p, kFakeTool);
      ::chmod(p.c_str(), 0755);
    }
    arm(0, "after");
  }

  // The fake tools kill their caller at call n (0: never).
  void arm(int n, const std::string& when) {
    writeFile(tools.path() + "/count", "0\n");
    writeFile(tools.path() + "/calls", "");
    writeFile(tools.path() + "/stop", std::to_string(n) + "\n");
    writeFile(tools.path() + "/when", when + "\n");
  }
  int calls() { return std::stoi(readFile(tools.path() + "/count")); }

  std::map<std::string, std::string> env(bool fake) {
    std::map<std::string, std::string> e{{"WUX_STATE_DIR", state.path()}};
    if (fake) e["PATH"] = tools.path() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    return e;
  }

  // wux cleanup in the host's namespace, on the same state folder.
  test::Run cleanup(Lab& lab, const std::string& host) {
    test::RunOptions o;
    o.env = {{"WUX_STATE_DIR", state.path()}};
    o.timeout = 60s;
    return lab.Exec(host, {std::string(WUX_BUILD_DIR) + "/wux", "cleanup"}, o);
  }

  // The journals in the state folder.
  std::vector<std::string> journals() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(state.path()))
      if (e.path().extension() == ".journal") out.push_back(e.path().filename());
    return out;
  }

  // Until the killed run's engine (and with it the interface) is gone.
  bool engineGone(Lab& lab, const std::string& host) {
    for (int i = 0; i < 400; ++i) {
      if (TrimSpace(test::RunProgram({"ip", "netns", "pids", lab.Ns(host)}).out).empty()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Interface names of this process (the control sockets' folder is
  // shared by every namespace on the machine).
  static std::string tun(int i) { return "utun" + std::to_string(500 + (getpid() % 100) * 5 + i); }

  test::TempDir tools, state;
};

struct Role {
  const char* name;
  const char* host;
  const char* firewall;  // lab firewall style on the host, or ""
};

// Each moment of a bring-up: kill at every tool call, before and after the
// call did its work, then repair; the client pins a route and routes all
// IPv4 into the tunnel, the provider turns forwarding on, loads its NAT
// table and opens a Docker-style firewall.
TEST_F(CrashLab, KilledAtEveryStepOfTheBringUpIsRepaired) {
  Lab lab(Lab::UniqueName("ck"));
  lab.Up();
  const Role roles[] = {{"client", "a", ""}, {"provider", "b", "docker"}};
  for (const Role& role : roles) {
    if (*role.firewall) {
      auto r = test::RunProgram({"bash", Lab::Script(), "firewall", lab.Name(), role.host, role.firewall});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string before = lab.Snapshot(role.host);
    const bool provider = std::string(role.name) == "provider";
    KeyPair me = NewKeys(), peer = NewKeys();
    const std::vector<std::string> args =
        provider ? std::vector<std::string>{"provider", me.priv, "51820", "10.72.0.1/32", "0",
                                            peer.pub + "|-|10.72.0.2/32|0"}
                 : std::vector<std::string>{"client", me.priv, "51820", "10.72.3.4/32", "0",
                                            peer.pub + "|203.0.113.20:51820|-|0"};
    int total = 0;
    for (int n = 1;; ++n) {
      for (const char* when : {"before", "after"}) {
        SCOPED_TRACE(fmt::format("{} killed at tool call {} ({})", role.name, n, when));
        arm(n, when);
        Driver d(lab.Ns(role.host), tun(0), args, env(true));
        std::string l = d.Line();
        if (l.starts_with("up ") && provider) l = d.Cmd("exit");
        if (!l.empty()) {
          // Past the last call of the bring-up: the run is up and whole.
          ASSERT_LT(calls(), n) << l << "\n" << readFile(tools.path() + "/calls");
          arm(0, "after");
          EXPECT_EQ(d.Finish(), "down ok");
          EXPECT_EQ(lab.Snapshot(role.host), before);
          total = n - 1;
          if (::testing::Test::HasFailure()) return;
          break;
        }
        ASSERT_TRUE(d.Ended()) << readFile(tools.path() + "/calls");
        ASSERT_TRUE(engineGone(lab, role.host));
        test::Run r = cleanup(lab, role.host);
        EXPECT_EQ(r.status, 0) << r.out << r.err << readFile(tools.path() + "/calls");
        EXPECT_EQ(lab.Snapshot(role.host), before) << r.out << r.err << readFile(tools.path() + "/calls");
        EXPECT_TRUE(journals().empty());
        EXPECT_FALSE(test::Exists("/var/run/wireguard/" + tun(0) + ".sock"));
        if (::testing::Test::HasFailure()) return;
      }
      if (total) break;
    }
    // The table covered the whole bring-up, firewall rules included.
    EXPECT_GE(total, provider ? 8 : 5) << readFile(tools.path() + "/calls");
  }
}

// A provider sharing with two friends at once: the forwarding setting is
// shared. The one killed must not take it from the other, and the last to
// end gives back the value from before either.
TEST_F(CrashLab, SharedForwardingOutlivesAKilledRunAndEndsWithTheLast) {
  Lab lab(Lab::UniqueName("cs"));
  lab.Up();
  const std::string before = lab.Snapshot("b");
  KeyPair k1 = NewKeys(), k2 = NewKeys(), p1 = NewKeys(), p2 = NewKeys();
  Driver d1(lab.Ns("b"), tun(1), {"provider", k1.priv, "51821", "10.72.0.1/32", "0", p1.pub + "|-|10.72.0.2/32|0"},
            env(false));
  ASSERT_EQ(d1.Line(), "up " + tun(1));
  ASSERT_EQ(d1.Cmd("exit"), "exit ok");
  Driver d2(lab.Ns("b"), tun(2), {"provider", k2.priv, "51822", "10.72.0.1/32", "0", p2.pub + "|-|10.72.0.3/32|0"},
            env(false));
  ASSERT_EQ(d2.Line(), "up " + tun(2));
  ASSERT_EQ(d2.Cmd("exit"), "exit ok");
  auto forwarding = [&] { return std::string(TrimSpace(lab.Exec("b", {"sysctl", "-n", "net.ipv4.ip_forward"}).out)); };

  d1.Kill();
  // The live run's journal is left alone; the killed one's is repaired.
  test::Run r = cleanup(lab, "b");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("已把它留下的系统设置"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("另有 1 个 wux 正在运行,它们的设置不动。"), std::string::npos) << r.out;
  EXPECT_EQ(forwarding(), "1");
  const std::string during = lab.Exec("b", {"ip", "-br", "link"}).out + lab.Exec("b", {"nft", "list", "tables"}).out;
  EXPECT_EQ(during.find(tun(1)), std::string::npos) << during;
  EXPECT_NE(during.find("wux_" + tun(2)), std::string::npos) << during;

  EXPECT_EQ(d2.Finish(), "down ok");
  EXPECT_EQ(lab.Snapshot("b"), before);
  EXPECT_TRUE(journals().empty());
}

// What the repair must not touch: a journal it cannot read stays as it is
// (reported, the run fails); a journal whose run still lives is that run's.
TEST_F(CrashLab, UnreadableAndLiveJournalsAreLeftAlone) {
  Lab lab(Lab::UniqueName("cu"));
  lab.Up();
  const std::string before = lab.Snapshot("a");
  const std::string corrupt = state.path() + "/1234-0123456789ab.journal";
  const std::string garbage = "{\"pid\":1234,\"netns\":\n\x01\x02 not a journal\n";
  writeFile(corrupt, garbage);
  ::chmod(corrupt.c_str(), 0600);

  test::Run r = cleanup(lab, "a");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("⚠ wux 日志 " + corrupt + " 读不了,原样保留,请人工查看: "), std::string::npos) << r.err;
  EXPECT_EQ(readFile(corrupt), garbage);
  EXPECT_EQ(lab.Snapshot("a"), before);
  std::filesystem::remove(corrupt);

  KeyPair me = NewKeys(), peer = NewKeys();
  Driver d(lab.Ns("a"), tun(3), {"client", me.priv, "51823", "10.72.3.4/32", "0", peer.pub + "|203.0.113.20:51820|-|0"},
           env(false));
  ASSERT_EQ(d.Line(), "up " + tun(3));
  const std::string up = lab.Snapshot("a");
  r = cleanup(lab, "a");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "另有 1 个 wux 正在运行,它们的设置不动。\n没有需要还原的遗留设置。\n");
  EXPECT_EQ(lab.Snapshot("a"), up);
  EXPECT_EQ(d.Finish(), "down ok");
  EXPECT_EQ(lab.Snapshot("a"), before);
  EXPECT_TRUE(journals().empty());
}

}  // namespace
}  // namespace wux::tunnel
