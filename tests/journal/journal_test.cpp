#include "journal/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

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
    ASSERT_EQ(scan->gone.size(), c.discarded ? 1u : 0u);
    EXPECT_TRUE(test::Exists(p)) << "an unreadable journal stays for a person to look at";
    if (c.discarded) {
      ASSERT_FALSE(scan->gone[0].Remove());
    }
    EXPECT_EQ(test::Exists(p), !c.discarded);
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

// A run's journal is made by its first record and goes when the last
// record is done; one with a record still pending stays for the repair.
TEST(Journal, RunJournalExistsOnlyWhileChangesArePending) {
  TempDir t;
  std::string tag;
  {
    auto run = NewRun(stateDir(t));
    tag = run->Tag();
    EXPECT_TRUE(std::regex_match(tag, std::regex(std::to_string(getpid()) + "-[0-9a-f]{12}"))) << tag;
    EXPECT_EQ(run->Self(), "");
    EXPECT_FALSE(test::Exists(stateDir(t))) << "nothing recorded, nothing made";
    auto a = run->Add("route", {{"dst", "0.0.0.0/1"}});
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(run->Self(), stateDir(t) + "/" + tag + ".journal");
    ASSERT_FALSE(run->Done(*a));
  }
  EXPECT_TRUE(test::ListDir(stateDir(t)).empty());
  {
    auto run = NewRun(stateDir(t));
    ASSERT_TRUE(run->Add("route", {{"dst", "0.0.0.0/1"}}));
  }
  auto scan = Scan(stateDir(t));
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->ours.size(), 1u);
  EXPECT_EQ(scan->ours[0].pending().size(), 1u);
}

// A replay cut short resumes where it stopped: done marks go into the
// leftover itself, also behind a last line the crash cut in half.
TEST(Journal, ReplayMarksSurviveAnotherCrash) {
  TempDir t;
  std::string path;
  {
    auto j = Journal::Create(stateDir(t));
    ASSERT_TRUE(j);
    path = (*j)->path();
    for (const char* op : {"link", "route", "pin"}) ASSERT_TRUE((*j)->Add(op, Json::object()));
  }
  FILE* f = fopen(path.c_str(), "a");
  fputs("{\"seq\":4,\"op\":\"ro", f);
  fclose(f);
  {
    auto scan = Scan(stateDir(t));
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->ours.size(), 1u);
    ASSERT_FALSE(scan->ours[0].Done(3));
    ASSERT_FALSE(scan->ours[0].Done(2));
    // The replaying run dies here too.
  }
  auto scan = Scan(stateDir(t));
  ASSERT_TRUE(scan);
  ASSERT_TRUE(scan->unreadable.empty()) << scan->unreadable[0].second.text();
  ASSERT_EQ(scan->ours.size(), 1u);
  ASSERT_EQ(scan->ours[0].pending().size(), 1u);
  EXPECT_EQ(scan->ours[0].pending()[0].op, "link");
}

TEST(Journal, LiveRecordsOfEveryOpAndTheSharedLock) {
  TempDir t;
  auto live = Journal::Create(stateDir(t));
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->Add("link", {{"key", "link:utun3"}}));
  auto done = (*live)->Add("route", {{"key", "route:0.0.0.0/1:utun3"}});
  ASSERT_TRUE(done);
  ASSERT_FALSE((*live)->Done(*done));
  auto all = LiveRecords(stateDir(t), "", "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].op, "link");
  EXPECT_TRUE(LiveRecords(stateDir(t), "", (*live)->path())->empty()) << "its own journal is skipped";

  // The lock is exclusive between processes: a child cannot take it while
  // we hold it, and can once we let go.
  auto held = LockShared(stateDir(t));
  ASSERT_TRUE(held);
  const std::string lockFile = stateDir(t) + "/shared.lock";
  auto tryLock = [&] {
    return test::RunProgram({"flock", "-n", lockFile, "true"}).status;
  };
  EXPECT_NE(tryLock(), 0);
  { SharedLock gone = std::move(*held); }
  EXPECT_EQ(tryLock(), 0);
  EXPECT_TRUE(LockShared(""));  // no journal: nothing to lock
  EXPECT_FALSE((*live)->Finish());
}

// Journals kept across a reboot: the namespace numbers of an earlier boot
// mean nothing now, and such a journal is the host's when it was written in
// the host's namespace and one of a namespace gone for good otherwise.
TEST(Journal, AnEarlierBootsJournalIsTheHostsOrGone) {
  const std::string ns = CurrentNetns(), boot = CurrentBoot();
  ASSERT_FALSE(boot.empty());
  const bool host = InHostNetns();
  struct Case {
    const char* name;
    std::string netns, boot;
    const char* hostFlag;  // the header's "host", or nullptr for none
    const char* want;      // "ours", "gone" or "skipped"
  } cases[] = {
      {"this boot, this namespace", ns, boot, "false", "ours"},
      {"this boot, a namespace that is gone", "1:2", boot, "false", "gone"},
      {"an older journal without boot", ns, "", nullptr, "ours"},
      {"an earlier boot, written in the host's namespace", "1:2", "0f0f-earlier", "true", host ? "ours" : "gone"},
      {"an earlier boot, written in another namespace", ns, "0f0f-earlier", "false", "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ASSERT_EQ(mkdir(stateDir(t).c_str(), 0700), 0);
    std::string head = fmt::format(R"({{"wux_journal":1,"pid":99999,"netns":"{}","started":1)", c.netns);
    if (!c.boot.empty()) head += fmt::format(R"(,"boot":"{}")", c.boot);
    if (c.hostFlag) head += fmt::format(R"(,"host":{})", c.hostFlag);
    test::WriteFile(stateDir(t) + "/99999-abc.journal",
                    head + "}\n{\"seq\":1,\"op\":\"resolv-conf\",\"args\":{}}\n", 0600);
    auto scan = Scan(stateDir(t));
    ASSERT_TRUE(scan) << scan.error().text();
    ASSERT_TRUE(scan->unreadable.empty()) << scan->unreadable[0].second.text();
    const std::string got = !scan->ours.empty() ? "ours" : !scan->gone.empty() ? "gone" : "skipped";
    EXPECT_EQ(got, c.want);
  }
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
