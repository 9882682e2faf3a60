// Two path managers in lab hosts a (client) and b (provider), each with a
// real wireguard-go engine behind it, pair through the lab's STUN servers
// and real coturn: directly between endpoint-independent NATs, through the
// relay when a symmetric NAT is involved. TCP goes through the tunnel; the
// engine's port is guarded while up; after SIGTERM both hosts are as
// before and the allocations were given back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sstream>
#include <thread>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "lab-turn-secret";

std::string driver() { return std::string(WUX_BUILD_DIR) + "/tests/path_driver"; }

std::string field(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

std::string hexKey() {
  std::string h;
  int fd = ::open("/dev/urandom", O_RDONLY);
  unsigned char b[32];
  EXPECT_EQ(::read(fd, b, sizeof b), 32);
  ::close(fd);
  for (unsigned char c : b) h += fmt::format("{:02x}", c);
  return h;
}

struct Case {
  const char* natA;
  const char* natB;
  const char* legA;  // the path each side chooses
  const char* legB;
};

void pairAndPass(const Case& c) {
  SCOPED_TRACE(std::string(c.natA) + "/" + c.natB);
  Lab lab(Lab::UniqueName("p"));
  lab.Up({"--nat-a", c.natA, "--nat-b", c.natB, "--stun", "--turn", kSecret});
  const std::string beforeA = lab.Snapshot("a"), beforeB = lab.Snapshot("b");
  TempDir dir;
  const std::string key = hexKey();
  auto side = [&](const std::string& host, const std::string& role, const std::string& tun, const std::string& me,
                  const std::string& peer) {
    return std::make_unique<Proc>(
        std::vector<std::string>{"ip", "netns", "exec", lab.Ns(host), driver(), "--role", role, "--me", dir.file(me),
                                 "--peer", dir.file(peer), "--key", key, "--turn", "203.0.113.6:3478", "--secret",
                                 kSecret, "--tun", tun},
        RunOptions{.env = {{"WUX_STUN_SERVERS", "203.0.113.3:3478,203.0.113.4:3478"}}}, dir.file(host + ".log"));
  };
  auto a = side("a", "C", "utun71", "a", "b");
  auto b = side("b", "P", "utun72", "b", "a");
  ASSERT_TRUE(a->WaitFor("\nup ", 40s)) << a->Output();
  ASSERT_TRUE(b->WaitFor("\nup ", 40s)) << b->Output();
  EXPECT_EQ(field(a->Output(), "path").substr(0, std::string(c.legA).size()), c.legA) << a->Output();
  EXPECT_EQ(field(b->Output(), "path").substr(0, std::string(c.legB).size()), c.legB) << b->Output();

  // The engine's port takes nothing but loopback while up.
  const std::string port = field(b->Output(), "up").substr(std::string("utun72 ").size());
  Run nft = lab.Exec("b", {"nft", "list", "table", "inet", "wux_guard_" + port});
  EXPECT_EQ(nft.status, 0) << nft.err;
  EXPECT_NE(nft.out.find("udp dport " + port + " drop"), std::string::npos) << nft.out;

  // TCP through the tunnel, from the client to the provider's overlay address.
  lab.Bg("b", dir.file("iperf-s.log"), {"iperf3", "-s", "-1", "-B", "10.72.0.1"});
  Run tcp;
  for (int i = 0; i < 20; ++i) {
    tcp = lab.Exec("a", {"iperf3", "-c", "10.72.0.1", "-n", "4M"}, {.timeout = 30s});
    if (tcp.status == 0 || tcp.out.find("unable to connect") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(tcp.status, 0) << tcp.out << tcp.err;

  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(20s), 0) << a->Output();
  EXPECT_EQ(b->Wait(20s), 0) << b->Output();
  EXPECT_NE(a->Output().find("\ndown ok"), std::string::npos) << a->Output();
  EXPECT_NE(b->Output().find("\ndown ok"), std::string::npos) << b->Output();
  // Both allocations were given back (the unused one right after the punch).
  EXPECT_EQ(field(a->Output(), "released"), "4") << a->Output();
  EXPECT_EQ(field(b->Output(), "released"), "4") << b->Output();
  EXPECT_EQ(lab.Snapshot("a"), beforeA);
  EXPECT_EQ(lab.Snapshot("b"), beforeB);
}

TEST(PathLab, EndpointIndependentNATsPairDirectly) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  pairAndPass({"eim", "eim", "direct", "direct"});
}

TEST(PathLab, SymmetricNATsPairThroughTheRelay) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  pairAndPass({"sym", "sym", "relay-peer", "relay-own"});
}

TEST(PathLab, MixedNATsPairThroughTheRelayInBothRoles) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  pairAndPass({"eim", "sym", "relay", "relay"});
  pairAndPass({"sym", "eim", "relay", "relay"});
}

}  // namespace
}  // namespace wux::test
