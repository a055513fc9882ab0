// Strict DER (X.690) reading and writing over byte spans.
//
// Reading: a Reader is a forward-only cursor over a span. Every element it
// yields has been checked to lie wholly inside the input; lengths must be
// definite and minimal, tags minimal, and nesting is bounded, so a crafted
// input can neither make us read outside it nor recurse without limit.
// Nothing is allocated on the strength of a declared length.
//
// Writing: small functions that return complete encodings, with definite
// minimal lengths (long form from 128 bytes on) and SET OF in DER order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::der {

enum class Class : std::uint8_t {
  kUniversal = 0,
  kApplication = 1,
  kContextSpecific = 2,
  kPrivate = 3,
};

// Universal tag numbers used in this code base.
namespace tag {
inline constexpr std::uint32_t kBoolean = 1;
inline constexpr std::uint32_t kInteger = 2;
inline constexpr std::uint32_t kBitString = 3;
inline constexpr std::uint32_t kOctetString = 4;
inline constexpr std::uint32_t kNull = 5;
inline constexpr std::uint32_t kOid = 6;
inline constexpr std::uint32_t kEnumerated = 10;
inline constexpr std::uint32_t kUtf8String = 12;
inline constexpr std::uint32_t kSequence = 16;
inline constexpr std::uint32_t kSet = 17;
inline constexpr std::uint32_t kNumericString = 18;
inline constexpr std::uint32_t kPrintableString = 19;
inline constexpr std::uint32_t kT61String = 20;
inline constexpr std::uint32_t kIa5String = 22;
inline constexpr std::uint32_t kUtcTime = 23;
inline constexpr std::uint32_t kGeneralizedTime = 24;
inline constexpr std::uint32_t kUniversalString = 28;
inline constexpr std::uint32_t kBmpString = 30;
}  // namespace tag

// How deep constructed elements may nest below the outermost Reader. Real
// signatures stay well under 20 levels.
inline constexpr int kMaxDepth = 64;

// Error texts of the reader (shown after a caller's own prefix).
inline constexpr const char* kErrTruncated = "der: truncated element";
inline constexpr const char* kErrTagForm = "der: malformed tag";
inline constexpr const char* kErrIndefinite = "der: indefinite length";
inline constexpr const char* kErrLengthForm = "der: non-minimal length";
inline constexpr const char* kErrTooLong = "der: length exceeds input";
inline constexpr const char* kErrUnexpected = "der: unexpected tag";
inline constexpr const char* kErrTrailing = "der: trailing data";
inline constexpr const char* kErrTooDeep = "der: nesting too deep";
inline constexpr const char* kErrInteger = "der: malformed integer";
inline constexpr const char* kErrBoolean = "der: malformed boolean";
inline constexpr const char* kErrOid = "der: malformed object identifier";
inline constexpr const char* kErrEmpty = "der: no element";
inline constexpr const char* kErrNull = "der: malformed null";
inline constexpr const char* kErrString = "der: malformed string";

// One element, viewed inside the input it was read from.
struct Element {
  Class cls = Class::kUniversal;
  std::uint32_t tag = 0;
  bool constructed = false;
  ByteSpan content;   // the content octets
  ByteSpan encoding;  // identifier, length and content: the complete element

  bool is(Class c, std::uint32_t t, bool cons) const {
    return cls == c && tag == t && constructed == cons;
  }
  bool isUniversal(std::uint32_t t, bool cons) const { return is(Class::kUniversal, t, cons); }
};

// An element that owns its bytes: what records keep after the input is gone.
struct RawValue {
  Class cls = Class::kUniversal;
  std::uint32_t tag = 0;
  bool constructed = false;
  Bytes full;                 // the complete encoding
  std::size_t headerLen = 0;  // identifier and length octets at the front of `full`

  ByteSpan fullBytes() const { return full; }
  ByteSpan content() const { return ByteSpan(full).subspan(headerLen); }
  bool empty() const { return full.empty(); }
  bool is(Class c, std::uint32_t t, bool cons) const {
    return !empty() && cls == c && tag == t && constructed == cons;
  }

  static RawValue from(const Element& e);
  // Builds the element with the given identifier around `content`.
  static RawValue make(Class c, std::uint32_t t, bool cons, ByteSpan content);
  // Reads exactly one element that must fill `encoding`.
  static Result<RawValue> parse(ByteSpan encoding);
  // A view of this value as an Element (valid while the RawValue lives).
  Element view() const;
};

// Base-128 octets of the longest subidentifier that Oid::toString renders
// (448 bits; a UUID arc takes 19).
inline constexpr std::size_t kMaxRenderedArcOctets = 64;

// An OBJECT IDENTIFIER, held as its content octets (so equality is exact).
struct Oid {
  Bytes der;

  // "1.2.840.113549.1.9.4"; fails for malformed text.
  static Result<Oid> fromString(std::string_view dotted);
  static Oid fromArcs(std::initializer_list<std::uint64_t> arcs);
  // Validates content octets as read from an element.
  static Result<Oid> fromContent(ByteSpan content);
  // The dotted text. Empty when a subidentifier is longer than
  // kMaxRenderedArcOctets: turning a huge arc into decimal costs time
  // quadratic in its length, and an identifier read from a signature may be
  // as long as the signature. No identifier we look up comes near the bound.
  std::string toString() const;
  bool empty() const { return der.empty(); }
  friend bool operator==(const Oid&, const Oid&) = default;
};

class Reader {
 public:
  explicit Reader(ByteSpan input, int depth = 0) : in_(input), depth_(depth) {}

  bool empty() const { return pos_ == in_.size(); }
  ByteSpan rest() const { return in_.subspan(pos_); }
  int depth() const { return depth_; }

  // The next element, whatever it is. The cursor moves past it.
  Result<Element> next();
  // The next element without moving; empty when none or malformed.
  std::optional<Element> peek() const;
  bool peekIs(Class c, std::uint32_t t, bool cons) const;

  // The next element, which must have this identifier.
  Result<Element> expect(Class c, std::uint32_t t, bool cons);
  // The next element when it has this identifier; nothing (and no move)
  // otherwise. Fails only for a malformed element.
  Result<std::optional<Element>> optional(Class c, std::uint32_t t, bool cons);

  // Enters a constructed element with this identifier: a Reader over its
  // content, one level deeper.
  Result<Reader> enter(Class c, std::uint32_t t);
  Result<Reader> sequence() { return enter(Class::kUniversal, tag::kSequence); }
  Result<Reader> set() { return enter(Class::kUniversal, tag::kSet); }
  // A Reader over the content of an element already read.
  Result<Reader> into(const Element& e) const;

  Result<ByteSpan> octetString();
  Result<Oid> oid();
  // The two's-complement content octets of an INTEGER, checked minimal.
  Result<ByteSpan> integer();
  // An INTEGER that fits in 64 bits.
  Result<std::int64_t> smallInteger();
  Result<bool> boolean();
  Status null();
  // A character string of any of the string types (UTF8String, PrintableString,
  // IA5String, T61String, NumericString); its bytes as they are.
  Result<std::string> string();

  // Succeeds when every byte was consumed.
  Status finish() const;

 private:
  ByteSpan in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Reads the single element that makes up all of `input`.
Result<Element> parseOne(ByteSpan input);

// Checks that `input` is exactly one well-formed element, constructed
// elements of universal or context class checked down to the depth limit.
Status validate(ByteSpan input);

// ---- Writing ----

void appendHeader(Bytes& out, Class c, std::uint32_t t, bool cons, std::size_t contentLen);
Bytes encode(Class c, std::uint32_t t, bool cons, ByteSpan content);

Bytes concat(std::initializer_list<ByteSpan> parts);
Bytes sequence(std::initializer_list<ByteSpan> parts);
Bytes sequenceOf(const std::vector<Bytes>& parts);
// A SET whose members stay in the given order (a SET of distinct types).
Bytes set(std::initializer_list<ByteSpan> parts);
// A SET OF: members in DER order (ascending bytes, a prefix first).
Bytes setOf(std::vector<Bytes> parts);
// The DER order of SET OF members: unsigned bytes compared in turn, a
// proper prefix first.
bool lessBytes(ByteSpan a, ByteSpan b);

Bytes integer(std::int64_t value);
// A non-negative INTEGER from a big-endian magnitude.
Bytes unsignedInteger(ByteSpan magnitude);
Bytes boolean(bool value);
Bytes null();
Bytes octetString(ByteSpan content);
Bytes oid(const Oid& id);
Bytes utf8String(std::string_view text);
// [n] EXPLICIT around a complete encoding.
Bytes explicitTag(std::uint32_t n, ByteSpan inner);
// [n] IMPLICIT constructed around content octets.
Bytes implicitConstructed(std::uint32_t n, ByteSpan content);

}  // namespace quorin::der
