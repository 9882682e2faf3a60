#include "rendezvous/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "client_fixture.hpp"

namespace wux::rendezvous {
namespace {

using namespace test;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(Client, BaseURLProblemsFailEveryCall) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"  ", "wux: 会合服务地址为空"},
      {"ftp://rv.example", "wux: 会合服务地址必须是 http 或 https,得到 \"ftp\""},
      {"rv.example/x", "wux: 会合服务地址必须是 http 或 https,得到 \"\""},
      {"http://", "wux: 会合服务地址缺少主机名"},
      {"HTTP://127.0.0.1:1", ""},
      {" https://rv.example/prefix/// ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cl = newHTTPClient(c.url, 0s);
    EXPECT_EQ(cl->baseErr().text(), c.want);
    EXPECT_EQ(cl->timeout(), Duration(10s));
    if (!c.want.empty()) {
      EXPECT_EQ(cl->Publish(Context::Background(), kToken, me()).text(), c.want);
      EXPECT_EQ(cl->Await(Context::Background(), kToken, "ME").error().text(), c.want);
    }
  }
  auto cl = newHTTPClient("https://h:8443/p/", 1s);
  EXPECT_EQ(*cl->rvURL({}), "https://h:8443/p/api/rv");
  Options plain;
  plain.allowHTTP = true;
  EXPECT_EQ(*newHTTPClient("HTTP://u:pw@h/?q=1#f", plain)->rvURL({{"self", "a b"}, {"token", "t"}}),
            "http://u:pw@h/api/rv?self=a+b&token=t");
}

TEST(Client, RequestsHaveTheWireShapeAndShareOneConnection) {
  ScriptServer srv(script({ok(R"({"ok":true})"), ScriptServer::Answer(200, R"({"ready":false})"), ready(peer())}));
  auto c = fast(srv.URL() + "/prefix/?drop=me#frag", 10s);
  ASSERT_FALSE(c->Publish(Context::Background(), kToken, me()));
  auto got = c->Await(Context::Background(), kToken, me().PeerID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, peer());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/prefix/api/rv");
  auto sent = parsePublishRequest(reqs[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(reqs[0].body, encodePublishRequest({kToken, me(), sent->WriteKey}));
  EXPECT_EQ(sent->WriteKey.size(), 43u);  // the client's own, from the first publish on
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  EXPECT_EQ(reqs[0].headers["user-agent"], "wux-rendezvous/1");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/prefix/api/rv?self=ME-1234&token=" + kToken + "&wait=8");
  EXPECT_EQ(reqs[1].headers["accept"], "application/json");
  EXPECT_EQ(reqs[1].headers["user-agent"], "wux-rendezvous/1");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Client, PublishRetriesTemporaryFailuresWithDoublingPauses) {
  ScriptServer srv([&](const SeenRequest&, int n) -> std::optional<std::string> {
    return n < 3 ? ScriptServer::Answer(503, "") : ok();
  });
  Options o = fastOptions();
  o.retryBase = 40ms;
  o.pollMax = 1s;
  Pauses pauses;
  pauses.into(o);
  ASSERT_FALSE(newHTTPClient(srv.URL(), o)->Publish(Context::Background(), kToken, me()));
  EXPECT_EQ(srv.Requests().size(), 4u);
  // Nominal pauses retryBase x 1, 2, 4 (jitter factor 1 here).
  EXPECT_EQ(pauses.get(), (std::vector<Duration>{40ms, 80ms, 160ms}));
}

TEST(Client, PublishGivesUpAfterFourTemporaryFailures) {
  ScriptServer srv(script({ScriptServer::Answer(503, R"({"error":"busy"})")}));
  auto c = fast(srv.URL());
  Error e = c->Publish(Context::Background(), kToken, me());
  EXPECT_EQ(e.text(), "wux: 发布候选地址失败(共尝试 4 次): wux: 会合服务暂时不可用: HTTP 503 (busy)");
  EXPECT_EQ(srv.Requests().size(), 4u);
}

TEST(Client, PublishJudgesAnswers) {
  const std::string big = R"({"ok":true,"pad":")" + std::string(100000, 'x') + "\"}";
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::string want;  // "" = success; else the message's start
    const Kind* kind;
    size_t requests;
  } cases[] = {
      {"empty 200", {ok()}, "", nullptr, 1},
      {"blank 200", {ok(" \n\t")}, "", nullptr, 1},
      {"{}", {ok("{}")}, "", nullptr, 1},
      {"ok false", {ok(R"({"ok":false})")}, "", nullptr, 1},
      {"refused 400", {ScriptServer::Answer(400, R"({"error":"bad token"})")},
       "wux: 会合服务拒绝了请求: HTTP 400 (bad token)", &ErrRejected, 1},
      {"404 no note", {ScriptServer::Answer(404, "<html>")}, "wux: 会合服务拒绝了请求: HTTP 404", &ErrRejected, 1},
      {"error member", {ok(R"({"ok":false,"error":"nope"})")}, "wux: 会合服务拒绝了请求: nope", &ErrRejected, 1},
      {"not json", {ok("<html>")}, "wux: 会合服务返回了无法解析的响应: POST /api/rv: json: ", &ErrBadResponse, 1},
      {"100000 bytes cut at 64 KiB", {ok(big)}, "wux: 会合服务返回了无法解析的响应: POST /api/rv: ",
       &ErrBadResponse, 1},
      {"redirect not followed",
       {ScriptServer::Answer(307, "", "Location: /moved/api/rv\r\n"), ok()}, "wux: 会合服务拒绝了请求: HTTP 307",
       &ErrRejected, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptServer srv(script(c.answers));
    auto cl = fast(srv.URL());
    Error e = cl->Publish(Context::Background(), kToken, me());
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.text();
    } else {
      EXPECT_EQ(e.text().substr(0, c.want.size()), c.want) << e.text();
      EXPECT_TRUE(Is(e, *c.kind));
      EXPECT_FALSE(retryable(e));
    }
    EXPECT_EQ(srv.Requests().size(), c.requests);
  }
}

TEST(Client, OversizedBodiesAreDrainedOrCutOff) {
  // 100 000 bytes fit in read + drain: the connection is reused. 300 000
  // do not: the transfer is cut and the next request opens a new one.
  for (auto [size, conns] : {std::pair{100000, 1}, std::pair{300000, 2}}) {
    SCOPED_TRACE(size);
    ScriptServer srv(script({ok(std::string(size, ' ') + "x")}));
    auto c = fast(srv.URL());
    for (int i = 0; i < 2; ++i) {
      Error e = c->Publish(Context::Background(), kToken, me());
      // The first 65536 bytes are blank and the rest is never parsed:
      // the answer counts as empty, so accepted.
      EXPECT_FALSE(e) << e.text();
    }
    EXPECT_EQ(srv.Connections(), conns);
  }
}

TEST(Client, AwaitRetriesTemporaryTroubleAndSkipsItsOwnEndpoint) {
  Endpoint dirty = peer();
  dirty.Candidates.insert(dirty.Candidates.begin(), "224.0.0.9:1");
  dirty.Name = "朋\t友";
  ScriptServer srv(script({ScriptServer::Answer(429, ""), ScriptServer::Answer(502, "{}"),
                           ok(""), ready(me()), ok(R"({"ready":true,"endpoint":{"peer_id":""}})"),
                           ready(dirty)}));
  auto c = fast(srv.URL());
  auto got = c->Await(Context::Background(), kToken, me().PeerID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, peer());
  EXPECT_EQ(srv.Requests().size(), 6u);
}

TEST(Client, AwaitEndsAtARefusal) {
  for (auto answer : {ScriptServer::Answer(403, R"({"error":"token gone"})"), ok(R"({"error":"token gone"})")}) {
    ScriptServer srv(script({answer}));
    auto r = fast(srv.URL())->Await(Context::Background(), kToken, "ME");
    EXPECT_TRUE(Is(r.error(), ErrRejected)) << r.error().text();
    EXPECT_NE(r.error().text().find("token gone"), std::string::npos);
    EXPECT_EQ(srv.Requests().size(), 1u);
  }
}

TEST(Client, ThreeMalformedAnswersInARowEndTheWait) {
  ScriptServer srv(script({ok("garbage")}));
  auto r = fast(srv.URL())->Await(Context::Background(), kToken, "ME");
  const std::string want = "wux: 连续 3 次收到畸形响应,放弃等待: wux: 会合服务返回了无法解析的响应: GET /api/rv: json: ";
  EXPECT_EQ(r.error().text().substr(0, want.size()), want) << r.error().text();
  EXPECT_TRUE(Is(r.error(), ErrBadResponse));
  EXPECT_EQ(srv.Requests().size(), 3u);

  // Not-ready and temporary answers start the count again; an endpoint
  // without a usable candidate counts as malformed.
  Endpoint useless = peer();
  useless.Candidates = {"0.0.0.0:1"};
  ScriptServer again(script({ok("garbage"), ready(useless), ok(R"({"ready":false})"), ok("["), ok("{"),
                             ScriptServer::Answer(503, ""), ok("x"), ok("y"), ready(peer())}));
  auto got = fast(again.URL())->Await(Context::Background(), kToken, "ME");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(again.Requests().size(), 9u);
}

TEST(Client, DeadlineWhilePeerIsAbsent) {
  struct Case {
    std::string answer, want;
  } cases[] = {
      {ok(R"({"ready":false})"), "wux: 等待对端中止,对端始终没有发布地址: wux: peer not ready (context deadline exceeded)"},
      {ScriptServer::Answer(503, ""),
       "wux: 等待对端中止(最后一次错误:wux: 会合服务暂时不可用: HTTP 503): wux: peer not ready (context deadline exceeded)"},
  };
  for (const auto& c : cases) {
    ScriptServer srv(script({c.answer}));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    Defer d(cancel);
    auto r = fast(srv.URL())->Await(ctx, kToken, "ME");
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(Is(r.error(), ErrPeerNotReady));
    EXPECT_TRUE(Is(r.error(), DeadlineExceeded));
  }
}

TEST(Client, SilentServerIsBoundedByTheDeadlineNotTheRequestTimeout) {
  ScriptServer srv([](const SeenRequest&, int) -> std::optional<std::string> { return std::nullopt; });
  auto c = fast(srv.URL(), 10s);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  Defer d(cancel);
  auto r = c->Await(ctx, kToken, "ME");
  EXPECT_EQ(r.error().text(), "wux: 等待对端中止,对端始终没有发布地址: wux: peer not ready (context deadline exceeded)");

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread t([cancel2 = cancel2] {
    std::this_thread::sleep_for(200ms);
    cancel2();
  });
  Error e = c->Publish(ctx2, kToken, me());
  t.join();
  EXPECT_EQ(e.text(), "wux: 发布请求中止: context canceled");
  EXPECT_TRUE(Is(e, Canceled));
}

TEST(Client, RequestTimeoutIsTemporary) {
  ScriptServer srv([](const SeenRequest&, int) -> std::optional<std::string> { return std::nullopt; });
  auto c = fast(srv.URL(), 150ms);
  Error e = c->Publish(Context::Background(), kToken, me());
  const std::string want = "wux: 发布候选地址失败(共尝试 4 次): wux: 发布请求失败: POST " + srv.URL() + "/api/rv: ";
  EXPECT_EQ(e.text().substr(0, want.size()), want) << e.text();
  EXPECT_EQ(srv.Requests().size(), 4u);
}

TEST(Client, NothingIsSentForBadInputOrWhenClosed) {
  ScriptServer srv(script({ok()}));
  auto c = fast(srv.URL());
  EXPECT_TRUE(Is(c->Publish(Context::Background(), "short", me()), ErrInvalidToken));
  Endpoint bad = me();
  bad.Candidates = {"0.0.0.0:1"};
  EXPECT_TRUE(Is(c->Publish(Context::Background(), kToken, bad), ErrInvalidEndpoint));
  EXPECT_EQ(c->Await(Context::Background(), kToken, "").error().text(), "wux: endpoint 不合法: 自己的 peer_id 为空");

  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->Publish(Context::Background(), kToken, me()).text(), "wux: 会合客户端已关闭");
  EXPECT_TRUE(Is(c->Await(Context::Background(), kToken, "ME").error(), ErrClosed));
  EXPECT_EQ(srv.Requests().size(), 0u);

  // Closed wins over a bad base URL.
  auto broken = newHTTPClient("ftp://x", 1s);
  (void)broken->Close();
  EXPECT_TRUE(Is(broken->Publish(Context::Background(), kToken, me()), ErrClosed));
}

// A client whose jitter source always answers j.
std::unique_ptr<httpClient> withJitter(double j) {
  Options o;
  o.jitter = [j] { return j; };
  return newHTTPClient("http://127.0.0.1:1", o);
}

TEST(Delay, GrowsCapsJittersAndHasAFloor) {
  auto c = withJitter(0.5);
  const double nominal[] = {1, 1.5, 2.25, 3.375, 5.0625, 7.59375, 11.390625, 15, 15};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(seconds(c->delay(1s, i, 15s, 1.5)), nominal[i], 1e-6) << i;
  for (double j : {0.0, 0.25, 0.999999}) {
    auto cj = withJitter(j);
    for (int i = 0; i < 30; ++i) {
      Duration d = cj->delay(1s, i, 15s, 1.5);
      EXPECT_LE(d, Duration(15s));
      EXPECT_GE(d, Duration(800ms));
    }
  }
  EXPECT_EQ(c->delay(0s, 3, 15s, 2.0), Duration(1ms));
  EXPECT_EQ(c->delay(-5s, 0, 15s, 2.0), Duration(1ms));
  EXPECT_EQ(withJitter(0.0)->delay(500ms, 2, 15s, 2.0), Duration(1600ms));  // 2 s x 0.8
  EXPECT_EQ(awaitAborted(Canceled, Error(ErrPeerNotReady)).text(),
            "wux: 等待对端中止,对端始终没有发布地址: wux: peer not ready (context canceled)");
}

}  // namespace
}  // namespace wux::rendezvous
