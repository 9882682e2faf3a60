#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "identity/configfile.hpp"
#include "peers/peers.hpp"
#include "support.hpp"

namespace wux::peers {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteFile;

constexpr const char* kAlicePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kAlicePubURLRaw = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";
constexpr const char* kBobPub = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

Peer peer(std::string name, std::string id, const char* key = kAlicePub) {
  Peer p;
  p.Name = std::move(name);
  p.PubKey = *identity::ParseKey(key);
  p.PeerID = std::move(id);
  p.AddedAt = *ParseTime("2024-05-06T07:08:09+08:00");
  return p;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

TEST(Store, OpenOfMissingFileGivesEmptyStore) {
  TempDir dir;
  auto st = Open(dir.file("peers.json"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->Peers.empty());
  EXPECT_EQ(st->path(), dir.file("peers.json"));
}

TEST(Store, OpenTreatsMissingOrNullListAsEmpty) {
  TempDir dir;
  for (const char* content : {"{}", "{\"peers\": null}", "null", "{\"other\": 1}"}) {
    SCOPED_TRACE(content);
    WriteFile(dir.file("peers.json"), content);
    auto st = Open(dir.file("peers.json"));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->Peers.empty());
  }
}

TEST(Store, OpenReportsTheReadersErrors) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  for (const char* content : {"", "not json", "{\"peers\": [", "[]", "{\"peers\": {}}", "{\"peers\": [1]}",
                              "{\"peers\": [{\"rx_bytes\": -1}]}", "{\"peers\": [{\"share_exit\": \"yes\"}]}",
                              "{\"peers\": [{\"added_at\": \"yesterday\"}]}"}) {
    SCOPED_TRACE(content);
    WriteFile(path, content);
    auto st = Open(path);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().text().empty());
    EXPECT_EQ(ReadAll(path), content);  // nothing lost
  }
  mkdir(dir.file("folder").c_str(), 0700);
  auto st = Open(dir.file("folder"));
  ASSERT_FALSE(st);
  EXPECT_EQ(SysErrnoOf(st.error()), EISDIR);
}

TEST(Store, OpenReadsEveryMemberAndIgnoresUnknownOnes) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  WriteFile(path, std::string(R"({"peers": [
    {"NAME": "小红", "pub_key": ")") + kAlicePubURLRaw + R"(", "peer_id": "P1", "share_exit": true,
     "added_at": "2024-05-06T07:08:09.5+08:00", "last_seen": "2024-05-07T00:00:00Z",
     "rx_bytes": 18446744073709551615, "tx_bytes": 7, "extra": {"x": 1}},
    {"name": "broken", "pub_key": "not a key", "peer_id": "P2", "last_seen": "0001-01-01T00:00:00Z"},
    null
  ]})");
  auto st = Open(path);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(st->Peers.size(), 3u);
  const Peer& a = st->Peers[0];
  EXPECT_EQ(a.Name, "小红");
  EXPECT_EQ(a.PubKey.String(), kAlicePub);
  EXPECT_EQ(a.PubKeyB64, kAlicePubURLRaw);
  EXPECT_EQ(a.PeerID, "P1");
  EXPECT_TRUE(a.ShareExit);
  EXPECT_EQ(a.AddedAt.Format(), "2024-05-06T07:08:09.5+08:00");
  EXPECT_EQ(a.LastSeen.Format(), "2024-05-07T00:00:00Z");
  EXPECT_EQ(a.RxBytes, UINT64_MAX);
  EXPECT_EQ(a.TxBytes, 7u);
  const Peer& b = st->Peers[1];
  EXPECT_TRUE(b.PubKey.IsZero());
  EXPECT_EQ(b.PubKeyB64, "not a key");
  EXPECT_TRUE(b.LastSeen.IsZero());
  EXPECT_TRUE(st->Peers[2].PeerID.empty());
}

TEST(Store, AddReplacesByPeerIDInPlaceOrAppends) {
  Store st("unused");
  st.Add(peer("a", "A"));
  st.Add(peer("b", "B"));
  st.Add(peer("c", "C"));
  Peer b2 = peer("b2", "B", kBobPub);
  b2.ShareExit = true;
  b2.AddedAt = *ParseTime("2025-01-01T00:00:00Z");
  st.Add(b2);
  ASSERT_EQ(st.Peers.size(), 3u);
  EXPECT_EQ(st.Peers[1].Name, "b2");
  EXPECT_TRUE(st.Peers[1].ShareExit);
  EXPECT_EQ(st.Peers[1].AddedAt.Format(), "2025-01-01T00:00:00Z");
  EXPECT_EQ(st.Peers[1].PubKey.String(), kBobPub);
  // The same key under another PeerID is another record; empty IDs match.
  st.Add(peer("a again", "A2"));
  st.Add(peer("x", ""));
  st.Add(peer("y", ""));
  ASSERT_EQ(st.Peers.size(), 5u);
  EXPECT_EQ(st.Peers[3].Name, "a again");
  EXPECT_EQ(st.Peers[4].Name, "y");
}

TEST(Store, AddIsSafeFromSeveralThreads) {
  Store st("unused");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&st, t] {
      for (int i = 0; i < 100; ++i) st.Add(peer("n", std::to_string(t) + "-" + std::to_string(i % 50)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(st.Peers.size(), 200u);
}

TEST(Store, SaveWritesTheFileFormat) {
  TempDir dir;
  const std::string path = dir.file("conf/wux/peers.json");
  Store st(path);
  Peer a = peer("小明 \"M\"", "AAAA-BBBB-CCCC-DDDD-EEEE");
  a.PubKeyB64 = kAlicePubURLRaw;  // rewritten from PubKey
  st.Add(a);
  Peer b = peer("b", "P2", kBobPub);
  b.ShareExit = true;
  b.AddedAt = *ParseTime("2024-05-06T07:08:09.123+08:00");
  b.LastSeen = *ParseTime("2024-05-06T01:00:00Z");
  b.RxBytes = 1;
  b.TxBytes = 18446744073709551615u;
  st.Add(b);
  ASSERT_FALSE(st.Save());
  const std::string want = std::string(R"({
  "peers": [
    {
      "name": "小明 \"M\"",
      "pub_key": ")") + kAlicePub + R"(",
      "peer_id": "AAAA-BBBB-CCCC-DDDD-EEEE",
      "share_exit": false,
      "added_at": "2024-05-06T07:08:09+08:00"
    },
    {
      "name": "b",
      "pub_key": ")" + kBobPub + R"(",
      "peer_id": "P2",
      "share_exit": true,
      "added_at": "2024-05-06T07:08:09.123+08:00",
      "last_seen": "2024-05-06T01:00:00Z",
      "rx_bytes": 1,
      "tx_bytes": 18446744073709551615
    }
  ]
})";
  EXPECT_EQ(ReadAll(path), want);  // no final line feed
  EXPECT_EQ(st.Peers[0].PubKeyB64, kAlicePub);
  EXPECT_EQ(modeOf(dir.file("conf")), 0700u);
  EXPECT_EQ(modeOf(dir.file("conf/wux")), 0700u);
  EXPECT_FALSE(test::Exists(path + ".tmp"));

  // Read back and written again, the file does not change.
  auto again = Open(path);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_FALSE(again->Save());
  EXPECT_EQ(ReadAll(path), want);
}

TEST(Store, SaveRewritesKeysCanonicallyButKeepsUnparsableKeyText) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  WriteFile(path, std::string(R"({"peers": [{"pub_key": ")") + kAlicePubURLRaw +
                      R"(", "peer_id": "A"}, {"pub_key": "garbage!", "peer_id": "B"}]})");
  auto st = Open(path);
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->Save());
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find(std::string("\"pub_key\": \"") + kAlicePub + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"pub_key\": \"garbage!\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"added_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << text;
}

TEST(Store, EmptyStoreSavesAnEmptyList) {
  TempDir dir;
  Store st(dir.file("peers.json"));
  ASSERT_FALSE(st.Save());
  EXPECT_EQ(ReadAll(dir.file("peers.json")), "{\n  \"peers\": []\n}");
  EXPECT_TRUE(Open(dir.file("peers.json"))->Peers.empty());
}

TEST(Store, FailedSaveLeavesOldFileUntouched) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  const std::string old = "{\"peers\": [{\"name\": \"old\", \"peer_id\": \"O\"}]}";
  WriteFile(path, old);
  auto st = Open(path);
  ASSERT_TRUE(st);
  st->Add(peer("new", "N"));
  Error err;
  {
    // Writes past 16 bytes fail with EFBIG (root ignores permissions, not this).
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved;
    lim.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &lim);
    err = st->Save();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(SysErrnoOf(err), EFBIG) << err.text();
  EXPECT_EQ(ReadAll(path), old);
  EXPECT_FALSE(test::Exists(path + ".tmp"));

  // A folder in the way of the file: the rename fails, the folder stays.
  Store blocked(dir.file("taken"));
  mkdir(dir.file("taken").c_str(), 0700);
  WriteFile(dir.file("taken/keep"), "x");
  err = blocked.Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadAll(dir.file("taken/keep")), "x");
  EXPECT_FALSE(test::Exists(dir.file("taken.tmp")));
}

TEST(Store, OpenRefusesWhatIsNotAPlainFileOfTheFolder) {
  TempDir dir;
  const std::string real = dir.file("real.json");
  WriteFile(real, R"({"peers": []})", 0600);
  const std::string path = dir.file("peers.json");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string msg;
    const Kind* kind;
  } cases[] = {
      {"symbolic link to a good file", [&] { ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0); },
       "wux: " + path + " 是符号链接,请换成普通文件", &identity::ErrFileLink},
      {"FIFO (would block a reader)", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "wux: " + path + " 不是普通文件,请换成普通文件", &identity::ErrFileType},
      {"file over 1 MiB", [&] { WriteFile(path, R"({"peers": [)" + std::string(1024 * 1024, ' ') + "]}", 0600); },
       "wux: " + path + " 超过 1048576 字节,不是 wux 写的文件,请检查或删掉它", &identity::ErrFileSize},
      {"group may write", [&] { WriteFile(path, R"({"peers": []})", 0620); },
       "wux: " + path + " 组或其他用户可写(是 0620),请执行 chmod go-w " + path, &identity::ErrFileMode},
      {"others may write", [&] { WriteFile(path, R"({"peers": []})", 0602); },
       "wux: " + path + " 组或其他用户可写(是 0602),请执行 chmod go-w " + path, &identity::ErrFileMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    c.make();
    auto st = Open(path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.msg);
    EXPECT_TRUE(Is(st.error(), *c.kind));
    // Save reads the file again under its lock and refuses it the same way.
    Store other(path);
    other.Add(peer("n", "N"));
    Error err = other.Save();
    EXPECT_EQ(err.text(), c.msg);
  }
  EXPECT_EQ(ReadAll(real), R"({"peers": []})");
}

TEST(Store, OpenAcceptsOnlyFilesOfRootOrTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  TempDir dir;
  const std::string path = dir.file("peers.json");
  WriteFile(path, R"({"peers": []})", 0644);
  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  auto st = Open(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "wux: " + path + " 的属主是 uid 4242,应当是 root 或目录的属主 uid 0,请用 chown 改正");
  EXPECT_TRUE(Is(st.error(), identity::ErrFileOwner));
  ASSERT_EQ(chown(dir.path().c_str(), 4242, 4242), 0);
  EXPECT_TRUE(Open(path));
}

TEST(Store, SaveFollowsNoLinkAtItsNames) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  const std::string victim = dir.file("victim");
  WriteFile(victim, "precious", 0600);
  // The name older versions wrote through: a link there is left alone.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  Store st(path);
  st.Add(peer("a", "A"));
  ASSERT_FALSE(st.Save());
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_EQ(Open(path)->Peers.size(), 1u);

  // A link at the lock file's name is refused, not followed.
  const std::string other = dir.file("other.json");
  ASSERT_EQ(symlink(victim.c_str(), (other + ".lock").c_str()), 0);
  Store st2(other);
  st2.Add(peer("b", "B"));
  Error err = st2.Save();
  EXPECT_EQ(err.text(), "wux: " + other + ".lock 是符号链接,请删掉它");
  EXPECT_FALSE(test::Exists(other));
  EXPECT_EQ(ReadAll(victim), "precious");
  for (const auto& name : test::ListDir(dir.path())) EXPECT_FALSE(name.ends_with(".tmp") && name != "peers.json.tmp") << name;
}

TEST(Store, SaveKeepsWhatOthersSavedSinceOpen) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  auto a = Open(path);
  auto b = Open(path);
  ASSERT_TRUE(a && b);
  a->Add(peer("from a", "A"));
  b->Add(peer("from b", "B"));
  b->Add(peer("both", "C"));
  ASSERT_FALSE(a->Save());
  a->Add(peer("both, later", "C"));
  ASSERT_FALSE(a->Save());
  ASSERT_FALSE(b->Save());  // B's record of C is the newest
  auto got = Open(path);
  ASSERT_TRUE(got);
  std::vector<std::string> names;
  for (const Peer& p : got->Peers) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"from a", "both", "from b"}));
  EXPECT_EQ(b->Peers.size(), 3u);  // what was written
}

TEST(Store, RendezvousIsKeptAndOlderFilesStayByteForByte) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  Store st(path);
  Peer a = peer("a", "A");
  a.Rendezvous = "https://rv.example/wux";
  st.Add(a);
  st.Add(peer("b", "B", kBobPub));
  ASSERT_FALSE(st.Save());
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find(R"("added_at": "2024-05-06T07:08:09+08:00",
      "rendezvous": "https://rv.example/wux")"), std::string::npos) << text;
  EXPECT_EQ(text.find("rendezvous", text.find(R"("peer_id": "B")")), std::string::npos) << text;
  auto back = Open(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Peers[0].Rendezvous, "https://rv.example/wux");
  EXPECT_EQ(back->Peers[1].Rendezvous, "");
  WriteFile(path, R"({"peers": [{"peer_id": "A", "rendezvous": 7}]})");
  EXPECT_FALSE(Open(path));
}

TEST(Store, RemoveDropsTheRecordAndKeepsWhatOthersSaved) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  Store first(path);
  first.Add(peer("a", "A"));
  first.Add(peer("b", "B"));
  ASSERT_FALSE(first.Save());
  auto mine = Open(path);
  ASSERT_TRUE(mine);
  first.Add(peer("c", "C"));  // another writer meanwhile
  ASSERT_FALSE(first.Save());
  mine->Remove("B");
  mine->Remove("nobody");
  ASSERT_EQ(mine->Peers.size(), 1u);
  ASSERT_FALSE(mine->Save());
  auto got = Open(path);
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  for (const Peer& p : got->Peers) ids.push_back(p.PeerID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "C"}));
  // Add after Remove brings it back; Remove after Add drops it: in order.
  mine->Remove("A");
  mine->Add(peer("a again", "A"));
  mine->Add(peer("d", "D"));
  mine->Remove("D");
  ASSERT_FALSE(mine->Save());
  got = Open(path);
  ids.clear();
  for (const Peer& p : got->Peers) ids.push_back(p.PeerID);
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "A"}));

  // A store that does not read is left alone by a Remove.
  WriteFile(path, "{broken");
  mine->Remove("C");
  EXPECT_TRUE(mine->Save());
  EXPECT_EQ(ReadAll(path), "{broken");
}

TEST(Find, ByFingerprintOrNameElseListsWhatMatched) {
  std::vector<Peer> ps = {peer("bob", "AAAA-BBBB"), peer("小红", "CCCC-DDDD"), peer("twin", "EEEE-FFFF"),
                          peer("twin", "GGGG-HHHH")};
  struct Case {
    std::string arg;
    std::string wantID;   // "" = an error
    std::string wantErr;  // part of the message
  } cases[] = {
      {"bob", "AAAA-BBBB", ""},
      {"小红", "CCCC-DDDD", ""},
      {"cccc-dddd", "CCCC-DDDD", ""},
      {"GGGG-HHHH", "GGGG-HHHH", ""},
      {"twin", "", "有 2 个朋友叫 \"twin\",请用指纹指定:\n  twin  EEEE-FFFF\n  twin  GGGG-HHHH"},
      {"Bob", "", "没有叫 \"Bob\" 的朋友;已配对的朋友:\n  bob  AAAA-BBBB\n  小红  CCCC-DDDD"},
      {"", "", "没有叫 \"\" 的朋友"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = Find(ps, c.arg);
    if (c.wantID.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(c.wantErr), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->PeerID, c.wantID);
    }
  }
  auto none = Find({}, "bob");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "没有叫 \"bob\" 的朋友:还没有配对过任何朋友");
}

TEST(Store, TwoProcessesSavingManyTimesKeepEveryRecord) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  constexpr int kSaves = 150;
  std::vector<pid_t> kids;
  for (int proc = 0; proc < 2; ++proc) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kSaves; ++i) {
        auto st = Open(path);
        if (!st) {
          ++failures;
          continue;
        }
        st->Add(peer("p", std::to_string(proc) + "-" + std::to_string(i)));
        if (st->Save()) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto st = Open(path);
  ASSERT_TRUE(st) << st.error().text();
  std::set<std::string> ids;
  for (const Peer& p : st->Peers) ids.insert(p.PeerID);
  EXPECT_EQ(ids.size(), 2u * kSaves);
  EXPECT_EQ(st->Peers.size(), 2u * kSaves);
}

TEST(Store, SaveWaitsForTheLockAndThenGivesUp) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  auto held = identity::DirLock::Acquire(path + ".lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // flock belongs to the open file: another open of it, even in this
  // process, has to wait.
  auto again = identity::DirLock::Acquire(path + ".lock", std::chrono::milliseconds(30));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), path + ".lock 被另一个 wux 锁住,请稍后再试");
  EXPECT_TRUE(Is(again.error(), identity::ErrFileBusy));
}

TEST(Store, SaveAsRootInAUsersFolderLeavesTheUsersFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), 4242, 4343), 0);
  const std::string path = dir.file("wux/peers.json");
  Store st(path);
  st.Add(peer("a", "A"));
  ASSERT_FALSE(st.Save());
  for (const std::string& p : {dir.file("wux"), path, path + ".lock"}) {
    SCOPED_TRACE(p);
    struct stat s;
    ASSERT_EQ(stat(p.c_str(), &s), 0);
    EXPECT_EQ(s.st_uid, 4242u);
    EXPECT_EQ(s.st_gid, 4343u);
  }
  EXPECT_TRUE(Open(path));
}

TEST(Store, ReaderErrorsNameThePlaceNotTheText) {
  TempDir dir;
  const std::string path = dir.file("peers.json");
  struct Case {
    const char* name;
    std::string content, want;
  } cases[] = {
      {"escape sequence in a name", "{\"peers\": [\n  {\"name\": \"\x1b]0;evil\x07\"}]}",
       "json: syntax error at line 2, column 13"},
      {"byte that is not UTF-8", "{\"peers\": [{\"name\": \"a\xff\"}]}", "json: syntax error at line 1, column 23"},
      {"time that is no time", "{\"peers\": [{}, {\"added_at\": \"\\u001b[2Jyesterday\"}]}",
       "json: peers[1].added_at is not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content, 0600);
    auto st = Open(path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(ReadAll(path), c.content);
  }
}

}  // namespace
}  // namespace wux::peers
