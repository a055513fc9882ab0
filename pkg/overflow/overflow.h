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

std::optional<std::int64_t> Add64(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> Mul64(std::int64_t a, std::int64_t b);
inline std::optional<std::int64_t> Add(std::int64_t a, std::int64_t b) { return Add64(a, b); }
inline std::optional<std::int64_t> Mul(std::int64_t a, std::int64_t b) { return Mul64(a, b); }
std::optional<std::uint64_t> Addu64(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> Subu64(std::uint64_t a, std::uint64_t b);

std::int64_t Add64panic(std::int64_t a, std::int64_t b);
std::int64_t Mul64panic(std::int64_t a, std::int64_t b);
inline std::int64_t Addpanic(std::int64_t a, std::int64_t b) { return Add64panic(a, b); }
inline std::int64_t Mulpanic(std::int64_t a, std::int64_t b) { return Mul64panic(a, b); }
std::uint64_t Addu64panic(std::uint64_t a, std::uint64_t b);
std::uint64_t Subu64panic(std::uint64_t a, std::uint64_t b);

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
