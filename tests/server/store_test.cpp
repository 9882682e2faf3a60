// The store contract, run against every store kind (a table of factories,
// one parameterised suite): the rules must hold whichever store is behind
// the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "server/store.hpp"
#include "redis_server.hpp"
#include "server/stores.hpp"
#include "store_fixture.hpp"

namespace wux::server {
namespace {

using namespace std::chrono_literals;

Endpoint ep(const std::string& id, const std::string& cand = "192.0.2.1:1") { return {id, "S0VZ", {cand}, ""}; }

PutRequest put(const std::string& token, Endpoint e, const std::string& key = "", int64_t nowMs = 1000,
               const std::string& client = "192.0.2.1") {
  return {token, std::move(e), key, "hash-of-" + token, nowMs, client};
}

class StoreContract : public ::testing::TestWithParam<test::StoreKind> {
 protected:
  std::unique_ptr<Store> open(StoreLimits l) { return test::OpenStore(GetParam(), l); }
};

std::vector<std::string> ids(const Result<std::vector<Endpoint>>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const Endpoint& e : *r) out.push_back(e.PeerID);
  }
  return out;
}

TEST_P(StoreContract, TokenCapTTLAndRenewal) {
  auto s = open({400ms, 8, 2});
  ASSERT_EQ(s->Put(put("tok1", ep("A")), Clock::now()).status, PutStatus::Created);
  ASSERT_EQ(s->Put(put("tok2", ep("A")), Clock::now()).status, PutStatus::Created);
  EXPECT_EQ(s->Put(put("tok3", ep("A")), Clock::now()).status, PutStatus::TooManyTokens);
  EXPECT_EQ(ids(s->Peers("tok3", Clock::now())), std::vector<std::string>{});  // nothing half-written
  std::this_thread::sleep_for(250ms);
  // A publish renews tok1, a touch renews tok2; an unknown token stays unknown.
  ASSERT_EQ(s->Put(put("tok1", ep("B")), Clock::now()).status, PutStatus::Created);
  EXPECT_FALSE(s->Touch("tok2", Clock::now()));
  EXPECT_FALSE(s->Touch("tok9", Clock::now()));
  std::this_thread::sleep_for(250ms);
  s->Sweep(Clock::now());
  EXPECT_EQ(ids(s->Peers("tok1", Clock::now())), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ids(s->Peers("tok2", Clock::now())), std::vector<std::string>{"A"});
  EXPECT_EQ(ids(s->Peers("tok9", Clock::now())), std::vector<std::string>{});
  std::this_thread::sleep_for(500ms);
  s->Sweep(Clock::now());
  EXPECT_EQ(ids(s->Peers("tok1", Clock::now())), std::vector<std::string>{});
  // Expired tokens free the cap.
  EXPECT_EQ(s->Put(put("tok3", ep("A")), Clock::now()).status, PutStatus::Created);
}

TEST_P(StoreContract, PeerCapKeepsFirstPublishOrder) {
  auto s = open({1min, 3, 100});
  for (const char* id : {"A", "B", "C"}) ASSERT_EQ(s->Put(put("tok", ep(id)), Clock::now()).status, PutStatus::Created);
  EXPECT_EQ(s->Put(put("tok", ep("D")), Clock::now()).status, PutStatus::TooManyPeers);
  // An update keeps the peer's place.
  auto upd = put("tok", ep("A", "192.0.2.9:9"), "hash-of-tok");
  EXPECT_EQ(s->Put(upd, Clock::now()).status, PutStatus::Updated);
  auto got = s->Peers("tok", Clock::now());
  EXPECT_EQ(ids(got), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(got->front().Candidates, std::vector<std::string>{"192.0.2.9:9"});
}

TEST_P(StoreContract, WriteKeyAndVersionRules) {
  auto s = open({1min, 8, 100});
  const TimePoint t = Clock::now();
  // First publish without a version: the store's clock gives it one; the
  // publisher holds the key it named.
  PutResult first = s->Put(put("tok", ep("A"), "", 5000), t);
  ASSERT_EQ(first.status, PutStatus::Created);
  EXPECT_EQ(first.version, 5000);
  EXPECT_TRUE(first.keyHeld);
  EXPECT_FALSE(first.othersHere);
  auto versioned = [](Endpoint e, int64_t v) {
    e.Version = v;
    return e;
  };
  const int64_t farAhead = 5000 + 365LL * 24 * 3600 * 1000;
  struct Case {
    const char* what;
    PutRequest req;
    PutStatus want;
    bool keyHeld;     // told only with a stored record
    int64_t version;  // stored afterwards
  } cases[] = {
      {"identical repeat without key", put("tok", ep("A"), "", 9000), PutStatus::Unchanged, false, 5000},
      {"identical repeat with the key", put("tok", ep("A"), "hash-of-tok", 9000), PutStatus::Unchanged, true, 5000},
      {"identical repeat naming its version", put("tok", versioned(ep("A"), 5000)), PutStatus::Unchanged, false,
       5000},
      {"change without key", put("tok", ep("A", "192.0.2.2:2")), PutStatus::WriteKeyMismatch, false, 5000},
      {"change with a wrong key", put("tok", ep("A", "192.0.2.2:2"), "hash-of-other"), PutStatus::WriteKeyMismatch,
       false, 5000},
      {"change with the key, clock behind", put("tok", ep("A", "192.0.2.2:2"), "hash-of-tok", 10),
       PutStatus::Updated, true, 5001},
      {"change with the key, clock ahead", put("tok", ep("A", "192.0.2.3:3"), "hash-of-tok", 8000),
       PutStatus::Updated, true, 8000},
      {"version not rising", put("tok", versioned(ep("A", "192.0.2.4:4"), 8000), "hash-of-tok"),
       PutStatus::StaleVersion, false, 8000},
      {"version rising", put("tok", versioned(ep("A", "192.0.2.4:4"), 8001), "hash-of-tok"), PutStatus::Updated,
       true, 8001},
      {"version a year ahead of the clock", put("tok", versioned(ep("A", "192.0.2.5:5"), farAhead), "hash-of-tok"),
       PutStatus::Updated, true, farAhead},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutResult got = s->Put(c.req, t);
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.keyHeld, c.keyHeld);
    auto peers = s->Peers("tok", t);
    ASSERT_TRUE(peers && peers->size() == 1u);
    EXPECT_EQ(peers->front().Version, c.version);
  }
  EXPECT_EQ(s->Peers("tok", t)->front().Candidates, std::vector<std::string>{"192.0.2.5:5"});

  // Another peer's record: from then on both see that someone else is there.
  PutResult b = s->Put(put("tok", ep("B")), t);
  EXPECT_EQ(b.status, PutStatus::Created);
  EXPECT_TRUE(b.othersHere);
  PutResult a = s->Put(put("tok", versioned(ep("A", "192.0.2.5:5"), farAhead), "hash-of-tok"), t);
  EXPECT_EQ(a.status, PutStatus::Unchanged);
  EXPECT_TRUE(a.keyHeld && a.othersHere);
}

// A client key may make only so many tokens that are alive at once; the
// token counts against its maker for as long as it lives, whoever renews it.
TEST_P(StoreContract, LiveTokensPerClientAreCapped) {
  StoreLimits l{1500ms, 8, 100, 2};
  auto s = open(l);
  auto by = [](const std::string& token, const std::string& client, const std::string& who = "A") {
    return put(token, ep(who), "", 1000, client);
  };
  ASSERT_EQ(s->Put(by("tok1", "A"), Clock::now()).status, PutStatus::Created);
  ASSERT_EQ(s->Put(by("tok2", "A"), Clock::now()).status, PutStatus::Created);
  EXPECT_EQ(s->Put(by("tok3", "A"), Clock::now()).status, PutStatus::ClientQuota);
  EXPECT_EQ(ids(s->Peers("tok3", Clock::now())), std::vector<std::string>{});  // nothing half-written
  EXPECT_EQ(s->Put(by("tok3", "B"), Clock::now()).status, PutStatus::Created);
  // Publishing under a token someone else made costs nothing.
  EXPECT_EQ(s->Put(by("tok3", "A", "A2"), Clock::now()).status, PutStatus::Created);
  std::this_thread::sleep_for(800ms);
  // B's publish keeps tok1 alive; tok2 ages out.
  ASSERT_EQ(s->Put(by("tok1", "B", "B"), Clock::now()).status, PutStatus::Created);
  std::this_thread::sleep_for(1000ms);
  s->Sweep(Clock::now());
  EXPECT_EQ(ids(s->Peers("tok2", Clock::now())), std::vector<std::string>{});
  EXPECT_EQ(ids(s->Peers("tok1", Clock::now())), (std::vector<std::string>{"A", "B"}));
  // A's tok1 lives on, so A has room for one more, not two.
  EXPECT_EQ(s->Put(by("tok4", "A"), Clock::now()).status, PutStatus::Created);
  EXPECT_EQ(s->Put(by("tok5", "A"), Clock::now()).status, PutStatus::ClientQuota);
  // 0: no cap.
  auto open = this->open({1min, 8, 100, 0});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(open->Put(by("tok" + std::to_string(i), "A"), Clock::now()).status, PutStatus::Created);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::ValuesIn(test::StoreKinds()),
                         [](const auto& info) { return test::StoreKindName(info.param); });

// The in-memory store keeps its records within a memory budget: a record
// that would pass it is refused and nothing of it stays; one that shrinks
// always fits; expired tokens give their share back.
TEST(MemoryStore, KeepsItsRecordsWithinTheMemoryBudget) {
  StoreLimits l{400ms, 8, 100000, 0, 64 << 10};
  auto s = NewMemoryStore(l);
  Endpoint fat = ep("F");
  for (int k = 0; k < 16; ++k) fat.Candidates.push_back("[2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(1000 + k) + "]:65535");
  fat.Name = std::string(200, 'n');
  int stored = 0;
  PutStatus last = PutStatus::Created;
  for (int i = 0; i < 1000 && last == PutStatus::Created; ++i) {
    Endpoint e = fat;
    e.PeerID = "F" + std::to_string(i);
    last = s->Put(put("tok" + std::to_string(i / 8), e), Clock::now()).status;
    if (last == PutStatus::Created) ++stored;
  }
  EXPECT_EQ(last, PutStatus::StoreFull);
  // Some 2.5 KiB per record: a budget of 64 KiB holds about 20 of them.
  EXPECT_GT(stored, 10);
  EXPECT_LT(stored, 40);
  const std::string refused = "tok" + std::to_string(stored / 8);
  auto held = ids(s->Peers(refused, Clock::now()));
  EXPECT_EQ(std::count(held.begin(), held.end(), "F" + std::to_string(stored)), 0);  // nothing of it stays
  // A record that shrinks goes in all the same.
  Endpoint slim = ep("F0");
  EXPECT_EQ(s->Put(put("tok0", slim, "hash-of-tok0"), Clock::now()).status, PutStatus::Updated);
  // Expired tokens free the budget.
  std::this_thread::sleep_for(500ms);
  s->Sweep(Clock::now());
  EXPECT_EQ(s->Put(put("fresh", fat), Clock::now()).status, PutStatus::Created);
}

// What only a shared store can do wrong: answer garbage, or not at all.
TEST(RedisStore, BadAnswersAndOutagesAreErrorsNotCrashes) {
  signal(SIGPIPE, SIG_IGN);  // as the service does: a write to a dead server is an error, not the end
  test::RedisServer redis;
  RedisConfig cfg;
  cfg.kind = RedisConfig::Unix;
  cfg.path = redis.Socket();
  std::vector<std::string> logged;
  auto s = NewRedisStore(cfg, {1min, 8, 100}, [&](const std::string& l) { logged.push_back(l); });
  ASSERT_EQ(s->Put(put("tok", ep("A")), Clock::now()).status, PutStatus::Created);
  struct Bad {
    const char* what;
    std::vector<std::string> set;  // redis-cli arguments that spoil the token's value
    bool publishFails;             // the script cannot read it either
  } bads[] = {
      {"not json", {"SET", "wux:tok:tok", "not json"}, true},
      {"version not a number", {"SET", "wux:tok:tok", R"({"p":[{"id":"A","v":"x","r":"{}"}]})"}, false},
      {"entry without record", {"SET", "wux:tok:tok", R"({"p":[{"id":"A"}]})"}, false},
      {"2 MiB", {"EVAL", "redis.call('SET', KEYS[1], string.rep('{', 2097152))", "1", "wux:tok:tok"}, true},
      {"wrong type", {"EVAL", "redis.call('DEL', KEYS[1]); redis.call('LPUSH', KEYS[1], 'x')", "1", "wux:tok:tok"},
       true},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.what);
    redis.Cli(bad.set);
    EXPECT_FALSE(s->Peers("tok", Clock::now()));
    const PutStatus st = s->Put(put("tok", ep("B")), Clock::now()).status;
    if (bad.publishFails) {
      EXPECT_EQ(st, PutStatus::Unavailable);
    }
    redis.Cli({"DEL", "wux:tok:tok"});
  }
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("store: redis+unix:" + redis.Socket() + ": "), std::string::npos) << logged[0];

  // Down: errors at once; back: it works again without a new store.
  redis.Kill();
  EXPECT_EQ(s->Put(put("tok2", ep("A")), Clock::now()).status, PutStatus::Unavailable);
  EXPECT_FALSE(s->Peers("tok2", Clock::now()));
  EXPECT_FALSE(s->Size());
  redis.Start();
  std::this_thread::sleep_for(600ms);  // past the pool's pause after a failed connect
  EXPECT_EQ(s->Put(put("tok2", ep("A")), Clock::now()).status, PutStatus::Created);
  EXPECT_EQ(ids(s->Peers("tok2", Clock::now())), std::vector<std::string>{"A"});
  EXPECT_EQ(*s->Size(), 1u);
}

}  // namespace
}  // namespace wux::server
