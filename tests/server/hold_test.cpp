// The wake-up protocol between a held poll and a publish, in process and
// without HTTP: registering before reading the store and notifying after
// writing it means no publish is ever missed, whichever thread wins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "identity/identity.hpp"
#include "server/service.hpp"

namespace wux::server {
namespace {

using namespace std::chrono_literals;

Endpoint side(const std::string& name) {
  identity::Key k;
  k.b = identity::Sha256(name);
  return {k.Fingerprint(), k.String(), {"192.0.2.1:1"}, name};
}

Request poll(const std::string& query) {
  Request r;
  r.method = "GET";
  r.path = "/api/rv";
  r.query = query;
  r.client = "test";
  r.now = Clock::now();
  return r;
}

TEST(Hold, APublishRacingTheHoldIsNeverMissed) {
  Limits l;
  l.rate = 0;
  l.store.maxTokensPerClient = 0;  // every token from the one test client
  Service svc(l, NewMemoryStore(l.store));
  const Endpoint a = side("A"), b = side("B");
  int seenByCheck = 0, seenByWake = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string token = "tok_hold_race_" + std::to_string(i);
    const std::string query = "self=" + a.PeerID + "&token=" + token + "&wait=8";
    const std::string body = rendezvous::encodePublishRequest({token, b});
    std::atomic<bool> go{false}, woken{false};
    bool checked = false, heldAtAll = false;
    std::thread holder([&] {
      while (!go) {
      }
      Reply r = svc.Handle(poll(query));
      if (!r.hold) {
        checked = true;  // the record was there before the poll
        return;
      }
      heldAtAll = true;
      const uint64_t id = svc.Wakeups().Add(token, [&] { woken = true; });
      if (svc.Check(*r.hold, Clock::now())) {
        checked = true;
        svc.Wakeups().Remove(token, id);
      }
    });
    std::thread publisher([&] {
      while (!go) {
      }
      Request p;
      p.method = "POST";
      p.path = "/api/rv";
      p.body = body;
      p.client = "test";
      p.now = Clock::now();
      ASSERT_EQ(svc.Handle(p).status, 200);
    });
    go = true;
    holder.join();
    publisher.join();
    ASSERT_TRUE(checked || woken) << "round " << i << ": the publish was missed";
    if (heldAtAll && woken) ++seenByWake;
    if (checked) ++seenByCheck;
  }
  EXPECT_EQ(svc.Wakeups().Waiting(), 0u);
  // Both orders happened (on two cores they do; this is not a timing claim
  // about either path).
  RecordProperty("seen_by_check", seenByCheck);
  RecordProperty("seen_by_wake", seenByWake);
}

// A held poll ends early only for a record the poller could use: a
// stranger's record under the token must not answer every poll at once.
TEST(Hold, OnlyARecordThePollerCouldUseEndsTheHold) {
  auto rec = [](const std::string& name, bool proven, int64_t version = 0) {
    Endpoint e = side(name);
    e.Version = version;
    if (proven) e.MAC = std::string(43, 'm');
    return e;
  };
  struct Case {
    const char* what;
    Endpoint self;  // the poller's own record
    std::vector<Endpoint> others;
    int64_t since;
    bool answered;
  } cases[] = {
      {"nobody else there", rec("A", true), {}, 0, false},
      {"a stranger's record without a proof, the poller proves its own", rec("A", true), {rec("X", false)}, 0, false},
      {"the other side's proven record", rec("A", true), {rec("X", false), rec("B", true)}, 0, true},
      {"a record without a proof to an old poller that makes none", rec("A", false), {rec("X", false)}, 0, true},
      {"one without a proof, newer than what the poller used", rec("A", false), {rec("X", false, 9000)}, 5000, false},
      {"a proven one newer than what the poller used", rec("A", false), {rec("B", true, 9000)}, 5000, true},
      {"a proven one the poller used already", rec("A", true), {rec("B", true, 5000)}, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Limits l;
    l.rate = 0;
    Service svc(l, NewMemoryStore(l.store));
    const std::string token = "tok_news_0123456789";
    auto publish = [&](const Endpoint& e) {
      Request p = poll("");
      p.method = "POST";
      const std::string body = rendezvous::encodePublishRequest({token, e});
      p.body = body;
      return svc.Handle(p).status;
    };
    ASSERT_EQ(publish(c.self), 200);
    for (const Endpoint& e : c.others) ASSERT_EQ(publish(e), 200);
    std::string query = "self=" + c.self.PeerID + "&token=" + token + "&wait=8";
    if (c.since) query += "&since=" + std::to_string(c.since);
    Reply r = svc.Handle(poll(query));
    EXPECT_EQ(!r.hold.has_value(), c.answered) << r.body;
    // Held or not, the answer at the end has every other record.
    if (r.hold) r = svc.Finish(*r.hold, Clock::now());
    EXPECT_EQ(r.status, 200);
    for (const Endpoint& e : c.others) EXPECT_NE(r.body.find(e.PeerID), std::string::npos) << r.body;
  }
}

TEST(Hold, ParsesWaitAndSinceStrictly) {
  struct Case {
    std::string query;
    std::optional<Duration> wait;
    int64_t since;
  } cases[] = {
      {"wait=8", 8s, 0},
      {"wait=8&since=1700000000000", 8s, 1700000000000},
      {"wait=08", 8s, 0},
      {"wait=99999999999999999999999", 86400s, 0},
      {"wait=", std::nullopt, 0},
      {"wait=x", std::nullopt, 0},
      {"wait=-3", std::nullopt, 0},
      {"wait=2.5", std::nullopt, 0},
      {"wait=+3", std::nullopt, 0},
      {"wait=0", std::nullopt, 0},
      {"wait=3&wait=3", std::nullopt, 0},
      {"since=5&since=6&wait=1", 1s, 0},
      {"since=-5", std::nullopt, 0},
      {"since=%35", std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    PollQuery q = ParsePollQuery(c.query);
    EXPECT_EQ(q.wait, c.wait);
    EXPECT_EQ(q.since, c.since);
  }
  PollQuery q = ParsePollQuery("self=a%2Db&self=zz&token=t%5F1&x");
  EXPECT_EQ(q.self, "a-b");
  EXPECT_EQ(q.token, "t_1");
}

}  // namespace
}  // namespace wux::server
