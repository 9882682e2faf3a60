#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "rendezvous/client.hpp"
#include "running_service.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;
using rendezvous::Endpoint;

const std::string kToken = "tok_SERVICE-abcdefgh123";
Endpoint side(const std::string& id) { return {id, "a2V5LW9mLQ==", {"192.0.2.10:4000", "[2001:db8::5]:4000"}, id + " 的电脑"}; }

std::string publishBody(const std::string& token, const Endpoint& e) {
  return rendezvous::encodePublishRequest({token, e});
}

Raw publish(const RunningService& s, const std::string& token, const Endpoint& e) {
  return HTTP("POST", s.URL() + "/api/rv", publishBody(token, e), {"Content-Type: application/json"});
}

Raw pollRaw(const RunningService& s, const std::string& token, const std::string& self) {
  return HTTP("GET", s.URL() + "/api/rv?self=" + self + "&token=" + token);
}

std::unique_ptr<rendezvous::httpClient> client(const std::string& url) {
  auto c = rendezvous::newHTTPClient(url, 5s);
  c->pollBase = 20ms;
  c->pollMax = 100ms;
  c->retryBase = 20ms;
  return c;
}

TEST(Service, TwoSidesMeetThroughTheClient) {
  RunningService svc({"--rate", "0"});
  const std::string base = svc.URL() + "/some/prefix/";
  auto a = client(base);
  auto b = client(base);
  ASSERT_FALSE(a->Publish(Context::Background(), kToken, side("ALICE")));

  // Alice waits; her own endpoint is there but is not an answer. Bob
  // arrives later.
  Result<Endpoint> gotA = Error("not run");
  std::thread waiter([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    gotA = a->Await(ctx, kToken, "ALICE");
    cancel();
  });
  std::this_thread::sleep_for(400ms);
  ASSERT_FALSE(b->Publish(Context::Background(), kToken, side("BOB")));
  auto gotB = b->Await(Context::Background(), kToken, "BOB");
  waiter.join();
  ASSERT_TRUE(gotA) << gotA.error().text();
  ASSERT_TRUE(gotB) << gotB.error().text();
  EXPECT_EQ(*gotA, side("BOB"));
  EXPECT_EQ(*gotB, side("ALICE"));

  // A third party with its own id sees the first publisher.
  auto r = pollRaw(svc, kToken, "CAROL");
  EXPECT_EQ(r.body, rendezvous::encodeAwaitResponse({true, side("ALICE"), ""}));
  EXPECT_EQ(r.headers["content-type"], "application/json");

  // The log has one line per request and none of the secrets.
  EXPECT_EQ(svc.Stop(SIGINT), 0);
  std::string log = svc.Log();
  EXPECT_NE(log.find("POST /some/prefix/api/rv 200 127.0.0.1 "), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/rv 200 127.0.0.1 "), std::string::npos) << log;
  for (const std::string& secret : {kToken, std::string("ALICE"), std::string("BOB"), side("A").PubKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
  EXPECT_NE(log.find("shutting down"), std::string::npos);
}

TEST(Service, RefusesBadRequestsWithANote) {
  RunningService svc({"--rate", "0"});
  Endpoint bad = side("X");
  bad.Candidates = {"0.0.0.0:1"};
  struct Case {
    const char* what;
    Raw got;
    long status;
    std::string note;  // part of the "error" text
  } cases[] = {
      {"not json", HTTP("POST", svc.URL() + "/api/rv", "{nope"), 400, "请求体不是合法的发布请求"},
      {"short token", publish(svc, "short", side("X")), 400, "wux: token 不合法: 长度必须在 8..128 之间,得到 5"},
      {"bad endpoint", publish(svc, kToken, bad), 400, "wux: endpoint 不合法: candidates[0] 通配地址"},
      {"poll without token", HTTP("GET", svc.URL() + "/api/rv?self=X"), 400, "缺少 token 参数"},
      {"poll bad self", pollRaw(svc, kToken, "a.b"), 400, "self 第 1 字节非法"},
      {"unknown path", HTTP("GET", svc.URL() + "/api/other"), 404, "未知路径"},
      {"wrong method", HTTP("DELETE", svc.URL() + "/api/rv"), 405, "不支持的方法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.status, c.status) << c.got.body;
    EXPECT_NE(c.got.body.find(R"({"error":")"), std::string::npos) << c.got.body;
    EXPECT_NE(c.got.body.find(c.note), std::string::npos) << c.got.body;
  }
  // Nothing was stored by the refused requests.
  EXPECT_EQ(pollRaw(svc, kToken, "Y").body, R"({"ready":false})");
  EXPECT_EQ(HTTP("GET", svc.URL() + "/healthz").status, 200);
}

TEST(Service, BodyOver64KiBGets413) {
  RunningService svc({"--rate", "0"});
  Endpoint e = side("BIG");
  e.Name = std::string(70000, 'x');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    std::vector<std::string> hs = {"Content-Type: application/json"};
    if (chunked) hs.push_back("Transfer-Encoding: chunked");
    Raw r = HTTP("POST", svc.URL() + "/api/rv", publishBody(kToken, e), hs);
    EXPECT_EQ(r.status, 413) << r.error;
  }
  // Just under the limit is read and judged (here: the name is too long).
  e.Name = std::string(60000, 'x');
  EXPECT_EQ(publish(svc, kToken, e).status, 400);
}

TEST(Service, TwoPeersPerTokenAndLaterPublishReplaces) {
  RunningService svc({"--rate", "0"});
  EXPECT_EQ(publish(svc, kToken, side("A")).status, 200);
  EXPECT_EQ(publish(svc, kToken, side("B")).status, 200);
  Raw third = publish(svc, kToken, side("C"));
  EXPECT_EQ(third.status, 409);
  EXPECT_NE(third.body.find("error"), std::string::npos);

  Endpoint moved = side("A");
  moved.Candidates = {"203.0.113.9:7777"};
  EXPECT_EQ(publish(svc, kToken, moved).status, 200);
  EXPECT_EQ(pollRaw(svc, kToken, "B").body, rendezvous::encodeAwaitResponse({true, moved, ""}));
  EXPECT_EQ(pollRaw(svc, kToken, "A").body, rendezvous::encodeAwaitResponse({true, side("B"), ""}));
}

TEST(Service, TokensExpireAndFreeTheCap) {
  RunningService svc({"--rate", "0", "--ttl", "700ms", "--max-tokens", "1"});
  const std::string other = "tok_OTHER-abcdefgh123";
  EXPECT_EQ(publish(svc, kToken, side("A")).status, 200);
  Raw full = publish(svc, other, side("A"));
  EXPECT_EQ(full.status, 503);
  EXPECT_NE(full.body.find("error"), std::string::npos);
  EXPECT_EQ(pollRaw(svc, kToken, "B").body.substr(0, 14), R"({"ready":true,)");

  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(pollRaw(svc, kToken, "B").body, R"({"ready":false})");
  EXPECT_EQ(publish(svc, other, side("A")).status, 200);
}

TEST(Service, RateLimitPerClientAddress) {
  RunningService svc({"--rate", "1", "--burst", "3"});
  std::vector<long> got;
  for (int i = 0; i < 5; ++i) got.push_back(pollRaw(svc, kToken, "A").status);
  EXPECT_EQ(got, (std::vector<long>{200, 200, 200, 429, 429}));
  Raw limited = pollRaw(svc, kToken, "A");
  EXPECT_EQ(limited.headers["retry-after"], "1");
  EXPECT_EQ(HTTP("GET", svc.URL() + "/healthz").status, 200);  // probes are not counted
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(pollRaw(svc, kToken, "A").status, 200);
}

int connectTo(const std::string& url) {
  auto colon = url.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Seconds until the peer closes fd (reading and dropping what comes).
double secondsUntilClosed(int fd, double limit) {
  auto start = Clock::now();
  char buf[512];
  for (;;) {
    double used = std::chrono::duration<double>(Clock::now() - start).count();
    if (used > limit) return used;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) return used;
  }
}

TEST(Service, IdleSlowAndSurplusConnectionsAreClosed) {
  RunningService svc({"--idle-timeout", "1s", "--max-conns-per-ip", "3"});
  int idle = connectTo(svc.URL());
  int slow = connectTo(svc.URL());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  const std::string partial = "GET /api/rv?self=A&tok";
  ASSERT_EQ(send(slow, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  int third = connectTo(svc.URL());
  int surplus = connectTo(svc.URL());
  EXPECT_LT(secondsUntilClosed(surplus, 5), 0.8);  // over the per-address limit
  EXPECT_LT(secondsUntilClosed(idle, 5), 4.0);
  EXPECT_LT(secondsUntilClosed(slow, 5), 4.0);
  for (int fd : {idle, slow, third, surplus}) close(fd);
  EXPECT_EQ(HTTP("GET", svc.URL() + "/healthz").status, 200);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST(Service, ServesHTTPSWithTheGivenCertificate) {
  TempDir dir;
  test::Run gen = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                        dir.file("key.pem"), "-out", dir.file("cert.pem")});
  ASSERT_EQ(gen.status, 0) << gen.err;
  RunningService svc({"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem"), "--rate", "0"});
  ASSERT_EQ(svc.URL().substr(0, 8), "https://");
  Raw r = HTTP("GET", svc.URL() + "/healthz", "", {}, dir.file("cert.pem"));
  EXPECT_EQ(r.status, 200) << r.error;

  // The client trusts only the system's roots: a self-signed service fails.
  auto c = client(svc.URL());
  Error e = c->Publish(Context::Background(), kToken, side("A"));
  EXPECT_NE(e.text().find("wux: 发布请求失败: POST " + svc.URL() + "/api/rv: "), std::string::npos) << e.text();
}

TEST(Service, CommandLine) {
  test::Run help = RunProgram({RendezvousPath(), "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* opt : {"--listen HOST:PORT", "--tls-cert", "--tls-key", "--ttl", "--max-tokens", "--rate",
                          "--idle-timeout", "--max-body", "--max-peers"}) {
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
  }
  for (auto args : std::vector<std::vector<std::string>>{{"--bogus", "1"}, {"--ttl", "soon"}, {"--tls-cert", "x"},
                                                         {"--listen"}}) {
    args.insert(args.begin(), RendezvousPath());
    test::Run r = RunProgram(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_NE(r.err.find("wux-rendezvous: "), std::string::npos);
  }
}

}  // namespace
}  // namespace wux::test
