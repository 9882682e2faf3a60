#include "dns/message.hpp"

#include <gtest/gtest.h>

#include "dns_util.hpp"

namespace wux::dns {
namespace {

using test::MakeQuery;
using test::Msg;

TEST(Message, QuestionEndAcceptsOnlyOnePlainQuestion) {
  Msg good = MakeQuery(7, "echo.wux.test");
  Msg two = good;
  two[5] = 2;
  Msg pointer = good;
  pointer[kHeaderSize] = 0xc0;
  Msg cut(good.begin(), good.end() - 3);
  Msg longName = MakeQuery(7, std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(63, 'd'));
  struct Case {
    const char* name;
    Msg msg;
    bool ok;
  } cases[] = {
      {"one question", good, true},
      {"with EDNS", MakeQuery(7, "echo.wux.test", 1, 1232), true},
      {"root name", MakeQuery(7, ""), true},
      {"two questions", two, false},
      {"compressed name", pointer, false},
      {"cut short", cut, false},
      {"name over 255 bytes", longName, false},
      {"header only", Msg(good.begin(), good.begin() + kHeaderSize), false},
      {"shorter than a header", Msg(5, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuestionEnd(c.msg).has_value(), c.ok);
  }
  EXPECT_EQ(*QuestionEnd(good), good.size());
}

TEST(Message, ShortReplyKeepsIdQuestionAndRecursionFlag) {
  Msg q = MakeQuery(0xbeef, "big.wux.test", 1, 1232);
  Msg r = ShortReply(q, Rcode::ServFail, true);
  auto h = ParseHeader(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 0xbeef);
  EXPECT_TRUE(h->qr);
  EXPECT_TRUE(h->tc);
  EXPECT_TRUE(h->rd);
  EXPECT_EQ(h->rcode, Rcode::ServFail);
  EXPECT_TRUE(SameQuestion(r, q));
  EXPECT_EQ(r.size(), *QuestionEnd(q));  // no OPT, no records

  // Without a readable question: the header alone.
  Msg bad = q;
  bad[5] = 3;
  Msg f = ShortReply(bad, Rcode::FormErr);
  EXPECT_EQ(f.size(), kHeaderSize);
  EXPECT_EQ(ParseHeader(f)->rcode, Rcode::FormErr);
  EXPECT_EQ(ParseHeader(f)->qdcount, 0);
}

}  // namespace
}  // namespace wux::dns
