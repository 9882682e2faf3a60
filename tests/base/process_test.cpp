// Child processes on the loop: output and input, the two ways a run is
// stopped (its own limit, the caller's context), reaping, descriptors the
// child gets, and a child that must die with the process that started it.
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "base/watch.hpp"

namespace wux {
namespace {

using namespace std::chrono_literals;

// Generous bounds for outcomes; nothing here measures time.
constexpr auto kBound = 20s;

SpawnSpec sh(const std::string& script) { return SpawnSpec{"/bin/sh", {"-c", script}}; }

// True once pid is gone entirely (reaped, not a zombie).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t firstLineAsPid(const std::string& out) {
  auto lines = Split(out, '\n');
  return lines.empty() ? -1 : static_cast<pid_t>(std::atoi(lines[0].c_str()));
}

TEST(RunToEnd, OutputStatusAndInput) {
  auto f = RunToEnd(Context::Background(), sh("echo out; echo err >&2; exit 3"), "", kBound);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->output, "out\nerr\n");
  EXPECT_TRUE(WIFEXITED(f->status));
  EXPECT_EQ(WEXITSTATUS(f->status), 3);
  EXPECT_FALSE(f->stopped);
  EXPECT_EQ(ExitError(f->status).text(), "exit status 3");

  // More input than a pipe holds, fed while the output is read.
  std::string big(1 << 20, 'x');
  big += "\nend\n";
  f = RunToEnd(Context::Background(), SpawnSpec{"/bin/cat"}, big, kBound);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->output, big);
  EXPECT_EQ(f->status, 0);

  // A program that reads nothing and exits: the rest of the input is dropped
  // (no SIGPIPE reaches this process).
  f = RunToEnd(Context::Background(), sh("exit 0"), big, kBound);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->status, 0);

  f = RunToEnd(Context::Background(), sh("kill -9 $$"), "", kBound);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(ExitError(f->status).text(), "signal: killed");
}

TEST(RunToEnd, StartFailures) {
  for (bool forked : {false, true}) {
    SpawnSpec spec{"/nonexistent/prog"};
    spec.noCoreDump = forked;
    auto f = RunToEnd(Context::Background(), spec, "", kBound);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), "fork/exec /nonexistent/prog: No such file or directory");
    EXPECT_EQ(f.error().sysErrno(), ENOENT);
  }
}

struct StopCase {
  const char* name;
  bool cancel;  // the caller's context ends first; else the run's own limit
};

TEST(RunToEnd, StoppedByItsLimitOrTheContextKilledAndReaped) {
  for (StopCase tc : {StopCase{"own limit", false}, StopCase{"context canceled", true}}) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Loop::Handle t;
    if (tc.cancel) t = Loop::Current().After(100ms, cancel);
    // The child and a grandchild in its group both hold the output open.
    auto f = RunToEnd(ctx, sh("echo $$; sleep 60 & exec sleep 60"), "", tc.cancel ? kBound : 200ms);
    cancel();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(Is(f->stopped, tc.cancel ? Canceled : DeadlineExceeded)) << f->stopped.text();
    EXPECT_EQ(f->ownLimit, !tc.cancel);
    EXPECT_TRUE(WIFSIGNALED(f->status) && WTERMSIG(f->status) == SIGKILL);
    const pid_t pid = firstLineAsPid(f->output);
    ASSERT_GT(pid, 0) << f->output;
    EXPECT_TRUE(gone(pid));
  }
}

TEST(Process, ChildGetsOnlyTheDescriptorsHandedOver) {
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ASSERT_GE(stray, 0);
  int passed[2];
  ASSERT_EQ(::pipe(passed), 0);
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "fork path" : "posix_spawn path");
    SpawnSpec spec = sh("ls /proc/$$/fd | sort -n | tr '\\n' ' '; read -r x <&4; echo \"[$x]\"; ulimit -c");
    spec.passFds = {passed[1], passed[0]};  // 3 = write end, 4 = read end
    spec.noCoreDump = forked;
    ASSERT_EQ(::write(passed[1], "hi\n", 3), 3);
    auto f = RunToEnd(Context::Background(), spec, "", kBound);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->output.starts_with("0 1 2 3 4 [hi]\n")) << f->output;
    if (forked) EXPECT_TRUE(f->output.ends_with("\n0\n")) << f->output;  // no core dumps
  }
  ::close(stray);
  ::close(passed[0]);
  ::close(passed[1]);
}

TEST(Process, WaitEndsWithTheContextAndKillReaps) {
  auto p = Process::Start(SpawnSpec{"/bin/sleep", {"60"}});
  ASSERT_TRUE(p.has_value());
  const pid_t pid = p->Pid();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto t = Loop::Current().After(50ms, cancel);
  auto r = p->Wait(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), Canceled));
  EXPECT_FALSE(p->Exited());
  // A bound of its own ends the wait without an error.
  r = p->Wait(Context::Background(), Clock::now() + 20ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  p->Signal(SIGTERM);
  r = p->Wait(Context::Background(), Clock::now() + kBound);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(ExitError(p->Status()).text(), "signal: terminated");
  EXPECT_TRUE(gone(pid));

  // Destroying a running child kills and reaps it.
  pid_t second;
  {
    auto q = Process::Start(SpawnSpec{"/bin/sleep", {"60"}});
    ASSERT_TRUE(q.has_value());
    second = q->Pid();
  }
  EXPECT_TRUE(gone(second));
}

TEST(ExitWatch, ReadableOnceTheProcessEnds) {
  auto p = Process::Start(SpawnSpec{"/bin/sleep", {"60"}});
  ASSERT_TRUE(p.has_value());
  auto w = ExitWatch::Open(p->Pid());
  ASSERT_TRUE(w.has_value()) << w.error().text();
  auto ready = Loop::Current().WaitFd(Context::Background(), w->Fd(), POLLIN, Clock::now() + 50ms);
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  p->Signal(SIGKILL);
  ready = Loop::Current().WaitFd(Context::Background(), w->Fd(), POLLIN, Clock::now() + kBound);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
}

// Run by DieWithParent below in a child copy of this program: starts a
// child that must die with it, prints that child's pid and waits.
TEST(DieWithParentHelper, StartsAChildAndWaits) {
  if (!std::getenv("WUX_PROCESS_TEST_HELPER")) GTEST_SKIP() << "helper of DieWithParent";
  SpawnSpec spec{"/bin/sleep", {"60"}};
  spec.dieWithParent = true;
  auto p = Process::Start(spec);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::string line = std::to_string(p->Pid()) + "\n";
  ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  (void)Loop::Current().Sleep(Context::Background(), 60s);
}

TEST(DieWithParent, OnlyFromTheMainThread) {
  Error err;
  std::thread t([&] {
    SpawnSpec spec{"/bin/true"};
    spec.dieWithParent = true;
    auto p = Process::Start(spec);
    err = p ? Error() : p.error();
  });
  t.join();
  EXPECT_EQ(err.text(), "wux: 随父进程结束的子进程只能从主线程启动");
}

TEST(DieWithParent, AKilledParentTakesTheChildAlong) {
  ASSERT_TRUE(CanDieWithParent());
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  SpawnSpec spec{self, {"--gtest_filter=DieWithParentHelper.*"}};
  spec.setEnv = {"WUX_PROCESS_TEST_HELPER=1"};
  auto helper = Process::Start(spec);
  ASSERT_TRUE(helper.has_value());
  // The helper's first output line (after gtest's own) is a bare pid.
  std::string out;
  pid_t child = -1;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  while (child <= 0) {
    auto r = Loop::Current().WaitFd(ctx, helper->OutFd(), POLLIN);
    ASSERT_TRUE(r.has_value()) << "no pid from the helper: " << out;
    ASSERT_TRUE(helper->ReadOut(out)) << out;
    for (const std::string& l : Split(out, '\n'))
      if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos && out.find(l + "\n") != std::string::npos)
        child = static_cast<pid_t>(std::atoi(l.c_str()));
  }
  auto w = ExitWatch::Open(child);
  ASSERT_TRUE(w.has_value());
  helper->Kill();  // SIGKILL: the helper cannot clean anything up
  auto ready = Loop::Current().WaitFd(ctx, w->Fd(), POLLIN);
  ASSERT_TRUE(ready.has_value()) << "the child outlived its killed parent";
  EXPECT_TRUE(*ready);
  cancel();
}

}  // namespace
}  // namespace wux
