// Gathering and punching between lab hosts behind real NAT routers, against
// real STUN servers (coturn) on the lab's internet segment.
#include <gtest/gtest.h>

#include <netdb.h>

#include <regex>
#include <thread>

#include "lab.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

using Result = wux::test::Run;

const std::string kServers = "203.0.113.3:3478,203.0.113.4:3478";

std::string driver() { return std::string(WUX_BUILD_DIR) + "/tests/nat_driver"; }

// The value of the first line that starts with key and a space.
std::string field(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::vector<std::string> fields(const std::string& out, const std::string& key) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) == 0) v.push_back(line.substr(key.size() + 1));
  }
  return v;
}

class NatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  }
  Result drive(const Lab& lab, const std::string& host, std::vector<std::string> args,
            const std::string& servers = kServers) {
    args.insert(args.begin(), driver());
    return lab.Exec(host, args, {.env = {{"WUX_STUN_SERVERS", servers}}, .timeout = 90s});
  }
  // Both hosts gather and punch at the same time, each to the other's candidates.
  std::pair<Result, Result> punchPair(const Lab& lab, int timeoutSecs) {
    TempDir dir;
    Result ra, rb;
    auto side = [&](const std::string& me, const std::string& peer, Result& out) {
      out = drive(lab, me, {"punch", "--me", dir.file(me), "--peer", dir.file(peer), "--timeout", std::to_string(timeoutSecs)});
    };
    std::thread ta(side, "a", "b", std::ref(ra));
    std::thread tb(side, "b", "a", std::ref(rb));
    ta.join();
    tb.join();
    return {ra, rb};
  }
};

TEST_F(NatLab, GatherBehindEndpointIndependentNAT) {
  Lab lab;
  lab.Up({"--stun"});
  Result r = drive(lab, "a", {"gather"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto hosts = fields(r.out, "host"), srflx = fields(r.out, "srflx");
  ASSERT_EQ(hosts.size(), 1u) << r.out;
  ASSERT_EQ(srflx.size(), 1u) << r.out;  // both servers saw the same port
  std::string port = hosts[0].substr(hosts[0].find(':'));
  EXPECT_EQ(hosts[0], "192.168.10.2" + port);
  EXPECT_EQ(srflx[0], "203.0.113.10" + port);  // the NAT kept the port
}

TEST_F(NatLab, SilentSTUNServerDoesNotCostTheSymmetricNATEvidence) {
  // Gather stops listening shortly after the first answer, yet both
  // answering servers count: they answer close together.
  Lab lab;
  lab.Up({"--stun", "--nat-a", "sym", "--extra-stun", "203.0.113.9"});
  Result r = drive(lab, "a", {"gather", "--deadline", "600"}, kServers + ",203.0.113.9:3478");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Behind the symmetric NAT each answering server saw its own port.
  auto srflx = fields(r.out, "srflx");
  ASSERT_EQ(srflx.size(), 2u) << r.out;
  for (const auto& s : srflx) EXPECT_EQ(s.rfind("203.0.113.10:", 0), 0u) << s;
  EXPECT_NE(srflx[0], srflx[1]);
}

TEST_F(NatLab, PunchBetweenEndpointIndependentNATs) {
  Lab lab;
  lab.Up({"--stun"});
  auto [ra, rb] = punchPair(lab, 10);
  ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.out << rb.err;
  // Each side confirms the other's public address, the one STUN reported.
  EXPECT_EQ(field(ra.out, "punched"), field(rb.out, "srflx"));
  EXPECT_EQ(field(rb.out, "punched"), field(ra.out, "srflx"));
  EXPECT_EQ(field(ra.out, "punched").rfind("203.0.113.20:", 0), 0u);
}

TEST_F(NatLab, AuthenticatedPunchLearnsThePeerReflexiveAddressToo) {
  Lab lab;
  lab.Up({"--stun", "--nat-a", "sym", "--nat-b", "cone"});
  TempDir dir;
  const std::string key(64, 'a');
  Result ra, rb;
  auto side = [&](const std::string& me, const std::string& peer, const std::string& role, Result& out) {
    out = drive(lab, me, {"punch", "--me", dir.file(me), "--peer", dir.file(peer), "--timeout", "10", "--key", key,
                          "--role", role});
  };
  std::thread ta(side, "a", "b", "P", std::ref(ra));
  std::thread tb(side, "b", "a", "C", std::ref(rb));
  ta.join();
  tb.join();
  ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.out << rb.err;
  EXPECT_EQ(field(ra.out, "punched"), field(rb.out, "srflx"));
  std::string got = field(rb.out, "punched");
  EXPECT_EQ(got.rfind("203.0.113.10:", 0), 0u) << got;
  for (const auto& c : fields(ra.out, "srflx")) EXPECT_NE(got, c);
}

TEST_F(NatLab, PunchFromSymmetricNATLearnsThePeerReflexiveAddress) {
  // B's NAT keeps ports and lets unsolicited UDP in (a full cone): A's probes
  // from a port B was never told about reach B, which then learns that port.
  Lab lab;
  lab.Up({"--stun", "--nat-a", "sym", "--nat-b", "cone"});
  auto [ra, rb] = punchPair(lab, 10);
  ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.out << rb.err;
  EXPECT_EQ(field(ra.out, "punched"), field(rb.out, "srflx"));
  // B reached A at a port that A's NAT chose for B alone: none of A's candidates.
  std::string got = field(rb.out, "punched");
  EXPECT_EQ(got.rfind("203.0.113.10:", 0), 0u) << got;
  for (const auto& c : fields(ra.out, "srflx")) EXPECT_NE(got, c);
}

TEST_F(NatLab, PunchBetweenSymmetricNATsTimesOut) {
  Lab lab;
  lab.Up({"--stun", "--nat-a", "sym", "--nat-b", "sym"});
  auto [ra, rb] = punchPair(lab, 3);
  const std::regex want(
      R"(error: wux: 打洞超时,3 个候选地址都没打通\(收到过 0 个对端探测包\): context deadline exceeded)");
  for (const Result* r : {&ra, &rb}) {
    EXPECT_EQ(r->status, 1) << r->out << r->err;
    EXPECT_TRUE(std::regex_search(r->out, want)) << r->out;
  }
}

TEST_F(NatLab, AGlobalIPv6CandidateThatNeverAnswersIsNoPath) {
  // Global IPv6 on our side and a global IPv6 candidate of the peer that
  // nothing answers on: the punch must time out, not report a path.
  Lab lab;
  lab.Up({});
  Result add = lab.Exec("a", {"ip", "-6", "addr", "add", "2001:db8:a::2/64", "dev", "eth0", "nodad"});
  ASSERT_EQ(add.status, 0) << add.err;
  Result r = drive(lab, "a", {"punch-to", "--timeout", "2", "192.168.20.2:5000", "[2001:db8::9]:50000"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(field(r.out, "punched"), "");
  EXPECT_NE(r.out.find("error: wux: 打洞超时,2 个候选地址都没打通"), std::string::npos) << r.out;
}

TEST_F(NatLab, GatherWithNothingToOfferFails) {
  // A fresh network namespace: only a loopback interface, which is down.
  auto gather = [](const std::string& servers) {
    return RunProgram({"unshare", "--net", driver(), "gather", "--deadline", "2"},
                      {.env = {{"WUX_STUN_SERVERS", servers}}, .timeout = 30s});
  };
  Result noServer = gather("127.0.0.1:x");
  EXPECT_EQ(noServer.status, 1);
  EXPECT_NE(noServer.out.find("error: wux: 没有收集到任何候选地址: wux: 没有可用的 STUN 服务器: "
                              "wux: STUN 服务器 \"127.0.0.1:x\" 端口不合法: parsing \"x\": invalid syntax\n"),
            std::string::npos)
      << noServer.out;
  Result noAnswer = gather("127.0.0.1:3478");
  EXPECT_EQ(noAnswer.status, 1);
  EXPECT_NE(noAnswer.out.find("error: wux: 没有收集到任何候选地址\n"), std::string::npos) << noAnswer.out;
}

TEST_F(NatLab, ANameTheResolverDoesNotKnowIsReportedInItsOwnWords) {
  // A fresh network and mount namespace whose resolver is a local server
  // that answers "no such name" to everything.
  TempDir dir;
  const std::string conf = dir.file("resolv.conf");
  WriteFile(conf, "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n");
  const std::string script = "mount --bind " + conf + " /etc/resolv.conf && ip link set lo up && exec python3 " +
                             std::string(WUX_SOURCE_DIR) + "/tests/nat/fake_dns.py " + driver() + " gather --deadline 20";
  Result r = RunProgram({"unshare", "--net", "--mount", "sh", "-c", script},
                        {.env = {{"WUX_STUN_SERVERS", "nosuch.example.test:3478"}}, .timeout = 60s});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("error: wux: 没有收集到任何候选地址: wux: 没有可用的 STUN 服务器: wux: 解析 STUN 服务器 "
                       "\"nosuch.example.test:3478\" 失败: lookup nosuch.example.test: " +
                       std::string(gai_strerror(EAI_NONAME)) + "\n"),
            std::string::npos)
      << r.out << r.err;
}

}  // namespace
}  // namespace wux::test
