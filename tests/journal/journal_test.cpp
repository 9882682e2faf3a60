#include "journal/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"

namespace wux::journal {
namespace {

using test::TempDir;

std::string stateDir(const TempDir& t) { return t.file("state"); }

TEST(Journal, CleanRunLeavesNothing) {
  TempDir t;
  auto j = Journal::Create(stateDir(t));
  ASSERT_TRUE(j) << j.error().text();
  ASSERT_TRUE((*j)->Add("route", {{"dst", "0.0.0.0/1"}}));
  struct stat st{};
  ASSERT_EQ(stat((*j)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(stateDir(t).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE((*j)->Finish());
  EXPECT_TRUE(test::ListDir(stateDir(t)).empty());
  auto scan = Scan(stateDir(t));
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->ours.empty());
}

TEST(Journal, DeadRunLeavesItsPendingRecordsInOrder) {
  TempDir t;
  std::string path;
  {
    auto j = Journal::Create(stateDir(t));
    ASSERT_TRUE(j);
    path = (*j)->path();
    auto a = (*j)->Add("sysctl", {{"key", "net.ipv4.ip_forward"}, {"old", "0"}});
    auto b = (*j)->Add("nft-table", {{"table", "wux_utun3"}});
    auto c = (*j)->Add("route", {{"dst", "10.72.1.2/32"}});
    ASSERT_TRUE(a && b && c);
    ASSERT_FALSE((*j)->Done(*b));
    // The run dies here: the object goes without Finish (the lock with it).
  }
  // A line cut short by the crash is ignored.
  {
    FILE* f = fopen(path.c_str(), "a");
    fputs("{\"seq\":4,\"op\":\"ro", f);
    fclose(f);
  }
  auto scan = Scan(stateDir(t));
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_EQ(scan->ours.size(), 1u);
  const auto& left = scan->ours[0];
  EXPECT_EQ(left.header().pid, getpid());
  EXPECT_EQ(left.header().netns, CurrentNetns());
  ASSERT_EQ(left.pending().size(), 2u);
  EXPECT_EQ(left.pending()[0].op, "sysctl");
  EXPECT_EQ(left.pending()[0].args["old"], "0");
  EXPECT_EQ(left.pending()[1].op, "route");
  ASSERT_FALSE(scan->ours[0].Remove());
  EXPECT_TRUE(test::ListDir(stateDir(t)).empty());
}

TEST(Journal, LiveRunsAreLeftAloneButTheirSharedRecordsAreVisible) {
  TempDir t;
  auto live = Journal::Create(stateDir(t));
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->Add("sysctl", {{"key", "net.ipv4.ip_forward"}, {"old", "0"}}));
  auto mine = Journal::Create(stateDir(t));
  ASSERT_TRUE(mine);
  ASSERT_TRUE((*mine)->Add("sysctl", {{"key", "net.ipv4.ip_forward"}, {"old", "1"}}));

  auto scan = Scan(stateDir(t));
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->ours.empty());
  EXPECT_EQ(scan->live, 2u);

  auto others = LiveRecords(stateDir(t), "sysctl", (*mine)->path());
  ASSERT_TRUE(others);
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ((*others)[0].args["old"], "0");
  EXPECT_FALSE((*live)->Finish());
  EXPECT_FALSE((*mine)->Finish());
}

TEST(Journal, BadJournalsAreReportedAndLeftOrDiscarded) {
  TempDir t;
  ASSERT_TRUE(Journal::Create(stateDir(t)));  // made the folder; this one is removed below
  for (const auto& f : test::ListDir(stateDir(t))) unlink((stateDir(t) + "/" + f).c_str());
  struct Case {
    const char* name;
    std::string content;
    bool unreadable;
    bool discarded;  // another namespace that no longer exists
  };
  const std::string head = "{\"wux_journal\":1,\"pid\":1,\"netns\":\"" + CurrentNetns() + "\",\"started\":1}\n";
  const Case cases[] = {
      {"not JSON", head + "garbage\n", true, false},
      {"no header", "{\"seq\":1,\"op\":\"route\"}\n", true, false},
      {"record without op", head + "{\"seq\":1}\n", true, false},
      {"args not an object", head + "{\"seq\":1,\"op\":\"route\",\"args\":3}\n", true, false},
      {"gone namespace", "{\"wux_journal\":1,\"pid\":1,\"netns\":\"1:1\",\"started\":1}\n", false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = stateDir(t) + "/case" + std::to_string(i++) + ".journal";
    test::WriteFile(p, c.content, 0600);
    auto scan = Scan(stateDir(t));
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->ours.empty());
    EXPECT_EQ(scan->unreadable.size(), c.unreadable ? 1u : 0u);
    EXPECT_EQ(scan->goneNamespaces.size(), c.discarded ? 1u : 0u);
    EXPECT_EQ(test::Exists(p), !c.discarded) << "an unreadable journal stays for a person to look at";
    unlink(p.c_str());
  }
  // A symlink is never followed.
  const std::string target = t.file("elsewhere");
  test::WriteFile(target, head, 0600);
  ASSERT_EQ(symlink(target.c_str(), (stateDir(t) + "/link.journal").c_str()), 0);
  auto scan = Scan(stateDir(t));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->unreadable.size(), 1u);
  EXPECT_TRUE(scan->ours.empty());
}

TEST(Journal, RefusesAStateFolderOthersCanWrite) {
  TempDir t;
  const std::string dir = t.file("open");
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  auto j = Journal::Create(dir);
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().text().find("不安全"), std::string::npos) << j.error().text();
  EXPECT_FALSE(Scan(dir));
}

}  // namespace
}  // namespace wux::journal
