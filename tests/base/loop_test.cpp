#include "base/loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace wux {
namespace {

using namespace std::chrono_literals;

TEST(Loop, TimersFireInOrderAndHandlesCancel) {
  Loop& loop = Loop::Current();
  std::vector<int> order;
  auto a = loop.After(30ms, [&] { order.push_back(3); });
  auto b = loop.After(10ms, [&] { order.push_back(1); });
  auto c = loop.After(20ms, [&] { order.push_back(2); });
  auto d = loop.After(15ms, [&] { order.push_back(99); });
  d.Reset();
  ASSERT_FALSE(loop.Run(Context::Background(), [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Loop, CallbackMayRemoveItselfAndOthers) {
  Loop& loop = Loop::Current();
  int ticks = 0;
  bool otherFired = false;
  Loop::Handle other = loop.After(50ms, [&] { otherFired = true; });
  Loop::Handle tick;
  tick = loop.Every(1ms, [&] {
    if (++ticks == 3) {
      tick.Reset();  // its own handle, from inside the callback
      other.Reset();
    }
  });
  ASSERT_FALSE(loop.Run(Context::Background(), [&] { return ticks >= 3; }));
  ASSERT_FALSE(loop.Sleep(Context::Background(), 80ms));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(otherFired);
}

TEST(Loop, RunEndsWithTheContextsError) {
  Loop& loop = Loop::Current();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    Error err = loop.Run(ctx, [] { return false; });
    EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.text();
    cancel();
  }
  {
    // A cancel from another thread wakes a loop that has nothing else to do.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    Error err = loop.Run(ctx, [] { return false; });
    t.join();
    EXPECT_TRUE(Is(err, Canceled)) << err.text();
  }
  {
    // A cancel from a callback on the loop itself.
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto t = loop.After(5ms, cancel);
    EXPECT_TRUE(Is(loop.Run(ctx, [] { return false; }), Canceled));
  }
}

TEST(Loop, WatchesDescriptorsAndPostedWork) {
  Loop& loop = Loop::Current();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string got;
  auto w = loop.Watch(p[0], POLLIN, [&](short) {
    char buf[16];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  });
  std::thread t([&] {
    loop.Post([&] { got += "posted:"; });
    std::this_thread::sleep_for(10ms);
    (void)!write(p[1], "fd", 2);
  });
  ASSERT_FALSE(loop.Run(Context::Background(), [&] { return got.find("fd") != std::string::npos; }));
  t.join();
  EXPECT_EQ(got, "posted:fd");
  close(p[0]);
  close(p[1]);
}

TEST(Loop, RefusesToRunInsideACallback) {
  Loop& loop = Loop::Current();
  Error inner;
  bool done = false;
  auto t = loop.After(1ms, [&] {
    inner = loop.Run(Context::Background(), [] { return true; });
    done = true;
  });
  ASSERT_FALSE(loop.Run(Context::Background(), [&] { return done; }));
  EXPECT_TRUE(inner);
}

TEST(Loop, ReapsChildrenAndDeliversSignals) {
  Loop& loop = Loop::Current();
  pid_t pid = fork();
  if (pid == 0) _exit(7);
  ASSERT_GT(pid, 0);
  int status = -1;
  auto h = loop.OnChildExit(pid, [&](int st) { status = st; });
  ASSERT_FALSE(loop.Run(Context::Background(), [&] { return status != -1; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  int got = 0;
  auto s = loop.OnSignal(SIGUSR1, [&](int sig) { got = sig; });
  ASSERT_TRUE(s);
  kill(getpid(), SIGUSR1);
  ASSERT_FALSE(loop.Run(Context::Background(), [&] { return got != 0; }));
  EXPECT_EQ(got, SIGUSR1);
}

// A child made while its parent is being cancelled on another thread must
// end too. One canceller thread races the main thread, which keeps deriving
// children until the cancel has landed; every child must end.
TEST(Context, ChildMadeDuringCancelAlwaysEnds) {
  std::atomic<int> generation{0};
  std::atomic<bool> quit{false};
  CancelFunc current;
  std::mutex mu;
  std::thread canceller([&] {
    int seen = 0;
    while (!quit.load()) {
      int g = generation.load();
      if (g == seen) continue;
      seen = g;
      CancelFunc c;
      {
        std::lock_guard lk(mu);
        c = current;
      }
      c();
    }
  });
  for (int round = 0; round < 3000; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    {
      std::lock_guard lk(mu);
      current = cancel;
    }
    generation++;
    std::vector<std::pair<Context, CancelFunc>> kids;
    while (!parent.Done()) kids.push_back(WithCancel(parent));
    kids.push_back(WithCancel(parent));
    for (auto& [k, release] : kids) {
      ASSERT_TRUE(k.Done()) << "round " << round;
      release();
    }
  }
  quit = true;
  canceller.join();
}

}  // namespace
}  // namespace wux
