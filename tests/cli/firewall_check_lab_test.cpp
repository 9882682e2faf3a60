// What a would-be provider learns about its host firewall before anything
// changes: `check` adds a line, `invite` says which firewall it will open
// before it prints the code, and refuses, before the code, a firewall it
// could not open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

class FirewallCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
    lab.Up({"--stun", "--rendezvous", RendezvousPath()});
    RunOptions o = opts();
    wux::test::Run init = lab.Exec("a", {WuxPath(), "init", "提供方"}, o);
    ASSERT_EQ(init.status, 0) << init.err;
  }
  RunOptions opts(const std::string& path = "") {
    RunOptions o;
    o.env = {{"WUX_HOME", home.path()},
             {"WUX_STATE_DIR", state.path()},
             {"WUX_STUN_SERVERS", "203.0.113.3:3478,203.0.113.4:3478"},
             {"WUX_RENDEZVOUS", "http://203.0.113.5:8080"},
             {"WUX_ALLOW_HTTP", "1"}};
    if (!path.empty()) o.env["PATH"] = path;
    o.timeout = 60s;
    return o;
  }
  void firewall(const std::string& style) {
    auto r = RunProgram({"bash", Lab::Script(), "firewall", lab.Name(), "a", style});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  Lab lab{Lab::UniqueName("fc")};
  TempDir home, state, logs;
};

TEST_F(FirewallCheck, DockerIsNamedByCheckAndByInviteBeforeTheCode) {
  wux::test::Run plain = lab.Exec("a", {WuxPath(), "check"}, opts());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("提供方出口"), std::string::npos) << plain.out;

  firewall("docker");
  wux::test::Run c = lab.Exec("a", {WuxPath(), "check"}, opts());
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.out.starts_with(plain.out.substr(0, plain.out.find("外部地址")))) << c.out;
  EXPECT_TRUE(c.out.ends_with("\n提供方出口     本机防火墙会丢弃转发流量(Docker),当提供方时 wux 会临时放行\n")) << c.out;

  std::vector<std::string> argv = {"ip", "netns", "exec", lab.Ns("a"), WuxPath(), "invite"};
  Proc p(argv, opts(), logs.file("invite.log"));
  ASSERT_TRUE(p.WaitFor("\n\n  （本次会合点", 20s)) << p.Output();
  const std::string o = p.Output();
  const std::string note = "  本机防火墙会丢弃转发流量(Docker),共享期间 wux 会临时放行朋友的流量,结束时撤掉。\n\n";
  ASSERT_NE(o.find(note), std::string::npos) << o;
  EXPECT_LT(o.find(note), o.find("wux join ")) << o;
  p.Signal(SIGINT);
  EXPECT_NE(p.Wait(30s), -1);
}

// iptables-legacy rules in use but no iptables-legacy tool: nothing can be
// opened, so invite stops before the code and changes nothing.
TEST_F(FirewallCheck, AFirewallThatCannotBeOpenedStopsInviteBeforeTheCode) {
  firewall("legacy");
  const std::string before = lab.Snapshot("a");
  TempDir bin;
  for (const char* tool : {"ip", "nft", "sysctl", "wireguard-go", "iptables-nft"}) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      if (std::filesystem::exists(std::string(dir) + tool)) {
        std::filesystem::create_symlink(std::string(dir) + tool, bin.file(tool));
        break;
      }
    }
  }
  const std::string why = "本机在用 iptables-legacy 的规则,但找不到 iptables-legacy 命令,无法检查和放行转发流量";
  wux::test::Run c = lab.Exec("a", {WuxPath(), "check"}, opts(bin.path()));
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.out.ends_with("\n提供方出口     " + why + "\n")) << c.out;
  wux::test::Run r = lab.Exec("a", {WuxPath(), "invite"}, opts(bin.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("wux join"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  EXPECT_EQ(lab.Snapshot("a"), before);
}

}  // namespace
}  // namespace wux::test
