#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "identity/identity.hpp"
#include "rendezvous/client.hpp"
#include "records.hpp"
#include "running_service.hpp"
#include "server/turn.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;
using rendezvous::Endpoint;

const std::string kToken = "tok_SERVICE-abcdefgh123";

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
    gotA = a->Await(ctx, kToken, id("ALICE"));
    cancel();
  });
  std::this_thread::sleep_for(400ms);
  ASSERT_FALSE(b->Publish(Context::Background(), kToken, side("BOB")));
  auto gotB = b->Await(Context::Background(), kToken, id("BOB"));
  waiter.join();
  ASSERT_TRUE(gotA) << gotA.error().text();
  ASSERT_TRUE(gotB) << gotB.error().text();
  EXPECT_EQ(unversioned(*gotA), side("BOB"));
  EXPECT_EQ(unversioned(*gotB), side("ALICE"));
  EXPECT_GT(gotA->Version, 0);

  // A third party with its own id sees the first publisher, and the later
  // one among the others.
  auto r = pollRaw(svc, kToken, id("CAROL"));
  EXPECT_EQ(r.headers["content-type"], "application/json");
  auto seen = rendezvous::parseAwaitResponse(r.body);
  ASSERT_TRUE(seen) << r.body;
  EXPECT_TRUE(seen->Ready);
  EXPECT_EQ(unversioned(*seen->Endpoint), side("ALICE"));
  ASSERT_EQ(seen->Others.size(), 1u);
  EXPECT_EQ(unversioned(seen->Others[0]), side("BOB"));

  // The log has one line per request and none of the secrets.
  EXPECT_EQ(svc.Stop(SIGINT), 0);
  std::string log = svc.Log();
  EXPECT_NE(log.find("POST /some/prefix/api/rv 200 127.0.0.1 "), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/rv 200 127.0.0.1 "), std::string::npos) << log;
  for (const std::string& secret : {kToken, id("ALICE"), id("BOB"), side("A").PubKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
  EXPECT_NE(log.find("shutting down"), std::string::npos);
}

TEST(Service, RefusesBadRequestsWithANote) {
  RunningService svc({"--rate", "0"});
  Endpoint bad = side("X");
  bad.Candidates = {"0.0.0.0:1"};
  Endpoint stranger = side("X");
  stranger.PeerID = id("Y");
  Endpoint notAKey = side("X");
  notAKey.PubKey = "a2V5LW9mLQ==";
  Endpoint huge = side("X");
  huge.Version = int64_t{1} << 53;
  struct Case {
    const char* what;
    Raw got;
    long status;
    std::string note;  // part of the "error" text
  } cases[] = {
      {"not json", HTTP("POST", svc.URL() + "/api/rv", "{nope"), 400, "请求体不是合法的发布请求"},
      {"short token", publish(svc, "short", side("X")), 400, "wux: token 不合法: 长度必须在 8..128 之间,得到 5"},
      {"bad endpoint", publish(svc, kToken, bad), 400, "wux: endpoint 不合法: candidates[0] 通配地址"},
      {"peer id of another key", publish(svc, kToken, stranger), 400, "wux: endpoint 不合法: peer_id 不是 pub_key 的指纹"},
      {"key of 9 bytes", publish(svc, kToken, notAKey), 400, "wux: endpoint 不合法: pub_key 不是公钥"},
      {"version beyond 2^53", publish(svc, kToken, huge), 400, "version 超出范围"},
      {"write key of 3 bytes", HTTP("POST", svc.URL() + "/api/rv", rendezvous::encodePublishRequest({kToken, side("X"), "abc"})),
       400, "write_key 长度必须在 16..128 之间,得到 3"},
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
  EXPECT_EQ(pollRaw(svc, kToken, "Z").body, R"({"ready":false,"registered":false})");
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

std::string writeKeyOf(const Raw& r) {
  auto p = rendezvous::parsePublishResponse(r.body);
  return p ? p->WriteKey : "";
}

Raw publishWithKey(const RunningService& s, const Endpoint& e, const std::string& key) {
  return HTTP("POST", s.URL() + "/api/rv", rendezvous::encodePublishRequest({kToken, e, key}));
}

TEST(Service, PeersPerTokenWriteKeysAndVersions) {
  {
    // The cap on distinct peers per token still holds when set low.
    RunningService svc({"--rate", "0", "--max-peers", "2"});
    EXPECT_EQ(publish(svc, kToken, side("A")).status, 200);
    EXPECT_EQ(publish(svc, kToken, side("B")).status, 200);
    Raw third = publish(svc, kToken, side("C"));
    EXPECT_EQ(third.status, 409);
    EXPECT_NE(third.body.find("该 token 下已有 2 个不同的 peer_id"), std::string::npos) << third.body;
  }
  // By default a stranger who knows the token cannot take the last place:
  // eight peers fit.
  RunningService svc({"--rate", "0"});
  Raw first = publish(svc, kToken, side("A"));
  ASSERT_EQ(first.status, 200);
  const std::string key = writeKeyOf(first);
  EXPECT_EQ(key.size(), 43u) << first.body;
  for (int i = 1; i < 8; ++i) EXPECT_EQ(publish(svc, kToken, side("peer" + std::to_string(i))).status, 200);
  EXPECT_EQ(publish(svc, kToken, side("ninth")).status, 409);

  // The first publish's key is needed to change the record, not to repeat it.
  Raw again = publish(svc, kToken, side("A"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(writeKeyOf(again), "");  // the key is handed out once only
  Endpoint moved = side("A");
  moved.Candidates = {"203.0.113.9:7777"};
  Raw taken = publish(svc, kToken, moved);
  EXPECT_EQ(taken.status, 403);
  EXPECT_EQ(taken.body, R"({"error":"write key mismatch"})");
  std::string wrong = key;
  wrong[0] = wrong[0] == 'x' ? 'y' : 'x';
  EXPECT_EQ(publishWithKey(svc, moved, wrong).status, 403);
  EXPECT_EQ(publishWithKey(svc, moved, key).status, 200);

  auto seen = rendezvous::parseAwaitResponse(pollRaw(svc, kToken, id("B")).body);
  ASSERT_TRUE(seen);
  EXPECT_EQ(unversioned(*seen->Endpoint), moved);
  EXPECT_EQ(seen->Others.size(), 7u);

  // A given version must rise; one the service gave may be named again.
  Endpoint v = moved;
  v.Version = seen->Endpoint->Version;
  EXPECT_EQ(publishWithKey(svc, v, key).status, 200);  // the same record again
  v.Candidates = {"203.0.113.9:7778"};
  Raw stale = publishWithKey(svc, v, key);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"error":"stale version"})");
  v.Version += 1;
  EXPECT_EQ(publishWithKey(svc, v, key).status, 200);
  seen = rendezvous::parseAwaitResponse(pollRaw(svc, kToken, id("B")).body);
  EXPECT_EQ(*seen->Endpoint, v);
}

TEST(Service, TokensExpireAndFreeTheCap) {
  RunningService svc({"--rate", "0", "--ttl", "700ms", "--max-tokens", "1"});
  const std::string other = "tok_OTHER-abcdefgh123";
  EXPECT_EQ(publish(svc, kToken, side("A")).status, 200);
  Raw full = publish(svc, other, side("A"));
  EXPECT_EQ(full.status, 503);
  EXPECT_NE(full.body.find("error"), std::string::npos);
  EXPECT_EQ(pollRaw(svc, kToken, id("B")).body.substr(0, 14), R"({"ready":true,)");

  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(pollRaw(svc, kToken, id("B")).body, R"({"ready":false,"registered":false})");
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

// Whether the peer closes fd within limit (reading and dropping what comes).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  char buf[512];
  for (auto end = Clock::now() + limit;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) > 0) {
      if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
      continue;
    }
    if (left <= 0) return false;
  }
}

TEST(Service, SurplusIdleAndSlowConnectionsAreClosed) {
  {
    // Over the per-address cap: closed, though idle connections are let be
    // for far longer than the test waits.
    RunningService svc({"--idle-timeout", "60s", "--max-conns-per-ip", "3"});
    int fds[] = {connectTo(svc.URL()), connectTo(svc.URL()), connectTo(svc.URL())};
    int surplus = connectTo(svc.URL());
    EXPECT_TRUE(closedWithin(surplus, 20s));
    for (int fd : fds) EXPECT_FALSE(closedWithin(fd, 0ms));
    for (int fd : fds) close(fd);
    close(surplus);
  }
  // Idle, or a request that stalls half-way: closed after the idle time-out.
  RunningService svc({"--idle-timeout", "1s"});
  int idle = connectTo(svc.URL());
  int slow = connectTo(svc.URL());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  const std::string partial = "GET /api/rv?self=A&tok";
  ASSERT_EQ(send(slow, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  EXPECT_TRUE(closedWithin(idle, 20s));
  EXPECT_TRUE(closedWithin(slow, 20s));
  for (int fd : {idle, slow}) close(fd);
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
                          "--idle-timeout", "--max-body", "--max-peers", "--max-tokens-per-ip", "--max-store-mb",
                          "--turn HOST:PORT", "--turn-tcp HOST:PORT", "--turn-tls HOST:PORT"}) {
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

Raw pollWait(const RunningService& s, const std::string& self, const std::string& extra) {
  return HTTP("GET", s.URL() + "/api/rv?self=" + self + "&token=" + kToken + extra);
}

// Waits up to 5 s for text to appear in the service's log.
bool logShows(const RunningService& s, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (s.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LongPoll, HeldUntilThePeerPublishesOrSinceIsPassed) {
  // The bound is far beyond the test client's 10 s time-out: a poll that
  // is not woken fails instead of passing late.
  RunningService svc({"--rate", "0", "--max-wait", "30s"});
  ASSERT_EQ(publish(svc, kToken, side("A")).status, 200);
  Raw held;
  std::thread poller([&] { held = pollWait(svc, id("A"), "&wait=30"); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(publish(svc, kToken, side("B")).status, 200);
  poller.join();
  ASSERT_EQ(held.status, 200) << held.error;
  EXPECT_EQ(held.headers["wux-held"], "1");
  auto got = rendezvous::parseAwaitResponse(held.body);
  ASSERT_TRUE(got && got->Endpoint) << held.body;
  EXPECT_EQ(unversioned(*got->Endpoint), side("B"));

  // With since = B's version the poll waits for a newer record it could
  // use: B's same record again is no news, nor is a record without a MAC
  // (a poller that names since checks them); a third peer's proven one is.
  const std::string since = "&since=" + std::to_string(got->Endpoint->Version);
  Raw newer;
  std::thread poller2([&] { newer = pollWait(svc, id("A"), since + "&wait=30"); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(publish(svc, kToken, side("B")).status, 200);
  ASSERT_EQ(publish(svc, kToken, side("X")).status, 200);
  std::this_thread::sleep_for(100ms);
  Endpoint c = side("C");
  c.MAC = std::string(rendezvous::kMACLen, 'm');
  ASSERT_EQ(publish(svc, kToken, c).status, 200);
  poller2.join();
  ASSERT_EQ(newer.status, 200) << newer.error;
  EXPECT_EQ(newer.headers["wux-held"], "1");
  got = rendezvous::parseAwaitResponse(newer.body);
  ASSERT_TRUE(got && got->Others.size() == 2u) << newer.body;
  EXPECT_EQ(unversioned(got->Others[1]), c);
}

TEST(LongPoll, BoundAnswersWithTheHeldMarkAndPlainPollsStayPlain) {
  RunningService svc({"--rate", "0", "--max-wait", "1s"});
  // An empty token held to the bound: answered, marked held, and the
  // poller told that its own record is not there.
  Raw r = pollWait(svc, id("A"), "&wait=8");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"ready":false,"registered":false})");
  EXPECT_EQ(r.headers["wux-held"], "1");
  // Polls that do not ask to wait, or ask in a way that does not count,
  // are answered at once and unmarked, as by a service that never holds.
  for (const char* extra : {"", "&wait=abc", "&wait=-1", "&wait=1.5", "&wait=0", "&wait=2&wait=2", "&wait=+2"}) {
    SCOPED_TRACE(extra);
    Raw plain = pollWait(svc, id("A"), extra);
    EXPECT_EQ(plain.status, 200) << plain.error;
    EXPECT_EQ(plain.headers.count("wux-held"), 0u);
  }
  // With a record there and no since, a waiting poll is answered at once.
  ASSERT_EQ(publish(svc, kToken, side("B")).status, 200);
  Raw at = pollWait(svc, id("A"), "&wait=8");
  EXPECT_EQ(at.headers.count("wux-held"), 0u);
  EXPECT_NE(at.body.find(R"("ready":true)"), std::string::npos);
}

TEST(LongPoll, PublishOnAnotherWorkerThreadAlwaysWakesTheHeldPoll) {
  RunningService svc({"--rate", "0", "--max-wait", "30s", "--threads", "4", "--max-peers", "2"});
  (void)HTTP("GET", svc.URL() + "/healthz");  // curl's global set-up, once
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string token = "tok_RACE-" + std::to_string(round) + "-abcdefgh";
    ASSERT_EQ(HTTP("POST", svc.URL() + "/api/rv", publishBody(token, side("A"))).status, 200);
    Raw held;
    std::thread poller([&] { held = HTTP("GET", svc.URL() + "/api/rv?self=" + id("A") + "&token=" + token + "&wait=30"); });
    // Publish at varying moments around the poll's arrival.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
    ASSERT_EQ(HTTP("POST", svc.URL() + "/api/rv", publishBody(token, side("B"))).status, 200);
    poller.join();
    ASSERT_EQ(held.status, 200) << held.error;
    EXPECT_NE(held.body.find(id("B")), std::string::npos) << held.body;
  }
}

TEST(LongPoll, HeldPollsRenewTheTokenAndAreReleasedWhenTheClientLeaves) {
  RunningService svc({"--rate", "0", "--ttl", "1s", "--max-wait", "400ms"});
  ASSERT_EQ(publish(svc, kToken, side("A")).status, 200);
  // Held polls keep the token alive well past its TTL.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pollWait(svc, id("A"), "&wait=5").status, 200);
  EXPECT_NE(pollRaw(svc, kToken, id("B")).body.find(R"("ready":true)"), std::string::npos);

  // A client that leaves while held is released at once (logged as 499).
  int fd = connectTo(svc.URL());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/rv?self=" + id("B") + "&token=tok_GONE-abcdefgh&wait=5 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(100ms);
  close(fd);
  EXPECT_TRUE(logShows(svc, "GET /api/rv 499 127.0.0.1")) << svc.Log();
}

TEST(LongPoll, HeldPollsCountAgainstTheAddressCapAndEndWithTheService) {
  RunningService svc({"--rate", "0", "--max-wait", "30s", "--max-conns-per-ip", "3"});
  (void)HTTP("GET", svc.URL() + "/healthz");
  std::vector<Raw> got(3);
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) pollers.emplace_back([&, i] { got[i] = pollWait(svc, id("A"), "&wait=30"); });
  std::this_thread::sleep_for(500ms);
  int surplus = connectTo(svc.URL());
  EXPECT_TRUE(closedWithin(surplus, 20s));  // the held polls fill the address's slots
  close(surplus);
  // SIGTERM answers the held polls and ends the service with status 0.
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  for (auto& t : pollers) t.join();
  for (Raw& r : got) {
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.headers["wux-held"], "1");
  }
}

// The options reach the answers, and no secret reaches the log (the rules
// of who gets credentials are tested in process, turn_credentials_test).
TEST(Turn, TheProgramHandsOutCredentialsAndLogsNoSecret) {
  TempDir dir;
  const std::string secret = "turn-secret-not-for-logs";
  WriteFile(dir.file("secret"), secret + "\n");
  RunningService svc({"--rate", "0", "--turn", "192.0.2.50:3478", "--turn-tls", "turn.example.org:443",
                      "--turn-secret-file", dir.file("secret"), "--turn-ttl", "30m"});
  auto post = [&](const std::string& name, const std::string& key) {
    return rendezvous::parsePublishResponse(
        HTTP("POST", svc.URL() + "/api/rv", rendezvous::encodePublishRequest({kToken, side(name), key})).body);
  };
  auto alone = post("A", "A-write-key-0123456789");
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->Turn);  // nobody to relay to yet
  auto b = post("B", "B-write-key-0123456789");
  ASSERT_TRUE(b && b->Turn);
  EXPECT_EQ(b->Turn->TTL, 1800);
  EXPECT_EQ(b->Turn->Servers, std::vector<std::string>{"192.0.2.50:3478"});
  ASSERT_EQ(b->Turn->Transports.size(), 2u);
  EXPECT_EQ(b->Turn->Transports[1], (rendezvous::TurnServer{"tls", "turn.example.org:443", "turn.example.org"}));
  const int64_t expiry = std::stoll(b->Turn->Username.substr(0, b->Turn->Username.find(':')));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(expiry, now + 1700);
  EXPECT_LE(expiry, now + 1800);
  EXPECT_EQ(b->Turn->Password, server::TurnPassword(secret, b->Turn->Username));
  auto a = post("A", "A-write-key-0123456789");
  ASSERT_TRUE(a && a->Turn);
  EXPECT_EQ(pollRaw(svc, kToken, id("B")).body.find("turn"), std::string::npos);

  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  const std::string log = svc.Log();
  for (const std::string& hidden : {secret, a->Turn->Password, b->Turn->Password}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << log;
  }

  // Without --turn the answer is as it always was.
  RunningService plain({"--rate", "0"});
  EXPECT_EQ(publish(plain, kToken, side("B")).body.find("turn"), std::string::npos);
}

int freeUDPPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(Turn, ARealTURNServerAcceptsTheCredentials) {
  TempDir dir;
  WriteFile(dir.file("secret"), "north-wind-shared-secret\n");
  const std::string port = std::to_string(freeUDPPort());
  Proc coturn({"turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1", "-E", "127.0.0.1", "-p", port,
               "--use-auth-secret", "--static-auth-secret=north-wind-shared-secret", "--realm", "wux.test",
               "--min-port", "49200", "--max-port", "49300", "--allow-loopback-peers", "--log-file", "stdout",
               "--db", dir.file("turndb"),
               "--pidfile", dir.file("turn.pid")},
              {}, dir.file("coturn.log"));
  ASSERT_TRUE(coturn.WaitFor("Total General servers", 10s)) << coturn.Output();
  RunningService svc({"--rate", "0", "--turn", "127.0.0.1:" + port, "--turn-secret-file", dir.file("secret")});
  ASSERT_EQ(publish(svc, kToken, side("A")).status, 200);
  auto got = rendezvous::parsePublishResponse(publish(svc, kToken, side("B")).body);
  ASSERT_TRUE(got && got->Turn);
  auto allocate = [&](const std::string& password) {
    return RunProgram({"turnutils_uclient", "-u", got->Turn->Username, "-w", password, "-n", "1", "-y", "-c", "-L",
                       "127.0.0.1", "-p", port, "127.0.0.1"},
                      {.timeout = 20s});
  };
  // The refused one first: the server has no session of these credentials yet.
  std::string wrong = got->Turn->Password;
  wrong[0] = wrong[0] == 'x' ? 'y' : 'x';
  test::Run bad = allocate(wrong);
  EXPECT_NE((bad.out + bad.err).find("Cannot complete Allocation"), std::string::npos) << bad.out << bad.err;
  test::Run ok = allocate(got->Turn->Password);
  EXPECT_NE(ok.out.find("Total lost packets 0"), std::string::npos) << ok.out << ok.err;
}

}  // namespace
}  // namespace wux::test
