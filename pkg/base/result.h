// Errors as values: every operation that can fail returns a Result<T>
// holding either its value or an Error with the message users see.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorin {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A condition that callers must recognise by identity rather than by text.
// Define one as a namespace-scope constant and compare with Error::is().
struct ErrorTag {
  const char* text;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorTag& tag) : message_(tag.text), tag_(&tag) {}  // NOLINT: implicit by design
  // A recognisable condition whose text says more than the tag's own, such
  // as which limit ran out.
  Error(const ErrorTag& tag, std::string message) : message_(std::move(message)), tag_(&tag) {}

  const std::string& message() const { return message_; }
  const ErrorTag* tag() const { return tag_; }
  bool is(const ErrorTag& tag) const { return tag_ == &tag; }

 private:
  std::string message_;
  const ErrorTag* tag_ = nullptr;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}    // NOLINT
  Result(const ErrorTag& tag) : v_(std::in_place_index<1>, Error(tag)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}    // NOLINT
  Result(const ErrorTag& tag) : e_(Error(tag)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace quorin

// Early returns that keep the happy path straight. Both work in any function
// returning a Result<U> or a Status: the failure travels up as its Error, tag
// and all. Plain statements (no statement expressions), so g++ and clang agree.
//
//   RETURN_IF_ERROR(file.seek(0));
//   ASSIGN_OR_RETURN(auto fd, sys::openRead(path));
//   ASSIGN_OR_RETURN(header, parseHeader(bytes));  // assigns an existing name
//
// ASSIGN_OR_RETURN expands to more than one statement: write it on its own,
// not as the body of an unbraced if, and not with a structured binding.
#define QUORIN_RESULT_CONCAT_INNER(a, b) a##b
#define QUORIN_RESULT_CONCAT(a, b) QUORIN_RESULT_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                                                              \
  do {                                                                                     \
    if (auto quorin_status_ = (expr); !quorin_status_.ok()) return quorin_status_.error(); \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr) \
  QUORIN_ASSIGN_OR_RETURN_IMPL(QUORIN_RESULT_CONCAT(quorin_result_, __COUNTER__), lhs, expr)

#define QUORIN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()
