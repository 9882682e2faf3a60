#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace wux {
namespace {

const Kind ErrA{"kind a"};
const Kind ErrB{"kind b"};

TEST(Error, NilIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(Is(e, ErrA));
}

TEST(Error, WrapKeepsKindsMatchableThroughAnyDepth) {
  Error inner = Errorf("{}: detail", W(ErrA));
  Error mid = Errorf("mid: {}", W(inner));
  Error outer = Errorf("outer: {}", W(mid));
  EXPECT_EQ(outer.text(), "outer: mid: kind a: detail");
  EXPECT_TRUE(Is(outer, ErrA));
  EXPECT_FALSE(Is(outer, ErrB));
}

TEST(Error, TwoWrappedCausesBothMatch) {
  Error e = Errorf("{}: {}", W(ErrA), W(ErrB));
  EXPECT_EQ(e.text(), "kind a: kind b");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_TRUE(Is(e, ErrB));
}

TEST(Error, PlainArgumentKeepsOnlyTheText) {
  Error cause = Errorf("{}: x", W(ErrB));
  Error e = Errorf("{}: {}", W(ErrA), cause);  // like Go's %v
  EXPECT_EQ(e.text(), "kind a: kind b: x");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));
}

TEST(Error, JoinSeparatesByLineFeedsAndKeepsParts) {
  Error j = Join({Errorf("one {}", W(ErrA)), Error(), Errorf("two {}", W(ErrB))});
  EXPECT_EQ(j.text(), "one kind a\ntwo kind b");
  EXPECT_TRUE(Is(j, ErrA));
  EXPECT_TRUE(Is(j, ErrB));
  EXPECT_FALSE(Join({Error(), Error()}));
  Error nested = Errorf("wrap: {}", W(j));
  EXPECT_TRUE(Is(nested, ErrB));
}

TEST(Error, SystemErrorsAreRecognised) {
  Error nf = PathError("stat", "/nope", ENOENT);
  EXPECT_TRUE(IsNotExist(nf));
  EXPECT_TRUE(IsNotExist(Errorf("ctx: {}", W(nf))));
  EXPECT_FALSE(IsNotExist(Errorf("ctx: {}", nf)));  // text only
  EXPECT_EQ(SysErrnoOf(Errorf("x: {}", W(SysError("socket", EACCES)))), EACCES);
  EXPECT_FALSE(IsNotExist(PathError("open", "/x", EACCES)));
}

TEST(Error, MarkedKeepsTextAndBothKinds) {
  Error inner = Errorf("{}: HTTP 503", W(ErrA));
  Error m = Error::Marked(ErrB, inner);
  EXPECT_EQ(m.text(), inner.text());
  EXPECT_TRUE(Is(m, ErrA));
  EXPECT_TRUE(Is(m, ErrB));
  EXPECT_TRUE(IsSame(Errorf("z {}", W(m)), inner));
}

TEST(Result, HoldsValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return ErrA;
  };
  auto a = f(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 7);
  EXPECT_FALSE(a.error());
  auto b = f(false);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrA));
}

}  // namespace
}  // namespace wux
