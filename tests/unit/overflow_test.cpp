/*
 * Checks 64-bit arithmetic at the edges of its range, and the random string generator. Each
 * operation comes in a form that returns an empty result on overflow and a form that throws
 * OverflowError, and guarded turns that exception into an error value.
 */
#include "pkg/overflow/overflow.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/random/random.h"

namespace quorin::overflow {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();

TEST(Overflow, SignedBoundaries) {
  struct Case {
    std::int64_t a, b;
    bool addOk, mulOk;
  };
  // 2^32 * 2^30 is 2^62 and fits, while 2^32 * 2^31 is 2^63, one above kMax. kMin * -1 gives the
  // same 2^63 and fails too.
  for (auto c : std::vector<Case>{{kMax, 0, true, true},
                                  {kMax, 1, false, true},
                                  {kMin, -1, false, false},
                                  {kMin, 1, true, true},
                                  {kMax, kMax, false, false},
                                  {0, kMin, true, true},
                                  {-1, kMin, false, false},
                                  {1 << 30, 1 << 30, true, true},
                                  {INT64_C(1) << 32, INT64_C(1) << 30, true, true},
                                  {INT64_C(1) << 32, INT64_C(1) << 31, true, false},
                                  {INT64_C(1) << 32, INT64_C(1) << 32, true, false},
                                  {-3, 5, true, true}}) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(add(c.a, c.b).has_value(), c.addOk);
    EXPECT_EQ(mul(c.a, c.b).has_value(), c.mulOk);
    // The plain sum is evaluated only where it fits, since signed overflow is undefined behaviour.
    if (c.addOk) {
      EXPECT_EQ(add64OrPanic(c.a, c.b), c.a + c.b);
    } else {
      EXPECT_THROW(addOrPanic(c.a, c.b), OverflowError);
    }
    if (!c.mulOk) {
      EXPECT_THROW(mul64OrPanic(c.a, c.b), OverflowError);
    }
  }
  // The table tests only whether a product exists; its value is checked here.
  EXPECT_EQ(mul(-3, 5), -15);
  EXPECT_EQ(mul(kMin, 0), 0);
}

TEST(Overflow, UnsignedBoundaries) {
  EXPECT_EQ(addU64(kUMax, 0), kUMax);
  EXPECT_FALSE(addU64(kUMax, 1));
  EXPECT_EQ(subU64(5, 5), 0u);
  // 5 - 6 would wrap to kUMax, so the result is empty.
  EXPECT_FALSE(subU64(5, 6));
  EXPECT_EQ(subU64(0, 0), 0u);
  EXPECT_EQ(subU64OrPanic(10, 3), 7u);
}

TEST(Overflow, PanicMessagesBecomeErrorValues) {
  // The return type is spelled out because the body returns a plain integer.
  auto add = guarded([]() -> Result<std::uint64_t> { return addU64OrPanic(kUMax, 2); });
  auto sub = guarded([]() -> Result<std::uint64_t> { return subU64OrPanic(1, 2); });
  auto mul = guarded([]() -> Result<std::int64_t> { return mulOrPanic(kMax, 2); });
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message(), "addition overflow");
  EXPECT_EQ(sub.error().message(), "subtraction overflow");
  EXPECT_EQ(mul.error().message(), "multiplication overflow");
}

TEST(Random, AlphabetAndLength) {
  auto a = random::randomString(10);
  auto b = random::randomString(10);
  EXPECT_EQ(a.size(), 10u);
  // Two equal draws are possible but very unlikely.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of(random::kAlphabet), std::string::npos);
  EXPECT_EQ(random::randomString(0), "");
  // Every character of the alphabet turns up in a long draw.
  auto many = random::randomString(20000);
  for (char c : random::kAlphabet) EXPECT_NE(many.find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace quorin::overflow
