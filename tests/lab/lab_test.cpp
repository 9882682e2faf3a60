// The lab's own promises: routed IPv6 without NAT (and homes kept apart
// when asked), DNS inside the lab through each namespace's own
// resolv.conf, a stub resolver on loopback, nothing of it when not asked
// for, and hosts that the kernel has finished with before anything reads
// them.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "lab.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

// Sends UDP from one home to the other on port 5000 until an answer came
// (both sides run it, so the routers' stateful rule lets the second in).
constexpr const char* kExchange = R"(
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::", 5000)); s.settimeout(0.2)
for _ in range(15):
    s.sendto(b"hi", (sys.argv[1], 5000))
    try:
        s.recvfrom(16); s.sendto(b"hi", (sys.argv[1], 5000)); print("got"); break
    except socket.timeout: pass
else:
    print("none")
)";

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  }
  std::string Out(const std::string& host, const std::vector<std::string>& argv) {
    test::Run r = lab.Exec(host, argv, {.timeout = 30s});
    EXPECT_EQ(r.status, 0) << host << ": " << r.err;
    return r.out;
  }
  Lab lab{Lab::UniqueName("lb")};
};

TEST_F(LabTest, Ipv6IsRoutedWithoutNatAndIsolatedHomesCannotMeet) {
  for (const char* mode : {"--ipv6", "--ipv6-isolated"}) {
    SCOPED_TRACE(mode);
    const bool isolated = std::string(mode) == "--ipv6-isolated";
    lab.Up({mode, "--echo", "--stun"});
    // The server sees the home's own address over IPv6, the router's over IPv4.
    EXPECT_EQ(Out("a", {"curl", "-s", "--max-time", "5", "http://[2001:db8::80]/"}).rfind("[2001:db8:a::2]:", 0), 0u);
    EXPECT_EQ(Out("a", {"curl", "-s", "--max-time", "5", "http://203.0.113.80/"}).rfind("203.0.113.10:", 0), 0u);
    EXPECT_EQ(Out("inet", {"ss", "-Hlun", "src", "[2001:db8::3]:3478"}).empty(), false);

    lab.Bg("b", "/run/wux-lab/" + lab.Name() + "/exchange-b.log", {"python3", "-c", kExchange, "2001:db8:a::2"});
    EXPECT_EQ(Out("a", {"python3", "-c", kExchange, "2001:db8:b::2"}), isolated ? "none\n" : "got\n");
    lab.Down();
  }
}

TEST_F(LabTest, EveryNamespaceResolvesThroughItsOwnResolver) {
  const std::string hostResolv = ReadAll("/etc/resolv.conf");
  lab.Up({"--dns", "--ipv6", "--dns-stub", "a"});
  EXPECT_EQ(Out("a", {"cat", "/etc/resolv.conf"}), "nameserver 127.0.0.53\n");
  EXPECT_EQ(Out("b", {"cat", "/etc/resolv.conf"}), "nameserver 192.168.20.1\nnameserver 2001:db8:b::1\n");
  EXPECT_EQ(Out("inet", {"cat", "/etc/resolv.conf"}), "nameserver 203.0.113.53\nnameserver 2001:db8::53\n");

  struct Case {
    const char* host;
    const char* name;
    std::string want;
  } cases[] = {
      {"b", "echo.wux.test", "203.0.113.80"},
      {"a", "echo.wux.test", "203.0.113.80"},  // through the stub
      {"a", "whoami.wux.test", "203.0.113.10"},
      {"b", "whoami.wux.test", "203.0.113.20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.name);
    EXPECT_EQ(Out(c.host, {"getent", "ahostsv4", c.name}).rfind(c.want + " ", 0), 0u);
  }
  EXPECT_NE(Out("b", {"getent", "ahostsv6", "echo.wux.test"}).find("2001:db8::80"), std::string::npos);
  // 40 addresses do not fit in 512 bytes: the C library retries over TCP.
  std::string big = Out("b", {"getent", "ahostsv4", "big.wux.test"});
  EXPECT_NE(big.find("198.51.100.40 "), std::string::npos) << big;
  const std::string dir = "/run/wux-lab/" + lab.Name();
  EXPECT_NE(ReadAll(dir + "/dns.log").find("tcp 203.0.113.20 big.wux.test"), std::string::npos);
  EXPECT_NE(ReadAll(dir + "/dns-stub-a.log").find("udp 127.0.0.1 forward 192.168.10.1"), std::string::npos);

  const std::string ns = lab.Ns("a");
  lab.Down();
  EXPECT_FALSE(Exists("/etc/netns/" + ns));
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), hostResolv);
}

TEST_F(LabTest, WithoutTheNewOptionsTheLabIsAsBefore) {
  lab.Up({});
  // The homes read the machine's resolver settings, from a copy of their
  // own, so that nothing run in them can change the machine's.
  EXPECT_EQ(Out("a", {"cat", "/etc/resolv.conf"}), ReadAll("/etc/resolv.conf"));
  EXPECT_TRUE(Exists("/etc/netns/" + lab.Ns("a") + "/resolv.conf"));
  EXPECT_FALSE(Exists("/etc/netns/" + lab.Ns("ra")));
  EXPECT_EQ(Out("a", {"ip", "-6", "addr", "show", "scope", "global"}), "");
  EXPECT_EQ(lab.Snapshot("a").find("## routes6"), std::string::npos);
  EXPECT_NE(Out("ra", {"nft", "list", "ruleset"}).find("oifname \"wan\" masquerade"), std::string::npos);
}

// What the kernel completes by itself a moment after a change (duplicate
// address detection, the local routes that follow it) is done before up
// returns and before a snapshot is taken, also for an address a test adds
// later on an interface that checks for duplicates as any machine does.
TEST_F(LabTest, HostsHaveSettledWhenUpReturnsAndBeforeEachSnapshot) {
  lab.Up({"--ipv6"});
  for (const char* host : {"inet", "ra", "rb", "a", "b"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Out(host, {"ip", "-6", "addr", "show", "tentative"}), "");
    const std::string locals = Out(host, {"ip", "-6", "route", "show", "table", "local"});
    const std::string addrs = Out(host, {"ip", "-6", "-o", "addr", "show", "scope", "link"});
    const std::regex linkLocal(R"(\d+: (\S+)\s+inet6 (fe80:\S+)/64)");
    for (std::sregex_iterator m(addrs.begin(), addrs.end(), linkLocal), end; m != end; ++m)
      EXPECT_NE(locals.find("local " + (*m)[2].str() + " dev " + (*m)[1].str() + " "), std::string::npos) << locals;
  }
  // A link of the test's own, made after up: it and the address on it go
  // through duplicate address detection, as on any machine.
  for (const char* cmd : {"ip link add t0 type veth peer name t1", "ip link set t1 up", "ip link set t0 up",
                          "ip -6 addr add 2001:db8:77::1/64 dev t0"})
    Out("a", {"bash", "-c", cmd});
  EXPECT_EQ(Out("a", {"sysctl", "-n", "net.ipv6.conf.t0.accept_dad"}), "1\n");
  const std::string snap = lab.Snapshot("a");
  EXPECT_NE(snap.find("local 2001:db8:77::1 dev t0 table local"), std::string::npos) << snap;
  EXPECT_EQ(Out("a", {"ip", "-6", "addr", "show", "tentative"}), "");
}

// A NAT that is renumbered, or forgets its mappings, has dropped the old
// mappings when lab.sh nat returns (the kernel does it a moment after the
// address went); no mapping made afterwards is dropped with them.
TEST_F(LabTest, ANatHasDroppedItsOldMappingsWhenNatReturns) {
  if (!Exists("/proc/net/nf_conntrack")) GTEST_SKIP() << "conntrack cannot be listed here";
  lab.Up({});
  // Router A's mappings whose replies go to addr, one line each.
  auto mappingsTo = [&](const std::string& addr) {
    std::istringstream in(Out("ra", {"cat", "/proc/net/nf_conntrack"}));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      const size_t reply = line.find(" dst=", line.find(" dst=") + 1);
      if (reply != std::string::npos && line.compare(reply, addr.size() + 6, " dst=" + addr + " ") == 0)
        out += line + "\n";
    }
    return out;
  };
  struct Case {
    std::vector<std::string> change;
    std::string before, after;  // NAT A's public address
  } cases[] = {
      {{"--forget"}, "203.0.113.10", "203.0.113.10"},
      {{"--addr", "11"}, "203.0.113.10", "203.0.113.11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change[0]);
    Out("a", {"bash", "-c", "echo old >/dev/udp/203.0.113.1/7"});
    ASSERT_NE(mappingsTo(c.before), "");
    std::vector<std::string> argv = {"bash", Lab::Script(), "nat", lab.Name(), "a"};
    argv.insert(argv.end(), c.change.begin(), c.change.end());
    test::Run r = RunProgram(argv, {.timeout = 30s});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mappingsTo(c.before), "");
    Out("a", {"bash", "-c", "echo new >/dev/udp/203.0.113.1/7"});
    EXPECT_NE(mappingsTo(c.after), "");
  }
}

}  // namespace
}  // namespace wux::test
