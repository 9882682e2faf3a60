// Port mappings against a real home router: miniupnpd (UPnP IGD, NAT-PMP
// and PCP) on the lab's router A, which is a symmetric NAT.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;
using Result = wux::test::Run;

std::string driver() { return std::string(WUX_BUILD_DIR) + "/tests/portmap_driver"; }

std::vector<std::string> fields(const std::string& out, const std::string& key) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) == 0) v.push_back(line.substr(key.size() + 1));
  }
  return v;
}

class PortmapLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  }
  // The port forwards miniupnpd holds on router A now.
  static std::string forwards(const Lab& lab) {
    Result r = lab.Exec("ra", {"nft", "list", "chain", "inet", "wuxupnp", "prerouting_miniupnpd"});
    std::string out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.find("dnat") != std::string::npos) out += line + "\n";
    return out;
  }
  // The driver holding mappings of its socket in host A.
  static std::vector<std::string> hold(const Lab& lab, const std::string& proto, const std::string& state) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.Ns("a"), driver(), "map", "--proto", proto, "--hold"};
    if (!state.empty()) {
      argv.push_back("--state");
      argv.push_back(state);
    }
    return argv;
  }
  // A datagram from the internet to addr; true when the answer came back.
  static bool pong(const Lab& lab, const std::string& addr) {
    const std::string host = addr.substr(0, addr.find(':')), port = addr.substr(addr.find(':') + 1);
    Result r = lab.Exec("inet", {"/usr/bin/python3", "-c",
                              "import socket,sys\n"
                              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(1)\n"
                              "for _ in range(3):\n"
                              "  s.sendto(b'ping',(sys.argv[1],int(sys.argv[2])))\n"
                              "  try:\n"
                              "    print(s.recvfrom(100)[0].decode());break\n"
                              "  except socket.timeout: pass\n",
                              host, port});
    return r.out.find("pong") != std::string::npos;
  }
};

TEST_F(PortmapLab, EachProtocolAloneAndAllAtOnceMapForwardAndAreDeletedAfter) {
  Lab lab;
  lab.Up({"--nat-a", "sym", "--upnp"});
  struct Case {
    std::string proto;
    std::vector<std::string> granted;
  };
  const std::vector<Case> cases = {{"pcp", {"PCP"}},
                                   {"natpmp", {"NAT-PMP"}},
                                   {"upnp", {"UPnP"}},
                                   {"pcp,natpmp,upnp", {"PCP", "NAT-PMP", "UPnP"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto);
    TempDir state;
    Proc p(hold(lab, c.proto, state.path()), {}, state.file("log"));
    ASSERT_TRUE(p.WaitFor("holding\n", 30s)) << p.Output();
    const std::string out = p.Output();
    const std::string port = fields(out, "port").at(0);
    // The router maps the same port where it can, on its public address.
    const std::string ext = "11.0.113.10:" + port;
    EXPECT_EQ(fields(out, "first").size(), 1u) << out;
    for (const auto& proto : c.granted) {
      EXPECT_NE(out.find("held " + proto + " " + ext + "\n"), std::string::npos) << out;
    }
    EXPECT_NE(forwards(lab), "");
    // A datagram from the internet reaches the socket through the mapping,
    // although the router is a symmetric NAT.
    EXPECT_TRUE(pong(lab, ext));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0);
    EXPECT_NE(p.Output().find("closed\n"), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("close error"), std::string::npos) << p.Output();
    EXPECT_EQ(forwards(lab), "");
    EXPECT_FALSE(pong(lab, ext));
    // A clean end leaves no journal.
    for (const std::string& f : ListDir(state.path())) EXPECT_FALSE(f.ends_with(".journal")) << f;
  }
}

TEST_F(PortmapLab, MappingsOfAKilledRunAreDeletedByTheRepair) {
  Lab lab;
  lab.Up({"--nat-a", "sym", "--upnp"});
  TempDir state, home;
  Proc p(hold(lab, "pcp,natpmp,upnp", state.path()), {}, state.file("log"));
  ASSERT_TRUE(p.WaitFor("holding\n", 30s)) << p.Output();
  ASSERT_EQ(fields(p.Output(), "held").size(), 3u) << p.Output();
  p.Signal(SIGKILL);
  EXPECT_EQ(p.Wait(10s), 128 + SIGKILL);
  ASSERT_NE(forwards(lab), "");

  Result r = lab.Exec("a", {WuxPath(), "cleanup"},
                   {.env = {{"WUX_HOME", home.path()}, {"WUX_STATE_DIR", state.path()},
                            {"WUX_PERSIST_DIR", home.file("persist")}},
                    .timeout = 60s});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(forwards(lab), "");
  for (const std::string& f : ListDir(state.path())) EXPECT_FALSE(f.ends_with(".journal")) << f;
}

// Both sides gather (asking for a mapping unless --no-portmap) and punch
// to each other at once, as a meeting does; both outputs.
std::pair<std::string, std::string> punchPair(const Lab& lab, bool portmap) {
  TempDir dir;
  std::string outA, outB;
  auto side = [&](const std::string& me, const std::string& peer, std::string& out) {
    std::vector<std::string> argv = {driver(), "punch", "--me", dir.file(me), "--peer", dir.file(peer), "--timeout", "5"};
    if (!portmap) argv.push_back("--no-portmap");
    Result r = lab.Exec(me, argv, {.env = {{"WUX_STUN_SERVERS", "203.0.113.3:3478,203.0.113.4:3478"}}, .timeout = 60s});
    out = r.out + r.err;
  };
  std::thread ta(side, "a", "b", std::ref(outA));
  std::thread tb(side, "b", "a", std::ref(outB));
  ta.join();
  tb.join();
  return {outA, outB};
}

// Two symmetric NATs cannot punch; when A's router maps the port, the
// mapped address is a candidate that B's probes reach, and the pair goes
// direct.
TEST_F(PortmapLab, TwoSymmetricNATsPunchThroughAMapping) {
  Lab lab;
  lab.Up({"--stun", "--nat-a", "sym", "--nat-b", "sym", "--upnp"});
  auto [a, b] = punchPair(lab, true);
  ASSERT_EQ(fields(a, "mapping").size(), 1u) << a;
  const std::string mapped = fields(a, "mapping")[0].substr(fields(a, "mapping")[0].find(' ') + 1);
  EXPECT_NE(mapped, "none") << a;
  EXPECT_NE(a.find("cand " + mapped + "\n"), std::string::npos) << a;
  EXPECT_EQ(fields(a, "punched").size(), 1u) << a << "\n---\n" << b;
  ASSERT_EQ(fields(b, "punched").size(), 1u) << a << "\n---\n" << b;
  EXPECT_EQ(fields(b, "punched")[0], mapped);

  auto [a2, b2] = punchPair(lab, false);
  EXPECT_TRUE(fields(a2, "punched").empty()) << a2;
  EXPECT_TRUE(fields(b2, "punched").empty()) << b2;
}

// A router that grants a mapping and then does not forward: the candidate
// never answers a probe, and a pair that can punch otherwise still does.
// (Router A maps its NAT's ports into 20000-20999, so the mapped port is a
// candidate of its own.)
TEST_F(PortmapLab, AMappingThatDoesNotForwardCostsNothing) {
  Lab lab;
  lab.Up({"--stun", "--nat-a", "eim", "--nat-b", "eim", "--upnp"});
  Result ports = RunProgram({"bash", Lab::Script(), "nat", lab.Name(), "a", "--ports", "20000-20999"});
  ASSERT_EQ(ports.status, 0) << ports.err;
  Result r = lab.Exec("ra", {"nft", "insert", "rule", "inet", "wuxlab", "forward", "ct", "status", "dnat", "drop"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto [a, b] = punchPair(lab, true);
  ASSERT_EQ(fields(a, "mapping").size(), 1u) << a;
  const std::string mapped = fields(a, "mapping")[0].substr(fields(a, "mapping")[0].find(' ') + 1);
  ASSERT_NE(mapped, "none") << a;
  ASSERT_EQ(fields(a, "punched").size(), 1u) << a << "\n---\n" << b;
  ASSERT_EQ(fields(b, "punched").size(), 1u) << a << "\n---\n" << b;
  const std::string viaB = fields(b, "punched")[0];
  EXPECT_TRUE(viaB.starts_with("11.0.113.10:2")) << b;  // A's NAT's own port
  EXPECT_NE(viaB, mapped);
}

// A device that answers discovery and then never answers HTTP: cut short
// when the run ends (Ctrl-C), its connection closed, the thread joined.
TEST_F(PortmapLab, AUPnPDeviceThatHangsIsCutShort) {
  Lab lab;
  lab.Up({"--nat-a", "sym"});
  TempDir dir;
  const std::string igdLog = dir.file("igd.log");
  lab.Bg("ra", igdLog, {"/usr/bin/python3", SourceDir() + "/tests/portmap/fake_igd.py", "192.168.10.1"});
  for (int i = 0; i < 100 && ReadAll(igdLog).find("listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  Proc p(hold(lab, "upnp", ""), {}, dir.file("log"));
  // The description is asked for and never comes: the device hangs.
  for (int i = 0; i < 200 && ReadAll(igdLog).find("accepted") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(ReadAll(igdLog).find("accepted"), std::string::npos) << ReadAll(igdLog) << p.Output();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0);
  const std::string out = p.Output();
  EXPECT_EQ(out.find("first UPnP"), std::string::npos) << out;
  EXPECT_NE(out.find("after UPnP canceled\n"), std::string::npos) << out;
  // Our end of the hung connection was shut down, not left to time out.
  for (int i = 0; i < 40 && ReadAll(igdLog).find("closed") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(ReadAll(igdLog).find("closed"), std::string::npos) << ReadAll(igdLog);
}

}  // namespace
}  // namespace wux::test
