// Long polls and authenticated records from the client's side, against
// scripted services: a plain one, a holding one, and one that plays the
// other side's records.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "client_fixture.hpp"
#include "base/text.hpp"
#include "sides.hpp"

namespace wux::rendezvous {
namespace {

using namespace test;

TEST(LongPoll, APlainServiceGetsTheUsualBackOff) {
  // A service that ignores wait answers at once: the pauses grow exactly
  // as without long polls (10 ms base, x1.5, jitter factor 1).
  ScriptServer srv(script({ok(R"({"ready":false})"), ok(""), ready(me()), ScriptServer::Answer(503, ""),
                           ready(peer())}));
  Options o = fastOptions(10s);
  Pauses pauses;
  pauses.into(o);
  auto got = newHTTPClient(srv.URL(), o)->Await(Context::Background(), kToken, me().PeerID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, peer());
  EXPECT_EQ(pauses.get(), (std::vector<Duration>{10ms, 15ms, 22500us, 33750us}));
  for (const auto& r : srv.Requests()) EXPECT_EQ(r.target, "/api/rv?self=ME-1234&token=" + kToken + "&wait=8");
}

TEST(LongPoll, HeldAnswersArePolledAgainAtOnce) {
  // Held answers (also one with our own record) are followed by the next
  // poll without the growing back-off; a hold that came back at once (as
  // these scripted ones do) waits only the short floor, so a service that
  // claims to hold cannot make the client spin. Answers that were not held,
  // and trouble, back off on the same growing scale.
  ScriptServer srv(script({held(R"({"ready":false})"), held(""), ok(R"({"ready":false})"), held(encodeAwaitResponse({true, me(), ""})),
                           held("garbage"), ScriptServer::Answer(503, "", "Wux-Held: 1\r\n"),
                           held(R"({"ready":false})"), held(encodeAwaitResponse({true, peer(), ""}))}));
  Options o = fastOptions(10s);
  Pauses pauses;
  pauses.into(o);
  auto got = newHTTPClient(srv.URL(), o)->Await(Context::Background(), kToken, me().PeerID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, peer());
  EXPECT_EQ(srv.Requests().size(), 8u);
  const Duration f = kHeldFloor;
  EXPECT_EQ(pauses.get(), (std::vector<Duration>{f, f, 10ms, f, 15ms, 22500us, f}));
}

TEST(LongPoll, WaitFollowsTheRequestTimeout) {
  struct Case {
    Duration timeout, wait;
    std::string query;  // after the token
  } cases[] = {
      {10s, 8s, "&wait=8"}, {5s, 8s, "&wait=4"}, {10s, 2500ms, "&wait=2"}, {10s, 0s, ""}, {1s, 8s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ScriptServer srv(script({ready(peer())}));
    Options o = fastOptions(c.timeout);
    o.pollWait = c.wait;
    ASSERT_TRUE(newHTTPClient(srv.URL(), o)->Await(Context::Background(), kToken, "ME"));
    EXPECT_EQ(srv.Requests().at(0).target, "/api/rv?self=ME&token=" + kToken + c.query);
  }
}

// A service that holds polls the way the design says: while no record of
// another peer is newer than `since`, for at most min(wait, 2 s); held
// answers say so. Publishes hand out a write key on a peer's first one.
class HoldingService {
 public:
  HoldingService() : srv_([this](const SeenRequest& r, int) -> std::optional<std::string> { return handle(r); }) {}
  std::string URL() const { return srv_.URL(); }
  std::vector<SeenRequest> Requests() { return srv_.Requests(); }

 private:
  static std::map<std::string, std::string> query(const std::string& target) {
    std::map<std::string, std::string> q;
    const auto qm = target.find('?');
    if (qm == std::string::npos) return q;
    for (const auto& kv : Split(target.substr(qm + 1), '&')) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) q[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return q;
  }

  // Records of peers other than self with a version above since, oldest first.
  std::vector<Endpoint> newer(const std::string& self, int64_t since) {
    std::vector<Endpoint> out;
    for (const auto& [id, rec] : records_) {
      if (id != self && rec.Version > since) out.push_back(rec);
    }
    std::sort(out.begin(), out.end(), [](const Endpoint& a, const Endpoint& b) { return a.Version < b.Version; });
    return out;
  }

  std::optional<std::string> handle(const SeenRequest& r) {
    std::unique_lock lk(mu_);
    if (r.method == "POST") {
      auto req = parsePublishRequest(r.body);
      if (!req) return ScriptServer::Answer(400, "{}");
      publishResponse out{true};
      if (!keys_.count(req->endpoint.PeerID)) out.WriteKey = keys_[req->endpoint.PeerID] = "WK-" + req->endpoint.PeerID;
      records_[req->endpoint.PeerID] = req->endpoint;
      cv_.notify_all();
      return ok(encodePublishResponse(out));
    }
    auto q = query(r.target);
    const int64_t since = q.count("since") ? std::stoll(q["since"]) : 0;
    bool wasHeld = false;
    if (q.count("wait") && newer(q["self"], since).empty()) {
      wasHeld = true;
      cv_.wait_for(lk, 2s, [&] { return !newer(q["self"], since).empty(); });
    }
    // The answer holds every other record, as a plain service would.
    auto all = newer(q["self"], 0);
    awaitResponse a{!all.empty()};
    if (!all.empty()) a.Endpoint = all[0];
    for (size_t i = 1; i < all.size(); ++i) a.Others.push_back(all[i]);
    const std::string body = encodeAwaitResponse(a);
    return wasHeld ? held(body) : ok(body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Endpoint> records_;
  std::map<std::string, std::string> keys_;
  ScriptServer srv_;
};

struct Pair {
  RecordKey key = recordKey(7);
  Endpoint provider = side(1, "198.51.100.7:5000", "提供方");
  Endpoint joiner = side(2, "192.0.2.2:4000", "使用方");
  Endpoint stranger = side(3, "203.0.113.66:6666", "提供方");

  Options opts(Role self) const {
    Options o = fastOptions(10s);
    o.auth = Auth{key, self, self == Role::Client ? provider.PubKey : ""};
    return o;
  }
};

TEST(Auth, TwoSidesMeetAndHearOfNewerRecordsThroughAHoldingService) {
  HoldingService svc;
  Pair p;
  Pauses providerPauses, joinerPauses;
  Options po = p.opts(Role::Provider), jo = p.opts(Role::Client);
  providerPauses.into(po);
  joinerPauses.into(jo);
  auto prov = newHTTPClient(svc.URL(), po);
  auto join = newHTTPClient(svc.URL(), jo);

  ASSERT_FALSE(prov->Publish(Context::Background(), kAuthToken, p.provider));
  Result<Endpoint> provGot = Error("not run");
  std::thread waiter([&] { provGot = prov->Await(Context::Background(), kAuthToken, p.provider.PeerID); });
  ASSERT_FALSE(join->Publish(Context::Background(), kAuthToken, p.joiner));
  auto first = join->Await(Context::Background(), kAuthToken, p.joiner.PeerID);
  waiter.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(provGot) << provGot.error().text();
  EXPECT_EQ(first->Candidates, p.provider.Candidates);
  EXPECT_EQ(provGot->PeerID, p.joiner.PeerID);

  // The joiner keeps listening; the provider moves and publishes again.
  Result<Endpoint> next = Error("not run");
  std::thread listener([&] { next = join->Await(Context::Background(), kAuthToken, p.joiner.PeerID); });
  Endpoint moved = p.provider;
  moved.Candidates = {"198.51.100.8:5001"};
  // Publish once the joiner's poll is in (it is held until then).
  while (svc.Requests().size() < 5) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(prov->Publish(Context::Background(), kAuthToken, moved));
  listener.join();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->Candidates, moved.Candidates);
  EXPECT_GT(next->Version, first->Version);

  // Nobody backed off; the later poll said what it had used; the later
  // publish carried the write key of the first answer.
  EXPECT_TRUE(providerPauses.get().empty());
  EXPECT_TRUE(joinerPauses.get().empty());
  bool sawSince = false, sawKey = false;
  for (const auto& r : svc.Requests()) {
    sawSince |= r.target.find("&since=" + std::to_string(first->Version) + "&token=") != std::string::npos;
    if (auto pr = parsePublishRequest(r.body); pr && pr->endpoint.Candidates == moved.Candidates) {
      sawKey = pr->WriteKey == "WK-" + p.provider.PeerID;
    }
  }
  EXPECT_TRUE(sawSince);
  EXPECT_TRUE(sawKey);
}

// The write key is the client's own from the first publish on, so a lost
// answer or a token the service made again loses nothing; a service that
// hands out keys of its own (an older one) is followed.
TEST(Auth, PublishSignsRisingVersionsSendsItsWriteKeyAndReturnsTURN) {
  const TurnCredentials turn{"1700000000:abc", "cGFzcw==", 600, {"203.0.113.9:3478"}};
  ScriptServer srv(script({ok(encodePublishResponse({true, "", "", turn})), ok(),
                           ok(encodePublishResponse({true, "", "WK-older-service"})), ok()}));
  Pair p;
  auto c = newHTTPClient(srv.URL(), p.opts(Role::Provider));
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<Result<Published>> got;
  for (int i = 0; i < 4; ++i) got.push_back(c->PublishRecord(Context::Background(), kAuthToken, p.provider));
  ASSERT_TRUE(got[0] && got[1] && got[2] && got[3]);
  EXPECT_EQ(got[0]->Turn, turn);
  EXPECT_FALSE(got[1]->Turn);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  int64_t last = before - 1;
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto r = parsePublishRequest(reqs[i].body);
    ASSERT_TRUE(r);
    EXPECT_GT(r->endpoint.Version, last);
    last = r->endpoint.Version;
    EXPECT_TRUE(verifyRecordMAC(p.key, kAuthToken, Role::Provider, r->endpoint));
    keys.push_back(r->WriteKey);
  }
  // 32 random bytes, base64url, from the very first publish; the handed-out
  // one after the answer that brought it.
  ASSERT_EQ(keys[0].size(), 43u);
  for (char ch : keys[0]) EXPECT_TRUE(isURLSafeByte(static_cast<unsigned char>(ch))) << keys[0];
  EXPECT_EQ(keys[1], keys[0]);
  EXPECT_EQ(keys[2], keys[0]);
  EXPECT_EQ(keys[3], "WK-older-service");
  // Another pairing, another key.
  ASSERT_FALSE(c->Publish(Context::Background(), kAuthToken + "x", p.provider));
  auto other = parsePublishRequest(srv.Requests().back().body);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->WriteKey.size(), 43u);
  EXPECT_NE(other->WriteKey, keys[0]);

  // Without authentication the record goes out as given, with a key all
  // the same.
  ScriptServer plain(script({ok(), ok()}));
  auto pc = fast(plain.URL());
  ASSERT_FALSE(pc->Publish(Context::Background(), kToken, me()));
  ASSERT_FALSE(pc->Publish(Context::Background(), kToken, me()));
  auto r0 = parsePublishRequest(plain.Requests()[0].body);
  auto r1 = parsePublishRequest(plain.Requests()[1].body);
  ASSERT_TRUE(r0 && r1);
  EXPECT_EQ(r0->endpoint, me());
  EXPECT_EQ(r0->WriteKey.size(), 43u);
  EXPECT_EQ(r1->WriteKey, r0->WriteKey);
}

TEST(Auth, OnlyAProvenRecordOfTheInvitedPeerIsUsed) {
  Pair p;
  const Endpoint good = signedRec(p.provider, 5, Role::Provider, p.key);
  awaitResponse crowded{true, signedRec(p.stranger, 9, Role::Provider, recordKey(8)), ""};
  crowded.Others = {signedRec(p.joiner, 9, Role::Client, p.key),          // our own
                    signedRec(p.stranger, 9, Role::Provider, p.key),      // not the invite's key
                    signedRec(p.provider, 9, Role::Client, p.key), good};  // wrong role; the real one
  ScriptServer srv(script({ok(encodeAwaitResponse(crowded))}));
  auto got = newHTTPClient(srv.URL(), p.opts(Role::Client))->Await(Context::Background(), kAuthToken,
                                                                    p.joiner.PeerID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, *sanitizePeer(good));
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(Auth, RecordsThatProveNothingBackOffUntilTheDeadline) {
  // A stranger holds the endpoint slot; answers come at once: the client
  // backs off as usual and never takes the stranger's record.
  Pair p;
  ScriptServer srv(script({ready(signedRec(p.stranger, 9, Role::Provider, recordKey(8)))}));
  Options o = p.opts(Role::Client);
  Pauses pauses;
  pauses.into(o);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  Defer d(cancel);
  auto got = newHTTPClient(srv.URL(), o)->Await(ctx, kAuthToken, p.joiner.PeerID);
  EXPECT_TRUE(Is(got.error(), ErrPeerNotReady)) << got.error().text();
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded));
  auto seen = pauses.get();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], Duration(10ms));
  EXPECT_EQ(seen[1], Duration(15ms));
}

TEST(Auth, APeerThatCannotProveIsReportedButNeverEndsTheWaitEarly) {
  // A record without a MAC may be an old wux or a stranger with the token:
  // the caller hears of it once, the wait goes on (the real peer may still
  // come), and if it ends without one the error says why.
  Pair p;
  struct Case {
    Role self;
    Endpoint mine, theirs;
  } cases[] = {{Role::Client, p.joiner, p.provider}, {Role::Provider, p.provider, p.joiner}};
  for (const auto& c : cases) {
    SCOPED_TRACE(roleText(c.self));
    ScriptServer srv(script({ready(c.theirs)}));
    Options o = p.opts(c.self);
    int heard = 0;
    o.onUnproven = [&] { ++heard; };
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    Defer d(cancel);
    auto got = newHTTPClient(srv.URL(), o)->Await(ctx, kAuthToken, c.mine.PeerID);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrPeerUnproven)) << got.error().text();
    EXPECT_TRUE(Is(got.error(), DeadlineExceeded));
    EXPECT_TRUE(got.error().text().starts_with("wux: 对方的 wux 版本太旧,无法证明自己持有这个邀请码;请对方升级 wux 后重新配对: "));
    EXPECT_EQ(heard, 1);
    EXPECT_GE(srv.Requests().size(), 2u);
  }
}

TEST(Auth, TheRealPeerStillWinsAfterAStrangersUnprovenRecord) {
  // The provider cannot tell a stranger's record without a MAC from an old
  // friend's; the real friend's proven record after it still pairs.
  Pair p;
  const Endpoint good = signedRec(p.joiner, 7, Role::Client, p.key);
  ScriptServer srv(script({ready(p.stranger), ready(good)}));
  auto got = newHTTPClient(srv.URL(), p.opts(Role::Provider))->Await(Context::Background(), kAuthToken,
                                                                      p.provider.PeerID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, *sanitizePeer(good));
}

TEST(Auth, AnOriginalClientStillUsesAnAuthenticatedRecord) {
  // The protocol stays compatible: a client without authentication reads
  // a signed record like any other.
  Pair p;
  const Endpoint rec = signedRec(p.provider, 5, Role::Provider, p.key);
  ScriptServer srv(script({ready(rec)}));
  auto got = fast(srv.URL())->Await(Context::Background(), kAuthToken, p.joiner.PeerID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, rec);
}

}  // namespace
}  // namespace wux::rendezvous
