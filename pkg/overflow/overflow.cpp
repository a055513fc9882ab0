#include "pkg/overflow/overflow.h"

namespace quorin::overflow {

std::pair<std::int64_t, bool> Add64(std::int64_t a, std::int64_t b) {
  auto c = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  return {c, (c > a) == (b > 0)};
}

std::pair<std::int64_t, bool> Mul64(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return {0, true};
  auto c = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
  if ((c < 0) != ((a < 0) != (b < 0))) return {c, false};
  // c / b == a, with division by -1 taken as a negation so INT64_MIN / -1
  // cannot trap.
  std::int64_t q = (b == -1) ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(c)) : c / b;
  return {c, q == a};
}

std::pair<std::uint64_t, bool> Addu64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t c = a + b;
  return {c, (c > a) == (b > 0)};
}

std::pair<std::uint64_t, bool> Subu64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t c = a - b;
  return {c, (c < a) == (b > 0)};
}

std::int64_t Add64panic(std::int64_t a, std::int64_t b) {
  auto [c, ok] = Add64(a, b);
  if (!ok) throw OverflowError(kAdditionOverflow);
  return c;
}

std::int64_t Mul64panic(std::int64_t a, std::int64_t b) {
  auto [c, ok] = Mul64(a, b);
  if (!ok) throw OverflowError(kMultiplicationOverflow);
  return c;
}

std::uint64_t Addu64panic(std::uint64_t a, std::uint64_t b) {
  auto [c, ok] = Addu64(a, b);
  if (!ok) throw OverflowError(kAdditionOverflow);
  return c;
}

std::uint64_t Subu64panic(std::uint64_t a, std::uint64_t b) {
  auto [c, ok] = Subu64(a, b);
  if (!ok) throw OverflowError(kSubtractionOverflow);
  return c;
}

}  // namespace quorin::overflow
