#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>

#include "base/context.hpp"
#include "support.hpp"
#include "base/loop.hpp"
#include "base/text.hpp"
#include "tunnel/exec.hpp"
#include "tunnel/internal.hpp"

namespace wux::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(Runner, NotFoundStartsNothing) {
  test::TempDir dir;
  // A tool that would leave a mark, in a folder that is not on PATH.
  test::WriteFile(dir.file("wux-marker-tool"), "#!/bin/sh\ntouch " + dir.file("ran") + "\n", 0755);
  ExecRunner r(2s);
  Output o = r.run(Context::Background(), "wux-marker-tool", {"x"});
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.text().starts_with("找不到命令 wux-marker-tool(请确认系统自带工具在 PATH 里): "))
      << o.err.text();
  EXPECT_NE(o.err.text().find("not found"), std::string::npos);
  EXPECT_FALSE(test::Exists(dir.file("ran")));
}

TEST(Runner, ExitStatusTrimmedOutputAndInput) {
  ExecRunner r(5s);
  const Context bg = Context::Background();
  Output o = r.run(bg, "false", {});
  EXPECT_EQ(o.err.text(), "false: exit status 1");  // bare name, no third part
  EXPECT_EQ(o.out, "");

  o = r.run(bg, "sh", {"-c", "echo out; echo oops >&2; exit 3"});
  EXPECT_EQ(o.err.text(), "sh -c echo out; echo oops >&2; exit 3: exit status 3: out\noops");
  EXPECT_EQ(o.out, "out\noops");
  EXPECT_EQ(o.err.causes().at(0).text(), "exit status 3");

  o = r.run(bg, "printf", {"  pf enabled\\n"});
  EXPECT_TRUE(o.err.ok()) << o.err.text();
  EXPECT_EQ(o.out, "pf enabled");

  o = r.run(bg, "sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(o.err.text(), "sh -c kill -9 $$: signal: killed");

  o = r.runInput(bg, "hello\n", "cat", {});
  EXPECT_TRUE(o.err.ok());
  EXPECT_EQ(o.out, "hello");
  EXPECT_TRUE(r.runQuiet(bg, "true", {}).ok());
}

// A command ends at its own limit or when the caller's context ends; the
// error says which, the output so far is kept, and the child is reaped
// (its pid, printed first, is gone).
TEST(Runner, StoppedByItsLimitOrTheContextKilledAndReaped) {
  struct Case {
    const char* name;
    std::string script;
    bool cancel;
    std::string want;
  };
  const Case cases[] = {
      {"own limit", "echo $$; echo partial; sleep 30", false, "sh 执行超时: context deadline exceeded"},
      {"output closed, still running", "echo $$; exec >/dev/null 2>&1; sleep 30", false,
       "sh 执行超时: context deadline exceeded"},
      {"context canceled", "echo $$; echo partial; sleep 30", true, "sh 执行被中止: context canceled"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExecRunner r(tc.cancel ? 60s : 300ms);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Loop::Handle t;
    if (tc.cancel) t = Loop::Current().After(100ms, cancel);
    Output o = r.run(ctx, "sh", {"-c", tc.script});
    cancel();
    EXPECT_EQ(o.err.text(), tc.want);
    EXPECT_TRUE(Is(o.err, tc.cancel ? Canceled : DeadlineExceeded));
    auto lines = Split(o.out, '\n');
    ASSERT_FALSE(lines.empty());
    auto pid = parseInt(lines[0]);
    ASSERT_TRUE(pid.has_value()) << o.out;
    EXPECT_TRUE(::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH);
    if (tc.script.find("partial") != std::string::npos) {
      EXPECT_EQ(lines.back(), "partial");
    }
  }
}

TEST(Permission, ByErrnoAndByText) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"nil", Error(), false},
      {"EPERM", SysError("open /dev/net/tun", EPERM), true},
      {"wrapped EACCES", Errorf("a: {}", W(Errorf("b: {}", W(SysError("x", EACCES))))), true},
      {"joined EACCES", Join({Error("other"), SysError("x", EACCES)}), true},
      {"text any case", Error("route: writing to routing socket: Operation NOT Permitted"), true},
      {"must be root", Error("ifconfig: ioctl (SIOCAIFADDR): you must be root"), true},
      {"pfctl", Error("pfctl: /dev/pf: Permission denied"), true},
      {"no hint", Error("route: writing to routing socket: File exists"), false},
      {"ENOENT", SysError("x", ENOENT), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(isPermission(tc.err), tc.want) << tc.name;
}

TEST(WrapOp, SudoFormAndPlainForm) {
  EXPECT_TRUE(wrapOp("添加路由 0.0.0.0/1 -> utun4", Error()).ok());
  Error cause = cmdError("route", {"-n", "-q", "add", "-inet", "-net", "0.0.0.0/1", "-interface", "utun4"},
                         "route: writing to routing socket: Operation not permitted", Error("exit status 1"));
  Error e = wrapOp("添加路由 0.0.0.0/1 -> utun4", cause);
  EXPECT_EQ(e.text(),
            "wux: 无法添加路由 0.0.0.0/1 -> utun4(需要 root 权限,请用 sudo 重试): route -n -q add -inet "
            "-net 0.0.0.0/1 -interface utun4: exit status 1: route: writing to routing socket: Operation "
            "not permitted");
  EXPECT_TRUE(Is(e, ErrNeedRoot));
  EXPECT_TRUE(IsSame(e, cause));

  Error plain = wrapOp("删除路由 0.0.0.0/1", Error("route: not in table"));
  EXPECT_EQ(plain.text(), "wux: 无法删除路由 0.0.0.0/1: route: not in table");
  EXPECT_FALSE(Is(plain, ErrNeedRoot));

  Error sys = wrapOp("创建 tun 网卡 utun", SysError("open /dev/net/tun", EACCES));
  EXPECT_TRUE(Is(sys, ErrNeedRoot));
  EXPECT_EQ(SysErrnoOf(sys), EACCES);
}

TEST(FileExists, FilesOnly) {
  test::TempDir dir;
  test::WriteFile(dir.file("f"), "x");
  EXPECT_TRUE(fileExists(dir.file("f")));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir.file("missing")));
  EXPECT_FALSE(fileExists(dir.file("f") + "/under-a-file"));
}

}  // namespace
}  // namespace wux::tunnel
