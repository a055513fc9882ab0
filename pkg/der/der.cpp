/*
 * Decodes and builds DER elements in memory. On the reading side every path goes through
 * readHeader, which checks one identifier and length against the remaining input, and readElement,
 * which turns the result into spans of that input; Reader adds a position and a nesting depth on
 * top. Elements and spans it hands out borrow the caller's buffer, so that buffer must outlive
 * them, while RawValue and Oid copy their bytes. On the writing side the builders work from the
 * inside out: the content is encoded first, because appendHeader needs its final size, and encode
 * then puts the header in front.
 */
#include "pkg/der/der.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quorin::der {
namespace {

// Filled only by readHeader, which returns one only when headerLen + contentLen fits in the span
// it was given. readElement relies on that to slice without checks of its own.
struct Header {
  Class cls;
  std::uint32_t tag;
  bool constructed;
  std::size_t headerLen;
  std::size_t contentLen;
};

// Decodes the identifier and length octets at the start of `in` and checks
// that the content fits in what follows.
Result<Header> readHeader(ByteSpan in) {
  if (in.empty()) return Error(kErrEmpty);
  std::size_t pos = 0;
  const std::uint8_t id = in[pos++];
  // The identifier octet holds the class in its top two bits, the constructed flag in bit 0x20 and
  // the tag in the low five. For example 0xa0 gives class 2 (context-specific), constructed, tag
  // 0. headerLen stays 0 until the length octets have been read.
  Header h{static_cast<Class>(id >> 6), static_cast<std::uint32_t>(id & 0x1f), (id & 0x20) != 0, 0,
           0};
  if (h.tag == 0x1f) {
    // High tag number form: base-128, minimal, and only for numbers >= 31.
    std::uint32_t value = 0;
    for (int count = 0;; ++count) {
      if (pos >= in.size()) return Error(kErrTruncated);
      const std::uint8_t b = in[pos++];
      // A first octet of 0x80 contributes only leading zero bits, so the same number would have a
      // shorter form.
      if (count == 0 && b == 0x80) return Error(kErrTagForm);
      if (count == 4) return Error(kErrTagForm);  // beyond 28 bits
      value = (value << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    // Numbers below 31 fit in the identifier octet itself, so the long form is refused for them;
    // each tag then has a single accepted encoding.
    if (value < 0x1f) return Error(kErrTagForm);
    h.tag = value;
  }
  if (pos >= in.size()) return Error(kErrTruncated);
  const std::uint8_t first = in[pos++];
  std::size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else if (first == 0x80) {
    return Error(kErrIndefinite);
  } else {
    const std::size_t n = first & 0x7f;
    // Capping n at the width of size_t keeps the shift loop below from pushing high bits out of
    // len. n is at least 1 here, because 0x80 was handled above.
    if (n > sizeof(std::size_t) || n == 0x7f) return Error(kErrTooLong);
    if (in.size() - pos < n) return Error(kErrTruncated);
    // A leading zero octet means fewer length octets would do. The check on the line above
    // guarantees that in[pos] exists.
    if (in[pos] == 0) return Error(kErrLengthForm);
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    // Lengths below 128 must use the short form. So 82 01 2c is read as 300, while 81 7f is
    // refused.
    if (len < 0x80) return Error(kErrLengthForm);
  }
  // Comparing with what remains, rather than adding pos and len, avoids an overflow when the
  // declared length is close to the maximum.
  if (len > in.size() - pos) return Error(kErrTooLong);
  h.headerLen = pos;
  h.contentLen = len;
  return h;
}

Result<Element> readElement(ByteSpan in) {
  auto h = readHeader(in);
  if (!h) return h.error();
  Element e;
  e.cls = h->cls;
  e.tag = h->tag;
  e.constructed = h->constructed;
  e.encoding = in.first(h->headerLen + h->contentLen);
  e.content = e.encoding.subspan(h->headerLen);
  return e;
}

// Walks the siblings in `in` and recurses into each constructed one, whatever its class; contents
// of primitive elements are not looked at. depth is the level of `in` itself, and the check before
// the recursive call is what bounds the stack. Empty content passes, since the loop does not run.
Status validateAt(ByteSpan in, int depth) {
  Reader r(in, depth);
  while (!r.empty()) {
    auto e = r.next();
    if (!e) return e.error();
    if (e->constructed) {
      if (depth + 1 > kMaxDepth) return Error(kErrTooDeep);
      if (auto s = validateAt(e->content, depth + 1); !s) return s;
    }
  }
  return {};
}

// The types Reader::string accepts. kBmpString and kUniversalString fall to the default: their
// characters take several bytes each, and string() returns bytes unconverted.
bool isStringTag(std::uint32_t t) {
  switch (t) {
    case tag::kUtf8String:
    case tag::kPrintableString:
    case tag::kIa5String:
    case tag::kT61String:
    case tag::kNumericString:
      return true;
    default:
      return false;
  }
}

// Collects 7-bit groups from the lowest up, then writes them in reverse with the continuation bit
// on all but the last. 840 is collected as 48, 06 and written as 86 48. The do-while gives zero
// its one octet, and ten groups are enough for 64 bits.
void appendBase128(Bytes& out, std::uint64_t v) {
  std::uint8_t buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(buf[--n] | 0x80);
  out.push_back(buf[0]);
}

// Decimal text of a big-endian base-2^32 number (destroys it).
std::string bigDecimal(std::vector<std::uint32_t> limbs) {
  std::string digits;
  auto isZero = [&] {
    return std::all_of(limbs.begin(), limbs.end(), [](std::uint32_t x) { return x == 0; });
  };
  if (isZero()) return "0";
  while (!isZero()) {
    std::uint64_t rem = 0;
    for (auto& limb : limbs) {
      const std::uint64_t cur = (rem << 32) | limb;
      limb = static_cast<std::uint32_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

// ---- RawValue ----

RawValue RawValue::from(const Element& e) {
  RawValue v;
  v.cls = e.cls;
  v.tag = e.tag;
  v.constructed = e.constructed;
  v.full.assign(e.encoding.begin(), e.encoding.end());
  // content is the tail of encoding, so the difference in size is exactly the header.
  v.headerLen = e.encoding.size() - e.content.size();
  return v;
}

RawValue RawValue::make(Class c, std::uint32_t t, bool cons, ByteSpan content) {
  RawValue v;
  v.cls = c;
  v.tag = t;
  v.constructed = cons;
  appendHeader(v.full, c, t, cons, content.size());
  v.headerLen = v.full.size();
  v.full.insert(v.full.end(), content.begin(), content.end());
  return v;
}

// Copies the bytes only after parseOne has accepted them, so the result does not depend on
// `encoding` afterwards.
Result<RawValue> RawValue::parse(ByteSpan encoding) {
  auto e = parseOne(encoding);
  if (!e) return e.error();
  return from(*e);
}

Element RawValue::view() const {
  Element e;
  e.cls = cls;
  e.tag = tag;
  e.constructed = constructed;
  e.encoding = full;
  e.content = content();
  return e;
}

// ---- Oid ----

Result<Oid> Oid::fromContent(ByteSpan content) {
  // The last octet must end a subidentifier, so its continuation bit has to be clear. Together
  // with the check in the loop this guarantees that the stored octets split into whole, minimal
  // subidentifiers.
  if (content.empty() || (content.back() & 0x80) != 0) return Error(kErrOid);
  bool start = true;
  for (std::uint8_t b : content) {
    if (start && b == 0x80) return Error(kErrOid);  // non-minimal subidentifier
    start = (b & 0x80) == 0;
  }
  return Oid{Bytes(content.begin(), content.end())};
}

// With fewer than two arcs the result is an empty Oid, as there is no first subidentifier to form.
// The range checks of fromString are not made here, so the arcs must already be valid.
Oid Oid::fromArcs(std::initializer_list<std::uint64_t> arcs) {
  Oid id;
  auto it = arcs.begin();
  if (arcs.size() < 2) return id;
  const std::uint64_t first = *it++;
  const std::uint64_t second = *it++;
  appendBase128(id.der, first * 40 + second);
  for (; it != arcs.end(); ++it) appendBase128(id.der, *it);
  return id;
}

Result<Oid> Oid::fromString(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::size_t pos = 0;
  // The bound is <= so that a part is also read at the very end: empty text and a trailing dot
  // both produce an empty part, which is refused below.
  while (pos <= dotted.size()) {
    const std::size_t dot = std::min(dotted.find('.', pos), dotted.size());
    const std::string_view part = dotted.substr(pos, dot - pos);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The whole part has to be consumed as a number that fits in 64 bits, and leading zeros are
    // refused, so "1.02" fails.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() ||
        (part.size() > 1 && part[0] == '0')) {
      return Error(kErrOid);
    }
    arcs.push_back(v);
    pos = dot + 1;
  }
  // The first two arcs share one number, 40 * X + Y. Y must stay below 40 when X is 0 or 1, or
  // else 1.40 and 2.0 would both become 80. The last condition keeps the sum from overflowing,
  // since 40 * X is at most 80.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
      arcs[1] > UINT64_MAX - 80) {
    return Error(kErrOid);
  }
  Oid id;
  appendBase128(id.der, arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) appendBase128(id.der, arcs[i]);
  return id;
}

std::string Oid::toString() const {
  // This first pass measures every subidentifier before any conversion starts, so an overlong one
  // costs only a linear scan.
  std::size_t run = 0;
  for (std::uint8_t b : der) {
    if (++run > kMaxRenderedArcOctets) return {};
    if ((b & 0x80) == 0) run = 0;
  }
  std::string out;
  std::vector<std::uint32_t> limbs;  // the current subidentifier, base 2^32, big-endian
  bool first = true;
  // Multiplies the number by 128 and adds the next seven bits, working from the lowest limb up. A
  // carry left over at the top becomes a new leading limb: {0x02000000} shifted with 0 becomes {1,
  // 0}.
  auto shiftIn = [&](std::uint8_t seven) {
    std::uint32_t carry = seven;
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
      const std::uint64_t cur = (static_cast<std::uint64_t>(*it) << 7) | carry;
      *it = static_cast<std::uint32_t>(cur);
      carry = static_cast<std::uint32_t>(cur >> 32);
    }
    if (carry != 0) limbs.insert(limbs.begin(), carry);
  };
  for (std::uint8_t b : der) {
    // Starting from a zero limb lets an arc of value 0 print as "0" and keeps limbs.back() valid
    // below.
    if (limbs.empty()) limbs.push_back(0);
    shiftIn(b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      // The first subidentifier packs two arcs: 40 * X + Y, X at most 2.
      first = false;
      const bool small = limbs.size() == 1 || std::all_of(limbs.begin(), limbs.end() - 1,
                                                          [](std::uint32_t x) { return x == 0; });
      const std::uint32_t low = limbs.back();
      // Below 80, X is 0 or 1 and division recovers both arcs: 42 gives "1.2". From 80 on X must
      // be 2, and Y may be of any size: 1079 gives "2.999".
      if (small && low < 80) {
        out.append(std::to_string(low / 40)).append(".").append(std::to_string(low % 40));
      } else {
        // Subtract 80 from the multi-limb value.
        std::uint64_t borrow = 80;
        // Schoolbook subtraction from the lowest limb. {1, 10} minus 80 becomes {0, 4294967226};
        // the leading zero limb does no harm to bigDecimal.
        for (auto it = limbs.rbegin(); it != limbs.rend() && borrow; ++it) {
          if (*it >= borrow) {
            *it -= static_cast<std::uint32_t>(borrow);
            borrow = 0;
          } else {
            *it = static_cast<std::uint32_t>((std::uint64_t{1} << 32) + *it - borrow);
            borrow = 1;
          }
        }
        out.append("2.").append(bigDecimal(limbs));
      }
    } else {
      out.append(".").append(bigDecimal(limbs));
    }
    limbs.clear();
  }
  return out;
}

// ---- Reader ----

Result<Element> Reader::next() {
  auto e = readElement(in_.subspan(pos_));
  if (!e) return e.error();
  pos_ += e->encoding.size();
  return e;
}

std::optional<Element> Reader::peek() const {
  auto e = readElement(in_.subspan(pos_));
  if (!e) return std::nullopt;
  return *e;
}

bool Reader::peekIs(Class c, std::uint32_t t, bool cons) const {
  auto e = peek();
  return e && e->is(c, t, cons);
}

// The cursor moves only once the identifier matches, so after kErrUnexpected a caller can still
// try another type at the same place. The typed readers below check the content after this call,
// so when they refuse malformed content the cursor is already past the element.
Result<Element> Reader::expect(Class c, std::uint32_t t, bool cons) {
  auto e = readElement(in_.subspan(pos_));
  if (!e) return e.error();
  if (!e->is(c, t, cons)) return Error(kErrUnexpected);
  pos_ += e->encoding.size();
  return e;
}

Result<std::optional<Element>> Reader::optional(Class c, std::uint32_t t, bool cons) {
  // The end of input counts as absence here; readElement would report it as kErrEmpty.
  if (empty()) return std::optional<Element>();
  auto e = readElement(in_.subspan(pos_));
  if (!e) return e.error();
  if (!e->is(c, t, cons)) return std::optional<Element>();
  pos_ += e->encoding.size();
  return std::optional<Element>(*e);
}

Result<Reader> Reader::into(const Element& e) const {
  if (depth_ + 1 > kMaxDepth) return Error(kErrTooDeep);
  return Reader(e.content, depth_ + 1);
}

Result<Reader> Reader::enter(Class c, std::uint32_t t) {
  // Checked before expect, so that a refusal for depth leaves the cursor where it was.
  if (depth_ + 1 > kMaxDepth) return Error(kErrTooDeep);
  auto e = expect(c, t, true);
  if (!e) return e.error();
  return Reader(e->content, depth_ + 1);
}

Result<ByteSpan> Reader::octetString() {
  auto e = expect(Class::kUniversal, tag::kOctetString, false);
  if (!e) return e.error();
  return e->content;
}

Result<Oid> Reader::oid() {
  auto e = expect(Class::kUniversal, tag::kOid, false);
  if (!e) return e.error();
  return Oid::fromContent(e->content);
}

Result<ByteSpan> Reader::integer() {
  auto e = expect(Class::kUniversal, tag::kInteger, false);
  if (!e) return e.error();
  const ByteSpan c = e->content;
  if (c.empty()) return Error(kErrInteger);
  // If the first nine bits are all equal, the first octet only repeats the sign and must not be
  // there. 00 80 (128) is accepted, while 00 7f and ff 80 are refused.
  if (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xff && (c[1] & 0x80)))) {
    return Error(kErrInteger);
  }
  return c;
}

Result<std::int64_t> Reader::smallInteger() {
  auto c = integer();
  if (!c) return c.error();
  if (c->size() > 8) return Error(kErrInteger);
  // Starting with all ones for a negative number extends the sign as the octets are shifted in:
  // the single octet 80 becomes -128. integer() has ruled out empty content, so the first octet
  // exists.
  std::uint64_t v = ((*c)[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : *c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

Result<bool> Reader::boolean() {
  auto e = expect(Class::kUniversal, tag::kBoolean, false);
  if (!e) return e.error();
  // DER allows only ff for true, so other nonzero values are refused.
  if (e->content.size() != 1 || (e->content[0] != 0 && e->content[0] != 0xff)) {
    return Error(kErrBoolean);
  }
  return e->content[0] == 0xff;
}

Status Reader::null() {
  auto e = expect(Class::kUniversal, tag::kNull, false);
  if (!e) return e.error();
  if (!e->content.empty()) return Error(kErrNull);
  return {};
}

Result<std::string> Reader::string() {
  auto e = readElement(in_.subspan(pos_));
  if (!e) return e.error();
  if (e->cls != Class::kUniversal || e->constructed || !isStringTag(e->tag)) {
    return Error(kErrUnexpected);
  }
  pos_ += e->encoding.size();
  return std::string(asText(e->content));
}

Status Reader::finish() const {
  if (!empty()) return Error(kErrTrailing);
  return {};
}

Result<Element> parseOne(ByteSpan input) {
  Reader r(input);
  auto e = r.next();
  if (!e) return e.error();
  if (auto s = r.finish(); !s) return s.error();
  return e;
}

Status validate(ByteSpan input) {
  auto e = parseOne(input);
  if (!e) return e.error();
  // The outermost element is level 0, so its content is walked as level 1.
  if (e->constructed) return validateAt(e->content, 1);
  return {};
}

// ---- Writing ----

void appendHeader(Bytes& out, Class c, std::uint32_t t, bool cons, std::size_t contentLen) {
  const std::uint8_t id =
      static_cast<std::uint8_t>((static_cast<unsigned>(c) << 6) | (cons ? 0x20 : 0));
  if (t < 0x1f) {
    out.push_back(static_cast<std::uint8_t>(id | t));
  } else {
    out.push_back(id | 0x1f);
    appendBase128(out, t);
  }
  if (contentLen < 0x80) {
    out.push_back(static_cast<std::uint8_t>(contentLen));
    return;
  }
  // The length octets are collected lowest first and written in reverse, after an octet holding
  // their count: 300 becomes 82 01 2c.
  std::uint8_t buf[sizeof(std::size_t)];
  int n = 0;
  for (std::size_t v = contentLen; v != 0; v >>= 8) buf[n++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(buf[--n]);
}

Bytes encode(Class c, std::uint32_t t, bool cons, ByteSpan content) {
  Bytes out;
  // The extra 16 bytes cover the longest header, so the content is appended without a
  // reallocation.
  out.reserve(content.size() + 16);
  appendHeader(out, c, t, cons, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::initializer_list<ByteSpan> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  Bytes out;
  out.reserve(total);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each part must already be a complete encoding; the parts are joined as they are and not checked.
Bytes sequence(std::initializer_list<ByteSpan> parts) {
  return encode(Class::kUniversal, tag::kSequence, true, concat(parts));
}

Bytes sequenceOf(const std::vector<Bytes>& parts) {
  Bytes content;
  for (const auto& p : parts) content.insert(content.end(), p.begin(), p.end());
  return encode(Class::kUniversal, tag::kSequence, true, content);
}

Bytes set(std::initializer_list<ByteSpan> parts) {
  return encode(Class::kUniversal, tag::kSet, true, concat(parts));
}

bool lessBytes(ByteSpan a, ByteSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Skips memcmp when either span is empty, since its data pointer may then be null.
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
  }
  return a.size() < b.size();
}

// Taken by value because the parts are sorted in place. Equal members are all kept.
Bytes setOf(std::vector<Bytes> parts) {
  std::sort(parts.begin(), parts.end(),
            [](const Bytes& a, const Bytes& b) { return lessBytes(a, b); });
  Bytes content;
  for (const auto& p : parts) content.insert(content.end(), p.begin(), p.end());
  return encode(Class::kUniversal, tag::kSet, true, content);
}

Bytes integer(std::int64_t value) {
  std::uint8_t buf[8];
  auto u = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    buf[i] = static_cast<std::uint8_t>(u);
    u >>= 8;
  }
  int start = 0;
  // Drops leading octets that only repeat the sign, by the same rule Reader::integer enforces. 128
  // keeps its zero octet and is written as 02 02 00 80, while -128 becomes 02 01 80. Stopping at 7
  // leaves one octet for 0 and -1.
  while (start < 7 && ((buf[start] == 0x00 && (buf[start + 1] & 0x80) == 0) ||
                       (buf[start] == 0xff && (buf[start + 1] & 0x80) != 0))) {
    ++start;
  }
  return encode(Class::kUniversal, tag::kInteger, false, ByteSpan(buf + start, 8 - start));
}

Bytes unsignedInteger(ByteSpan magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  magnitude = magnitude.subspan(skip);
  Bytes content;
  // A zero octet is added when the top bit is set, as the number would otherwise read as negative,
  // and when nothing is left after stripping, because zero still needs one content octet.
  if (magnitude.empty() || (magnitude[0] & 0x80)) content.push_back(0);
  content.insert(content.end(), magnitude.begin(), magnitude.end());
  return encode(Class::kUniversal, tag::kInteger, false, content);
}

Bytes boolean(bool value) {
  const std::uint8_t b = value ? 0xff : 0x00;
  return encode(Class::kUniversal, tag::kBoolean, false, ByteSpan(&b, 1));
}

Bytes null() { return encode(Class::kUniversal, tag::kNull, false, {}); }

Bytes octetString(ByteSpan content) {
  return encode(Class::kUniversal, tag::kOctetString, false, content);
}

Bytes oid(const Oid& id) { return encode(Class::kUniversal, tag::kOid, false, id.der); }

Bytes utf8String(std::string_view text) {
  return encode(Class::kUniversal, tag::kUtf8String, false, asBytes(text));
}

// `inner` keeps its own header inside the new one: a NULL under [0] becomes a0 02 05 00.
Bytes explicitTag(std::uint32_t n, ByteSpan inner) {
  return encode(Class::kContextSpecific, n, true, inner);
}

// Here the context tag replaces the original header, so `content` must come without one. The bytes
// are built just as in explicitTag; passing a complete encoding would produce the explicit form.
Bytes implicitConstructed(std::uint32_t n, ByteSpan content) {
  return encode(Class::kContextSpecific, n, true, content);
}

}  // namespace quorin::der
