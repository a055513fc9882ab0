// Signatures of the signature-building library, checked by routes that do
// not share its code: the attribute block is rebuilt here byte by byte, and
// the signature values, certificates and time-stamp tokens are checked with
// the openssl command line.
#include "devsign.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "dev_service.h"
#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/sha256/sha256.h"
#include "test_util.h"

namespace quorin::devsign {
namespace {

// Signs data with freshly made RSA and SM2 identities and checks the results with the openssl
// command line and the package's own PKCS#7 parser. A key set built once per process supplies
// roots, leaves and a time-stamp signer, and its directory holds the PEM files the openssl
// commands read. A test typically signs a digest, parses the envelope, rebuilds the attribute
// block the signature should cover and hands that block to openssl with the leaf certificate.
// Because the key set is shared and mutable, a test that changes it must put it back.
std::string hex(ByteSpan b) { return ossl::hexLower(b); }

Bytes digestOf(std::string_view text) { return *ossl::digestOf("SHA256", asBytes(text)); }

// The 77-byte block of the verifier for a 32-byte digest d, written out.
Bytes expectedBlock(ByteSpan d) {
  // DER header of the description: SEQUENCE of 0x25 = 37 bytes, which is INTEGER 1 (3 bytes) plus
  // the OCTET STRING header (2) and the 32 digest bytes. The lengths are constants, so d must be
  // exactly 32 bytes long.
  Bytes desc = {0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
  desc.insert(desc.end(), d.begin(), d.end());
  // The hash covers all 39 bytes of the description, its outer SEQUENCE header included, not just
  // the contents.
  Bytes md = *ossl::digestOf("SHA256", desc);
  // A SET of 0x4B = 75 bytes holding two attributes: content type (2 + 0x18 = 26 bytes) and
  // message digest (2 + 0x2F = 49 bytes). These 45 bytes end in the OCTET STRING header, so the 32
  // bytes of md complete the 77.
  Bytes block = {0x31, 0x4B, 0x30, 0x18, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                 0x01, 0x09, 0x03, 0x31, 0x0B, 0x06, 0x09, 0x2A, 0x81, 0x1C, 0x87, 0x84,
                 0x1E, 0x0A, 0x09, 0x01, 0x30, 0x2F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                 0xF7, 0x0D, 0x01, 0x09, 0x04, 0x31, 0x22, 0x04, 0x20};
  block.reserve(block.size() + md.size());  // g++ 12 misreads the insert otherwise
  block.insert(block.end(), md.begin(), md.end());
  return block;
}

// A small PKI: an RSA and an SM2 root, a leaf under each, the TSA.
struct Pki {
  test::TempDir dir;
  Identity rsaRoot, sm2Root, rsaLeaf, sm2Leaf;
  Tsa tsa;

  // The roots come first because each leaf, and the time-stamp certificate, is signed with the key
  // of a root that must already exist.
  Pki() {
    rsaRoot = root(KeyType::kRsa, "root-rsa");
    sm2Root = root(KeyType::kSm2, "root-sm2");
    rsaLeaf = leaf(KeyType::kRsa, "leaf-rsa", rsaRoot);
    sm2Leaf = leaf(KeyType::kSm2, "leaf-sm2", sm2Root);
    auto key = generateKey(KeyType::kRsa);
    CertSpec spec;
    spec.commonName = "tsa";
    spec.keyUsage = "critical,digitalSignature";
    // RFC 3161 wants timeStamping to be the only extended key usage and critical; openssl ts
    // -verify rejects a token whose signer certificate lacks this usage.
    spec.extKeyUsage = "critical,timeStamping";
    auto cert = makeCertificate(spec, key->get(), rsaRoot.cert.get(), rsaRoot.key.get());
    EXPECT_TRUE(cert.ok());
    save("tsa", key->get(), cert->get());
    // The key and certificate are moved into the identity here, so saving them has to come before
    // this line.
    tsa.id = *makeIdentity(std::move(*key), std::move(*cert));
  }

  // The name becomes the file name, and the tests spell it out in their openssl commands
  // (leaf-rsa.crt, root-sm2.crt), so renaming an identity means changing those too.
  void save(const std::string& name, EVP_PKEY* key, X509* cert) {
    EXPECT_TRUE(writeFile(dir / (name + ".key"), *keyPem(key), true).ok());
    EXPECT_TRUE(writeFile(dir / (name + ".crt"), *certPem(cert), false).ok());
  }
  Identity root(KeyType type, const std::string& name) {
    auto key = generateKey(type);
    EXPECT_TRUE(key.ok());
    CertSpec spec;
    spec.commonName = name;
    spec.ca = true;
    // No issuer is passed, so the root is signed with its own key and can serve as the -CAfile of
    // the chain checks.
    auto cert = makeCertificate(spec, key->get());
    EXPECT_TRUE(cert.ok()) << cert.error().message();
    save(name, key->get(), cert->get());
    return *makeIdentity(std::move(*key), std::move(*cert));
  }
  Identity leaf(KeyType type, const std::string& name, const Identity& issuer) {
    auto key = generateKey(type);
    CertSpec spec;
    spec.commonName = name;
    spec.keyUsage = "critical,digitalSignature";
    spec.policies = {kPolicyType2};
    auto cert = makeCertificate(spec, key->get(), issuer.cert.get(), issuer.key.get());
    EXPECT_TRUE(cert.ok()) << cert.error().message();
    save(name, key->get(), cert->get());
    return *makeIdentity(std::move(*key), std::move(*cert));
  }
};

// Built on the first call, so key generation is paid for once and a failed expectation in the
// constructor is reported under whichever test ran first.
Pki& pki() {
  static Pki p;  // shared by the tests of this binary
  return p;
}

void expectOpensslVerifies(const std::string& certPath, KeyType type, ByteSpan block,
                           ByteSpan sig) {
  // The helper returns an empty string on success; comparing with "" puts its text into the
  // failure message.
  EXPECT_EQ(test::opensslVerifyBlock(certPath, type, block, sig), "");
}

TEST(DevSign, EncodingsAreTheVerifiersBytes) {
  Bytes d = digestOf("package digest text");
  auto desc = descriptionOf(d);
  ASSERT_TRUE(desc.ok());
  // 39 = 2 (SEQUENCE header) + 3 (INTEGER 1) + 2 (OCTET STRING header) + 32 (digest).
  EXPECT_EQ(desc->size(), 39u);
  EXPECT_EQ(hex(ByteSpan(*desc).subspan(0, 7)), "30250201010420");
  auto block = attributeBlockOf(d);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(hex(*block), hex(expectedBlock(d)));
}

TEST(DevSign, PlainSignaturesVerifyIndependently) {
  auto& p = pki();
  Bytes d = digestOf("some code data");
  for (auto* id : {&p.rsaLeaf, &p.sm2Leaf}) {
    SCOPED_TRACE(id->type == KeyType::kRsa ? "RSA" : "SM2");
    auto sig = signDigest(*id, d);
    ASSERT_TRUE(sig.ok()) << sig.error().message();

    // OpenSSL reads it as PKCS#7 signed data and finds the signer's certificate.
    test::TempDir tmp;
    test::writeFile(tmp / "p7.pem", toPem(*sig));
    auto r = test::sh("openssl pkcs7 -in p7.pem -print_certs -noout", tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string leafName = id->type == KeyType::kRsa ? "leaf-rsa" : "leaf-sm2";
    // The spaces around the equals sign are part of the match, so this depends on how the
    // installed openssl prints names.
    EXPECT_NE(r.out.find("CN = " + leafName), std::string::npos) << r.out;

    auto envelopes = pkcs7::splitEnvelopes(*sig);
    ASSERT_TRUE(envelopes.ok()) << envelopes.error().message();
    // The fatal check guards the front() below, which is undefined on an empty list.
    ASSERT_EQ(envelopes->size(), 1u);
    const auto& sd = envelopes->front();
    EXPECT_EQ(sd.version, 1);
    ASSERT_TRUE(sd.certificates.has_value());
    EXPECT_EQ(hex(sd.certificates->front().fullBytes()), hex(id->der));
    ASSERT_EQ(sd.signerInfos.size(), 1u);
    auto s = pkcs7::parseSignerInfo(sd.signerInfos[0].fullBytes());
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(s->unauthenticatedAttributes.empty());
    ASSERT_EQ(s->authenticatedAttributes.size(), 2u);
    // DER sorts the members of a SET OF by their encoding: 30 18 (content type) comes before 30 2F
    // (message digest).
    EXPECT_EQ(s->authenticatedAttributes[0].type, pkcs7::kOidContentType);
    EXPECT_EQ(s->authenticatedAttributes[1].type, pkcs7::kOidMessageDigest);
    // The content is the description of d.
    auto ci = pkcs7::parseContentInfo(sd.contentInfo.fullBytes());
    ASSERT_TRUE(ci.ok());
    EXPECT_EQ(ci->contentType, pkcs7::kOidElfSignDescription);
    EXPECT_EQ(hex(ci->content.content()), hex(*descriptionOf(d)));

    // The signature covers the attributes encoded as a SET, so the block rebuilt here, with its
    // 0x31 tag, is what openssl must accept.
    expectOpensslVerifies(p.dir / (leafName + ".crt"), id->type, expectedBlock(d),
                          s->encryptedDigest);
  }
}

TEST(DevSign, CertificatesChainAndSm2UsesTheStandardSignerIdentity) {
  auto& p = pki();
  auto rsa = test::sh("openssl verify -CAfile root-rsa.crt leaf-rsa.crt tsa.crt", p.dir.path());
  EXPECT_EQ(rsa.status, 0) << rsa.out << rsa.err;
  auto sm2 =
      test::sh("openssl verify -CAfile root-sm2.crt -vfyopt distid:1234567812345678 leaf-sm2.crt",
               p.dir.path());
  EXPECT_EQ(sm2.status, 0) << sm2.out << sm2.err;
  // SM2 mixes the signer's identity into the signed hash. The same chain must therefore fail under
  // another identity, which shows that the success above really depends on the identity given.
  auto otherId = test::sh("openssl verify -CAfile root-sm2.crt -vfyopt distid:1234 leaf-sm2.crt",
                          p.dir.path());
  EXPECT_NE(otherId.status, 0);
  auto text = test::sh("openssl x509 -in leaf-sm2.crt -noout -text", p.dir.path());
  EXPECT_NE(text.out.find("SM2-with-SM3"), std::string::npos);
  EXPECT_NE(text.out.find("1.2.156.115230.9.8.2.1"), std::string::npos);
}

TEST(DevSign, TimeStampTokenPassesOpensslTsVerify) {
  auto& p = pki();
  Bytes imprint = digestOf("signature value");
  // A fixed clock makes the printed time predictable: 1800000000 seconds after the epoch is 20833
  // days and 8 hours, the 08:00:00 expected below.
  p.tsa.clock = [] { return std::int64_t{1800000000}; };
  auto token = timeStampToken(p.tsa, imprint);
  // Reset before the fatal check, since a failing ASSERT returns from the test and would leave the
  // fixed time in the shared key set.
  p.tsa.clock = nullptr;
  ASSERT_TRUE(token.ok()) << token.error().message();
  test::writeFile(p.dir / "tok.der", asText(*token));
  // -token_in tells openssl that the file is a bare token, not a whole time-stamp response.
  auto r = test::sh(
      "openssl ts -verify -in tok.der -token_in -digest " + hex(imprint) + " -CAfile root-rsa.crt",
      p.dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto text = test::sh("openssl ts -reply -in tok.der -token_in -text", p.dir.path());
  EXPECT_NE(text.out.find("Jan 15 08:00:00 2027 GMT"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(kTsaPolicy), std::string::npos);
  // A different imprint is refused.
  auto wrong = test::sh("openssl ts -verify -in tok.der -token_in -digest " +
                            hex(digestOf("other")) + " -CAfile root-rsa.crt",
                        p.dir.path());
  EXPECT_NE(wrong.status, 0);
}

TEST(DevSign, VariantsCarryTheirAttributesInTheirShapes) {
  auto& p = pki();
  const std::string props = R"({"package":"domain","section":"game"})";
  // The odd length, 3145733 bytes, is not a multiple of any even chunk size, so the chunked digest
  // has to handle a short last chunk.
  Bytes data(3 * 1024 * 1024 + 5, 0x5A);
  Bytes inner = *signDigest(p.rsaLeaf, digestOf("inner"));
  SignOptions opts;
  opts.properties = props;
  opts.trustedPid = true;
  opts.tsa = &p.tsa;
  opts.nestedEnvelopes = {inner};
  auto sig = signData(p.sm2Leaf, data, opts, /*chunkSigner=*/true);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  auto sd = pkcs7::splitEnvelopes(*sig);
  ASSERT_TRUE(sd.ok());
  auto s = pkcs7::parseSignerInfo(sd->front().signerInfos[0].fullBytes());
  ASSERT_TRUE(s.ok());
  const auto& u = s->unauthenticatedAttributes;
  // Fatal because the lines below index u[0] to u[4].
  ASSERT_EQ(u.size(), 5u);
  EXPECT_EQ(u[0].type, pkcs7::kOidChunkDigestSigner);
  EXPECT_EQ(u[1].type, pkcs7::kOidTrustedPid);
  EXPECT_EQ(u[2].type, pkcs7::kOidProperties);
  EXPECT_EQ(u[3].type, pkcs7::kOidTimeStampToken);
  EXPECT_EQ(u[4].type, kOidNestedEnvelope);
  for (int i : {0, 1, 2})
    EXPECT_TRUE(u[i].value.is(der::Class::kUniversal, der::tag::kSequence, true));
  // The shape decides how a value is read further down: the first three are bare SEQUENCEs, parsed
  // from fullBytes(), while these two sit inside a SET, whose header content() leaves out.
  for (int i : {3, 4}) EXPECT_TRUE(u[i].value.is(der::Class::kUniversal, der::tag::kSet, true));

  // The nested chunk signer signs the description of the chunked digest.
  auto chunk = pkcs7::parseSignerInfo(u[0].value.fullBytes());
  ASSERT_TRUE(chunk.ok());
  Bytes chunked = *sha256::chunkSha256(data);
  expectOpensslVerifies(p.dir / "leaf-sm2.crt", KeyType::kSm2, expectedBlock(chunked),
                        chunk->encryptedDigest);

  // Properties: the description wraps the text itself (long form from 128 bytes on).
  auto ext = pkcs7::parseExtendSignInfo(u[2].value.fullBytes());
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->propertiesText, props);
  // expectedBlock does not fit here: its length bytes are fixed for a 32-byte digest and this text
  // has 37 bytes. The block therefore comes from the library, and openssl checks only the
  // signature over it.
  auto block = attributeBlockOf(asBytes(props));
  ASSERT_TRUE(block.ok());
  expectOpensslVerifies(p.dir / "leaf-sm2.crt", KeyType::kSm2, *block, ext->signer.encryptedDigest);
  auto pid = pkcs7::parseExtendSignInfo(u[1].value.fullBytes());
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(pid->trustedPid);

  // The token stamps the signer's signature value.
  auto token = pkcs7::parseTimeStampToken(u[3].value.content());
  ASSERT_TRUE(token.ok()) << token.error().message();
  test::TempDir tmp;
  test::writeFile(tmp / "tok.der", asText(token->encoding));
  // The command runs in a separate directory, so the root certificate is named by its path in the
  // shared one.
  auto r = test::sh("openssl ts -verify -in tok.der -token_in -digest " +
                        hex(digestOf(asText(s->encryptedDigest))) + " -CAfile '" +
                        (p.dir / "root-rsa.crt") + "'",
                    tmp.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  auto nested = pkcs7::splitEnvelopes(u[4].value.content());
  ASSERT_TRUE(nested.ok());
  // The nested envelope must come back byte for byte, as re-encoding it could break its own
  // signature.
  EXPECT_EQ(hex(u[4].value.content()), hex(inner));
}

TEST(DevSign, ExtraAuthenticatedAttributeChangesTheSignedBlock) {
  auto& p = pki();
  Bytes d = digestOf("x");
  // A signing-time attribute (1.2.840.113549.1.9.5) with a UTCTime value.
  Bytes when =
      der::encode(der::Class::kUniversal, der::tag::kUtcTime, false, asBytes("260101000000Z"));
  auto signingTime = pkcs7::makeSetAttribute(*der::Oid::fromString("1.2.840.113549.1.9.5"), when);
  SignOptions opts;
  opts.extraAuthenticated = {signingTime};
  auto parts = buildEnvelope(p.rsaLeaf, d, opts);
  ASSERT_TRUE(parts.ok());
  const auto& auth = parts->signer.authenticatedAttributes;
  ASSERT_EQ(auth.size(), 3u);
  // The value signs the three-attribute block, not the verifier's one.
  std::vector<Bytes> members;
  // The attributes are taken from the envelope itself, so the block includes whatever was really
  // added to the two usual ones.
  for (const auto& a : auth) members.push_back(pkcs7::marshalAttribute(a));
  Bytes block = der::setOf(members);
  expectOpensslVerifies(p.dir / "leaf-rsa.crt", KeyType::kRsa, block,
                        parts->signer.encryptedDigest);
  // The third attribute adds 30 bytes, making the block 107 bytes instead of 77; a signature over
  // it does not match the two-attribute block.
  EXPECT_NE(hex(block), hex(expectedBlock(d)));
}

}  // namespace
}  // namespace quorin::devsign
