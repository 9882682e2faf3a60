// What Gather makes of this machine's addresses and the STUN answers.
#include "nat/nat.hpp"

#include <gtest/gtest.h>

namespace wux::nat {
namespace {

std::vector<stunResult> answers(const std::vector<std::string>& reflexive) {
  std::vector<stunResult> out;
  for (size_t i = 0; i < reflexive.size(); ++i) {
    out.push_back({"s" + std::to_string(i), MustParseAddrPort("198.51.100.1:3478"), MustParseAddrPort(reflexive[i])});
  }
  return out;
}

std::vector<Addr> hosts(int n) {
  std::vector<Addr> out;
  for (int i = 0; i < n; ++i) out.push_back(Addr::V4(10, 0, 0, static_cast<uint8_t>(i + 1)));
  return out;
}

std::vector<std::string> texts(const std::vector<Candidate>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c.Addr.String() + " " + String(c.Kind));
  return out;
}

TEST(GatherCandidates, PublishesOnlyWhatAPeerCanAimAtAndAtMostSixteen) {
  struct Case {
    const char* name;
    std::vector<Addr> local;
    std::vector<std::string> reflexive;
    std::vector<std::string> want;
  };
  std::vector<std::string> eighteenWant;
  for (int i = 0; i < 14; ++i) eighteenWant.push_back("10.0.0." + std::to_string(i + 1) + ":50000 host");
  eighteenWant.push_back("203.0.113.7:61000 srflx");
  eighteenWant.push_back("203.0.113.7:61001 srflx");
  std::vector<std::string> twenty, twentyWant;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back("203.0.113.7:" + std::to_string(61000 + i));
    if (i < 16) twentyWant.push_back(twenty.back() + " srflx");
  }
  std::vector<Case> cases = {
      {"host then reflexive, each once",
       {MustParseAddr("2001:db8::20"), MustParseAddr("192.168.1.20")},
       {"203.0.113.7:61000", "203.0.113.7:61000"},
       {"[2001:db8::20]:50000 host", "192.168.1.20:50000 host", "203.0.113.7:61000 srflx"}},
      {"a public interface address is not repeated",
       {MustParseAddr("203.0.113.7")},
       {"203.0.113.7:50000"},
       {"203.0.113.7:50000 host"}},
      {"answers a peer cannot aim at are dropped",
       {MustParseAddr("192.168.1.20")},
       {"0.0.0.0:61000", "224.0.0.1:61000", "239.255.255.250:1900", "203.0.113.7:0", "[::]:61000", "[ff02::1]:61000",
        "198.51.100.7:61000"},
       {"192.168.1.20:50000 host", "198.51.100.7:61000 srflx"}},
      {"host addresses give way to reflexive ones", hosts(18), {"203.0.113.7:61000", "203.0.113.7:61001"}, eighteenWant},
      {"reflexive ones are capped too", hosts(1), twenty, twentyWant},
      {"nothing at all", {}, {"0.0.0.0:1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(gatherCandidates(c.local, 50000, answers(c.reflexive))), c.want);
  }
}

}  // namespace
}  // namespace wux::nat
