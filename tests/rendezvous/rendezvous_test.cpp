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
  EXPECT_FALSE(parseAwaitResponse(R"({"ready":true} x)"));
  EXPECT_FALSE(parsePublishResponse("[]"));
  auto p = parsePublishRequest(encodePublishRequest({"tok", good()}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->endpoint, good());
}

}  // namespace
}  // namespace wux::rendezvous
