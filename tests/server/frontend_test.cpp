// The HTTP front end against hostile or unusual clients, over raw sockets
// on loopback: request smuggling, requests that trickle in, clients behind
// a trusted proxy, the metrics endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "records.hpp"
#include "running_service.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "tok_FRONT-abcdefgh123";

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A connection from the given loopback source address.
int dial(const std::string& url, const std::string& from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(portOf(url)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the service sends until it closes (or `limit` passes);
// closed tells which.
std::string readAll(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, n);
  }
  if (closed) *closed = false;
  return out;
}

std::string roundTrip(const std::string& url, const std::string& bytes, const std::string& from = "127.0.0.1",
                     bool* closed = nullptr) {
  int fd = dial(url, from);
  EXPECT_GE(fd, 0);
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got = readAll(fd, 3s, closed);
  close(fd);
  return got;
}

TEST(FrontEnd, SmugglingAttemptsAreRefusedAndTheConnectionClosed) {
  RunningService svc({"--rate", "0"});
  // Each request is followed by a second one that a proxy reading the
  // lengths differently would see; it must never be answered.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n"},
      {"a list of different lengths", "Content-Length: 5, 6\r\n"},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"signed length", "Content-Length: +5\r\n"},
      {"negative length", "Content-Length: -5\r\n"},
      {"23 digits", "Content-Length: 10000000000000000000005\r\n"},
      {"another coding", "Transfer-Encoding: gzip, chunked\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"space before the colon", "Content-Length : 5\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    std::string got = roundTrip(svc.URL(), "POST /api/rv HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n0\r\n\r\n" + smuggled,
                               "127.0.0.1", &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  // The same length twice is one length: the body is read (and judged).
  std::string same = roundTrip(svc.URL(), "POST /api/rv HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\n{}");
  EXPECT_EQ(same.rfind("HTTP/1.1 400 ", 0), 0u) << same;
  EXPECT_NE(same.find("token 不合法"), std::string::npos) << same;
}

TEST(FrontEnd, ARequestThatTricklesInIsCutOffThoughNeverSilent) {
  RunningService svc({"--idle-timeout", "5s", "--request-timeout", "2s"});
  int fd = dial(svc.URL());
  ASSERT_GE(fd, 0);
  const std::string head = "GET /api/rv?self=A&token=" + kToken + " HTTP/1.1\r\n";
  bool closed = false;
  // One header byte every 300 ms, for 12 s if let: never idle for the 5 s
  // idle time-out, but a request still unfinished after 2 s.
  for (int i = 0; i < 40 && !closed; ++i) {
    const std::string b = i < static_cast<int>(head.size()) ? head.substr(i, 1) : "x";
    if (send(fd, b.data(), 1, MSG_NOSIGNAL) != 1) closed = true;
    readAll(fd, 300ms, &closed);
  }
  close(fd);
  EXPECT_TRUE(closed);  // cut off before the trickle ended
}

TEST(FrontEnd, ClientsBehindATrustedProxyAreCountedByTheirOwnAddress) {
  RunningService svc({"--rate", "1", "--burst", "2", "--trusted-proxy", "127.0.0.2/32", "--max-conns-per-ip", "2"});
  auto poll = [&](const std::string& from, const std::string& extraHead, const std::string& prefix = "") {
    return roundTrip(svc.URL(), prefix + "GET /api/rv?self=A&token=" + kToken +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extraHead + "\r\n",
                    from);
  };
  auto status = [](const std::string& r) { return r.substr(9, 3); };
  // Through the proxy, each forwarded client has its own budget of 2.
  for (const char* client : {"198.51.100.1", "198.51.100.2"}) {
    SCOPED_TRACE(client);
    const std::string xff = std::string("X-Forwarded-For: ") + client + "\r\n";
    EXPECT_EQ(status(poll("127.0.0.2", xff)), "200");
    EXPECT_EQ(status(poll("127.0.0.2", xff)), "200");
    EXPECT_EQ(status(poll("127.0.0.2", xff)), "429");
  }
  // The PROXY protocol (versions 1 and 2) names the client just as well.
  EXPECT_EQ(status(poll("127.0.0.2", "", "PROXY TCP4 198.51.100.3 127.0.0.1 5000 80\r\n")), "200");
  EXPECT_EQ(status(poll("127.0.0.2", "", "PROXY TCP4 198.51.100.3 127.0.0.1 5001 80\r\n")), "200");
  EXPECT_EQ(status(poll("127.0.0.2", "", "PROXY TCP4 198.51.100.3 127.0.0.1 5002 80\r\n")), "429");
  const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                         std::string("\xc6\x33\x64\x04\x7f\x00\x00\x01\x13\x88\x00\x50", 12);  // 198.51.100.4
  EXPECT_EQ(status(poll("127.0.0.2", "", v2)), "200");
  // A client that is not the proxy cannot name anyone: its header is
  // ignored and its own address is limited.
  const std::string spoof = "X-Forwarded-For: 203.0.113.9\r\n";
  EXPECT_EQ(status(poll("127.0.0.3", spoof)), "200");
  EXPECT_EQ(status(poll("127.0.0.3", spoof)), "200");
  EXPECT_EQ(status(poll("127.0.0.3", spoof)), "429");
  EXPECT_EQ(poll("127.0.0.3", "", "PROXY TCP4 198.51.100.5 127.0.0.1 5000 80\r\n").substr(0, 12), "HTTP/1.1 400");
  // The proxy's own connections are not capped per address (2 here).
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) held.push_back(dial(svc.URL(), "127.0.0.2"));
  EXPECT_EQ(status(poll("127.0.0.2", "X-Forwarded-For: 198.51.100.6\r\n")), "200");
  for (int fd : held) close(fd);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  EXPECT_NE(svc.Log().find("GET /api/rv 200 198.51.100.4 "), std::string::npos) << svc.Log();
}

TEST(FrontEnd, MetricsInPrometheusFormOnTheirOwnListener) {
  RunningService svc({"--rate", "0", "--metrics-listen", "127.0.0.1:0", "--max-wait", "1s"});
  const std::string log = svc.Log();
  const std::string mark = "metrics at ";
  const auto p = log.find(mark);
  ASSERT_NE(p, std::string::npos) << log;
  const std::string metricsURL = log.substr(p + mark.size(), log.find('\n', p) - p - mark.size());
  ASSERT_EQ(HTTP("POST", svc.URL() + "/api/rv", publishBody(kToken, side("A"))).status, 200);
  ASSERT_EQ(HTTP("GET", svc.URL() + "/api/rv?self=" + id("B") + "&token=" + kToken).status, 200);
  ASSERT_EQ(HTTP("GET", svc.URL() + "/api/rv?self=" + id("A") + "&token=tok_NOBODY-abcdefgh&wait=5").status, 200);
  ASSERT_EQ(HTTP("GET", svc.URL() + "/nowhere").status, 404);
  Raw m = HTTP("GET", metricsURL);
  ASSERT_EQ(m.status, 200) << m.error;
  EXPECT_EQ(m.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u);
  for (const char* line : {
           "wux_rendezvous_requests_total{route=\"publish\",status=\"200\"} 1\n",
           "wux_rendezvous_requests_total{route=\"poll\",status=\"200\"} 1\n",
           "wux_rendezvous_requests_total{route=\"held_poll\",status=\"200\"} 1\n",
           "wux_rendezvous_requests_total{route=\"other\",status=\"404\"} 1\n",
           "wux_rendezvous_request_duration_seconds_count{route=\"held_poll\"} 1\n",
           "wux_rendezvous_request_duration_seconds_bucket{route=\"held_poll\",le=\"0.5\"} 0\n",
           "wux_rendezvous_request_duration_seconds_bucket{route=\"held_poll\",le=\"+Inf\"} 1\n",
           "wux_rendezvous_held_polls 0\n",
           "wux_rendezvous_live_tokens 1\n",
           "wux_rendezvous_store_errors_total 0\n",
           "# TYPE wux_rendezvous_request_duration_seconds histogram\n",
       }) {
    EXPECT_NE(m.body.find(line), std::string::npos) << line << "\n" << m.body;
  }
  // Only there: not on the public listener, and nothing else there.
  EXPECT_EQ(HTTP("GET", svc.URL() + "/metrics").status, 404);
  EXPECT_EQ(HTTP("GET", metricsURL.substr(0, metricsURL.size() - 8) + "/api/rv").status, 404);
}

}  // namespace
}  // namespace wux::test
