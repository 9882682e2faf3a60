// The provider's exit behind the firewalls real hosts have, each dropping
// forwarded traffic by default, and most new incoming connections too
// (tests/lab/lab.sh firewall): through the tunnel the friend reaches the
// outside and the provider's DNS port; when the host's firewall loses
// our rules meanwhile the traffic stops, the status says so, and the
// restore reports it and still restores the rest; afterwards the host's
// firewall equals the snapshot from before (counters aside).
#include <gtest/gtest.h>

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

struct Scene {
  const char* name;
  std::vector<std::string> styles;  // lab.sh firewall STYLE, each in turn
  std::vector<std::string> tools;   // what our rules are edited with there
  const char* label;                // the firewall reported first when our rules are gone
};
// For test names and failure messages.
void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

// Port 53 on the provider's overlay address, udp and tcp, answering
// "udp-ok" and "tcp-ok" (where the DNS forwarder of a run listens).
const char* const kPort53 = R"PY(
import socket, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("10.72.0.1", 53))
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind(("10.72.0.1", 53)); t.listen()
def serve():
    while True:
        c, _ = t.accept(); c.recv(64); c.sendall(b"tcp-ok"); c.close()
threading.Thread(target=serve, daemon=True).start()
print("ready", flush=True)
while True:
    _, a = u.recvfrom(512); u.sendto(b"udp-ok", a)
)PY";
const char* const kAsk53 = R"PY(
import socket
out = []
try:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(3); u.sendto(b"q", ("10.72.0.1", 53))
    out.append(u.recv(64).decode())
except OSError as e: out.append("udp " + type(e).__name__)
try:
    t = socket.create_connection(("10.72.0.1", 53), 3); t.sendall(b"q"); out.append(t.recv(64).decode())
except OSError as e: out.append("tcp " + type(e).__name__)
print(" ".join(out))
)PY";

// Deletes every rule tagged "wux-..." that the tool lists, as someone
// reloading their firewall would.
std::vector<std::string> dropOurRules(const std::string& tool) {
  if (tool == "nft")
    return {"bash", "-c",
            "nft -a list ruleset | awk '/^table /{t=$2\" \"$3} /^\\tchain /{c=$2} "
            "/comment \"wux-/{print \"delete rule \" t \" \" c \" handle \" $NF}' | nft -f -"};
  return {"bash", "-c",
          tool + "-save | awk '/^\\*/{t=substr($1,2)} /--comment \"?wux-/{sub(/^-A/,\"-D\"); print t, $0}' | "
                 "while read -r t rule; do eval " + tool + " -t \"$t\" $rule; done"};
}

class FirewallLab : public ::testing::TestWithParam<Scene> {
 protected:
  void SetUp() override {
    if (!test::CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_GE(sodium_init(), 0);
  }
};

TEST_P(FirewallLab, FriendGetsOutAndTheFirewallEndsAsBefore) {
  const Scene s = GetParam();
  // Names of this process: the control sockets' folder is machine-wide.
  const std::string ta = "utun" + std::to_string(700 + (getpid() % 100) * 2), tb = "utun" + std::to_string(701 + (getpid() % 100) * 2);
  Lab lab(Lab::UniqueName("fw"));
  lab.Up({"--echo"});
  test::Run r;
  for (const std::string& style : s.styles) {
    r = test::RunProgram({"bash", Lab::Script(), "firewall", lab.Name(), "b", style});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string beforeA = lab.Snapshot("a"), beforeB = lab.Snapshot("b");
  test::TempDir state;
  const std::map<std::string, std::string> env{{"WUX_STATE_DIR", state.path()}};
  KeyPair ka = NewKeys(), kb = NewKeys();
  Driver b(lab.Ns("b"), tb,
           {"provider", kb.priv, "51871", "10.72.0.1/32", "0", ka.pub + "|203.0.113.10:51870|10.72.0.2/32|2"},
           env);
  ASSERT_EQ(b.Line(), "up " + tb);
  Driver a(lab.Ns("a"), ta,
           {"client", ka.priv, "51870", "10.72.0.2/32", "0", kb.pub + "|203.0.113.20:51871|-|2"});
  ASSERT_EQ(a.Line(), "up " + ta);
  ASSERT_EQ(b.Cmd("exit"), "exit ok");
  EXPECT_EQ(b.Cmd("status"), "status ");
  auto curl = [&](const char* limit) {
    return lab.Exec("a", {"curl", "-s", "--max-time", limit, "http://203.0.113.80/"}).out;
  };
  std::string via = curl("10");
  EXPECT_TRUE(via.starts_with("203.0.113.20:")) << via;
  test::TempDir logs;
  lab.Bg("b", logs.file("port53.log"), {"python3", "-c", kPort53});
  for (int i = 0; i < 100 && test::ReadAll(logs.file("port53.log")).find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(TrimSpace(lab.Exec("a", {"python3", "-c", kAsk53}).out), "udp-ok tcp-ok");

  // The host's firewall reloaded without our rules: the friend's traffic
  // is dropped again, which the status tells.
  for (const std::string& tool : s.tools) {
    r = lab.Exec("b", dropOurRules(tool));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(curl("3"), "");
  EXPECT_EQ(b.Cmd("status"), "status fw-changed");
  const std::string restored = b.Cmd("restore");
  EXPECT_TRUE(restored.starts_with(std::string("restore error: wux: 防火墙(") + s.label)) << restored;
  EXPECT_NE(restored.find("里的放行规则已经不在了:防火墙在共享期间被改动过"), std::string::npos) << restored;

  EXPECT_EQ(a.Finish(), "down ok");
  EXPECT_EQ(b.Finish(), "down ok");
  EXPECT_EQ(lab.Snapshot("a"), beforeA);
  EXPECT_EQ(lab.Snapshot("b"), beforeB);
}

// Forwarded IPv6 (for an exit that forwards its tunnel's IPv6): home B's
// router stands in for the exit, its LAN for the tunnel. Where the router's
// firewall drops forwarded IPv6, B reaches the internet's IPv6 only while
// the rules are in, and the router's firewall ends as it was.
class FirewallLab6 : public FirewallLab {};

TEST_P(FirewallLab6, ForwardedIPv6GetsThroughAndTheFirewallEndsAsBefore) {
  const Scene s = GetParam();
  Lab lab(Lab::UniqueName("f6"));
  lab.Up({"--echo", "--ipv6"});
  for (const std::string& style : s.styles) {
    test::Run r = test::RunProgram({"bash", Lab::Script(), "firewall", lab.Name(), "rb", style});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string before = lab.Snapshot("rb");
  auto tcp = [&] {
    return lab.Exec("b", {"timeout", "3", "bash", "-c", "exec 3<>/dev/tcp/2001:db8::80/80 && echo ok"}).out;
  };
  EXPECT_EQ(tcp(), "");
  test::TempDir state;
  Driver d(lab.Ns("rb"), "utun0", {"fw6", "lan", "wan", "2001:db8:b::/64"}, {{"WUX_STATE_DIR", state.path()}});
  ASSERT_EQ(d.Line(), "fw6 ok");
  EXPECT_EQ(tcp(), "ok\n");
  EXPECT_EQ(d.Cmd("status"), "status ");
  EXPECT_EQ(d.Cmd("restore"), "restore ok");
  EXPECT_EQ(lab.Snapshot("rb"), before);
  EXPECT_EQ(tcp(), "");
  for (const std::string& f : test::ListDir(state.path())) EXPECT_FALSE(f.ends_with(".journal")) << f;
}

INSTANTIATE_TEST_SUITE_P(Styles, FirewallLab6,
                         ::testing::Values(Scene{"docker", {"docker6"}, {"ip6tables-nft"}, "Docker"},
                                           Scene{"firewalld", {"firewalld"}, {"nft"}, "firewalld"},
                                           Scene{"nftables", {"nftables"}, {"nft"}, "nftables"},
                                           Scene{"legacy", {"legacy6"}, {"ip6tables-legacy"}, "ip6tables-legacy"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Styles, FirewallLab,
                         ::testing::Values(Scene{"docker", {"docker"}, {"iptables-nft"}, "Docker"},
                                           Scene{"ufw", {"ufw", "ufw-input"}, {"iptables-nft"}, "ufw"},
                                           Scene{"firewalld", {"firewalld", "firewalld-input"}, {"nft"}, "firewalld"},
                                           Scene{"nftables", {"nftables", "nftables-input"}, {"nft"}, "nftables"},
                                           Scene{"legacy", {"legacy", "legacy-input"}, {"iptables-legacy"},
                                                 "iptables-legacy"},
                                           // Both iptables backends in use at once: each gets its rules.
                                           Scene{"docker_and_legacy", {"docker", "legacy", "legacy-input"},
                                                 {"iptables-nft", "iptables-legacy"}, "iptables-legacy"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wux::tunnel
