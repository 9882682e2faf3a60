#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace wux::peers
