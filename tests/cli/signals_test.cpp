// How wux ends when it is told to: signals that end a run end it (by the
// signal, while nothing of the system has been changed yet), and a signal
// that was ignored when wux started (nohup, a background job) stays ignored.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

// A UDP socket on loopback that never answers: `wux check` against it
// waits for its STUN answers until its own limit.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Signals, EndTheRunUnlessIgnoredAtStart) {
  struct Case {
    const char* name;
    const char* ignored;  // trap "" <this> before exec, or ""
    int first;            // sent first
    bool firstEnds;       // the first signal ends wux
  };
  const Case cases[] = {
      {"SIGINT ends a waiting check", "", SIGINT, true},
      {"SIGTERM ends a waiting check", "", SIGTERM, true},
      {"SIGHUP (closed terminal) ends it", "", SIGHUP, true},
      {"SIGQUIT ends it", "", SIGQUIT, true},
      {"SIGINT ignored by the shell stays ignored", "INT", SIGINT, false},
      {"SIGHUP ignored under nohup stays ignored", "HUP", SIGHUP, false},
  };
  SilentServer stun;
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = std::string(*c.ignored ? std::string("trap '' ") + c.ignored + "; " : "") + "exec \"$0\" check";
    Proc p({"/bin/sh", "-c", script, WuxPath()}, {.env = {{"WUX_STUN_SERVERS", stun.addr()}}}, tmp.file("log"));
    // Let wux reach its wait (its signal handlers are in place by then).
    usleep(300 * 1000);
    ASSERT_TRUE(p.Running());
    p.Signal(c.first);
    if (c.firstEnds) {
      EXPECT_EQ(p.Wait(10s), 128 + c.first);
      EXPECT_EQ(p.Output(), "");
      continue;
    }
    EXPECT_EQ(p.Wait(1s), -1) << "an ignored signal ended wux";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 128 + SIGTERM);
  }
}

}  // namespace
}  // namespace wux::test
