// The store contract, run against every store kind (a table of factories,
// one parameterised suite): the rules must hold whichever store is behind
// the service.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "server/store.hpp"
#include "store_fixture.hpp"

namespace wux::server {
namespace {

using namespace std::chrono_literals;

Endpoint ep(const std::string& id, const std::string& cand = "192.0.2.1:1") { return {id, "S0VZ", {cand}, ""}; }

PutRequest put(const std::string& token, Endpoint e, const std::string& key = "", int64_t nowMs = 1000) {
  return {token, std::move(e), key, "hash-of-" + token, nowMs};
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
  // First publish without a version: the store's clock gives it one.
  PutResult first = s->Put(put("tok", ep("A"), "", 5000), t);
  ASSERT_EQ(first.status, PutStatus::Created);
  EXPECT_EQ(first.version, 5000);
  struct Case {
    const char* what;
    PutRequest req;
    PutStatus want;
    int64_t version;  // stored afterwards
  } cases[] = {
      {"identical repeat without key", put("tok", ep("A"), "", 9000), PutStatus::Unchanged, 5000},
      {"identical repeat naming its version", [] { auto e = ep("A"); e.Version = 5000; return put("tok", e); }(),
       PutStatus::Unchanged, 5000},
      {"change without key", put("tok", ep("A", "192.0.2.2:2")), PutStatus::WriteKeyMismatch, 5000},
      {"change with a wrong key", put("tok", ep("A", "192.0.2.2:2"), "hash-of-other"), PutStatus::WriteKeyMismatch,
       5000},
      {"change with the key, clock behind", put("tok", ep("A", "192.0.2.2:2"), "hash-of-tok", 10),
       PutStatus::Updated, 5001},
      {"change with the key, clock ahead", put("tok", ep("A", "192.0.2.3:3"), "hash-of-tok", 8000),
       PutStatus::Updated, 8000},
      {"version not rising", [] { auto e = ep("A", "192.0.2.4:4"); e.Version = 8000; return put("tok", e, "hash-of-tok"); }(),
       PutStatus::StaleVersion, 8000},
      {"version rising", [] { auto e = ep("A", "192.0.2.4:4"); e.Version = 8001; return put("tok", e, "hash-of-tok"); }(),
       PutStatus::Updated, 8001},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s->Put(c.req, t).status, c.want);
    auto got = s->Peers("tok", t);
    ASSERT_TRUE(got && got->size() == 1u);
    EXPECT_EQ(got->front().Version, c.version);
  }
  EXPECT_EQ(s->Peers("tok", t)->front().Candidates, std::vector<std::string>{"192.0.2.4:4"});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::ValuesIn(test::StoreKinds()),
                         [](const auto& info) { return test::StoreKindName(info.param); });

}  // namespace
}  // namespace wux::server
