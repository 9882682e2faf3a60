#include "base/context.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace wux {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Wait(5ms));
}

TEST(Context, DeadlineEndsWithItsText) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Wait(10s));  // true: ended by the deadline, not the 10 s
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  cancel();  // after the end the reason stays
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
}

TEST(Context, CancelWakesWaitersAndChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  Defer d([&] { cancelChild(); });
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(child.Wait(10s));  // true: ended by the cancel, not the 10 s
  t.join();
  EXPECT_EQ(child.Err().text(), "context canceled");
  EXPECT_TRUE(Is(parent.Err(), Canceled));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  Defer d([&] { c1(); c2(); });
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.Wait(5s));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded));
}

TEST(Context, WaitFdWakesOnDataCancelAndDeadline) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(ctx.WaitFd(sv[0], POLLIN, 20ms), Context::FdWait::Timeout);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(ctx.WaitFd(sv[0], POLLIN, std::nullopt), Context::FdWait::Ready);
  char b;
  ASSERT_EQ(read(sv[0], &b, 1), 1);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(ctx.WaitFd(sv[0], POLLIN, std::nullopt), Context::FdWait::Done);
  t.join();
  auto [dl, c2] = WithTimeout(Context::Background(), 30ms);
  EXPECT_EQ(dl.WaitFd(sv[0], POLLIN, std::nullopt), Context::FdWait::Done);
  c2();
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace wux
