/*
 * Checks the DER writer and reader against encodings written out in hex. Writer tests compare the
 * produced bytes with the expected ones, and the length test also reads them back through
 * parseOne. Reader tests feed in bytes that break one rule of the encoding and expect a refusal,
 * often with the exact error, or walk a structure element by element, where each read moves the
 * reader on. Object identifiers are tested in both directions, between text and content octets.
 */
#include "pkg/der/der.h"

#include <gtest/gtest.h>

#include "pkg/ossl/ossl.h"

namespace quorin::der {
namespace {

// Turns hex digits into bytes. Blanks may stand between bytes but not inside one, since only the
// first position of a pair is tested for them. A single digit left at the end is dropped, and
// other characters are not rejected.
Bytes unhex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Together with the loop's step of two this moves on by one, so the next pair starts right
      // behind the blank.
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}
std::string hex(ByteSpan b) { return ossl::hexLower(b); }

TEST(DerWriter, LengthsAreMinimalInBothForms) {
  // The lengths lie on both sides of each change of form: 127 is the last to fit one byte, 128
  // needs 81 80, and 256 needs 82 01 00.
  struct Case {
    std::size_t len;
    std::string header;
  } cases[] = {{0, "0400"},     {127, "047f"},     {128, "048180"},
               {255, "0481ff"}, {256, "04820100"}, {65536, "0483010000"}};
  for (const auto& c : cases) {
    Bytes content(c.len, 0xab);
    Bytes enc = octetString(content);
    // The content is the last c.len bytes, so what is left in front is the tag and the length.
    EXPECT_EQ(hex(ByteSpan(enc).first(enc.size() - c.len)), c.header) << c.len;
    auto back = parseOne(enc);
    ASSERT_TRUE(back.ok()) << c.len;
    EXPECT_EQ(back->content.size(), c.len);
    EXPECT_EQ(back->encoding.size(), enc.size());
  }
}

TEST(DerWriter, Primitives) {
  EXPECT_EQ(hex(integer(0)), "020100");
  EXPECT_EQ(hex(integer(1)), "020101");
  EXPECT_EQ(hex(integer(127)), "02017f");
  // 128 needs a zero byte in front, because 80 alone would read as -128. In the same way -129
  // takes two bytes, ff7f.
  EXPECT_EQ(hex(integer(128)), "02020080");
  EXPECT_EQ(hex(integer(-1)), "0201ff");
  EXPECT_EQ(hex(integer(-129)), "0202ff7f");
  // The zero in front stays because ff has its top bit set and would make the number negative. No
  // bytes at all are written as the number 0.
  EXPECT_EQ(hex(unsignedInteger(unhex("00ff01"))), "020300ff01");
  EXPECT_EQ(hex(unsignedInteger({})), "020100");
  EXPECT_EQ(hex(boolean(true)), "0101ff");
  EXPECT_EQ(hex(null()), "0500");
  EXPECT_EQ(hex(utf8String("hi")), "0c026869");
  EXPECT_EQ(hex(explicitTag(0, integer(1))), "a003020101");
  // Tag numbers from 31 up do not fit the first byte and follow in base 128. For 300 that is 2 *
  // 128 + 44, so 82 2c, where the top bit of 82 says that another byte follows.
  EXPECT_EQ(hex(encode(Class::kContextSpecific, 31, false, {})), "9f1f00");
  EXPECT_EQ(hex(encode(Class::kPrivate, 300, true, {})), "ff822c00");
}

TEST(DerWriter, SetOfSortsByEncodingPrefixFirst) {
  // Sorted as plain bytes: 020105, 040100, 0401ff, 04020000. The length byte takes part, so the
  // longer string comes last although its content is all zeros. Together they are 3 + 3 + 3 + 4 =
  // 13 bytes, the 0d in the header.
  Bytes a = unhex("0401ff"), b = unhex("040100"), c = unhex("0402 0000"), d = unhex("0201 05");
  EXPECT_EQ(hex(setOf({a, b, c, d})), "310d0201050401000401ff04020000");
  // A plain SET keeps the order given.
  EXPECT_EQ(hex(set({a, b})), "31060401ff040100");
  // A key that is a proper prefix of another sorts first.
  Bytes p = unhex("0c0161"), q = unhex("0c016162");
  EXPECT_EQ(hex(setOf({q, p})), hex(concat({unhex("3107"), p, q})));
}

TEST(DerOid, TextAndEncoding) {
  // The first two arcs share one number: 1.2 gives 40 + 2 = 42, which is 2a, and 2.999 gives 80 +
  // 999 = 1079 = 8 * 128 + 55, which is 88 37.
  struct Case {
    const char* text;
    const char* der;
  } cases[] = {
      {"1.2.840.113549.1.9.4", "2a864886f70d010904"},
      {"1.2.156.115230.10.9.1", "2a811c87841e0a0901"},
      {"1.2.156.10197.1.501", "2a811ccf55018375"},
      {"2.999.3", "8837 03"},
      {"0.0", "00"},
  };
  for (const auto& c : cases) {
    auto id = Oid::fromString(c.text);
    ASSERT_TRUE(id.ok()) << c.text;
    EXPECT_EQ(hex(id->der), hex(unhex(c.der))) << c.text;
  }
  // Arcs beyond 64 bits are refused as text, but their encoding (a UUID
  // arc here) still reads and prints.
  EXPECT_FALSE(Oid::fromString("2.25.340282366920938463463374607431768211455").ok());
  Bytes big = unhex("69 83ffffffffffffffffffffffffffffffffff7f");
  auto read = Oid::fromContent(big);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->toString(), "2.25.340282366920938463463374607431768211455");
  EXPECT_EQ(Oid::fromArcs({1, 2, 840, 113549, 1, 9, 3}).toString(), "1.2.840.113549.1.9.3");
  EXPECT_EQ(Oid::fromContent(unhex("8837 03"))->toString(), "2.999.3");

  // Besides empty arcs and non-digits these cover a first arc above 2, a second arc above 39 below
  // a first arc of 1, a leading zero, and a single arc.
  for (const char* bad : {"", "1", "1.", ".1", "3.1", "1.40", "1.02", "1.2.x", "1..2"}) {
    EXPECT_FALSE(Oid::fromString(bad).ok()) << bad;
  }
  // Refused are empty content, an arc that begins with the padding octet 80, and an arc whose last
  // octet still announces another one.
  for (const char* bad : {"", "2a86", "2a8086", "80 01"}) {
    EXPECT_FALSE(Oid::fromContent(unhex(bad)).ok()) << bad;
  }
}

// An identifier read from a signature can be as long as the signature; its
// text must not cost time quadratic in that length.
TEST(DerOid, HugeArcsAreNotRendered) {
  // 2.25 followed by one arc of `octets` base-128 octets.
  auto arcOf = [](std::size_t octets) {
    // 69 is 105 = 80 + 25, so the text begins with 2.25. The 81 and the closing 7f count as two of
    // the octets, so the argument must be at least 2.
    Bytes c = {0x69};
    c.push_back(0x81);
    c.insert(c.end(), octets - 2, 0xff);
    c.push_back(0x7f);
    return *Oid::fromContent(c);
  };
  struct Case {
    std::size_t octets;
    bool rendered;
  } cases[] = {{19, true},
               {kMaxRenderedArcOctets, true},
               {kMaxRenderedArcOctets + 1, false},
               {20000, false}};
  for (const auto& c : cases) {
    const std::string text = arcOf(c.octets).toString();
    // An arc over the limit gives an empty text and no error, so callers must be ready for an
    // empty result from a valid identifier.
    EXPECT_EQ(!text.empty(), c.rendered) << c.octets;
    if (c.rendered) {
      EXPECT_TRUE(text.starts_with("2.25.")) << c.octets;
    }
  }
  // Many ordinary arcs are fine, however many.
  Bytes many = {0x2a};
  // 86 48 is 6 * 128 + 72 = 840. The limit applies to one arc, not to the whole identifier, so
  // 50000 of these are still rendered.
  for (int i = 0; i < 50000; ++i) many.insert(many.end(), {0x86, 0x48});
  EXPECT_FALSE(Oid::fromContent(many)->toString().empty());
}

TEST(DerReader, RefusesMalformedEncodings) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", kErrEmpty},
      {"04", kErrTruncated},
      {"0402 00", kErrTooLong},
      {"0480 0000", kErrIndefinite},
      {"048101 00", kErrLengthForm},             // long form below 128
      {"0482007f", kErrLengthForm},              // leading zero length byte
      {"0489 010000000000000000", kErrTooLong},  // nine length bytes
      {"0488 ffffffffffffffff", kErrTooLong},    // huge, would wrap a size
      {"04ff", kErrTooLong},
      {"1f1e00", kErrTagForm},          // high form for a small number
      {"1f801f00", kErrTagForm},        // non-minimal tag
      {"1f8f8f8f8f0f00", kErrTagForm},  // tag beyond 28 bits
      {"1f8f", kErrTruncated},
      {"0400 00", kErrTrailing},
  };
  // The exact error matters, not just the refusal. parseOne wants a single element and nothing
  // behind it, so "0400 00" fails with kErrTrailing although the element itself is sound.
  for (const auto& c : cases) {
    auto r = parseOne(unhex(c.in));
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

TEST(DerReader, TypedReadsAreStrict) {
  // The bytes stay in a local while fn runs, since the Reader is built over them.
  auto read = [](std::string_view h, auto fn) {
    Bytes b = unhex(h);
    Reader r(b);
    return fn(r);
  };
  auto intOk = [&](std::string_view h) {
    return read(h, [](Reader& r) { return r.integer().ok(); });
  };
  // Only the shortest form is accepted: 0080 is 128 and needs its zero, but 007f is 127 with a
  // byte too many, and ff80 is -128, which fits in 80 alone.
  EXPECT_TRUE(intOk("020100"));
  EXPECT_TRUE(intOk("02020080"));
  EXPECT_FALSE(intOk("0200"));
  EXPECT_FALSE(intOk("0202007f"));
  EXPECT_FALSE(intOk("0202ff80"));
  EXPECT_FALSE(intOk("2201 00"));  // constructed INTEGER
  EXPECT_EQ(read("0202ff7f", [](Reader& r) { return *r.smallInteger(); }), -129);
  // Nine octets holding 2 to the power 64, in minimal form but too large for smallInteger.
  EXPECT_FALSE(read("0209 010000000000000000", [](Reader& r) { return r.smallInteger().ok(); }));
  EXPECT_TRUE(read("0101ff", [](Reader& r) { return *r.boolean(); }));
  EXPECT_FALSE(read("010101", [](Reader& r) { return r.boolean().ok(); }));
  EXPECT_FALSE(read("0501 00", [](Reader& r) { return r.null().ok(); }));
  EXPECT_EQ(read("1302 4142", [](Reader& r) { return *r.string(); }), "AB");
  EXPECT_FALSE(read("0402 4142", [](Reader& r) { return r.string().ok(); }));
}

TEST(DerReader, WalksStructuresForwardAndKeepsRawElements) {
  // SEQUENCE { INTEGER 1, [0] { OCTET STRING 01 }, [1] IMPLICIT 02 }
  Bytes in = sequence({integer(1), explicitTag(0, octetString(unhex("01"))),
                       encode(Class::kContextSpecific, 1, false, unhex("02"))});
  Reader top(in);
  auto seq = top.sequence();
  ASSERT_TRUE(seq.ok());
  // sequence() has moved top past the whole element, so nothing is left here even though none of
  // the children have been read.
  EXPECT_TRUE(top.finish().ok());
  EXPECT_EQ(*seq->smallInteger(), 1);
  // An absent optional is a success with no value and uses nothing up, which is why the [0]
  // element is still there for the next call.
  auto absent = seq->optional(Class::kContextSpecific, 3, true);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto zero = seq->optional(Class::kContextSpecific, 0, true);
  ASSERT_TRUE(zero.ok() && zero->has_value());
  RawValue raw = RawValue::from(**zero);
  EXPECT_EQ(hex(raw.fullBytes()), "a003040101");
  EXPECT_EQ(hex(raw.content()), "040101");
  EXPECT_TRUE(raw.is(Class::kContextSpecific, 0, true));
  auto one = seq->next();
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->is(Class::kContextSpecific, 1, false));
  EXPECT_TRUE(seq->finish().ok());
  // At the end next() is an error and not an empty result, so loops have to ask empty() first.
  EXPECT_FALSE(seq->next().ok());

  // A child that claims more than its parent holds is refused even though
  // the bytes exist further on in the input.
  Bytes lying = unhex("3003 0405 00 0000 000000");
  // The sequence holds three bytes, 04 05 00. Its child claims five bytes of content with one left
  // in the parent, and the zeros behind the sequence must not be used to make up the rest.
  Reader r(lying);
  auto s = r.sequence();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->next().error().message(), kErrTooLong);

  EXPECT_EQ(hex(RawValue::make(Class::kUniversal, tag::kSet, true, unhex("0500")).fullBytes()),
            "31020500");
}

TEST(DerReader, NestingIsBounded) {
  Bytes deep = null();
  for (int i = 0; i < kMaxDepth + 5; ++i) deep = sequence({deep});
  EXPECT_EQ(validate(deep).error().message(), kErrTooDeep);
  Bytes fine = null();
  for (int i = 0; i < 10; ++i) fine = sequence({fine});
  EXPECT_TRUE(validate(fine).ok());

  // Opening the levels one by one must meet the same limit as validate, so the depth has to pass
  // from a reader to the readers it hands out.
  Reader r(deep);
  Result<Reader> cur = r.sequence();
  int levels = 1;
  while (cur.ok() && !cur->empty()) {
    cur = cur->sequence();
    ++levels;
  }
  EXPECT_FALSE(cur.ok());
  EXPECT_EQ(cur.error().message(), kErrTooDeep);
  // The count includes the attempt that failed: kMaxDepth sequences open, and the next one is
  // refused.
  EXPECT_EQ(levels, kMaxDepth + 1);
}

}  // namespace
}  // namespace quorin::der
