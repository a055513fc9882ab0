/*
 * Draws text from one generator shared by all calls, so a later call continues the sequence
 * instead of restarting it.
 */
#include "pkg/random/random.h"

#include <chrono>
#include <random>

namespace quorin::random {
namespace {

std::mt19937_64& generator() {
  static std::mt19937_64 gen(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  return gen;
}

}  // namespace

std::string randomString(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  // Both bounds are inclusive, hence the minus one: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  auto& gen = generator();
  for (int i = 0; i < n; ++i) out.push_back(kAlphabet[pick(gen)]);
  return out;
}

}  // namespace quorin::random
