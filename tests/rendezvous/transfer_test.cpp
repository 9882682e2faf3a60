// The transport's safety rules and hooks: redirects, certificates, clipped
// parser errors, plain http, pinned names, source address, and requests
// that wait on the caller's loop.
#include <gtest/gtest.h>

#include "base/loop.hpp"
#include "client_fixture.hpp"

namespace wux::rendezvous {
namespace {

using namespace test;

TEST(SafeTransport, RedirectsAreNotFollowed) {
  // Neither to another host nor to the same one: the token and endpoint
  // never go where an answer points.
  ScriptServer elsewhere(script({ok()}));
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    const std::string to = "Location: " + elsewhere.URL() + "/api/rv\r\n";
    ScriptServer srv(script({ScriptServer::Answer(status, "", to)}));
    auto c = fast(srv.URL());
    Error e = c->Publish(Context::Background(), kToken, me());
    EXPECT_EQ(e.text(), fmt::format("wux: 会合服务拒绝了请求: HTTP {}", status));
    auto r = c->Await(Context::Background(), kToken, "ME");
    EXPECT_EQ(r.error().text(), fmt::format("wux: 会合服务拒绝了请求: HTTP {}", status));
    EXPECT_EQ(srv.Requests().size(), 2u);
  }
  EXPECT_EQ(elsewhere.Requests().size(), 0u);
}

TEST(SafeTransport, ACertificateThatFailsToVerifyIsFinal) {
  wux::test::TLSServer srv;
  auto c = fast(srv.URL());
  Error e = c->Publish(Context::Background(), kToken, me());
  const std::string want = "wux: 发布请求失败: POST " + srv.URL() + "/api/rv: ";
  EXPECT_EQ(e.text().substr(0, want.size()), want) << e.text();
  EXPECT_TRUE(Is(e, ErrCertificate));
  EXPECT_FALSE(retryable(e));
  EXPECT_EQ(srv.Connections(), 1);

  auto r = c->Await(Context::Background(), kToken, "ME");
  EXPECT_EQ(r.error().text().substr(0, 29), "wux: 查询对端失败: GET ") << r.error().text();
  EXPECT_TRUE(Is(r.error(), ErrCertificate));
  EXPECT_EQ(srv.Connections(), 2);
}

TEST(SafeTransport, ParserErrorsOfHugeAnswersAreClipped) {
  // 10 MB that never close a JSON string: the reader's complaint quotes
  // what it read, which must not reach the message whole.
  const std::string huge = R"({"error":")" + std::string(10 << 20, 'a');
  ScriptServer srv(script({ok(huge)}));
  auto c = fast(srv.URL());
  Error e = c->Publish(Context::Background(), kToken, me());
  EXPECT_TRUE(Is(e, ErrBadResponse)) << e.text();
  EXPECT_LT(e.text().size(), 500u) << e.text().size();
  auto r = c->Await(Context::Background(), kToken, "ME");
  EXPECT_TRUE(Is(r.error(), ErrBadResponse));
  EXPECT_LT(r.error().text().size(), 600u) << r.error().text().size();
}

TEST(SafeTransport, PlainHTTPOnlyToThisMachineUnlessAllowed) {
  struct Case {
    std::string url;
    bool allow, refused;
  } cases[] = {
      {"http://rv.example", false, true},        {"http://10.0.0.1:8080/p", false, true},
      {"HTTP://Rv.Example:80", false, true},     {"http://rv.example", true, false},
      {"https://rv.example", false, false},      {"http://localhost:1", false, false},
      {"http://127.0.0.9:1", false, false},      {"http://[::1]:1", false, false},
      {"http://LOCALHOST", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Options o;
    o.allowHTTP = c.allow;
    auto cl = newHTTPClient(c.url, o);
    if (!c.refused) {
      EXPECT_FALSE(cl->baseErr()) << cl->baseErr().text();
      continue;
    }
    EXPECT_TRUE(Is(cl->baseErr(), ErrPlainHTTP));
    Error e = cl->Publish(Context::Background(), kToken, me());
    EXPECT_EQ(e.text(),
              "wux: 会合服务地址用的是明文 http,而且不在本机:请改用 https;确实要用明文时设置 WUX_ALLOW_HTTP=1");
    EXPECT_TRUE(Is(cl->Await(Context::Background(), kToken, "ME").error(), ErrPlainHTTP));
  }
}

TEST(Hooks, PinnedNamesAndASourceAddressAreUsed) {
  ScriptServer srv(script({ok(), ready(peer())}));
  const std::string port = srv.URL().substr(srv.URL().rfind(':') + 1);
  Options o = fastOptions();
  o.allowHTTP = true;
  o.resolve = {"rv.invalid:" + port + ":127.0.0.1"};
  o.bindTo = "host!127.0.0.2";
  auto c = newHTTPClient("http://rv.invalid:" + port, o);
  ASSERT_FALSE(c->Publish(Context::Background(), kToken, me()));
  ASSERT_TRUE(c->Await(Context::Background(), kToken, "ME"));
  for (const auto& r : srv.Requests()) {
    EXPECT_EQ(r.headers.at("host"), "rv.invalid:" + port);
    EXPECT_EQ(r.peer, "127.0.0.2");
  }

  // A source that cannot be used fails the request, naming the cause.
  o.bindTo = "if!wuxnosuch0";
  Error e = newHTTPClient("http://rv.invalid:" + port, o)->Publish(Context::Background(), kToken, me());
  EXPECT_NE(e.text().find("wux: 发布请求失败: POST http://rv.invalid:" + port + "/api/rv: "), std::string::npos)
      << e.text();
  EXPECT_EQ(srv.Requests().size(), 2u);

  // Pins given to a running client (a run learns the service's addresses
  // before DNS may move into the tunnel) hold from the next request on.
  ScriptServer later(script({ok()}));
  const std::string laterPort = later.URL().substr(later.URL().rfind(':') + 1);
  Options lo = fastOptions();
  lo.allowHTTP = true;
  auto d = newHTTPClient("http://rv.invalid:" + laterPort, lo);
  d->PinAddresses({"rv.invalid:" + laterPort + ":127.0.0.1"});
  ASSERT_FALSE(d->Publish(Context::Background(), kToken, me()));
  EXPECT_EQ(later.Requests().size(), 1u);
}

TEST(Client, RequestsWaitOnTheLoopSoItsOtherSourcesRunAndCanCancel) {
  // A timer of the calling thread's loop fires while a request hangs and
  // cancels the call from its callback; the request ends with that cancel,
  // not with its 60 s time-out.
  ScriptServer srv([](const SeenRequest&, int) -> std::optional<std::string> { return std::nullopt; });
  auto c = fast(srv.URL(), 60s);
  for (bool publish : {false, true}) {
    SCOPED_TRACE(publish);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Defer d(cancel);
    int ticks = 0;
    Loop::Handle tick = Loop::Current().Every(20ms, [&] {
      if (++ticks == 5) cancel();
    });
    if (publish) {
      Error e = c->Publish(ctx, kToken, me());
      EXPECT_EQ(e.text(), "wux: 发布请求中止: context canceled");
    } else {
      auto r = c->Await(ctx, kToken, "ME");
      EXPECT_EQ(r.error().text(), "wux: 等待对端中止,对端始终没有发布地址: wux: peer not ready (context canceled)");
    }
    EXPECT_EQ(ticks, 5);
  }
}

}  // namespace
}  // namespace wux::rendezvous
