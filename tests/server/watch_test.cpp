// The held watch over many tokens (POST /api/rv/watch) and write keys of
// the publisher's own, against the real service on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "rendezvous/client.hpp"
#include "rendezvous/watch.hpp"
#include "records.hpp"
#include "running_service.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;
using rendezvous::Endpoint;

const std::string kDoor1 = "tok_DOOR-one-abcdefgh";
const std::string kDoor2 = "tok_DOOR-two-abcdefgh";
const std::string kOwnKey = std::string(43, 'k');

Raw publish(const RunningService& s, const std::string& token, const Endpoint& e, const std::string& key = "") {
  return HTTP("POST", s.URL() + "/api/rv", rendezvous::encodePublishRequest({token, e, key}),
              {"Content-Type: application/json"});
}

Raw watch(const RunningService& s, const std::string& self, std::vector<rendezvous::WatchItem> items, int wait) {
  return HTTP("POST", s.URL() + "/api/rv/watch", rendezvous::encodeWatchRequest({self, wait, std::move(items)}),
              {"Content-Type: application/json"});
}

// A door record: a nonce instead of addresses.
Endpoint door(const std::string& name, char nonce) {
  Endpoint e = side(name);
  e.Candidates.clear();
  e.Nonce = std::string(43, nonce);
  return e;
}

TEST(WatchService, HeldUntilAnyTokenHasNewsThenSinceCounts) {
  RunningService svc({"--rate", "0", "--max-wait", "30s"});
  ASSERT_EQ(publish(svc, kDoor1, door("A", 'a')).status, 200);
  ASSERT_EQ(publish(svc, kDoor2, door("A", 'a')).status, 200);

  Raw held;
  std::thread watcher([&] { held = watch(svc, id("A"), {{kDoor1, 0}, {kDoor2, 0}}, 30); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(publish(svc, kDoor2, door("B", 'b')).status, 200);
  watcher.join();
  ASSERT_EQ(held.status, 200) << held.error;
  EXPECT_EQ(held.headers["wux-held"], "1");
  auto got = rendezvous::parseWatchResponse(held.body);
  ASSERT_TRUE(got) << held.body;
  ASSERT_EQ(got->News.size(), 1u) << held.body;
  EXPECT_EQ(got->News[0].Token, kDoor2);
  ASSERT_EQ(got->News[0].Records.size(), 1u);  // the asker's own record is not news
  EXPECT_EQ(unversioned(got->News[0].Records[0]), door("B", 'b'));
  EXPECT_TRUE(got->Unregistered.empty());

  // With since at B's version, B's record is old news: a short watch ends
  // at its bound with nothing, marked held.
  const int64_t seen = got->News[0].Records[0].Version;
  {
    RunningService quick({"--rate", "0", "--max-wait", "1s"});
    ASSERT_EQ(publish(quick, kDoor1, door("A", 'a')).status, 200);
    Raw empty = watch(quick, id("A"), {{kDoor1, 0}}, 8);
    EXPECT_EQ(empty.status, 200) << empty.error;
    EXPECT_EQ(empty.body, R"({"news":[]})");
    EXPECT_EQ(empty.headers["wux-held"], "1");
  }
  // A newer record of B under since wakes the watch again.
  Raw newer;
  std::thread watcher2([&] { newer = watch(svc, id("A"), {{kDoor1, 0}, {kDoor2, seen}}, 30); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(publish(svc, kDoor2, door("B", 'b')).status, 200);  // the same record: no news
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(publish(svc, kDoor1, door("C", 'c')).status, 200);
  watcher2.join();
  got = rendezvous::parseWatchResponse(newer.body);
  ASSERT_TRUE(got && got->News.size() == 1u) << newer.body;
  EXPECT_EQ(got->News[0].Token, kDoor1);
  EXPECT_EQ(unversioned(got->News[0].Records[0]), door("C", 'c'));
}

TEST(WatchService, LostOwnRecordIsToldAtOnceAndBadWatchesGetANote) {
  RunningService svc({"--rate", "0", "--max-wait", "30s"});
  ASSERT_EQ(publish(svc, kDoor1, door("A", 'a')).status, 200);
  // kDoor2 holds no record of A (a restarted service): answered at once.
  Raw r = watch(svc, id("A"), {{kDoor1, 0}, {kDoor2, 0}}, 30);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"news":[],"unregistered":["tok_DOOR-two-abcdefgh"]})");
  EXPECT_EQ(r.headers.count("wux-held"), 0u);

  std::vector<rendezvous::WatchItem> many;
  for (int i = 0; i < 257; ++i) many.push_back({"tok_DOOR-" + std::to_string(i) + "-abcdef", 0});
  struct Case {
    const char* what;
    Raw got;
    long status;
    std::string note;
  } cases[] = {
      {"not json", HTTP("POST", svc.URL() + "/api/rv/watch", "{nope"), 400, "请求体不是合法的 watch 请求"},
      {"no tokens", watch(svc, id("A"), {}, 5), 400, "tokens 数量必须在 1..256 之间,得到 0"},
      {"too many tokens", watch(svc, id("A"), many, 5), 400, "得到 257"},
      {"bad self", watch(svc, "a.b", {{kDoor1, 0}}, 5), 400, "self 第 1 字节非法"},
      {"token twice", watch(svc, id("A"), {{kDoor1, 0}, {kDoor1, 0}}, 5), 400, "重复"},
      {"GET", HTTP("GET", svc.URL() + "/api/rv/watch"), 405, "不支持的方法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.status, c.status) << c.got.body;
    EXPECT_NE(c.got.body.find(c.note), std::string::npos) << c.got.body;
  }
  // Nothing of the refused requests reached the store.
  r = watch(svc, id("A"), {{kDoor1, 0}}, 0);
  EXPECT_EQ(r.body, R"({"news":[]})");
}

TEST(WatchService, AWriteKeyOfTheFirstPublishersOwnIsKept) {
  RunningService svc({"--rate", "0"});
  Raw first = publish(svc, kDoor1, door("A", 'a'), kOwnKey);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body.find("write_key"), std::string::npos) << first.body;  // nothing to hand out
  // A later run with the same key replaces the record; without it, or
  // with another, it cannot.
  Endpoint again = door("A", 'z');
  EXPECT_EQ(publish(svc, kDoor1, again).status, 403);
  EXPECT_EQ(publish(svc, kDoor1, again, std::string(43, 'x')).status, 403);
  EXPECT_EQ(publish(svc, kDoor1, again, kOwnKey).status, 200);
  // A key that is not one is refused with a note, and nothing is stored.
  for (const std::string& bad : {std::string(15, 'k'), std::string(129, 'k'), std::string(42, 'k') + "="}) {
    SCOPED_TRACE(bad);
    Raw r = publish(svc, kDoor2, door("A", 'a'), bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("write_key "), std::string::npos) << r.body;
  }
  Raw w = watch(svc, id("B"), {{kDoor1, 0}, {kDoor2, 0}}, 0);
  auto got = rendezvous::parseWatchResponse(w.body);
  ASSERT_TRUE(got && got->News.size() == 1u) << w.body;
  EXPECT_EQ(unversioned(got->News[0].Records[0]), again);
}

// The client side: one Watch on the loop, door clients publishing on its
// connections, and what the watch brings judged by the door client.
TEST(WatchClient, WaitsForAnyDoorAndTheDoorClientTakesTheRecord) {
  RunningService svc({"--rate", "0", "--max-wait", "30s"});
  rendezvous::Options opts;
  opts.timeout = 10s;
  opts.pollWait = 8s;
  rendezvous::Watch w(svc.URL(), opts);
  ASSERT_FALSE(w.baseErr());
  rendezvous::Options own = opts;
  own.writeKey = kOwnKey;
  auto d1 = w.Client(own);
  auto d2 = w.Client(own);
  ASSERT_FALSE(d1->Publish(Context::Background(), kDoor1, door("A", 'a')));
  ASSERT_FALSE(d2->Publish(Context::Background(), kDoor2, door("A", 'a')));

  Result<rendezvous::WatchAnswer> got = Error("not run");
  bool done = false;
  auto op = w.Start(id("A"), {{kDoor1, 0}, {kDoor2, 0}}, [&](Result<rendezvous::WatchAnswer> a) {
    got = std::move(a);
    done = true;
  });
  std::thread friendB([&] {
    std::this_thread::sleep_for(300ms);
    (void)publish(svc, kDoor1, door("B", 'b'));
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  Error err = Loop::Current().Run(ctx, [&] { return done; });
  cancel();
  friendB.join();
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Held);
  ASSERT_EQ(got->News.size(), 1u);
  EXPECT_EQ(got->News[0].Token, kDoor1);
  auto taken = d1->Take(kDoor1, id("A"), got->News[0].Records);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(unversioned(*taken), door("B", 'b'));
  EXPECT_TRUE(Is(d1->Take(kDoor1, id("A"), {door("A", 'a')}).error(), rendezvous::ErrPeerNotReady));

  // A restarted provider (new clients, the same derived key) replaces its
  // door record.
  rendezvous::Watch again(svc.URL(), opts);
  auto d1b = again.Client(own);
  ASSERT_FALSE(d1b->Publish(Context::Background(), kDoor1, door("A", 'q')));

  // A watch that cannot be sent fails on the loop with a clear error.
  rendezvous::Watch bad("http://192.0.2.1:1/", opts);
  ASSERT_TRUE(bad.baseErr());
  done = false;
  auto badOp = bad.Start(id("A"), {{kDoor1, 0}}, [&](Result<rendezvous::WatchAnswer> a) {
    got = std::move(a);
    done = true;
  });
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 5s);
  ASSERT_FALSE(Loop::Current().Run(ctx2, [&] { return done; }));
  cancel2();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), rendezvous::ErrPlainHTTP)) << got.error().text();
}

}  // namespace
}  // namespace wux::test
