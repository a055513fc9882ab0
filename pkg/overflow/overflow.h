// Overflow-guarded 64-bit arithmetic for every offset computed from a file.
// The plain forms give the result, or nothing when it does not fit; the
// *panic forms throw
// OverflowError, which the ELF operations catch at their own boundary and
// turn into the error value "addition overflow", "subtraction overflow" or
// "multiplication overflow".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "pkg/base/result.h"

namespace quorin::overflow {

inline constexpr const char* kAdditionOverflow = "addition overflow";
inline constexpr const char* kSubtractionOverflow = "subtraction overflow";
inline constexpr const char* kMultiplicationOverflow = "multiplication overflow";

class OverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<std::int64_t> add64(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> mul64(std::int64_t a, std::int64_t b);
inline std::optional<std::int64_t> add(std::int64_t a, std::int64_t b) { return add64(a, b); }
inline std::optional<std::int64_t> mul(std::int64_t a, std::int64_t b) { return mul64(a, b); }
std::optional<std::uint64_t> addU64(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> subU64(std::uint64_t a, std::uint64_t b);

std::int64_t add64OrPanic(std::int64_t a, std::int64_t b);
std::int64_t mul64OrPanic(std::int64_t a, std::int64_t b);
inline std::int64_t addOrPanic(std::int64_t a, std::int64_t b) { return add64OrPanic(a, b); }
inline std::int64_t mulOrPanic(std::int64_t a, std::int64_t b) { return mul64OrPanic(a, b); }
std::uint64_t addU64OrPanic(std::uint64_t a, std::uint64_t b);
std::uint64_t subU64OrPanic(std::uint64_t a, std::uint64_t b);

// Runs f, turning an OverflowError into an Error value with its message.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const OverflowError& e) {
    return Error(e.what());
  }
}

}  // namespace quorin::overflow
