// The pure pieces of the meeting: tags, overlay addresses, candidate texts
// and the failure report.
#include "cli/meeting.hpp"

#include <gtest/gtest.h>

#include "cli/cmds.hpp"

namespace wux::cli {
namespace {

TEST(Meeting, TagIsSevenCharactersFromTheTokenAlone) {
  const std::string a = rvTag("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
  EXPECT_EQ(a.size(), 7u);
  EXPECT_EQ(a[3], '-');
  EXPECT_EQ(a, rvTag("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"));
  // The two tokens differ only in their last character, so this fails if the tag ignores the end
  // of the token.
  EXPECT_NE(a, rvTag("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFH"));
  // Low five bits of each of the first six digest bytes.
  const auto d = identity::Sha256("token-12");
  // 32 symbols, one for each five-bit value, so the mask with 31 below can't index past the end.
  const std::string alpha = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string want;
  // The dash goes in ahead of the fourth symbol, which makes six symbols plus one dash and puts
  // the dash at index 3.
  for (int i = 0; i < 6; ++i) want += std::string(i == 3 ? "-" : "") + alpha[d[i] & 31];
  EXPECT_EQ(rvTag("token-12"), want);
}

// Finds a key whose digest starts with the given two bytes.
identity::Key keyWithDigest(uint8_t b0, uint8_t b1) {
  identity::Key k;
  // The search has no upper bound. Two fixed bytes match about one digest in 65536, so it normally
  // ends after tens of thousands of hashes.
  for (uint32_t i = 0;; ++i) {
    // Only the first four key bytes change between tries, yet all 32 are hashed.
    std::memcpy(k.b.data(), &i, sizeof i);
    auto d = identity::Sha256(std::string_view(reinterpret_cast<const char*>(k.b.data()), 32));
    if (d[0] == b0 && d[1] == b1) return k;
  }
}

TEST(Meeting, OverlayAddresses) {
  EXPECT_EQ(overlayAddr(true, identity::Key{}).String(), "10.72.0.1/32");
  struct Case {
    uint8_t b0, b1;
    const char* want;
  } cases[] = {{0, 0, "10.72.1.1/32"}, {249, 7, "10.72.250.7/32"}, {250, 255, "10.72.1.255/32"}};
  // The first digest byte picks the third octet, wrapping at 250: 0 gives 1, 249 gives 250 and 250
  // gives 1 again. The second byte is the last octet, except that 0 becomes 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    identity::Key k = keyWithDigest(c.b0, c.b1);
    EXPECT_EQ(overlayAddr(false, k).String(), c.want);
    // The same key with true still gives the fixed address, so the digest plays no part there.
    EXPECT_EQ(overlayAddr(true, k).String(), "10.72.0.1/32");
  }
}

TEST(Meeting, CandidateTextsRoundTripAndBadOnesAreSkipped) {
  // "junk" and the address without a port are dropped, and the two that remain keep their order.
  auto c = connection::ToCandidates({"203.0.113.7:61000", "junk", "[2001:db8::9]:50000", "1.2.3.4"});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Addr.String(), "203.0.113.7:61000");
  EXPECT_EQ(c[0].Kind, nat::CandidateSrflx);
  EXPECT_EQ(connection::CandidateStrings(c),
            (std::vector<std::string>{"203.0.113.7:61000", "[2001:db8::9]:50000"}));
}

TEST(Meeting, FailureReportListsBothSidesWithNotesAndWhatWasTried) {
  connection::PunchFailure f;
  f.err = Error("wux: 打洞超时");
  f.own = {{MustParseAddrPort("192.168.1.20:50000"), nat::CandidateHost},
           {MustParseAddrPort("203.0.113.7:61000"), nat::CandidateSrflx}};
  f.peer.Name = "小红";
  f.peer.Candidates = {"[2001:db8::1]:1", "192.0.0.2:5",  "192.168.0.3:5", "10.1.2.3:5",
                       "172.16.0.1:5",    "172.32.0.1:5", "100.64.0.1:5",  "junk"};
  f.targets = 7;
  const std::string head =
      "打洞失败: wux: 打洞超时\n\n"
      "  我方公布的候选:\n"
      "    192.168.1.20:50000 (host)\n"
      "    203.0.113.7:61000 (srflx)\n"
      "  对方公布的候选(小红):\n"
      "    [2001:db8::1]:1  ← IPv6,本机也有 IPv6 时才试得通\n"
      "    192.0.0.2:5  ← 464XLAT 的 CLAT 地址,对端网络是 IPv6-only\n"
      "    192.168.0.3:5  ← 私网地址,不同网络时不可达\n"
      "    10.1.2.3:5  ← 私网地址,不同网络时不可达\n"
      "    172.16.0.1:5  ← 私网地址,不同网络时不可达\n"
      "    172.32.0.1:5\n"
      "    100.64.0.1:5\n"
      "    junk\n"
      "\n  试过的路径:\n"
      "    直连: 7 个候选地址都没有回应\n";
  const std::string tail = "  可以先让两台处在同一个局域网里测试其余部分。\n";
  struct Case {
    const char* name;
    std::string why;
    bool tried;
    std::string relayLine;
  } cases[] = {
      {"no relay offered", "会合服务没有提供中继(TURN)", false,
       "    中继: 没有可用的中继 —— 会合服务没有提供中继(TURN)\n"},
      {"relayed legs probed", "", true, "    中继: 经 TURN 中继的路径也没有回应\n"},
      {"neither side has a relay", "", false, "    中继: 没有试(双方都没有中继地址)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share f, so both relay fields are set on each pass.
    f.relayWhy = c.why;
    f.relayTried = c.tried;
    EXPECT_EQ(punchReport(f), head + c.relayLine + tail);
  }
}

// 1048575 is 1023.999 KB: the unit is settled before rounding, hence 1024.0KB and not 1.0MB.
TEST(HumanBytes, Table) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0B"},          {1023, "1023B"},         {1024, "1.0KB"},
               {1536, "1.5KB"},    {1048575, "1024.0KB"},  {1048576, "1.0MB"},
               {UINT64_MAX, "16.0EB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(humanBytes(c.n), c.want);
  }
}

}  // namespace
}  // namespace wux::cli
