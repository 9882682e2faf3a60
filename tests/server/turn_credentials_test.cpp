// Relay credentials: who gets them, what they look like, and how the list of
// TURN servers reads to old and new clients. In process, with the service's
// clock fixed.
#include "server/turn.hpp"

#include <gtest/gtest.h>

#include "identity/identity.hpp"
#include "rendezvous/rendezvous.hpp"
#include "server/options.hpp"
#include "server/service.hpp"

namespace wux::server {
namespace {

using namespace std::chrono_literals;
using rendezvous::TurnServer;

constexpr int64_t kNowMs = 1700000000000;
const std::string kSecret = "north-wind-shared-secret";
const std::string kToken = "tok_TURN-abcdefgh1234";

Endpoint side(const std::string& name, const std::string& cand = "192.0.2.10:4000") {
  identity::Key k;
  k.b = identity::Sha256(name);
  return {k.Fingerprint(), k.String(), {cand}, name};
}

Request publishReq(const std::string& body) {
  Request r;
  r.method = "POST";
  r.path = "/api/rv";
  r.body = body;
  r.client = "192.0.2.99";
  r.now = Clock::now();
  r.nowMs = kNowMs;
  return r;
}

Service turnService(const std::vector<std::string>& turnArgs) {
  std::vector<std::string> args = turnArgs;
  args.insert(args.end(), {"--turn-secret-file", "unused"});
  auto o = ParseOptions(args);
  EXPECT_TRUE(o) << o.error().text();
  Limits l;
  l.rate = 0;
  return Service(l, NewMemoryStore(l.store), TurnIssuer({o->turnServers, kSecret, o->turnTTL}));
}

TEST(Turn, PasswordIsBase64OfHMACSHA1) {
  // Worked out independently: base64(HMAC-SHA1(secret, username)).
  EXPECT_EQ(TurnPassword(kSecret, "1700043200:wux-test"), "tFiCT+peN4J3VRzkSz6hO6uKqAY=");
}

// Each step publishes under kToken and says whether relay credentials came.
TEST(Turn, CredentialsGoOnlyToAKeyHolderWhoseOtherSideIsThere) {
  Service svc = turnService({"--turn", "192.0.2.50:3478"});
  const std::string keyA = "A-chose-this-write-key-0123456789abcdef", keyB = "B-chose-this-write-key-0123456789abcdef";
  std::string oldKey;  // what the service hands an old client
  Endpoint movedA = side("A", "198.51.100.1:1");
  struct Step {
    const char* what;
    std::function<std::string()> body;
    long status;
    bool creds;
  } steps[] = {
      {"A's first publish, nobody else there", [&] { return rendezvous::encodePublishRequest({kToken, side("A"), keyA}); },
       200, false},
      {"A again with its key, still alone", [&] { return rendezvous::encodePublishRequest({kToken, side("A"), keyA}); },
       200, false},
      {"B's first publish, A waiting", [&] { return rendezvous::encodePublishRequest({kToken, side("B"), keyB}); }, 200,
       true},
      {"A again with its key", [&] { return rendezvous::encodePublishRequest({kToken, side("A"), keyA}); }, 200, true},
      {"A's record repeated without a key (anyone who polled could)",
       [&] { return rendezvous::encodePublishRequest({kToken, side("A")}); }, 200, false},
      {"A's record changed with B's key", [&] { return rendezvous::encodePublishRequest({kToken, movedA, keyB}); }, 403,
       false},
      {"an old client's first publish: the key comes in the answer",
       [&] { return rendezvous::encodePublishRequest({kToken, side("C")}); }, 200, true},
      {"the old client again with the handed-out key",
       [&] { return rendezvous::encodePublishRequest({kToken, side("C", "203.0.113.3:3"), oldKey}); }, 200, true},
  };
  std::string tag;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    Reply r = svc.Handle(publishReq(st.body()));
    EXPECT_EQ(r.status, st.status) << r.body;
    auto got = rendezvous::parsePublishResponse(r.body);
    ASSERT_TRUE(got || r.status != 200) << r.body;
    if (oldKey.empty() && got && !got->WriteKey.empty()) oldKey = got->WriteKey;
    EXPECT_EQ(got && got->Turn.has_value(), st.creds) << r.body;
    if (!got || !got->Turn) continue;
    // Minutes, not hours; the same tag for both sides of the pairing.
    EXPECT_EQ(got->Turn->TTL, 600);
    const std::string& user = got->Turn->Username;
    EXPECT_EQ(user.substr(0, user.find(':')), std::to_string(kNowMs / 1000 + 600));
    if (tag.empty()) tag = user.substr(user.find(':') + 1);
    EXPECT_EQ(user.substr(user.find(':') + 1), tag);
    EXPECT_EQ(got->Turn->Password, TurnPassword(kSecret, user));
  }
  EXPECT_EQ(tag, TurnTag(kSecret, kToken));
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_EQ(tag.find(kToken), std::string::npos);
  EXPECT_NE(TurnTag(kSecret, "tok_OTHER-abcdefgh1234"), tag);
  // A new client names its key: none is handed out to it.
  Reply named = svc.Handle(publishReq(rendezvous::encodePublishRequest({kToken, side("D"), keyA})));
  EXPECT_EQ(named.body.find("write_key"), std::string::npos) << named.body;
}

TEST(Turn, BadWriteKeysAndTTLsAreRefused) {
  Service svc = turnService({"--turn", "192.0.2.50:3478"});
  for (const std::string& key : {std::string("short"), std::string(129, 'k'), std::string("has a space in it ok")}) {
    SCOPED_TRACE(key);
    Reply r = svc.Handle(publishReq(rendezvous::encodePublishRequest({kToken, side("A"), key})));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("write_key"), std::string::npos) << r.body;
  }
  Reply clean = svc.Handle(publishReq(rendezvous::encodePublishRequest({kToken, side("A")})));
  EXPECT_EQ(clean.status, 200) << "the refusals stored nothing: " << clean.body;
  EXPECT_NE(clean.body.find("write_key"), std::string::npos);
  for (const char* ttl : {"2h", "61m"}) {
    auto o = ParseOptions({"--turn", "a:3478", "--turn-secret-file", "f", "--turn-ttl", ttl});
    ASSERT_FALSE(o) << ttl;
    EXPECT_EQ(o.error().text(), "--turn-ttl: at most 1h");
  }
}

// What the answer's "turn" lists for each set of options, read the way
// today's clients read it ("servers": UDP alone) and the way new clients do
// ("transports").
TEST(Turn, ServersByTransportAsOldAndNewClientsReadThem) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> servers;
    std::vector<TurnServer> transports;
  } cases[] = {
      {"UDP only", {"--turn", "turn.example.org:3478"}, {"turn.example.org:3478"},
       {{"udp", "turn.example.org:3478", ""}}},
      {"each transport, repeated",
       {"--turn", "turn.example.org:3478", "--turn-tcp", "turn.example.org:3478", "--turn-tls",
        "turn.example.org:443", "--turn", "192.0.2.7:3478"},
       {"turn.example.org:3478", "192.0.2.7:3478"},
       {{"udp", "turn.example.org:3478", ""},
        {"tcp", "turn.example.org:3478", ""},
        {"tls", "turn.example.org:443", "turn.example.org"},
        {"udp", "192.0.2.7:3478", ""}}},
      {"TLS alone: old clients see no UDP server and offer no relay",
       {"--turn-tls", "[2001:db8::7]:443"},
       {},
       {{"tls", "[2001:db8::7]:443", "2001:db8::7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service svc = turnService(c.args);
    (void)svc.Handle(publishReq(rendezvous::encodePublishRequest({kToken, side("A"), "A-key-0123456789abcdef"})));
    Reply r = svc.Handle(publishReq(rendezvous::encodePublishRequest({kToken, side("B"), "B-key-0123456789abcdef"})));
    auto got = rendezvous::parsePublishResponse(r.body);
    ASSERT_TRUE(got && got->Turn) << r.body;
    EXPECT_EQ(got->Turn->Servers, c.servers);
    EXPECT_EQ(got->Turn->Transports, c.transports);
    // The members an old client reads come first and as before.
    EXPECT_NE(r.body.find(R"(,"servers":[)"), std::string::npos) << r.body;
  }
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--turn-tls", "turn.example.org"}, {"--turn-tcp", ":3478"}, {"--turn-tls", "h:0"}, {"--turn-tcp", "h:99999"}}) {
    auto o = ParseOptions({bad[0], bad[1], "--turn-secret-file", "f"});
    ASSERT_FALSE(o) << bad[1];
    EXPECT_NE(o.error().text().find(bad[0].substr(2) + " \"" + bad[1] + "\": want HOST:PORT"), std::string::npos)
        << o.error().text();
  }
  EXPECT_FALSE(ParseOptions({"--turn-tls", "h:443"}));  // no secret
}

// A newer service may add transports or members; a client skips what it
// does not know and keeps the rest, and an odd list costs no publish.
TEST(Turn, UnknownOrBrokenTransportEntriesAreSkipped) {
  const std::string head = R"({"ok":true,"turn":{"username":"1:t","password":"p","ttl":600,"servers":["a:3478"],)";
  struct Case {
    const char* what;
    std::string transports;
    std::vector<TurnServer> want;
  } cases[] = {
      {"unknown transport and extra members",
       R"("transports":[{"transport":"quic","server":"q:443"},{"transport":"tcp","server":"t:3478","x":1}])",
       {{"tcp", "t:3478", ""}}},
      {"entries of the wrong shape",
       R"("transports":[1,"tls",{"transport":"tls"},{"transport":"tls","server":""},{"transport":5,"server":"s:1"},)"
       R"({"transport":"tls","server":"s:443","name":7},{"transport":"tls","server":"s:443","name":"s"}])",
       {{"tls", "s:443", "s"}}},
      {"not a list", R"("transports":{"transport":"tcp"})", {}},
      {"null", R"("transports":null)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = rendezvous::parsePublishResponse(head + c.transports + "}}");
    ASSERT_TRUE(got && got->Turn) << (got ? "" : got.error().text());
    EXPECT_EQ(got->Turn->Servers, std::vector<std::string>{"a:3478"});
    EXPECT_EQ(got->Turn->Transports, c.want);
  }
  std::string many = R"("transports":[)";
  for (int i = 0; i < 40; ++i) many += std::string(i ? "," : "") + R"({"transport":"udp","server":"u:1"})";
  auto got = rendezvous::parsePublishResponse(head + many + "]}}");
  ASSERT_TRUE(got && got->Turn);
  EXPECT_EQ(got->Turn->Transports.size(), rendezvous::kMaxTurnServers);
}

}  // namespace
}  // namespace wux::server
