/*
 * Checks the PCP and NAT-PMP codecs against packets written out as hex. unhex turns the text into
 * bytes, and mapResponse supplies a valid PCP response whose result, nonce and internal port can
 * be varied. The encoder is compared byte for byte, while the parsers are given whole, damaged and
 * foreign packets. The Answers tests then decide whether a packet that parsed well belongs to the
 * request that is pending, which is a separate question from whether it is well formed.
 */
#include "portmap/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wux::portmap {
namespace {

// Spaces only group the digits for the reader and are removed first. Digits are then taken in
// pairs, so "9c 40" becomes 0x9c, 0x40. A lone last digit would be dropped silently, so test data
// needs an even number of digits.
std::vector<uint8_t> unhex(std::string s) {
  std::erase(s, ' ');
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

const pcp::Nonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The MAP response in RFC 6887's layout: header (version, R|opcode,
// reserved, result, lifetime, epoch, 96 reserved bits), then the opcode
// data (nonce, protocol, 24 reserved bits, internal port, external port,
// external address).
std::string mapResponse(std::string result, std::string nonce = "0102030405060708090a0b0c",
                        std::string port = "9c40") {
  return "02 81 00 " + result + " 00001c20 0000002a 000000000000000000000000 " + nonce + " 11 000000 " + port +
         " 9c41 00000000000000000000ffff 0b00710a";
}

TEST(PCPCodec, EncodesMapRequestInTheRFCLayout) {
  struct Case {
    std::string name;
    pcp::MapRequest req;
    std::string want;
  };
  // IPv4 addresses travel as IPv4-mapped IPv6, so c0a80a02 follows the ffff prefix for
  // 192.168.10.2. An address that is not suggested still keeps that prefix, followed by four zero
  // bytes. In the renewal, 1388 and 1770 are ports 5000 and 6000.
  const std::vector<Case> cases = {
      {"first ask: no suggested address",
       {.Lifetime = 7200, .Client = MustParseAddr("192.168.10.2"), .MapNonce = kNonce, .InternalPort = 40000,
        .SuggestedPort = 40000},
       "02 01 0000 00001c20 00000000000000000000ffff c0a80a02 0102030405060708090a0b0c 11 000000 9c40 9c40 "
       "00000000000000000000ffff 00000000"},
      {"renewal suggests what it has",
       {.Lifetime = 3600, .Client = MustParseAddr("10.0.0.5"), .MapNonce = kNonce, .InternalPort = 5000,
        .SuggestedPort = 6000, .SuggestedAddr = MustParseAddr("11.0.113.10")},
       "02 01 0000 00000e10 00000000000000000000ffff 0a000005 0102030405060708090a0b0c 11 000000 1388 1770 "
       "00000000000000000000ffff 0b00710a"},
      {"delete: lifetime 0",
       {.Lifetime = 0, .Client = MustParseAddr("192.168.10.2"), .MapNonce = kNonce, .InternalPort = 40000},
       "02 01 0000 00000000 00000000000000000000ffff c0a80a02 0102030405060708090a0b0c 11 000000 9c40 0000 "
       "00000000000000000000ffff 00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pcp::EncodeMap(c.req), unhex(c.want));
    EXPECT_EQ(pcp::EncodeMap(c.req).size(), pcp::kMapSize);
  }
}

TEST(PCPCodec, ParsesMapResponses) {
  auto ok = pcp::ParseMap(unhex(mapResponse("00")));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->ResultCode, pcp::Success);
  EXPECT_EQ(ok->Lifetime, 7200u);
  EXPECT_EQ(ok->Epoch, 42u);
  EXPECT_EQ(ok->MapNonce, kNonce);
  EXPECT_EQ(ok->Protocol, kProtoUDP);
  EXPECT_EQ(ok->InternalPort, 40000);
  EXPECT_EQ(ok->ExternalPort, 40001);
  EXPECT_EQ(ok->ExternalAddr, MustParseAddr("11.0.113.10"));  // unmapped

  // A refusal is still a well-formed response: parsing succeeds and the caller has to look at
  // ResultCode (0x0b is 11).
  auto refused = pcp::ParseMap(unhex(mapResponse("0b")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ResultCode, pcp::CannotProvideExternal);
}

TEST(PCPCodec, RefusesWhatIsNotAWholeMapResponse) {
  const std::string good = mapResponse("00");
  struct Case {
    std::string name;
    std::string bytes;
    const Kind* want;
  };
  // The edits work on the text of a good packet. Cutting 9 characters removes a space and eight
  // digits, so 60 bytes become 56. Adding 1044 bytes gives 1104, still a multiple of four, so only
  // the upper limit can refuse it. substr(5) skips "02 81" so that another version and opcode can
  // be put in front. A foreign version counts as ErrUnsupportedVersion only in the rows where it
  // comes with result 1.
  const std::vector<Case> cases = {
      {"empty", "", &ErrMalformed},
      {"three bytes", "02 81 00", &ErrMalformed},
      {"truncated by one word", good.substr(0, good.size() - 9), &ErrMalformed},
      {"header only, success", "02 81 00 00 00001c20 0000002a 000000000000000000000000", &ErrMalformed},
      {"not a multiple of four", good + " 00", &ErrMalformed},
      {"longer than 1100 bytes", good + std::string(2 * 1044, '0'), &ErrMalformed},
      {"a request (R bit clear)", "02 01" + good.substr(5), &ErrMalformed},
      {"another opcode (ANNOUNCE)", "02 80" + good.substr(5), &ErrMalformed},
      {"NAT-PMP gateway: unsupported version", "00 81 0001 0000002a", &ErrUnsupportedVersion},
      {"NAT-PMP answer of another kind", "00 80 0000 0000002a 0b00710a", &ErrMalformed},
      {"newer PCP: unsupported version, header only", "03 81 00 01 00000000 0000002a 000000000000000000000000",
       &ErrUnsupportedVersion},
      {"newer PCP, success", "03" + good.substr(2), &ErrMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pcp::ParseMap(unhex(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().text();
  }
  // Options after the opcode data are allowed (and skipped).
  EXPECT_TRUE(pcp::ParseMap(unhex(good + " 01 00 0004 00000000")));
}

TEST(PCPCodec, AnswersOnlyItsOwnRequest) {
  const pcp::MapRequest req{.Lifetime = 7200, .Client = MustParseAddr("192.168.10.2"), .MapNonce = kNonce,
                            .InternalPort = 40000};
  struct Case {
    std::string name;
    std::string bytes;
    bool want;
  };
  // Each rejected row differs from the request in one field only, so each row tests one
  // comparison. The failure row must match too, or a refusal would be taken for a stray packet and
  // the request would go on waiting.
  const std::vector<Case> cases = {
      {"same nonce, protocol and port", mapResponse("00"), true},
      {"a failure for it", mapResponse("02"), true},
      {"another nonce", mapResponse("00", "0102030405060708090a0bff"), false},
      {"another internal port", mapResponse("00", "0102030405060708090a0b0c", "9c41"), false},
      {"another protocol", [] {
         std::string s = mapResponse("00");
         // The first " 11 " with spaces on both sides is the protocol byte after the nonce. It
         // becomes 6 (TCP), with the length unchanged.
         return s.replace(s.find(" 11 "), 4, " 06 ");
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pcp::ParseMap(unhex(c.bytes));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(pcp::Answers(req, *r), c.want);
  }
}

TEST(NATPMPCodec, ParsesAnswersInTheRFCLayout) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    natpmp::Answer want;
  };
  // A full address answer has 12 bytes and a full mapping answer 16; the cut rows have 11 and 15.
  // Eight bytes are enough only when the result is not zero, which is why the same header with
  // result 0 is malformed.
  const std::vector<Case> cases = {
      {"public address", "00 80 0000 0000002a 0b00710a", true,
       {.Op = 0, .Epoch = 42, .Public = MustParseAddr("11.0.113.10")}},
      {"UDP mapping", "00 81 0000 0000002a 9c40 9c41 00001c20", true,
       {.Op = 1, .Epoch = 42, .InternalPort = 40000, .ExternalPort = 40001, .Lifetime = 7200}},
      {"refusal: header only", "00 81 0002 0000002a", true, {.Op = 1, .ResultCode = 2, .Epoch = 42}},
      {"public address cut short", "00 80 0000 0000002a 0b0071", false, {}},
      {"mapping cut short", "00 81 0000 0000002a 9c40 9c41 00001c", false, {}},
      {"success header only", "00 81 0000 0000002a", false, {}},
      {"seven bytes", "00 81 0000 000000", false, {}},
      {"a request (no response bit)", "00 01 0000 0000002a 9c40 9c41 00001c20", false, {}},
      {"unknown opcode", "00 83 0000 0000002a 9c40 9c41 00001c20", false, {}},
      {"PCP's version", "02 81 0000 0000002a 9c40 9c41 00001c20", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = natpmp::ParseAnswer(unhex(c.bytes));
    // Only the success flag is compared here. A failed row must then carry ErrMalformed and is
    // left before r is dereferenced.
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().text());
    if (!c.ok) {
      EXPECT_TRUE(Is(r.error(), ErrMalformed));
      continue;
    }
    // Fields a row does not name keep their defaults in want, so these lines also check that a
    // refusal leaves the ports and the lifetime untouched.
    EXPECT_EQ(r->Op, c.want.Op);
    EXPECT_EQ(r->ResultCode, c.want.ResultCode);
    EXPECT_EQ(r->Epoch, c.want.Epoch);
    EXPECT_EQ(r->Public, c.want.Public);
    EXPECT_EQ(r->InternalPort, c.want.InternalPort);
    EXPECT_EQ(r->ExternalPort, c.want.ExternalPort);
    EXPECT_EQ(r->Lifetime, c.want.Lifetime);
  }
}

TEST(NATPMPCodec, AnswersOnlyThePendingRequest) {
  const natpmp::Answer addr{.Op = 0, .Public = MustParseAddr("11.0.113.10")};
  const natpmp::Answer map{.Op = 1, .InternalPort = 40000, .ExternalPort = 40000, .Lifetime = 60};
  const natpmp::Answer otherPort{.Op = 1, .InternalPort = 40001, .ExternalPort = 40001, .Lifetime = 60};
  // A refusal can consist of the header alone and then names no port. It has to match on the
  // opcode, whereas a granted mapping must also carry the internal port that was asked for.
  const natpmp::Answer refused{.Op = 1, .ResultCode = 2};
  EXPECT_TRUE(natpmp::Answers(natpmp::kOpAddress, 40000, addr));
  EXPECT_FALSE(natpmp::Answers(natpmp::kOpMapUDP, 40000, addr));
  EXPECT_TRUE(natpmp::Answers(natpmp::kOpMapUDP, 40000, map));
  EXPECT_FALSE(natpmp::Answers(natpmp::kOpAddress, 40000, map));
  EXPECT_FALSE(natpmp::Answers(natpmp::kOpMapUDP, 40000, otherPort));
  EXPECT_TRUE(natpmp::Answers(natpmp::kOpMapUDP, 40000, refused));
}

}  // namespace
}  // namespace wux::portmap
