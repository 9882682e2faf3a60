// The resolver file shared by overlapping joins and kept where a reboot
// keeps it: real journals in temporary folders, a resolver file in another,
// commands recorded instead of run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes.hpp"
#include "guard/recorder.hpp"
#include "guard/system.hpp"
#include "journal/journal.hpp"
#include "support.hpp"
#include "tunnel/platform/linux.hpp"
#include "tunnel/system.hpp"

namespace wux::guard {
namespace {

using testing::FakeRunner;
using testing::Log;

// What lstat and the content say about a path.
std::string describe(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    char buf[256];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return "link -> " + std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
  }
  return fmt::format("file {:o} {}:{} {}", st.st_mode & 07777, st.st_uid, st.st_gid, test::ReadAll(path));
}

std::vector<std::string> journalsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& f : test::ListDir(dir))
    if (f.ends_with(".journal")) out.push_back(f);
  return out;
}

struct Host {
  test::TempDir etc, state, keep;
  Log log;
  FakeRunner run{log};
  LinuxOptions opts;
  std::unique_ptr<Backend> backend;

  explicit Host(const std::string& original) {
    opts.resolvConf = etc.file("resolv.conf");
    opts.resolvedStubs = {etc.file("nowhere")};
    opts.ipv6Proc = etc.file("if_inet6");
    if (original == "link") {
      test::WriteFile(etc.file("stub-resolv.conf"), "nameserver 127.0.0.53\n");
      EXPECT_EQ(::symlink("stub-resolv.conf", opts.resolvConf.c_str()), 0);
    } else {
      test::WriteFile(opts.resolvConf, "# dhcp\nnameserver 192.168.1.1\n", 0640);
      EXPECT_EQ(::chown(opts.resolvConf.c_str(), ::geteuid(), 4), 0);  // group adm, as some systems have it
    }
    backend = newLinuxBackend(run, opts);
  }

  // One join: its run-time journal and the one kept across a reboot.
  struct Join {
    std::shared_ptr<JournalRecorder> rec, keep;
    std::unique_ptr<Guard> guard;
  };
  Join join(const std::string& server) {
    Join j;
    auto run = journal::NewRun(state.path());
    j.keep = std::make_shared<JournalRecorder>(journal::NewRun(keep.path(), run->Tag()));
    j.rec = std::make_shared<JournalRecorder>(run);
    Options o;
    o.blockIPv6 = false;
    o.tun = "utun7";
    o.dnsServer = MustParseAddr(server);
    auto g = ApplyWith(*backend, Context::Background(), o, j.rec.get(), j.keep.get());
    EXPECT_TRUE(g) << g.error().text();
    if (g) j.guard = std::move(*g);
    return j;
  }
};

// Two joins overlap; whichever ends first, the file then shows the other's
// text, and the last one out puts back the original exactly.
TEST(SharedResolvConf, OverlappingJoinsRestoreTheFirstOriginalWithTheLastOut) {
  for (const char* original : {"file", "link"}) {
    for (bool firstEndsFirst : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {} ends first", original, firstEndsFirst ? "the first join" : "the second"));
      Host h(original);
      const std::string before = describe(h.opts.resolvConf);
      const std::string textA = resolvConfText(MustParseAddr("10.72.0.1"));
      const std::string textB = resolvConfText(MustParseAddr("10.72.9.1"));
      auto a = h.join("10.72.0.1");
      ASSERT_TRUE(a.guard);
      auto b = h.join("10.72.9.1");
      ASSERT_TRUE(b.guard);
      EXPECT_EQ(test::ReadAll(h.opts.resolvConf), textB);
      // Only the folder that outlives a reboot holds the file's records.
      EXPECT_EQ(journalsIn(h.keep.path()).size(), 2u);
      EXPECT_TRUE(journalsIn(h.state.path()).empty());

      auto& first = firstEndsFirst ? a : b;
      auto& last = firstEndsFirst ? b : a;
      ASSERT_FALSE(first.guard->Restore(Context::Background()));
      first = {};
      EXPECT_EQ(test::ReadAll(h.opts.resolvConf), firstEndsFirst ? textB : textA);
      ASSERT_FALSE(last.guard->Restore(Context::Background()));
      last = {};
      EXPECT_EQ(describe(h.opts.resolvConf), before);
      EXPECT_TRUE(journalsIn(h.keep.path()).empty());
    }
  }
}

// A join killed and the machine rebooted: the run-time journal is gone
// with /run, the kept one alone puts the file back, exactly.
TEST(SharedResolvConf, AKilledJoinIsRepairedFromTheKeptJournalAlone) {
  for (const char* original : {"file", "link"}) {
    SCOPED_TRACE(original);
    Host h(original);
    const std::string before = describe(h.opts.resolvConf);
    {
      auto j = h.join("10.72.0.1");
      ASSERT_TRUE(j.guard);
      // The run dies: nothing restores, the journals' locks go.
    }
    EXPECT_NE(describe(h.opts.resolvConf), before);
    std::filesystem::remove_all(h.state.path());

    auto scan = journal::Scan(h.keep.path());
    ASSERT_TRUE(scan) << scan.error().text();
    ASSERT_EQ(scan->ours.size(), 1u);
    tunnel::LinuxOptions t;
    t.legacyTables = "/nonexistent";
    tunnel::Backends tun = tunnel::newLinuxBackends(h.run, t);
    ASSERT_FALSE(tunnel::replayWith(tun, Context::Background(), scan->ours[0], h.keep.path(), false,
                                    [&](const Context& ctx, const journal::Record& r) {
                                      return UndoRecord(*h.backend, ctx, r);
                                    }));
    ASSERT_FALSE(scan->ours[0].Remove());
    EXPECT_EQ(describe(h.opts.resolvConf), before);
    EXPECT_TRUE(h.log.lines.empty());  // the file alone: no command ran
  }
}

// A join killed while another still runs: the repair leaves the file to
// the live one, which restores the original when it ends.
TEST(SharedResolvConf, AKilledJoinLeavesTheFileToTheOneStillRunning) {
  Host h("file");
  const std::string before = describe(h.opts.resolvConf);
  auto live = h.join("10.72.0.1");
  { auto dead = h.join("10.72.9.1"); }
  auto scan = journal::Scan(h.keep.path());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->ours.size(), 1u);
  EXPECT_EQ(scan->live, 1u);
  tunnel::LinuxOptions t;
  t.legacyTables = "/nonexistent";
  tunnel::Backends tun = tunnel::newLinuxBackends(h.run, t);
  ASSERT_FALSE(tunnel::replayWith(tun, Context::Background(), scan->ours[0], h.keep.path(), false,
                                  [&](const Context& ctx, const journal::Record& r) {
                                    return UndoRecord(*h.backend, ctx, r);
                                  }));
  ASSERT_FALSE(scan->ours[0].Remove());
  EXPECT_NE(describe(h.opts.resolvConf), before);
  ASSERT_FALSE(live.guard->Restore(Context::Background()));
  EXPECT_EQ(describe(h.opts.resolvConf), before);
}

}  // namespace
}  // namespace wux::guard
