// The relay that the service hands out credentials for, with the coturn
// settings shipped in packaging/turnserver.conf.example: in the namespace
// lab (lab.sh --turn gives its coturn those settings), credentials from the
// real service relay to a public address and nowhere else; and the shipped
// file as a whole serves UDP, TCP and TLS.
#include <gtest/gtest.h>

#include <optional>

#include "lab.hpp"
#include "records.hpp"
#include "rendezvous/rendezvous.hpp"
#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "lab-turn-secret";
const std::string kToken = "tok_RELAYLAB-abcdefgh";

// One allocation from host a through the lab's coturn towards peer, with
// extra turnutils_uclient flags: its output.
std::string allocate(const Lab& lab, const rendezvous::TurnCredentials& t, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {"turnutils_uclient", "-u", t.Username, "-w", t.Password, "-n", "1", "-c"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("203.0.113.6");
  test::Run r = lab.Exec("a", argv, {.timeout = 30s});
  return r.out + r.err;
}

TEST(RelayLab, CredentialsFromTheServiceRelayOnlyToPublicPeers) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  Lab lab;
  lab.Up({"--rendezvous", RendezvousPath(), "--turn", kSecret});
  TempDir dir;
  // Both sides of a pairing under token publish from host a; the second
  // answer brings credentials (a user name tag of that pairing's own).
  auto credentials = [&](const std::string& token) -> std::optional<rendezvous::TurnCredentials> {
    std::optional<rendezvous::TurnCredentials> got;
    for (const std::string name : {"A", "B"}) {
      WriteFile(dir.file(name), rendezvous::encodePublishRequest({token, side(name), name + "-write-key-0123456789"}));
      test::Run r = lab.Exec("a", {"curl", "-sS", "--data-binary", "@" + dir.file(name), "http://203.0.113.5:8080/api/rv"},
                             {.timeout = 20s});
      auto answer = rendezvous::parsePublishResponse(r.out);
      EXPECT_TRUE(answer) << r.out << r.err;
      if (!answer) return std::nullopt;
      EXPECT_EQ(answer->Turn.has_value(), name == "B") << r.out;
      got = answer->Turn;
    }
    return got;
  };

  const std::string refused = "error 403 (Forbidden IP)";
  enum Want { Relayed, Refused, OverQuota };
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    Want want;
  } cases[] = {
      {"a public address (router B)", {"-e", "203.0.113.20"}, Relayed},
      {"a private address behind the relay's network (host B)", {"-e", "192.168.20.2"}, Refused},
      {"10/8", {"-e", "10.9.9.9"}, Refused},
      {"shared address space", {"-e", "100.64.0.1"}, Refused},
      {"loopback", {"-e", "127.0.0.1"}, Refused},
      {"the service's own host", {"-e", "203.0.113.5"}, Refused},
      {"more allocations than a pairing needs", {"-m", "9", "-e", "203.0.113.20"}, OverQuota},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = credentials("tok_RELAYLAB-" + std::to_string(n++) + "-abcdefgh");
    ASSERT_TRUE(t);
    const std::string out = allocate(lab, *t, c.flags);
    EXPECT_EQ(out.find("Allocation Quota Reached") != std::string::npos, c.want == OverQuota) << out;
    EXPECT_EQ(out.find(refused) != std::string::npos, c.want == Refused) << out;
    if (c.want == Relayed) EXPECT_NE(out.find("Total lost packets"), std::string::npos) << out;
  }
  // No TCP relay (RFC 6062): it would open connections from the relay.
  auto t = credentials("tok_RELAYLAB-tcp-abcdefgh");
  ASSERT_TRUE(t);
  const std::string tcp = allocate(lab, *t, {"-T"});
  EXPECT_NE(tcp.find("error 442"), std::string::npos) << tcp;
}

// The shipped file, filled in as README says (address, certificate,
// secret), in a namespace of its own: coturn takes it, a client allocates
// over UDP and over TCP on 3478, and the TLS listener on 443 answers STUN.
TEST(RelayConfig, TheShippedSettingsServeUDPTCPAndTLS) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  TempDir dir;
  test::Run cert = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-days", "2", "-subj", "/CN=turn.test", "-keyout", dir.file("key.pem"), "-out",
                         dir.file("cert.pem")});
  ASSERT_EQ(cert.status, 0) << cert.err;
  WriteFile(dir.file("turnserver.conf"),
            ReadAll(SourceDir() + "/packaging/turnserver.conf.example") + "listening-ip=192.0.2.10\n" +
                "relay-ip=192.0.2.10\n" + "cert=" + dir.file("cert.pem") + "\npkey=" + dir.file("key.pem") +
                "\nstatic-auth-secret=" + kSecret + "\nuserdb=" + dir.file("turn.db") + "\npidfile=" +
                dir.file("turn.pid") + "\nlog-file=stdout\n");
  const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 600;
  const std::string user = std::to_string(expiry) + ":tag";
  test::Run pass = RunProgram({"sh", "-c", "printf %s '" + user + "' | openssl dgst -sha1 -hmac '" + kSecret +
                                         "' -binary | base64"});
  ASSERT_EQ(pass.status, 0);
  const std::string password = pass.out.substr(0, pass.out.find('\n'));
  // Everything in one fresh network namespace with a link (a veth pair) of its own.
  const std::string uclient = "turnutils_uclient -u '" + user + "' -w '" + password + "' -n 1 -c -e 192.0.2.99 ";
  const std::string script =
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 192.0.2.10/24 dev v0 && ip link set v1 up && ip link set v0 up && "
      "{ turnserver -c '" + dir.file("turnserver.conf") + "' > '" + dir.file("turn.log") + "' 2>&1 & } && "
      "for i in $(seq 100); do grep -q 'Total General servers' '" + dir.file("turn.log") +
      "' && break; sleep 0.1; done; "
      "echo '== udp'; " + uclient + "-p 3478 192.0.2.10 2>&1; "
      "echo '== tcp'; " + uclient + "-t -p 3478 192.0.2.10 2>&1; "
      // TLS: a STUN Binding request over a TLS connection to 443 (0x0001, magic
      // cookie, transaction id "wux-tls-test"); the answer's type is 0x0101.
      "echo '== tls'; (printf '\\000\\001\\000\\000\\041\\022\\244\\102wux-tls-test'; sleep 1) | "
      "timeout 10 openssl s_client -quiet -connect 192.0.2.10:443 2>/dev/null | head -c 20 | od -An -tx1; "
      "kill $(cat '" + dir.file("turn.pid") + "')";
  test::Run r = RunProgram({"unshare", "-n", "sh", "-c", script}, {.timeout = 90s});
  const std::string log = ReadAll(dir.file("turn.log"));
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  auto part = [&](const std::string& transport) {
    const std::string head = "== " + transport + "\n";
    const auto from = r.out.find(head);
    EXPECT_NE(from, std::string::npos) << r.out << r.err;
    if (from == std::string::npos) return std::string();
    return r.out.substr(from, r.out.find("== ", from + head.size()) - from);
  };
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const std::string out = part(transport);
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_NE(out.find("Total lost packets"), std::string::npos) << out;
  }
  // The Binding success answer to our transaction.
  EXPECT_NE(part("tls").find(" 01 01 00"), std::string::npos) << part("tls");
  EXPECT_NE(part("tls").find("77 75 78 2d 74 6c 73 2d"), std::string::npos) << part("tls");
}

}  // namespace
}  // namespace wux::test
