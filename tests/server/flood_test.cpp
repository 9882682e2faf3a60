// A pairing meets while thousands of slow and idle connections from many
// loopback addresses are held against the service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "records.hpp"
#include "rendezvous/client.hpp"
#include "running_service.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

// Connections from 127.0.1.1 .. 127.0.1.N: half of them idle, half sending
// one header byte every 500 ms and reconnecting when cut off.
class Flood {
 public:
  Flood(int port, int addresses, int perAddress) : port_(port) {
    for (int a = 1; a <= addresses; ++a) {
      for (int i = 0; i < perAddress; ++i) conns_.push_back({"127.0.1." + std::to_string(a), i % 2 == 1, -1});
    }
    for (auto& c : conns_) open(c);
    trickler_ = std::thread([this] {
      while (!stop_) {
        for (auto& c : conns_) {
          if (!c.slow) continue;
          if (c.fd < 0 || send(c.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) reopen(c);
        }
        for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Flood() {
    stop_ = true;
    trickler_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
  }
  int Reconnects() const { return reconnects_; }

 private:
  struct Conn {
    std::string from;
    bool slow;
    int fd;
  };
  void open(Conn& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, c.from.c_str(), &src.sin_addr);
    bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port_));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      close(c.fd);
      c.fd = -1;
      return;
    }
    if (c.slow) send(c.fd, "GET /api/rv HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
  }
  void reopen(Conn& c) {
    if (c.fd >= 0) close(c.fd);
    ++reconnects_;
    open(c);
  }

  int port_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread trickler_;
};

TEST(Flood, APairingMeetsWhileSlowAndIdleConnectionsAreHeld) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // A table smaller than the flood, so that it is full and idle
  // connections must make room; every address at its cap.
  RunningService svc({"--rate", "0", "--max-connections", "1500", "--max-conns-per-ip", "50", "--request-timeout",
                      "2s", "--metrics-listen", "127.0.0.1:0"});
  const std::string url = svc.URL();
  Flood flood(std::stoi(url.substr(url.rfind(':') + 1)), 40, 60);  // 2400 tries, 2000 within the caps
  std::this_thread::sleep_for(3s);  // past the request time-out: the slow ones have been cut off once

  const std::string token = "tok_FLOOD-abcdefgh1234";
  auto open = [&] {
    auto c = rendezvous::newHTTPClient(url, 5s);
    c->pollBase = 50ms;
    c->pollMax = 200ms;
    c->retryBase = 50ms;
    return c;
  };
  auto provider = open(), joiner = open();
  ASSERT_FALSE(provider->Publish(Context::Background(), token, side("provider")));
  ASSERT_FALSE(joiner->Publish(Context::Background(), token, side("joiner")));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto a = provider->Await(ctx, token, id("provider"));
  auto b = joiner->Await(ctx, token, id("joiner"));
  cancel();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(a->PeerID, id("joiner"));
  EXPECT_EQ(b->PeerID, id("provider"));
  EXPECT_GT(flood.Reconnects(), 0);  // slow requests were cut off though never silent

  const std::string log = svc.Log();
  const auto p = log.find("metrics at ");
  ASSERT_NE(p, std::string::npos);
  Raw m = HTTP("GET", log.substr(p + 11, log.find('\n', p) - p - 11));
  EXPECT_EQ(m.body.find("wux_rendezvous_connections_shed_total 0\n"), std::string::npos) << m.body;
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace wux::test
