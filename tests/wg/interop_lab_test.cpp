// wux's WireGuard engine against Debian's wireguard-go, configured by hand
// with wg, in the namespace lab: each side behind its own NAT router, the
// engine in either role, traffic both ways checked end to end, rekeying
// with the engine's timers shortened, a peer that roams, a peer that
// restarts, a tunnel interface that refuses writes for a while, and the
// fixed handshake of kat.hpp answered by wireguard-go.
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "../tunnel/lab_driver.hpp"
#include "base/text.hpp"
#include "kat.hpp"
#include "lab.hpp"
#include "support.hpp"
#include "wg/core.hpp"
#include "wg/noise.hpp"

namespace wux::wg {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using tunnel::labtest::Driver;
using tunnel::labtest::KeyPair;
using tunnel::labtest::NewKeys;

std::string b64(const std::string& hex) {
  auto raw = kat::Hex(hex);
  char out[64];
  sodium_bin2base64(out, sizeof out, raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::string traffic() { return std::string(WUX_SOURCE_DIR) + "/tests/wg/traffic.py"; }

// The public addresses of the lab's routers; both keep ports.
const char* kPublicA = "203.0.113.10";
const char* kPublicB = "203.0.113.20";

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_GE(sodium_init(), 0);
  }

  std::string Exec(Lab& lab, const std::string& host, const std::vector<std::string>& argv) {
    auto r = lab.Exec(host, argv, test::RunOptions{{}, {}, 60s});
    return r.out + r.err;
  }

  // The overlay address, MTU and route of a tunnel interface.
  void Configure(Lab& lab, const std::string& host, const std::string& ifname, const std::string& addr,
                 const std::string& peer) {
    for (auto argv : std::vector<std::vector<std::string>>{{"ip", "addr", "replace", addr + "/32", "dev", ifname},
                                                           {"ip", "link", "set", ifname, "mtu", "1420", "up"},
                                                           {"ip", "route", "replace", peer + "/32", "dev", ifname}})
      ASSERT_EQ(lab.Exec(host, argv).status, 0) << fmt::format("{}", fmt::join(argv, " "));
  }

  // wireguard-go on host, configured by hand with wg.
  void StartWgGo(Lab& lab, const std::string& host, const std::string& ifname, const KeyPair& self, int port,
                 const KeyPair& peer, const std::string& endpoint, const std::string& peerAddr, int keepalive) {
    lab.Bg(host, "/tmp/" + lab.Name() + "." + ifname + ".log",
           {"env", "WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=debug", "wireguard-go", "-f", ifname});
    const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
    for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
    std::string cmd = fmt::format("wg set {} private-key <(echo {}) listen-port {} peer {} allowed-ips {}/32", ifname,
                                  b64(self.priv), port, b64(peer.pub), peerAddr);
    if (!endpoint.empty()) cmd += " endpoint " + endpoint;
    if (keepalive) cmd += fmt::format(" persistent-keepalive {}", keepalive);
    ASSERT_EQ(lab.Exec(host, {"bash", "-c", cmd}).status, 0) << cmd;
  }

  // wux's engine on host (wg_driver); returns the interface's name.
  std::unique_ptr<Driver> StartWux(Lab& lab, const std::string& host, const KeyPair& self, int port,
                                   const KeyPair& peer, const std::string& endpoint, const std::string& peerAddr,
                                   int keepalive, std::vector<std::string> opts, std::string* ifname) {
    opts.push_back(self.priv);
    opts.push_back(std::to_string(port));
    opts.push_back(fmt::format("{}|{}|{}/32|{}", peer.pub, endpoint.empty() ? "-" : endpoint, peerAddr, keepalive));
    auto d = std::make_unique<Driver>(lab.Ns(host), "utun", opts, std::map<std::string, std::string>{}, "wg_driver");
    const std::string ready = d->Line();
    EXPECT_TRUE(ready.starts_with("ready ")) << ready;
    *ifname = Split(ready, ' ').size() > 1 ? Split(ready, ' ')[1] : "";
    return d;
  }

  // A TCP transfer of n bytes from client to server (large writes: the
  // kernel's big segments on the sending side, merged ones on the other),
  // checked by its digest.
  bool Tcp(Lab& lab, const std::string& server, const std::string& addr, const std::string& client, size_t n,
           int port = 7000) {
    std::thread srv([&] { Exec(lab, server, {"timeout", "60", "python3", traffic(), "tcp-serve", addr, std::to_string(port)}); });
    const std::string got =
        Exec(lab, client, {"timeout", "60", "python3", traffic(), "tcp-send", addr, std::to_string(port), std::to_string(n)});
    srv.join();
    EXPECT_EQ(TrimSpace(got), "ok") << client << " -> " << server;
    return TrimSpace(got) == "ok";
  }

  bool Udp(Lab& lab, const std::string& server, const std::string& addr, const std::string& client, int n = 30) {
    std::thread srv([&] { Exec(lab, server, {"timeout", "30", "python3", traffic(), "udp-echo", addr, "7001", "15"}); });
    std::this_thread::sleep_for(300ms);
    const std::string got = Exec(lab, client, {"python3", traffic(), "udp-send", addr, "7001", std::to_string(n)});
    srv.join();
    EXPECT_EQ(TrimSpace(got), "ok") << client << " -> " << server;
    return TrimSpace(got) == "ok";
  }

  // Seconds of wireguard-go's last handshake with peer (0: none).
  int64_t LastHandshake(Lab& lab, const std::string& host, const std::string& ifname) {
    const std::string out = Exec(lab, host, {"wg", "show", ifname, "latest-handshakes"});
    std::smatch m;
    static const std::regex re(R"(\s(\d+)\s*$)");
    return std::regex_search(out, m, re) ? std::stoll(m[1]) : 0;
  }

  // The engine's status line of peer 0 and its counters.
  std::pair<std::string, std::string> Status(Driver& d) {
    std::string peer = d.Cmd("status"), counters = d.Line();
    (void)d.Line();  // end
    return {peer, counters};
  }
};

// wux starts the handshake (the client's role: it knows where the other
// is); wireguard-go answers behind a NAT that lets the first packet in.
TEST_F(Interop, WuxInitiatesAndTrafficFlowsBothWays) {
  Lab lab(Lab::UniqueName("wi"));
  lab.Up({"--nat-b", "cone"});
  const KeyPair ka = NewKeys(), kb = NewKeys();
  const std::string wgIf = "w" + lab.Name();
  StartWgGo(lab, "b", wgIf, kb, 51820, ka, "", "10.77.0.1", 0);
  Configure(lab, "b", wgIf, "10.77.0.2", "10.77.0.1");
  std::string wuxIf;
  auto wux = StartWux(lab, "a", ka, 51820, kb, fmt::format("{}:51820", kPublicB), "10.77.0.2", 25, {}, &wuxIf);
  Configure(lab, "a", wuxIf, "10.77.0.1", "10.77.0.2");
  EXPECT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 8 << 20));
  EXPECT_TRUE(Tcp(lab, "a", "10.77.0.1", "b", 8 << 20));
  EXPECT_TRUE(Udp(lab, "b", "10.77.0.2", "a"));
  EXPECT_GT(LastHandshake(lab, "b", wgIf), 0);
  auto [peer, counters] = Status(*wux);
  EXPECT_TRUE(peer.starts_with(fmt::format("peer 0 {}:51820 ", kPublicB))) << peer;
  EXPECT_NE(counters.find("badAuth=0 replayed=0"), std::string::npos) << counters;
}

// wireguard-go starts it; wux answers and must wait for it to use the
// new session before sending on it.
TEST_F(Interop, WireguardGoInitiatesAndTrafficFlowsBothWays) {
  Lab lab(Lab::UniqueName("wr"));
  lab.Up({"--nat-b", "cone"});
  const KeyPair ka = NewKeys(), kb = NewKeys();
  std::string wuxIf;
  auto wux = StartWux(lab, "b", kb, 51820, ka, "", "10.77.0.1", 0, {}, &wuxIf);
  Configure(lab, "b", wuxIf, "10.77.0.2", "10.77.0.1");
  const std::string wgIf = "w" + lab.Name();
  StartWgGo(lab, "a", wgIf, ka, 51820, kb, fmt::format("{}:51820", kPublicB), "10.77.0.2", 25);
  Configure(lab, "a", wgIf, "10.77.0.1", "10.77.0.2");
  EXPECT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 8 << 20));
  EXPECT_TRUE(Tcp(lab, "a", "10.77.0.1", "b", 8 << 20));
  EXPECT_TRUE(Udp(lab, "a", "10.77.0.1", "b"));
  // wux learned where a is from its handshake: a's router's address.
  auto [peer, counters] = Status(*wux);
  EXPECT_TRUE(peer.starts_with(fmt::format("peer 0 {}:51820 ", kPublicA))) << peer;
}

// Rekeying with the engine's timers shortened (only this test's driver
// takes them): as the initiator wux renews after its rekey time while
// data flows; as the responder its session expires first and it starts
// the new handshake itself. Traffic survives every change of keys.
TEST_F(Interop, RekeysInBothRolesWithoutLosingTraffic) {
  Lab lab(Lab::UniqueName("wk"));
  lab.Up({"--nat-b", "cone"});
  const KeyPair ka = NewKeys(), kb = NewKeys();
  const std::string wgIf = "w" + lab.Name();
  StartWgGo(lab, "b", wgIf, kb, 51820, ka, "", "10.77.0.1", 0);
  Configure(lab, "b", wgIf, "10.77.0.2", "10.77.0.1");
  std::string wuxIf;
  auto wux = StartWux(lab, "a", ka, 51820, kb, fmt::format("{}:51820", kPublicB), "10.77.0.2", 0,
                      {"--rekey-after", "2", "--reject-after", "4", "--rekey-timeout", "1", "--keepalive-timeout", "1"},
                      &wuxIf);
  Configure(lab, "a", wuxIf, "10.77.0.1", "10.77.0.2");
  ASSERT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 1 << 20));
  const int64_t first = LastHandshake(lab, "b", wgIf);
  // Several rekey times of steady traffic, both ways. (Only wux's timers
  // are short: after a pause wux speaks first, as an initiator would, so
  // wireguard-go never sends into a session wux has let expire.)
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 4 << 20, 7000 + i));
    EXPECT_TRUE(Udp(lab, "b", "10.77.0.2", "a", 10));
    std::this_thread::sleep_for(1500ms);
  }
  EXPECT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 1 << 20, 7100));
  EXPECT_GT(LastHandshake(lab, "b", wgIf), first);
  wux.reset();
  lab.Down();

  // The roles turned: wireguard-go on a initiates, wux on b answers.
  Lab lab2(Lab::UniqueName("wk"));
  lab2.Up({"--nat-b", "cone"});
  auto wux2 = StartWux(lab2, "b", kb, 51820, ka, "", "10.77.0.1", 0,
                       {"--reject-after", "3", "--rekey-timeout", "1", "--keepalive-timeout", "1"}, &wuxIf);
  Configure(lab2, "b", wuxIf, "10.77.0.2", "10.77.0.1");
  const std::string wgIf2 = "w" + lab2.Name();
  StartWgGo(lab2, "a", wgIf2, ka, 51820, kb, fmt::format("{}:51820", kPublicB), "10.77.0.2", 1);
  Configure(lab2, "a", wgIf2, "10.77.0.1", "10.77.0.2");
  ASSERT_TRUE(Tcp(lab2, "a", "10.77.0.1", "b", 1 << 20));
  const int64_t before = LastHandshake(lab2, "a", wgIf2);
  std::this_thread::sleep_for(4s);  // past wux's reject time
  EXPECT_TRUE(Tcp(lab2, "a", "10.77.0.1", "b", 4 << 20, 7002));
  EXPECT_GT(LastHandshake(lab2, "a", wgIf2), before);
  auto [peer, counters] = Status(*wux2);
  EXPECT_NE(counters.find("badAuth=0"), std::string::npos) << counters;
}

// wireguard-go's side moves to another public address (its router got a
// new one); wux follows it to the address of its authenticated packets.
// Then wireguard-go restarts with the same key: its new handshake is
// taken and traffic flows again.
TEST_F(Interop, FollowsARoamingPeerAndTakesItBackAfterARestart) {
  Lab lab(Lab::UniqueName("wm"));
  lab.Up({"--nat-b", "cone"});
  const KeyPair ka = NewKeys(), kb = NewKeys();
  std::string wuxIf;
  auto wux = StartWux(lab, "b", kb, 51820, ka, "", "10.77.0.1", 0, {}, &wuxIf);
  Configure(lab, "b", wuxIf, "10.77.0.2", "10.77.0.1");
  const std::string wgIf = "w" + lab.Name();
  StartWgGo(lab, "a", wgIf, ka, 51820, kb, fmt::format("{}:51820", kPublicB), "10.77.0.2", 1);
  Configure(lab, "a", wgIf, "10.77.0.1", "10.77.0.2");
  ASSERT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 1 << 20));

  ASSERT_EQ(test::RunProgram({"bash", Lab::Script(), "nat", lab.Name(), "a", "--addr", "31"}).status, 0);
  std::string peer;
  for (int i = 0; i < 50; ++i) {
    peer = Status(*wux).first;
    if (peer.starts_with("peer 0 203.0.113.31:")) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(peer.starts_with("peer 0 203.0.113.31:")) << peer;
  EXPECT_TRUE(Tcp(lab, "a", "10.77.0.1", "b", 2 << 20));

  // Restart: the interface goes (wireguard-go ends with it), a new one
  // with the same key comes; its handshake carries a newer timestamp.
  Exec(lab, "a", {"ip", "link", "del", wgIf});
  const std::string sock = "/var/run/wireguard/" + wgIf + ".sock";
  for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(50ms);
  StartWgGo(lab, "a", wgIf, ka, 51820, kb, fmt::format("{}:51820", kPublicB), "10.77.0.2", 1);
  Configure(lab, "a", wgIf, "10.77.0.1", "10.77.0.2");
  EXPECT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 1 << 20));
  EXPECT_TRUE(Tcp(lab, "a", "10.77.0.1", "b", 1 << 20, 7002));
}

// The tunnel interface refuses writes while it is down: the engine says
// so once in its log, counts the losses and carries on when it is back.
TEST_F(Interop, SurvivesATunnelInterfaceThatRefusesWrites) {
  Lab lab(Lab::UniqueName("wt"));
  lab.Up({"--nat-b", "cone"});
  const KeyPair ka = NewKeys(), kb = NewKeys();
  std::string wuxIf;
  auto wux = StartWux(lab, "b", kb, 51820, ka, "", "10.77.0.1", 0, {}, &wuxIf);
  Configure(lab, "b", wuxIf, "10.77.0.2", "10.77.0.1");
  const std::string wgIf = "w" + lab.Name();
  StartWgGo(lab, "a", wgIf, ka, 51820, kb, fmt::format("{}:51820", kPublicB), "10.77.0.2", 1);
  Configure(lab, "a", wgIf, "10.77.0.1", "10.77.0.2");
  ASSERT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 1 << 20));
  ASSERT_EQ(lab.Exec("b", {"ip", "link", "set", wuxIf, "down"}).status, 0);
  Exec(lab, "a", {"python3", "-c",
                  "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "for i in range(50): s.sendto(b'x'*500,('10.77.0.2',9))"});
  std::this_thread::sleep_for(500ms);
  auto [peer, counters] = Status(*wux);
  EXPECT_EQ(counters.find("tunWriteErrors=0 "), std::string::npos) << counters;
  int logged = 0;
  for (const auto& l : wux->Log())
    if (l.find("Failed to write packet to TUN device") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 1);
  Configure(lab, "b", wuxIf, "10.77.0.2", "10.77.0.1");
  EXPECT_TRUE(Tcp(lab, "b", "10.77.0.2", "a", 2 << 20));
}

// The fixed handshake of the known-answer test, checked by wireguard-go:
// it answers kInitiation (so the initiation and its mac1 are right), our
// initiator state takes its answer (the response path and the keys), and
// a keepalive sealed with the derived key completes the handshake on its
// side (the transport keys and message).
TEST_F(Interop, WireguardGoConfirmsTheKnownAnswers) {
  Lab lab(Lab::UniqueName("wa"));
  lab.Up();
  const Local initiator = Local::From(kat::Priv(kat::kInitiatorStatic));
  const Local responder = Local::From(kat::Priv(kat::kResponderStatic));
  auto hexOf = [](Bytes b) {
    std::string s;
    for (uint8_t c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  const std::string wgIf = "w" + lab.Name();
  KeyPair self{hexOf(responder.priv), hexOf(responder.pub)}, peer{hexOf(initiator.priv), hexOf(initiator.pub)};
  StartWgGo(lab, "b", wgIf, self, 51820, peer, "", "10.99.0.1", 0);
  Configure(lab, "b", wgIf, "10.99.0.2", "10.99.0.1");

  const std::string udp =
      "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\ns.bind(('127.0.0.1',40000))\ns.settimeout(3)\n"
      "s.sendto(bytes.fromhex(sys.argv[1]),('127.0.0.1',51820))\n"
      "if sys.argv[2]=='1': print(s.recvfrom(2000)[0].hex())\n";
  const std::string answer(TrimSpace(Exec(lab, "b", {"python3", "-c", udp, kat::kInitiation, "1"})));
  auto resp = ParseResponse(kat::Hex(answer));
  ASSERT_TRUE(resp) << answer;
  EXPECT_EQ(resp->receiver, kat::kInitiatorIndex);

  const Remote responderSeen = Remote::From(initiator, responder.pub, {});
  HandshakeState st;
  ASSERT_TRUE(CreateInitiation(initiator, responderSeen, kat::Priv(kat::kInitiatorEphemeral),
                               Tai64n(SysTime(std::chrono::seconds(kat::kUnixTime))), kat::kInitiatorIndex, st));
  ASSERT_TRUE(ConsumeResponse(initiator, responderSeen, *resp, st));
  const SessionKeys keys = DeriveSession(st, true);
  std::vector<uint8_t> keepalive(kKeepaliveSize);
  PutTransportHeader(keepalive.data(), resp->sender, 0);
  Seal(keys.send, 0, {}, {}, keepalive.data() + kTransportHeader);
  Exec(lab, "b", {"python3", "-c", udp, hexOf(keepalive), "0"});
  int64_t hs = 0;
  for (int i = 0; i < 30 && hs == 0; ++i) {
    hs = LastHandshake(lab, "b", wgIf);
    if (!hs) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(hs, 0) << "wireguard-go did not take the keepalive sealed with the derived key";
}

}  // namespace
}  // namespace wux::wg
