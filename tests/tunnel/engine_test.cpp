// The engine as a child on the loop, with a stand-in for wireguard-go (a
// small Python program that speaks the control protocol): start-up through
// a handed-over control socket or one the engine makes itself, the name it
// reports, its log, its early death, a start cut short by the caller, and
// the watchdog that ends it when its parent dies. Plus the pure parts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/watch.hpp"
#include "helpers.hpp"
#include "support.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 20s;  // generous bounds for outcomes, never timings

TEST(Engine, LogLinesRewritten) {
  EXPECT_EQ(rewriteLogLine("DEBUG: (utun0) 2026/12/15 12:01:34 Device started", "wux/wg: "),
            "DEBUG: wux/wg: 2026/12/15 12:01:34 Device started");
  EXPECT_EQ(rewriteLogLine("ERROR: (utun12) 2026/12/15 12:01:34 IPC error -98: failed", "wux/wg: "),
            "ERROR: wux/wg: 2026/12/15 12:01:34 IPC error -98: failed");
  EXPECT_EQ(rewriteLogLine("panic: runtime error", "wux/wg: "), "panic: runtime error");
}

TEST(Engine, StatsAndPortFromGet) {
  const std::string h2 = "02" + std::string(62, '1'), h3 = "03" + std::string(62, '1');
  auto s = parseStats("private_key=" + std::string(64, 'a') + "\nlisten_port=51820\npublic_key=" + h2 +
                      "\nendpoint=203.0.113.7:51820\nlast_handshake_time_sec=1700000000\n"
                      "last_handshake_time_nsec=5\ntx_bytes=92\nrx_bytes=1234\npublic_key=" + h3 +
                      "\nrx_bytes=0\ntx_bytes=0\nlast_handshake_time_sec=0\nerrno=0\n\n");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 2u);
  auto& a = s->at(testing::K(2));
  EXPECT_EQ(a.RxBytes, 1234u);
  EXPECT_EQ(a.TxBytes, 92u);
  EXPECT_EQ(a.LastHandshake, 1700000000);
  EXPECT_EQ(s->at(testing::K(3)).LastHandshake, 0);
  EXPECT_FALSE(parseStats("public_key=zz\n").has_value());
  // Every number is checked.
  for (const char* bad : {"rx_bytes=12x", "tx_bytes=-1", "rx_bytes=", "last_handshake_time_sec=99999999999999999999"}) {
    auto r = parseStats("public_key=" + h2 + "\n" + bad + "\n");
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(*parseListenPort("private_key=x\nlisten_port=0\nerrno=0\n"), 0);
  EXPECT_EQ(*parseListenPort("listen_port=51820\n"), 51820);
  for (const char* bad : {"listen_port=65536\n", "listen_port=80a\n", "listen_port=\n", "errno=0\n"})
    EXPECT_FALSE(parseListenPort(bad).has_value()) << bad;
  EXPECT_EQ(parseListenPort("errno=0\n").error().text(), "wireguard-go 没有绑定 UDP 端口");
}

// The stand-in engine. FAKE_WG_MODE: "" serves, "die" logs an error and
// exits 1, "hang" never answers. It writes its pid to FAKE_WG_PIDFILE, the
// unit FAKE_WG_UNIT to the name file when it is given one, and makes its
// own socket in FAKE_WG_DIR when none is handed over.
const char* kFakeEngine = R"(#!/usr/bin/env python3
import os, socket, sys, time
name = sys.argv[2]
open(os.environ["FAKE_WG_PIDFILE"], "w").write(str(os.getpid()))
mode = os.environ.get("FAKE_WG_MODE", "")
if os.environ.get("WG_TUN_NAME_FILE"):
    name = os.environ["FAKE_WG_UNIT"]
    with open(os.environ["WG_TUN_NAME_FILE"], "w") as f:
        f.write(name + "\n")
print("DEBUG: (%s) 2026/12/15 12:01:34 Device started" % name, flush=True)
if mode == "die":
    print("ERROR: (%s) 2026/12/15 12:01:34 Failed to create TUN device: boom" % name, flush=True)
    sys.exit(1)
if os.environ.get("WG_UAPI_FD"):
    s = socket.socket(fileno=int(os.environ["WG_UAPI_FD"]))
else:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(os.path.join(os.environ["FAKE_WG_DIR"], name + ".sock"))
    s.listen(4)
while True:
    c, _ = s.accept()
    req = b""
    while not req.endswith(b"\n\n"):
        chunk = c.recv(4096)
        if not chunk:
            break
        req += chunk
    if mode == "hang":
        time.sleep(60)
    try:
        if req.startswith(b"get=1"):
            c.sendall(b"listen_port=4242\nerrno=0\n\n")
        elif req:
            c.sendall(b"errno=0\n\n")
    except OSError:
        pass
    c.close()
)";

// Standard output sent to a file while it lives (the engine's log goes there).
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    if (std::getenv("WUX_TEST_NO_CAPTURE")) return;
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    if (saved_ < 0) return;
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(tmp.file("fake-wg"), kFakeEngine, 0755);
    setenv("FAKE_WG_PIDFILE", tmp.file("pid").c_str(), 1);
    setenv("FAKE_WG_DIR", tmp.path().c_str(), 1);
    setenv("FAKE_WG_UNIT", "utun9", 1);
    unsetenv("FAKE_WG_MODE");
  }
  void TearDown() override {
    for (const char* k : {"FAKE_WG_PIDFILE", "FAKE_WG_DIR", "FAKE_WG_UNIT", "FAKE_WG_MODE"}) unsetenv(k);
  }
  EngineSpec spec(const std::string& name) {
    EngineSpec s;
    s.program = tmp.file("fake-wg");
    s.controlDir = tmp.path();
    s.name = name;
    return s;
  }
  DarwinOptions darwin() {
    DarwinOptions o;
    o.engine = tmp.file("fake-wg");
    o.controlDir = tmp.path();
    return o;
  }
  // The stand-in's process has ended and been reaped.
  bool engineGone() {
    auto pid = parseInt(TrimSpace(test::ReadAll(tmp.file("pid"))));
    return pid && ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
  }

  test::TempDir tmp;
};

TEST_F(FakeEngine, HandedOverSocketLogAndStop) {
  {
    StdoutToFile out(tmp.file("log"));
    auto e = Engine::Start(spec("utun5"));
    ASSERT_TRUE(e.has_value()) << e.error().text();
    ASSERT_TRUE((*e)->WaitReady(Context::Background(), "utun5").ok());
    auto got = (*e)->Ipc(Context::Background(), "get=1\n\n");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "listen_port=4242\nerrno=0\n\n");
    EXPECT_TRUE(test::Exists(tmp.file("utun5.sock")));
    (*e)->Stop(Context::Background());
  }
  EXPECT_TRUE(engineGone());
  EXPECT_FALSE(test::Exists(tmp.file("utun5.sock")));  // the socket we made goes with it
  EXPECT_EQ(test::ReadAll(tmp.file("log")), "DEBUG: wux/wg: 2026/12/15 12:01:34 Device started\n");
}

TEST_F(FakeEngine, EarlyDeathGivesItsLastWords) {
  setenv("FAKE_WG_MODE", "die", 1);
  StdoutToFile out(tmp.file("log"));
  auto e = Engine::Start(spec("utun5"));
  ASSERT_TRUE(e.has_value());
  Error err = (*e)->WaitReady(Context::Background(), "utun5");
  EXPECT_EQ(err.text(),
            "wireguard-go 意外退出: exit status 1: DEBUG: (utun5) 2026/12/15 12:01:34 Device started\n"
            "ERROR: (utun5) 2026/12/15 12:01:34 Failed to create TUN device: boom");
  EXPECT_TRUE(engineGone());
}

// The start is one of the waits a command's cancel must reach: it ends
// with the cancel's error, and the engine is stopped and reaped.
TEST_F(FakeEngine, CancelEndsTheStartAndTheEngine) {
  setenv("FAKE_WG_MODE", "hang", 1);
  StdoutToFile out(tmp.file("log"));
  testing::FakeRunner run;
  Backends b = newDarwinBackends(run, darwin());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the stand-in runs (it has written its pid).
  Loop::Handle t = Loop::Current().Every(20ms, [&, c = cancel] {
    if (test::Exists(tmp.file("pid"))) c();
  });
  auto tun = b.links->CreateTun(ctx, "utun7", 1420, {});
  ASSERT_TRUE(tun.has_value()) << tun.error().text();
  auto dev = b.links->NewDevice(ctx, **tun, "utun7", {});
  ASSERT_FALSE(dev.has_value());
  EXPECT_TRUE(Is(dev.error(), Canceled)) << dev.error().text();
  EXPECT_EQ(dev.error().text(), "wux: 无法启动 wireguard-go: wireguard-go 的控制 socket 没有回答: context canceled");
  EXPECT_TRUE(engineGone());
}

// macOS: for a plain "utun" the engine chooses the unit and reports it in
// the name file, then makes its control socket itself; for "utunN" it
// writes no name file and the name is the one asked for (it used to wait
// for a file that never came).
TEST_F(FakeEngine, MacLinksComeUpWithPlainAndNumberedNames) {
  struct Case {
    const char* req;
    const char* name;
  };
  for (Case tc : {Case{"utun", "utun9"}, Case{"utun7", "utun7"}}) {
    SCOPED_TRACE(tc.req);
    testing::FakeRunner run;
    Backends b = newDarwinBackends(run, darwin());
    StdoutToFile out(tmp.file("log"));
    auto tun = b.links->CreateTun(Context::Background(), tc.req, 1420, {});
    ASSERT_TRUE(tun.has_value()) << tun.error().text();
    EXPECT_EQ(*(*tun)->Name(), tc.name);
    auto dev = b.links->NewDevice(Context::Background(), **tun, tc.name, {});
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto port = (*dev)->Up(Context::Background(), 0);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(*port, 4242);
    (*dev)->Close(Context::Background());
    EXPECT_TRUE(engineGone());
    ::unlink(tmp.file(std::string(tc.name) + ".sock").c_str());
  }
}

std::string watchdogPath() { return std::string(WUX_BUILD_DIR) + "/tests/engine_watchdog"; }

// The first line of p's output.
Result<std::string> firstLine(Process& p) {
  std::string out;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  Defer release(cancel);
  while (out.find('\n') == std::string::npos) {
    auto r = Loop::Current().WaitFd(ctx, p.OutFd(), POLLIN);
    if (!r) return r.error();
    if (!p.ReadOut(out) && out.find('\n') == std::string::npos) return Error("no line: " + out);
  }
  return out.substr(0, out.find('\n'));
}

// wux stops the engine by signalling the watchdog: passed on, and the
// engine's end is mirrored.
TEST(Watchdog, PassesSignalsOnAndMirrorsTheEnd) {
  auto w = Process::Start(SpawnSpec{watchdogPath(), {std::to_string(::getpid()), "0", "--", "/bin/sh", "-c",
                                                     "echo $$; exec sleep 60"}});
  ASSERT_TRUE(w.has_value()) << w.error().text();
  auto line = firstLine(*w);
  ASSERT_TRUE(line.has_value()) << line.error().text();
  w->Signal(SIGTERM);
  auto done = w->Wait(Context::Background(), Clock::now() + kBound);
  ASSERT_TRUE(done.has_value() && *done);
  EXPECT_EQ(ExitError(w->Status()).text(), "signal: terminated");
  auto pid = parseInt(*line);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(::kill(static_cast<pid_t>(*pid), 0) != 0);
}

// A parent killed outright (SIGKILL, no unwinding): the watchdog ends the
// engine.
TEST(Watchdog, EndsTheEngineWhenItsParentIsKilled) {
  const std::string cmd = watchdogPath() + " $$ 0 -- /bin/sh -c 'echo $$; exec sleep 60' & wait";
  auto parent = Process::Start(SpawnSpec{"/bin/sh", {"-c", cmd}});
  ASSERT_TRUE(parent.has_value());
  auto line = firstLine(*parent);
  ASSERT_TRUE(line.has_value()) << line.error().text();
  auto pid = parseInt(*line);
  ASSERT_TRUE(pid.has_value()) << *line;
  auto engine = ExitWatch::Open(static_cast<pid_t>(*pid));
  ASSERT_TRUE(engine.has_value());
  ::kill(parent->Pid(), SIGKILL);  // the parent alone, not its group
  auto ended = Loop::Current().WaitFd(Context::Background(), engine->Fd(), POLLIN, Clock::now() + kBound);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "the engine outlived its killed parent";
}

TEST(Watchdog, RefusesBadArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"1x", "0", "--", "/bin/true"}, {"123", "0", "-", "/bin/true"}, {"123", "-1", "--", "/bin/true"},
           {"123", "0", "--"}, {"1", "0", "--", "/bin/true"}})
    EXPECT_EQ(RunEngineWatchdog(args), 2);
  // Not started by the parent it names: the engine is never run.
  EXPECT_EQ(RunEngineWatchdog({std::to_string(::getpid()), "0", "--", "/bin/true"}), 1);
}

}  // namespace
}  // namespace wux::tunnel
