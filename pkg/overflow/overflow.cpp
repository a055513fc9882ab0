/*
 * Computes 64-bit sums, differences and products that report overflow instead of wrapping
 * unnoticed. The checked forms return nullopt, and the OrPanic forms pass that result through
 * orThrow, which turns it into an exception carrying the operation's message.
 */
#include "pkg/overflow/overflow.h"

namespace quorin::overflow {

std::optional<std::int64_t> add64(std::int64_t a, std::int64_t b) {
  // Added as unsigned, since signed overflow is undefined. A true sum exceeds a exactly when b is
  // positive; INT64_MAX + 1 wraps to INT64_MIN and fails that test.
  auto c = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  if ((c > a) != (b > 0)) return std::nullopt;
  return c;
}

std::optional<std::int64_t> mul64(std::int64_t a, std::int64_t b) {
  // Zero is settled first: the checks below divide by b and compare signs.
  if (a == 0 || b == 0) return 0;
  auto c = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
  if ((c < 0) != ((a < 0) != (b < 0))) return std::nullopt;
  // c / b == a, with division by -1 taken as a negation so INT64_MIN / -1
  // cannot trap.
  std::int64_t q = (b == -1) ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(c)) : c / b;
  // Catches wraps that the sign test misses: 2^62 * 4 wraps to 0, and 0 / 4 is not 2^62.
  if (q != a) return std::nullopt;
  return c;
}

std::optional<std::uint64_t> addU64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t c = a + b;
  // A wrapped sum is smaller than either operand.
  if (c < a) return std::nullopt;
  return c;
}

std::optional<std::uint64_t> subU64(std::uint64_t a, std::uint64_t b) {
  if (b > a) return std::nullopt;
  return a - b;
}

namespace {

template <class T>
T orThrow(std::optional<T> v, const char* what) {
  if (!v) throw OverflowError(what);
  return *v;
}

}  // namespace

std::int64_t add64OrPanic(std::int64_t a, std::int64_t b) {
  return orThrow(add64(a, b), kAdditionOverflow);
}
std::int64_t mul64OrPanic(std::int64_t a, std::int64_t b) {
  return orThrow(mul64(a, b), kMultiplicationOverflow);
}
std::uint64_t addU64OrPanic(std::uint64_t a, std::uint64_t b) {
  return orThrow(addU64(a, b), kAdditionOverflow);
}
std::uint64_t subU64OrPanic(std::uint64_t a, std::uint64_t b) {
  return orThrow(subU64(a, b), kSubtractionOverflow);
}

}  // namespace quorin::overflow
