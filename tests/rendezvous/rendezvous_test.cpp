#include "rendezvous/rendezvous.hpp"

#include <gtest/gtest.h>

namespace wux::rendezvous {
namespace {

Endpoint good() { return {"ABCD-EFGH-IJKL-MNOP-QRST", std::string(43, 'A') + "=", {"192.0.2.1:5000"}, "小明"}; }

TEST(Token, LengthAndAlphabet) {
  struct Case {
    std::string token;
    std::string want;  // "" = valid
  } cases[] = {
      {std::string(7, 'a'), "wux: token 不合法: 长度必须在 8..128 之间,得到 7"},
      {std::string(8, 'a'), ""},
      {std::string(43, 'Z'), ""},
      {std::string(128, '_'), ""},
      {std::string(129, 'a'), "wux: token 不合法: 长度必须在 8..128 之间,得到 129"},
      {"abc.defgh", "wux: token 不合法: 只允许 A-Z a-z 0-9 - _(第 3 字节非法)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Error e = validateToken(c.token);
    EXPECT_EQ(e.text(), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(Is(e, ErrInvalidToken));
    }
  }
}

TEST(Fields, PeerIDPubKeyCandidateName) {
  struct Case {
    const char* what;
    Error (*check)(std::string_view);
    std::string in;
    std::string want;
  } cases[] = {
      {"peer fingerprint form", validatePeerID, "ABCD-EFGH-IJKL-MNOP-QRST", ""},
      {"peer empty", validatePeerID, "", "为空"},
      {"peer 65", validatePeerID, std::string(65, 'a'), "长度超过 64"},
      {"peer dot", validatePeerID, "ab.c", "第 2 字节非法(只允许 A-Z a-z 0-9 - _)"},
      {"key std base64", validatePubKey, "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=", ""},
      {"key url alphabet", validatePubKey, "q83v-_RWeJA", ""},
      {"key space", validatePubKey, "ab cd", "第 2 字节不是 base64 字符"},
      {"key 129", validatePubKey, std::string(129, 'A'), "长度超过 128"},
      {"cand loopback", validateCandidate, "127.0.0.1:5000", ""},
      {"cand private", validateCandidate, "192.168.1.2:5000", ""},
      {"cand zone", validateCandidate, "[fe80::1%en0]:5000", ""},
      {"cand empty", validateCandidate, "", "为空"},
      {"cand long", validateCandidate, "[fe80::1%" + std::string(60, 'e') + "]:1", "长度超过 64"},
      {"cand v4 any", validateCandidate, "0.0.0.0:5000", "通配地址(0.0.0.0 / ::)无法连接"},
      {"cand v6 any", validateCandidate, "[::]:5000", "通配地址(0.0.0.0 / ::)无法连接"},
      {"cand multicast", validateCandidate, "224.0.0.1:5000", "组播地址无法用于打洞"},
      {"cand port 0", validateCandidate, "1.2.3.4:0", "端口为 0"},
      {"name 64", validateName, std::string(64, 'x'), ""},
      {"name 65 chinese", validateName, [] { std::string s; for (int i = 0; i < 65; ++i) s += "名"; return s; }(),
       "显示名超过 64 个字符"},
      {"name tab", validateName, "a\tb", "显示名含控制字符"},
      {"name C1", validateName, "a\u0085b", "显示名含控制字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.check(c.in).text(), c.want);
  }
  // The address parser's own words follow the fixed prefix.
  Error e = validateCandidate("1.2.3.4");
  EXPECT_EQ(e.text().rfind("不是 ip:port: ", 0), 0u) << e.text();
}

TEST(Endpoint, ValidateNamesTheField) {
  EXPECT_FALSE(validateEndpoint(good()));
  struct Case {
    const char* what;
    void (*edit)(Endpoint&);
    std::string want;
  } cases[] = {
      {"peer", [](Endpoint& e) { e.PeerID = ""; }, "wux: endpoint 不合法: peer_id 为空"},
      {"key", [](Endpoint& e) { e.PubKey = "a b"; }, "wux: endpoint 不合法: pub_key 第 1 字节不是 base64 字符"},
      {"none", [](Endpoint& e) { e.Candidates.clear(); }, "wux: endpoint 不合法: candidates 数量必须在 1..16 之间,得到 0"},
      {"17", [](Endpoint& e) { e.Candidates.assign(17, "1.2.3.4:5"); },
       "wux: endpoint 不合法: candidates 数量必须在 1..16 之间,得到 17"},
      {"bad second", [](Endpoint& e) { e.Candidates = {"1.2.3.4:5", "1.2.3.4:0"}; },
       "wux: endpoint 不合法: candidates[1] 端口为 0"},
      {"name tab", [](Endpoint& e) { e.Name = "a\tb"; }, "wux: endpoint 不合法: 显示名含控制字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint ep = good();
    c.edit(ep);
    Error e = validateEndpoint(ep);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_TRUE(Is(e, ErrInvalidEndpoint));
  }
}

TEST(Sanitize, DropsBadCandidatesKeepsSixteenCleansName) {
  Endpoint in = good();
  in.Candidates.clear();
  for (int i = 1; i <= 20; ++i) in.Candidates.push_back("10.0.0." + std::to_string(i) + ":1000");
  in.Candidates.insert(in.Candidates.begin(), "224.0.0.1:1");
  in.Name = "a\tb\nc\xff" + std::string(70, 'x');
  auto out = sanitizePeer(in);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->Candidates.size(), 16u);
  EXPECT_EQ(out->Candidates.front(), "10.0.0.1:1000");
  EXPECT_EQ(out->Candidates.back(), "10.0.0.16:1000");
  EXPECT_EQ(out->Name, "abc" + std::string(61, 'x'));

  in.Candidates = {"224.0.0.1:1", "0.0.0.0:2"};
  EXPECT_EQ(sanitizePeer(in).error().text(), "没有可用的候选地址");
  in.Candidates = {"bogus", "[2001:db8::1]:7", "1.1.1.1:0"};
  EXPECT_EQ(sanitizePeer(in)->Candidates, std::vector<std::string>{"[2001:db8::1]:7"});
  in.PeerID = "a/b";
  EXPECT_EQ(sanitizePeer(in).error().text(), "peer_id 第 1 字节非法(只允许 A-Z a-z 0-9 - _)");
}

TEST(Clip, ShortensAndCleansServiceText) {
  EXPECT_EQ(clip(std::string(120, 'e')), std::string(120, 'e'));
  EXPECT_EQ(clip(std::string(200, 'e')), std::string(120, 'e') + "…");
  EXPECT_EQ(clip("bad\x01 \xef\xbf\xbdtoken\x7f"), "bad token");
  struct Case {
    std::string body, want;
  } notes[] = {
      {"", ""}, {"not json", ""}, {R"({"error":""})", ""}, {R"({"error":5})", ""}, {"[1]", ""},
      {R"({"error":"bad token"})", " (bad token)"}, {R"({"Error":"x\ny","other":1})", " (xy)"},
  };
  for (const auto& c : notes) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(serverNote(c.body), c.want);
  }
}

TEST(Wire, RoundTripAndLenientReading) {
  EXPECT_EQ(encodePublishRequest({"tok", {"P", "K", {"1.2.3.4:5"}, ""}}),
            R"({"token":"tok","endpoint":{"peer_id":"P","pub_key":"K","candidates":["1.2.3.4:5"],"name":""}})");
  EXPECT_EQ(encodeAwaitResponse({false, std::nullopt, ""}), R"({"ready":false})");
  auto r = parseAwaitResponse(R"({"READY":true,"extra":[1],"endpoint":{"peer_id":"P","candidates":null}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Ready);
  EXPECT_EQ(r->Endpoint->PeerID, "P");
  EXPECT_TRUE(r->Endpoint->Candidates.empty());
  EXPECT_FALSE(parseAwaitResponse(R"({"ready":true,"endpoint":null})")->Endpoint);
  EXPECT_FALSE(parseAwaitResponse(R"({"ready":"yes"})"));
  // "registered": told only when false; absent means nothing is known.
  awaitResponse gone;
  gone.Registered = false;
  EXPECT_EQ(encodeAwaitResponse(gone), R"({"ready":false,"registered":false})");
  EXPECT_EQ(parseAwaitResponse(R"({"ready":false,"registered":false})")->Registered, false);
  EXPECT_EQ(parseAwaitResponse(R"({"ready":false})")->Registered, std::nullopt);
  EXPECT_FALSE(parseAwaitResponse(R"({"ready":false,"registered":"no"})"));
  EXPECT_FALSE(parseAwaitResponse(R"({"ready":true} x)"));
  EXPECT_FALSE(parsePublishResponse("[]"));
  auto p = parsePublishRequest(encodePublishRequest({"tok", good()}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->endpoint, good());
}

Endpoint full() {
  Endpoint e = good();
  e.Candidates = {"192.0.2.1:5000", "[2001:db8::1]:5000"};
  e.Version = 1700000000123;
  e.Relay = {"198.51.100.9:3478"};
  e.Status = "fw-drop";
  e.Caps = {"ipv6", "dns"};
  e.MAC = std::string(42, 'M') + "_";
  return e;
}

TEST(Wire, OriginalRecordsKeepTheirExactForm) {
  // A record without the newer members is written byte for byte as before,
  // and so are the answers that carry none of the newer members.
  Endpoint e{"P", "K", {"1.2.3.4:5"}, "n"};
  const std::string original = R"({"peer_id":"P","pub_key":"K","candidates":["1.2.3.4:5"],"name":"n"})";
  EXPECT_EQ(DumpCompact(endpointJSON(e)), original);
  EXPECT_EQ(encodeAwaitResponse({true, e, ""}), R"({"ready":true,"endpoint":)" + original + "}");
  EXPECT_EQ(encodePublishResponse({true, ""}), R"({"ok":true})");
  EXPECT_EQ(encodePublishResponse({false, "no"}), R"({"ok":false,"error":"no"})");
}

TEST(Wire, NewerMembersRoundTripInOrder) {
  Endpoint e = full();
  const std::string body = encodePublishRequest({"tok_ROUND-trip1", e, "wk"});
  EXPECT_EQ(body,
            R"({"token":"tok_ROUND-trip1","endpoint":{"peer_id":"ABCD-EFGH-IJKL-MNOP-QRST","pub_key":")" + e.PubKey +
                R"(","candidates":["192.0.2.1:5000","[2001:db8::1]:5000"],"name":"小明","version":1700000000123,)"
                R"("relay":["198.51.100.9:3478"],"status":"fw-drop","caps":["ipv6","dns"],"mac":")" + e.MAC +
                R"("},"write_key":"wk"})");
  auto p = parsePublishRequest(body);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->endpoint, e);
  EXPECT_EQ(p->WriteKey, "wk");

  publishResponse pr{true, "", "key-1", TurnCredentials{"1700000000:wux", "cGFzcw==", 43200, {"turn.example:3478"}}};
  const std::string prBody = encodePublishResponse(pr);
  EXPECT_EQ(prBody, R"({"ok":true,"write_key":"key-1","turn":{"username":"1700000000:wux","password":"cGFzcw==",)"
                    R"("ttl":43200,"servers":["turn.example:3478"]}})");
  auto back = parsePublishResponse(prBody);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->WriteKey, "key-1");
  EXPECT_EQ(back->Turn, pr.Turn);

  awaitResponse ar{true, good(), "", {e, good()}};
  auto arBack = parseAwaitResponse(encodeAwaitResponse(ar));
  ASSERT_TRUE(arBack) << arBack.error().text();
  EXPECT_EQ(arBack->Endpoint, good());
  EXPECT_EQ(arBack->Others, ar.Others);

  // Wrong types are reading errors, not silently dropped members.
  for (const char* bad : {R"({"ready":true,"others":{}})", R"({"ready":true,"others":[{"version":1.5}]})",
                          R"({"ready":true,"others":[{"relay":[7]}]})", R"({"ready":true,"others":[{"caps":"x"}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseAwaitResponse(bad));
  }
  EXPECT_FALSE(parsePublishResponse(R"({"ok":true,"turn":{"ttl":"long"}})"));
}

TEST(Endpoint, NewerMembersAreValidated) {
  EXPECT_FALSE(validateEndpoint(full()));
  struct Case {
    const char* what;
    void (*edit)(Endpoint&);
    std::string want;  // "" = valid
  } cases[] = {
      {"negative version", [](Endpoint& e) { e.Version = -1; }, "wux: endpoint 不合法: version 必须大于 0,得到 -1"},
      {"four relays", [](Endpoint& e) { e.Relay.assign(4, "198.51.100.9:3478"); }, ""},
      {"five relays", [](Endpoint& e) { e.Relay.assign(5, "198.51.100.9:3478"); },
       "wux: endpoint 不合法: relay 数量最多 4 个,得到 5"},
      {"relay port 0", [](Endpoint& e) { e.Relay = {"198.51.100.9:3478", "1.2.3.4:0"}; },
       "wux: endpoint 不合法: relay[1] 端口为 0"},
      {"status space", [](Endpoint& e) { e.Status = "fw drop"; },
       "wux: endpoint 不合法: status 第 2 字节非法(只允许 A-Z a-z 0-9 . - _)"},
      {"status long", [](Endpoint& e) { e.Status = std::string(33, 's'); }, "wux: endpoint 不合法: status 长度超过 32"},
      {"cap empty", [](Endpoint& e) { e.Caps = {"dns", ""}; }, "wux: endpoint 不合法: caps[1] 为空"},
      {"cap non-ascii", [](Endpoint& e) { e.Caps = {"dnsé"}; },
       "wux: endpoint 不合法: caps[0] 第 3 字节非法(只允许 A-Z a-z 0-9 . - _)"},
      {"17 caps", [](Endpoint& e) { e.Caps.assign(17, "x"); }, "wux: endpoint 不合法: caps 数量最多 16 个,得到 17"},
      {"mac short", [](Endpoint& e) { e.MAC.pop_back(); }, "wux: endpoint 不合法: mac 必须是 43 个 base64url 字符"},
      {"mac std alphabet", [](Endpoint& e) { e.MAC[0] = '+'; }, "wux: endpoint 不合法: mac 必须是 43 个 base64url 字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint ep = full();
    c.edit(ep);
    Error e = validateEndpoint(ep);
    EXPECT_EQ(e.text(), c.want);
    if (e) {
      EXPECT_TRUE(Is(e, ErrInvalidEndpoint));
    }
  }
}

TEST(Sanitize, KeepsWellFormedNewerMembersDropsTheRest) {
  EXPECT_EQ(*sanitizePeer(full()), full());
  Endpoint in = full();
  in.Relay = {"224.0.0.1:1", "198.51.100.9:3478", "1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3", "4.4.4.4:4"};
  in.Status = "bad status";
  in.Caps = {"ipv6", "", "d n s", "dns"};
  in.MAC = "short";
  in.Version = -4;
  auto out = sanitizePeer(in);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Relay, (std::vector<std::string>{"198.51.100.9:3478", "1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3"}));
  EXPECT_EQ(out->Status, "");
  EXPECT_EQ(out->Caps, (std::vector<std::string>{"ipv6", "dns"}));
  EXPECT_EQ(out->MAC, "");
  EXPECT_EQ(out->Version, 0);
}

TEST(Canonical, FixedVector) {
  Endpoint e = full();
  e.PubKey = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
  // Worked out by hand: u32 big-endian lengths before each text, u32 counts
  // before each list, the version as u64 big-endian; the MAC is not covered.
  const std::string wantHex =
      "0000000d7775782d7265636f72642d763100000012746f6b5f43414e4f4e2d313233343536373800000006636c69656e74"
      "00000018414243442d454647482d494a4b4c2d4d4e4f502d51525354"
      "0000002c71383376456a5257654a43727a6538534e465a346b4b764e37784930566e695171383376456a5257654a413d"
      "00000006e5b08fe6988e"
      "000000020000000e3139322e302e322e313a35303030000000125b323030313a6462383a3a315d3a35303030"
      "00000001000000113139382e35312e3130302e393a33343738"
      "0000018bcfe5687b"
      "0000000766772d64726f70"
      "00000002000000046970763600000003646e73";
  const std::string got = recordCanonical("tok_CANON-12345678", kRoleClient, e);
  std::string hex;
  for (unsigned char c : got) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, wantHex);

  // Every covered member changes the bytes; the MAC does not.
  const std::string base = recordCanonical("tok_CANON-12345678", kRoleClient, e);
  EXPECT_NE(recordCanonical("tok_CANON-12345678", kRoleProvider, e), base);
  EXPECT_NE(recordCanonical("tok_CANON-12345679", kRoleClient, e), base);
  for (auto edit : std::vector<void (*)(Endpoint&)>{
           [](Endpoint& x) { x.Version++; }, [](Endpoint& x) { x.Relay.clear(); },
           [](Endpoint& x) { x.Candidates.pop_back(); }, [](Endpoint& x) { x.Caps = {"ipv6dns"}; },
           [](Endpoint& x) { x.Status.clear(); }, [](Endpoint& x) { x.Name += "x"; }}) {
    Endpoint x = e;
    edit(x);
    EXPECT_NE(recordCanonical("tok_CANON-12345678", kRoleClient, x), base);
  }
  Endpoint otherMAC = e;
  otherMAC.MAC = std::string(43, 'Z');
  EXPECT_EQ(recordCanonical("tok_CANON-12345678", kRoleClient, otherMAC), base);
}

}  // namespace
}  // namespace wux::rendezvous
