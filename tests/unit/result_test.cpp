#include "pkg/base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorin {
namespace {

constexpr ErrorTag kTagged{"tagged failure"};

Result<int> half(int n) {
  if (n % 2 != 0) return Error("odd: " + std::to_string(n));
  return n / 2;
}

Status even(int n) {
  if (n % 2 != 0) return kTagged;
  return okStatus();
}

// Two helpers in one scope, a fresh declaration and an assignment to an
// existing name: the temporaries must not collide.
Result<int> quarter(int n) {
  ASSIGN_OR_RETURN(int h, half(n));
  int q = 0;
  ASSIGN_OR_RETURN(q, half(h));
  return q;
}

Status bothEven(int a, int b) {
  RETURN_IF_ERROR(even(a));
  RETURN_IF_ERROR(even(b));
  return okStatus();
}

Result<std::unique_ptr<int>> boxed(int n) {
  if (n < 0) return Error("negative");
  return std::make_unique<int>(n);
}

Result<int> unbox(int n) {
  ASSIGN_OR_RETURN(auto p, boxed(n));  // move-only values are moved out
  return *p;
}

Result<int> statusIntoResult(int n) {
  RETURN_IF_ERROR(even(n));
  return n;
}

TEST(ResultHelpers, HappyPathYieldsTheValues) {
  auto r = quarter(12);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
  EXPECT_TRUE(bothEven(2, 4).ok());
  EXPECT_EQ(*unbox(7), 7);
}

TEST(ResultHelpers, FirstFailureTravelsUpWithItsMessageAndTag) {
  auto r = quarter(6);  // 6 -> 3 fails on the second step
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd: 3");

  auto s = bothEven(2, 5);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kTagged));

  auto t = statusIntoResult(1);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().is(kTagged));

  EXPECT_EQ(unbox(-1).error().message(), "negative");
}

}  // namespace
}  // namespace quorin
