#include "base/json.hpp"

#include <gtest/gtest.h>

namespace wux {
namespace {

TEST(Json, MembersMatchExactFirstThenIgnoringCase) {
  auto v = ParseJSON(R"({"Name":"upper","name":"exact","VERSION":1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(**GetString(*v, "name", "t"), "exact");
  EXPECT_EQ(**GetInt(*v, "version", "t"), 1);
}

TEST(Json, MissingAndNullAreAbsentWrongTypesFail) {
  auto v = ParseJSON(R"({"a":null,"s":5,"f":1.0,"e":1e2,"u":-1})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(*GetString(*v, "a", "t"));
  EXPECT_FALSE(*GetString(*v, "zz", "t"));
  EXPECT_FALSE(GetString(*v, "s", "t"));
  EXPECT_FALSE(GetInt(*v, "f", "t"));
  EXPECT_FALSE(GetInt(*v, "e", "t"));
  EXPECT_FALSE(GetUint(*v, "u", "t"));
}

TEST(Json, FirstValueReportsTrailingData) {
  struct Case {
    const char* in;
    bool ok;
    bool trailing;
  } cases[] = {
      {R"({"v":1})", true, false},
      {R"(  {"v":1}  )", true, false},
      {R"({"v":1}})", true, true},
      {R"({"v":1}])", true, true},
      {R"({"v":1} x)", true, true},
      {R"({"v":"}"} )", true, false},
      {R"({"v":1)", false, false},
      {"", false, false},
      {"1 2", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bool trailing = false;
    auto r = ParseFirstJSON(c.in, trailing);
    EXPECT_EQ(bool(r), c.ok);
    if (r) {
      EXPECT_EQ(trailing, c.trailing);
    }
  }
}

TEST(Json, WritersKeepMemberOrder) {
  OrderedJson o;
  o["v"] = 1;
  o["n"] = "名";
  o["a"] = OrderedJson::array();
  EXPECT_EQ(DumpCompact(o), R"({"v":1,"n":"名","a":[]})");
  EXPECT_EQ(DumpIndented(o), "{\n  \"v\": 1,\n  \"n\": \"名\",\n  \"a\": []\n}");
}

}  // namespace
}  // namespace wux
