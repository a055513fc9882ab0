/*
 * Checks the DER encodings of the signature format byte by byte, then the way back through the
 * parsers. The tests build up from the inside: the digest description, the content info around it,
 * the two signed attributes, the signer info, and at last the whole envelope, several of which may
 * stand one after another. No signature is verified here: keys, digests and signature values are
 * filler.
 */
#include <gtest/gtest.h>

#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"

namespace quorin::pkcs7 {
namespace {

std::string hex(ByteSpan b) { return ossl::hexLower(b); }
// Counts up from first, so a swapped or missing byte shows in the hex: filled(32, 0xa0) runs from
// a0 to bf.
Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

TEST(Pkcs7Description, ExactEncodings) {
  Bytes digest = filled(32, 0xa0);
  auto d = marshalElfSignDescription(digest);
  ASSERT_TRUE(d.ok());
  // Two header bytes, three for the version INTEGER, two for the OCTET STRING header and 32 of
  // digest: 2 + 3 + 2 + 32 = 39.
  EXPECT_EQ(d->size(), 39u);
  EXPECT_EQ(hex(*d), "30250201010420" + hex(digest));

  const std::uint8_t one = 0x01;
  EXPECT_EQ(hex(*marshalElfSignDescription(ByteSpan(&one, 1))), "3006020101040101");

  // From 128 bytes on, a DER length needs the long form. 200 is written 81 c8, and the outer
  // content of 3 + 3 + 200 = 206 bytes is 81 ce, so 9 bytes come before the text.
  std::string text(200, 'p');
  auto longForm = marshalElfSignDescription(asBytes(text));
  EXPECT_EQ(hex(ByteSpan(*longForm).first(9)), "3081ce0201010481c8");
  EXPECT_EQ(longForm->size(), 9u + 200u);

  auto back = parseElfSignDescription(*longForm);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(asText(back->codeDigest.content()), text);
}

TEST(Pkcs7ContentInfo, WrapsTheDescription) {
  Bytes desc = *marshalElfSignDescription(filled(32, 0));
  // setContentInfo returns the encoding and the parsed form together. The a0 27 in the expected
  // bytes is the explicit [0] wrapper around the 39 byte description.
  auto [encoding, ci] = setContentInfo(desc);
  EXPECT_EQ(ci.contentType, kOidElfSignDescription);
  EXPECT_EQ(hex(encoding),
            "3034"
            "06092a811c87841e0a0901"
            "a027" +
                hex(desc));
  auto back = parseContentInfo(encoding);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(hex(back->content.content()), hex(desc));
}

// The block is what gets signed, so its bytes must not depend on the order of adding. Its size is
// 2 + 26 + 49: the SET header, the content type attribute and the digest attribute. The shorter
// one sorts first, as 30 18 comes before 30 2f.
TEST(Pkcs7Attributes, BlockIsSeventySevenBytesWhateverTheOrder) {
  Bytes digest = filled(32, 0x10);
  const std::string expected =
      "314b"
      "3018"
      "06092a864886f70d010903"
      "310b"
      "06092a811c87841e0a0901"
      "302f"
      "06092a864886f70d010904"
      "3122"
      "0420" +
      hex(digest);

  auto [enc, ci] = setContentInfo(*marshalElfSignDescription(digest));
  auto built = ci.addAttribute(digest);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->second.size(), 77u);
  EXPECT_EQ(hex(built->second), expected);
  ASSERT_EQ(built->first.size(), 2u);
  EXPECT_EQ(built->first[0].type, kOidContentType);

  // Added the other way round: the same list and the same block.
  AttributeBuilder reversed;
  reversed.add(kOidMessageDigest, digest);
  reversed.add(kOidContentType, kOidElfSignDescription);
  auto list = reversed.marshal();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->at(0).type, kOidContentType);
  EXPECT_EQ(hex(*AttributeList{*list}.marshalAttributes()), expected);
  // Even an unsorted list is written in DER order.
  std::vector<Attribute> swapped{list->at(1), list->at(0)};
  EXPECT_EQ(hex(*AttributeList{swapped}.marshalAttributes()), expected);

  // The set sorts by encoded bytes, and len, less and swap are the steps a sort needs.
  AttributeSet set;
  set.items.push_back({Bytes{0x30, 0x02}, {}});
  set.items.push_back({Bytes{0x30}, {}});
  EXPECT_EQ(set.len(), 2u);
  EXPECT_TRUE(set.less(1, 0));  // a proper prefix sorts first
  set.swap(0, 1);
  EXPECT_TRUE(set.less(0, 1));
}

// A signer complete enough to encode and parse. Its digests and signature value belong to nothing,
// so it can be compared but not verified.
SignerInfo sampleSigner() {
  SignerInfo s;
  s.issuerAndSerialNumber.issuerName = *der::RawValue::parse(der::sequence({der::set(
      {der::sequence({der::oid(*der::Oid::fromString("2.5.4.3")), der::utf8String("Test CA")})})}));
  // 9c has its top bit set, so DER needs the leading zero to keep the number positive. The round
  // trip below expects that zero to survive.
  s.issuerAndSerialNumber.serialNumber = {0x00, 0x9c, 0x01};
  s.digestAlgorithm = *der::RawValue::parse(algorithmIdentifier(kOidSha256, true));
  s.digestEncryptionAlgorithm = *der::RawValue::parse(algorithmIdentifier(kOidRsaEncryption, true));
  auto [enc, ci] = setContentInfo(*marshalElfSignDescription(Bytes(32, 7)));
  s.authenticatedAttributes = ci.addAttribute(Bytes(32, 9))->first;
  s.encryptedDigest = Bytes(256, 0x5a);
  return s;
}

TEST(Pkcs7SignerInfo, RoundTripsAndKeepsUnauthenticatedOrder) {
  // The extension carries a full signer of its own, so parsing it exercises the signer code one
  // level down.
  SignerInfo s = sampleSigner();
  ExtendSignInfo ext{true, "{\"package\":\"x\"}", sampleSigner()};
  Bytes extEnc = marshalExtendSignInfo(ext);
  // Bare values first, then a SET-wrapped one: the order is kept.
  s.unauthenticatedAttributes.push_back(*makeBareAttribute(kOidProperties, extEnc));
  s.unauthenticatedAttributes.push_back(*makeBareAttribute(kOidTrustedPid, extEnc));
  s.unauthenticatedAttributes.push_back(makeSetAttribute(kOidTimeStampToken, der::null()));

  Bytes enc = marshalSignerInfo(s);
  auto back = parseSignerInfo(enc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Encoding the parsed form again and comparing the bytes covers every field at once.
  EXPECT_EQ(hex(marshalSignerInfo(*back)), hex(enc));
  EXPECT_EQ(hex(back->issuerAndSerialNumber.serialNumber), "009c01");
  ASSERT_EQ(back->unauthenticatedAttributes.size(), 3u);
  EXPECT_EQ(back->unauthenticatedAttributes[0].type, kOidProperties);
  EXPECT_EQ(back->unauthenticatedAttributes[2].type, kOidTimeStampToken);

  auto extBack = parseExtendSignInfo(back->unauthenticatedAttributes[0].value.fullBytes());
  ASSERT_TRUE(extBack.ok());
  EXPECT_TRUE(extBack->trustedPid);
  EXPECT_EQ(extBack->propertiesText, ext.propertiesText);
  EXPECT_EQ(hex(extBack->signer.encryptedDigest), hex(Bytes(256, 0x5a)));

  // Wrapped in a SET, the properties value is no ExtendSignInfo.
  Attribute wrapped = makeSetAttribute(kOidProperties, extEnc);
  EXPECT_FALSE(parseExtendSignInfo(wrapped.value.fullBytes()).ok());

  // Trailing bytes, a missing version, or an attribute with two values fail.
  Bytes trailing = enc;
  trailing.push_back(0);
  EXPECT_FALSE(parseSignerInfo(trailing).ok());
  // Cuts off the outer header and the version. With more than 255 bytes of content, enc[1] is
  // 0x82, so 2 + 2 header bytes go, then the 3 bytes of the INTEGER.
  Bytes noVersion(enc.begin() + 2 + (enc[1] & 0x80 ? (enc[1] & 0x7f) : 0) + 3, enc.end());
  // A new SEQUENCE header (tag 16) with the right length goes around the rest, so the missing
  // version is the only thing wrong.
  EXPECT_FALSE(parseSignerInfo(der::encode(der::Class::kUniversal, 16, true, noVersion)).ok());
  Bytes twoValues = der::sequence({der::oid(kOidMessageDigest), der::set({}), der::set({})});
  EXPECT_FALSE(parseAttribute(twoValues).ok());
}

TEST(Pkcs7Envelope, SplitsConsecutiveEnvelopes) {
  SignedData sd;
  sd.digestAlgorithms.push_back(*der::RawValue::parse(algorithmIdentifier(kOidSha256, true)));
  sd.contentInfo =
      *der::RawValue::parse(setContentInfo(*marshalElfSignDescription(Bytes(32, 1))).first);
  // Placeholders, since splitting does not parse certificates. Sorted as a SET, 30 00 would come
  // before 30 02 05 00, so the check below can tell that the given order was kept.
  sd.certificates = std::vector<der::RawValue>{*der::RawValue::parse(der::sequence({der::null()})),
                                               *der::RawValue::parse(der::sequence({}))};
  sd.signerInfos.push_back(*der::RawValue::parse(marshalSignerInfo(sampleSigner())));
  Bytes one = marshalEnvelope(sd);
  Bytes two = der::concat({one, one});

  auto split = splitEnvelopes(two);
  ASSERT_TRUE(split.ok()) << split.error().message();
  ASSERT_EQ(split->size(), 2u);
  // The second envelope is examined, which also shows that the first one ended at the right byte.
  const SignedData& got = split->at(1);
  EXPECT_EQ(got.version, 1);
  ASSERT_TRUE(got.certificates.has_value());
  EXPECT_EQ(hex(got.certificates->at(0).fullBytes()), "30020500");  // order kept
  EXPECT_FALSE(got.crls.has_value());
  ASSERT_EQ(got.signerInfos.size(), 1u);
  EXPECT_EQ(hex(marshalEnvelope(got)), hex(one));

  // Every proper prefix is refused (under ASan: without reading past it).
  for (std::size_t n = 0; n < one.size(); ++n) {
    Bytes prefix(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_FALSE(splitEnvelopes(prefix).ok()) << n;
  }
  EXPECT_EQ(splitEnvelopes({}).error().message(), kErrNoEnvelope);
  Bytes truncated(one.begin(), one.end() - 1);
  EXPECT_FALSE(splitEnvelopes(truncated).ok());
  Bytes garbageAfter = one;
  // A single stray byte after a complete envelope makes the whole input fail; the good envelope is
  // not returned.
  garbageAfter.push_back(0x00);
  EXPECT_FALSE(splitEnvelopes(garbageAfter).ok());

  SignedData v2 = sd;
  v2.version = 2;
  EXPECT_EQ(splitEnvelopes(marshalEnvelope(v2)).error().message(), kErrVersion);
  // Another content type: refused at the top, read when nested.
  Bytes other = one;
  other[12] ^= 0x01;  // last byte of the signedData identifier
  EXPECT_EQ(splitEnvelopes(other).error().message(), kErrNotSignedData);
  EXPECT_TRUE(parseEnvelope(other, false).ok());
}

}  // namespace
}  // namespace quorin::pkcs7
