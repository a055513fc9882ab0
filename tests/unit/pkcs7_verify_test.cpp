// The code-digest check against signatures made by the development
// service's signature library, with certificates from the openssl command
// line, and against one signature value made by the command line alone.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <memory>

#include "devsign.h"
#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/sha256/sha256.h"
#include "test_util.h"

namespace quorin::pkcs7 {
namespace {

// The refusal's message, "" for a signature that verified.
std::string whyNot(const Status& s) { return s.ok() ? "" : s.error().message(); }

using devsign::EnvelopeParts;
using devsign::Identity;
using devsign::SignOptions;

// Nothing nested is trusted, as with an empty trust store.
const CertificatePolicy trustNone = [](X509*) { return false; };
// For tests in which the certificate is not the question.
const CertificatePolicy trustAll = [](X509*) { return true; };

std::string hex(ByteSpan b) { return ossl::hexLower(b); }
Bytes sha(ByteSpan b) { return *sha256::digest(b); }

// Through the envelope splitter, as the flows read a signature.
SignedData split(const Bytes& der) {
  // A failed split is reported here with its reason, so a later mismatch is not mistaken for a
  // verification result.
  auto envelopes = splitEnvelopes(der);
  EXPECT_TRUE(envelopes.ok()) << envelopes.error().message();
  return envelopes->front();
}
// Edited parts are encoded and read back, so the check sees them just as it would see a signature
// from a package.
SignedData split(const EnvelopeParts& parts) { return split(devsign::marshalEnvelope(parts)); }

SignedData signedFor(const Identity& id, ByteSpan data, SignOptions opts = {}) {
  auto der = devsign::signData(id, data, std::move(opts));
  EXPECT_TRUE(der.ok());
  return split(*der);
}

// The envelope is already signed but not yet encoded. A test can change a part afterwards while
// the signature value stays as it was made.
EnvelopeParts partsFor(const Identity& id, ByteSpan digest, const SignOptions& opts = {}) {
  auto parts = devsign::buildEnvelope(id, digest, opts);
  EXPECT_TRUE(parts.ok());
  return std::move(*parts);
}

// The keys and certificates are static: one run of the openssl command line serves every test of
// the suite. Tests work on envelopes built from them and must leave the identities themselves
// unchanged.
class Pkcs7Verify : public ::testing::Test {
 protected:
  // Makes an RSA root with two leaves, one of them with a certificate policy, an SM2 root with its
  // leaf, and a self-signed P-256 certificate. Only the RSA root is copied into store, the
  // directory later loaded as a trust store.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string script = R"SH(
set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa_root.key -out rsa_root.crt \
  -subj "/CN=Test RSA Root" -days 3650 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj "/CN=Test RSA Leaf" 2>/dev/null
openssl x509 -req -in rsa.csr -CA rsa_root.crt -CAkey rsa_root.key -set_serial 2 -days 365 \
  -sha256 -out rsa.crt 2>/dev/null
printf 'certificatePolicies=1.2.156.115230.9.8.2.1\n' > typed.ext
openssl req -new -newkey rsa:2048 -nodes -keyout typed.key -out typed.csr \
  -subj "/CN=Test RSA Typed Leaf" 2>/dev/null
openssl x509 -req -in typed.csr -CA rsa_root.crt -CAkey rsa_root.key -set_serial 4 -days 365 \
  -sha256 -extfile typed.ext -out typed.crt 2>/dev/null
mkdir store && cp rsa_root.crt store/root.crt
openssl ecparam -name SM2 -genkey -noout -out sm2_root.key
openssl req -x509 -new -key sm2_root.key -sm3 -sigopt distid:1234567812345678 \
  -subj "/CN=Test SM2 Root" -days 3650 -out sm2_root.crt \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign
openssl ecparam -name SM2 -genkey -noout -out sm2.key
openssl req -new -key sm2.key -sm3 -sigopt distid:1234567812345678 -subj "/CN=Test SM2 Leaf" \
  -out sm2.csr
openssl x509 -req -in sm2.csr -CA sm2_root.crt -CAkey sm2_root.key -sm3 \
  -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -set_serial 3 -days 365 \
  -out sm2.crt 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key \
  -out ec.crt -subj "/CN=Test P-256" -days 365 -sha256 2>/dev/null
)SH";
    // The script uses relative names, so it has to run inside the temporary directory; set -e
    // turns any failing step into a nonzero status.
    auto r = test::sh(script, dir_->path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto load = [](const std::string& name) {
      auto id = devsign::loadIdentity(*dir_ / (name + ".key"), *dir_ / (name + ".crt"));
      EXPECT_TRUE(id.ok()) << name;
      return new Identity(std::move(*id));
    };
    rsa_ = load("rsa");
    sm2_ = load("sm2");
    typed_ = load("typed");
    auto ec = devsign::readCertFile(*dir_ / "ec.crt");
    ASSERT_TRUE(ec.ok());
    // Only the certificate is kept: nothing signs with the P-256 key, the certificate is put into
    // envelopes signed by others.
    ecDer_ = new Bytes(ossl::certificateDer(ec->get()));
  }
  // After a set-up that stopped early some pointers are still null, and deleting null does
  // nothing.
  static void TearDownTestSuite() {
    delete rsa_;
    delete sm2_;
    delete typed_;
    delete ecDer_;
    delete dir_;
  }

  // A function rather than a constant, because the pointers are set only when the suite starts.
  static std::vector<const Identity*> both() { return {rsa_, sm2_}; }
  static bool isSm2(const Identity* id) { return id->type == devsign::KeyType::kSm2; }
  // The message expected when the signature value itself fails, which depends on the type of the
  // key that checked it.
  static const char* algoError(const Identity* id) {
    return isSm2(id) ? kErrSm2Verify : kErrRsaVerify;
  }

  static test::TempDir* dir_;
  static Identity* rsa_;
  static Identity* sm2_;
  static Identity* typed_;  // RSA leaf whose policy the test store accepts
  static Bytes* ecDer_;     // ECDSA P-256 certificate
};
test::TempDir* Pkcs7Verify::dir_ = nullptr;
Identity* Pkcs7Verify::rsa_ = nullptr;
Identity* Pkcs7Verify::sm2_ = nullptr;
Identity* Pkcs7Verify::typed_ = nullptr;
Bytes* Pkcs7Verify::ecDer_ = nullptr;

TEST_F(Pkcs7Verify, GoodSignatureCoversItsDataOnly) {
  const Bytes data(5000, 0x42);
  for (const Identity* id : both()) {
    SCOPED_TRACE(isSm2(id) ? "SM2" : "RSA");
    SignedData sd = signedFor(*id, data);
    auto ok = signatureCovers(sd, data, trustNone);
    EXPECT_TRUE(ok.ok()) << whyNot(ok);
    EXPECT_EQ(whyNot(ok), "");

    Bytes other = data;
    // One bit in the last of 5000 bytes is enough. The refusal names the digest comparison, not
    // the key's algorithm, since the signature value is still good for its own description.
    other[4999] ^= 1;
    auto bad = signatureCovers(sd, other, trustNone);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(whyNot(bad), kMsgCompareDigest);
  }
}

TEST_F(Pkcs7Verify, SignerAttributeVariants) {
  const Bytes data = test::readBytes(*dir_ / "rsa.crt");
  const Bytes d = sha(data);
  // The signed digest is not that of the data. The data is hashed to d, d is wrapped in a
  // description, and the message digest attribute holds the hash of that description.
  const Bytes md = sha(*marshalElfSignDescription(d));
  Bytes wrongMd = md;
  wrongMd[0] ^= 0xff;
  const Attribute signingTime = makeSetAttribute(
      *der::Oid::fromString("1.2.840.113549.1.9.5"),
      der::encode(der::Class::kUniversal, der::tag::kUtcTime, false, asBytes("260101000000Z")));
  const Attribute wrongDigest = makeSetAttribute(kOidMessageDigest, der::octetString(wrongMd));
  // Both values are the right digest, so a refusal can only come from there being two of them.
  const Attribute twoValues = makeSetAttribute(
      kOidMessageDigest, der::concat({der::octetString(md), der::octetString(md)}));
  const der::Oid sha1 = *der::Oid::fromString("1.3.14.3.2.26");
  // This attribute goes into the list before signing, unlike the edits below, which are made after
  // it.
  SignOptions withTime;
  withTime.extraAuthenticated = {signingTime};

  for (const Identity* id : both()) {
    SCOPED_TRACE(isSm2(id) ? "SM2" : "RSA");
    // The identity with the other type of key, whose certificate is put in front in the last case.
    const Identity* other = isSm2(id) ? rsa_ : sm2_;
    using Edit = void (*)(EnvelopeParts&, const Attribute&, const Attribute&, const der::Oid&,
                          const Identity*);
    // The expected results show what the signature value is checked against. A list changed after
    // signing still verifies when one digest matches, so the bytes checked are not the received
    // list as it stands, and a list with a signing time fails even though the time was signed with
    // it. When another key's certificate comes first, the error is that key's: the first
    // certificate decides.
    struct Case {
      const char* name;
      SignOptions options;
      Edit edit;
      bool verified;
      std::string message;
    } cases[] = {
        {"signing time signed too", withTime, nullptr, false, algoError(id)},
        {"first digest differs, second matches",
         {},
         [](EnvelopeParts& p, const Attribute& wrong, const Attribute&, const der::Oid&,
            const Identity*) {
           // The wrong digest is put in front, so the check has to go on past it to the matching
           // one.
           auto& list = p.signer.authenticatedAttributes;
           list.insert(list.begin(), wrong);
         },
         true,
         ""},
        {"digest SET of two values",
         {},
         [](EnvelopeParts& p, const Attribute&, const Attribute& two, const der::Oid&,
            const Identity*) {
           // The good digest still follows in the list, but a malformed digest attribute ends the
           // check with an error instead of being passed over.
           auto& list = p.signer.authenticatedAttributes;
           list.insert(list.begin(), two);
         },
         false,
         kErrAttrValue},
        {"no digest that matches",
         {},
         [](EnvelopeParts& p, const Attribute& wrong, const Attribute&, const der::Oid&,
            const Identity*) { p.signer.authenticatedAttributes = {wrong}; },
         false,
         kErrCompareSignature},
        {"other digest algorithm identifiers",
         {},
         [](EnvelopeParts& p, const Attribute&, const Attribute&, const der::Oid& alg,
            const Identity*) {
           // All three algorithm identifiers are replaced and the signature still verifies: the
           // algorithms used do not depend on what these fields say.
           p.digestAlgorithm = alg;
           p.signer.digestAlgorithm = *der::RawValue::parse(algorithmIdentifier(alg, true));
           p.signer.digestEncryptionAlgorithm = p.signer.digestAlgorithm;
         },
         true,
         ""},
        {"first certificate of another key",
         {},
         [](EnvelopeParts& p, const Attribute&, const Attribute&, const der::Oid&,
            const Identity* o) { p.certificates.insert(p.certificates.begin(), o->der); },
         false,
         algoError(other)},
    };
    for (const auto& c : cases) {
      // Built anew for each case, so no edit reaches the next one.
      EnvelopeParts parts = partsFor(*id, d, c.options);
      // The lambdas capture nothing, so they fit a plain function pointer, and what they need is
      // passed in. A null edit leaves the envelope as signed.
      if (c.edit) c.edit(parts, wrongDigest, twoValues, sha1, other);
      auto r = signatureCovers(split(parts), data, trustNone);
      EXPECT_EQ(r.ok(), c.verified) << c.name;
      EXPECT_EQ(whyNot(r), c.message) << c.name;
    }
  }
}

TEST_F(Pkcs7Verify, KeysOfTheProfileAndMalformedParts) {
  const Bytes data = {1, 2, 3};
  const Bytes d = sha(data);
  // ECDSA P-256 with SHA-256: not a key of the profile.
  EnvelopeParts ec = partsFor(*rsa_, d);
  // The RSA signature value stays in place. The key type of the certificate alone leads to the
  // refusal.
  ec.certificates = {*ecDer_};
  EXPECT_EQ(whyNot(signatureCovers(split(ec), data, trustNone)), kErrUnsupportedAlgorithm);

  SignedData sd = signedFor(*rsa_, data);
  // Each edit breaks one part of an otherwise good envelope, and the message tells which step
  // refused it. A certificate list that is absent and one that is empty give different messages.
  struct Case {
    const char* name;
    void (*edit)(SignedData&);
    const char* message;
  } cases[] = {
      {"no certificate list", [](SignedData& s) { s.certificates.reset(); }, kMsgParseSignInfo},
      {"empty certificate list", [](SignedData& s) { s.certificates->clear(); },
       kMsgParseCertificate},
      {"a certificate that does not parse",
       [](SignedData& s) {
         // Added behind the good certificate: one entry that does not parse spoils the whole list,
         // even if the signature would not need it. The bad signer below is added in the same way.
         s.certificates->push_back(*der::RawValue::parse(der::sequence({der::null()})));
       },
       kMsgParseCertificate},
      {"no signer", [](SignedData& s) { s.signerInfos.clear(); }, kMsgParseSignInfo},
      {"a signer that does not parse",
       [](SignedData& s) { s.signerInfos.push_back(*der::RawValue::parse(der::sequence({}))); },
       kMsgParseSignInfo},
      {"content info that does not parse",
       [](SignedData& s) { s.contentInfo = *der::RawValue::parse(der::sequence({der::null()})); },
       kMsgParseContentInfo},
      {"description that does not parse",
       [](SignedData& s) {
         // The content info itself is well formed and only holds a NULL, so the failure comes one
         // step later, at the description.
         s.contentInfo = *der::RawValue::parse(setContentInfo(der::null()).first);
       },
       kMsgParseDescription},
  };
  for (const auto& c : cases) {
    SignedData edited = sd;
    c.edit(edited);
    // split also checks that the edited envelope can still be split, so each refusal comes from
    // signatureCovers.
    auto r = signatureCovers(split(marshalEnvelope(edited)), data, trustNone);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(whyNot(r), c.message) << c.name;
  }
}

TEST_F(Pkcs7Verify, Sm2ValueShapes) {
  const Bytes data = {9};
  const Bytes d = sha(data);
  const EnvelopeParts good = partsFor(*sm2_, d);
  const Bytes& value = good.signer.encryptedDigest;
  // The value is r followed by s, 32 bytes each, with no DER around them.
  ASSERT_EQ(value.size(), 64u);
  // Changes nothing but the signature value, so whatever check returns is down to the shape of
  // that value.
  auto check = [&](Bytes v) {
    EnvelopeParts p = good;
    p.signer.encryptedDigest = std::move(v);
    return signatureCovers(split(p), data, trustNone);
  };
  EXPECT_TRUE(check(value).ok());
  // s written with a leading zero byte is the same integer.
  Bytes padded(value.begin(), value.begin() + 32);
  // The zero goes in after byte 32 and makes the value 65 bytes long. That it verifies shows that
  // r is the first 32 bytes and s is everything after them.
  padded.push_back(0);
  padded.insert(padded.end(), value.begin() + 32, value.end());
  EXPECT_TRUE(check(padded).ok());

  // The order n of the SM2 group. A valid r and s lie between 1 and n - 1, so n itself is the
  // smallest value that is too large. BN_hex2bn allocates the number because the pointer is null,
  // and it is freed below.
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
  Bytes n(32);
  // Pads to a fixed 32 bytes, so n can take the place of either half.
  BN_bn2binpad(order, n.data(), 32);
  BN_free(order);
  Bytes rZero = value;
  std::fill(rZero.begin(), rZero.begin() + 32, 0);
  Bytes sIsN(value.begin(), value.begin() + 32);
  sIsN.insert(sIsN.end(), n.begin(), n.end());
  Bytes rIsN = n;
  rIsN.insert(rIsN.end(), value.begin() + 32, value.end());
  // Too short to hold r, r with no byte left for s, r of zero, then s and r equal to n. All of
  // them end in the same message as a signature that is simply wrong.
  const Bytes bad[] = {Bytes{},
                       Bytes(value.begin(), value.begin() + 31),
                       Bytes(value.begin(), value.begin() + 32),
                       rZero,
                       sIsN,
                       rIsN};
  for (const Bytes& b : bad) {
    auto r = check(b);
    EXPECT_FALSE(r.ok()) << b.size();
    EXPECT_EQ(whyNot(r), kErrSm2Verify) << b.size();
  }
}

TEST_F(Pkcs7Verify, ChunkDigestSigner) {
  // The package digest text: 128 hex characters, so one chunk.
  const std::string text = hex(sha(asBytes("control"))) + hex(sha(asBytes("data")));
  const ByteSpan data = asBytes(text);
  // The chunk digest is the hash over the digests of all chunks. With a single chunk that is the
  // hash of the one digest, and the next line confirms it against the library.
  const Bytes chunkDigest = sha(sha(data));
  ASSERT_EQ(hex(chunkDigest), hex(*sha256::chunkSha256(data)));
  const Bytes unrelated(32, 0xee);
  for (const Identity* id : both()) {
    SCOPED_TRACE(isSm2(id) ? "SM2" : "RSA");
    // Signed by the library from the data: verifies.
    auto der = devsign::signData(*id, data, {}, true);
    ASSERT_TRUE(der.ok());
    EXPECT_TRUE(signatureCovers(split(*der), data, trustNone).ok());

    // The outer signer and content info over something else entirely: on
    // this path only the nested signer counts.
    SignOptions o;
    // The outer signature is made over unrelated, so it cannot cover the data. Success therefore
    // has to come through the signer made from this digest.
    o.chunkDigest = chunkDigest;
    SignedData sd = split(partsFor(*id, unrelated, o));
    auto r = signatureCovers(sd, data, trustNone);
    EXPECT_TRUE(r.ok()) << whyNot(r);
    // Empty data has a message of its own, while text one character short is digested and fails in
    // the comparison.
    EXPECT_EQ(whyNot(signatureCovers(sd, {}, trustNone)), kMsgChunkDigest);
    EXPECT_EQ(whyNot(signatureCovers(sd, asBytes(text.substr(1)), trustNone)),
              kErrCompareSignature);

    // A later chunk signer that does not read ends the scan: the one
    // before it stays in use.
    EnvelopeParts p = partsFor(*id, unrelated, o);
    // The value is a SEQUENCE that holds only a NULL, which is no signer info. It is appended, so
    // it is met after the good one.
    p.signer.unauthenticatedAttributes.push_back(
        *makeBareAttribute(kOidChunkDigestSigner, der::sequence({der::null()})));
    EXPECT_TRUE(signatureCovers(split(p), data, trustNone).ok());
  }
}

TEST_F(Pkcs7Verify, NestedEnvelopesNeedThePolicyAndAreBounded) {
  const Bytes data(100, 7);
  // The outer signatures cover this digest and not the data, so only a nested envelope can make
  // the check succeed.
  const Bytes otherDigest(32, 1);
  for (const Identity* id : both()) {
    SCOPED_TRACE(isSm2(id) ? "SM2" : "RSA");
    const Bytes inner = *devsign::signData(*id, data);

    // Under the time-stamp token type an envelope is never followed.
    SignOptions asToken;
    // The same inner signature that is accepted further down. The policy here says yes to
    // everything, so the refusal is due to the attribute type alone.
    asToken.extraUnauthenticated = {devsign::contentInfoAttribute(kOidTimeStampToken, inner)};
    auto token = signatureCovers(split(partsFor(*id, otherDigest, asToken)), data,
                                 [](X509*) { return true; });
    EXPECT_FALSE(token.ok());
    EXPECT_EQ(whyNot(token), kMsgCompareDigest);

    SignOptions o;
    o.nestedEnvelopes = {inner};
    SignedData outer = split(partsFor(*id, otherDigest, o));
    // Counts the calls: for one nested envelope the policy is asked exactly once.
    int asked = 0;
    auto accept = [&](X509*) { return ++asked, true; };
    auto refuse = [&](X509*) { return ++asked, false; };
    EXPECT_TRUE(signatureCovers(outer, data, accept).ok());
    EXPECT_EQ(asked, 1);
    auto refused = signatureCovers(outer, data, refuse);
    EXPECT_FALSE(refused.ok());
    // The nested signature is good, so it is the policy's refusal that gets reported, not a digest
    // mismatch.
    EXPECT_EQ(whyNot(refused), kMsgNestedPolicy);
    // A nested envelope that does not verify reports its own message.
    auto wrongData = signatureCovers(outer, Bytes(3, 0), accept);
    EXPECT_EQ(whyNot(wrongData), kMsgCompareDigest);
  }

  // The system's policy over a trust store: a nested envelope whose first
  // certificate chains to the store with an accepted policy counts; one
  // whose first certificate has no policy does not.
  const auto store = cert::TrustStore::load(*dir_ / "store", *dir_ / "no-app-store");
  // Both conditions have to hold. The lambda keeps a reference to store, so the store must outlive
  // every check that uses it.
  const CertificatePolicy system = [&store](X509* c) {
    cert::CertInfo info = cert::newCert(c);
    return info.checkType() && info.verify(store);
  };
  // Both leaves are issued by the same root, so verify(store) treats them alike, and the
  // certificate policy, which only typed_ has, makes the difference.
  for (const Identity* signer : {typed_, rsa_}) {
    SignOptions o;
    o.nestedEnvelopes = {*devsign::signData(*signer, data)};
    auto r = signatureCovers(split(partsFor(*rsa_, otherDigest, o)), data, system);
    EXPECT_EQ(r.ok(), signer == typed_);
    EXPECT_EQ(whyNot(r), signer == typed_ ? "" : kMsgNestedPolicy);
  }

  // Envelopes inside envelopes: followed down to the bound, not beyond.
  auto chain = [&](int levels) {
    Bytes der = *devsign::signData(*rsa_, data);
    for (int i = 0; i < levels; ++i) {
      SignOptions o;
      o.nestedEnvelopes = {der};
      der = *devsign::signDigest(*rsa_, otherDigest, o);
    }
    return split(der);
  };
  auto yes = [](X509*) { return true; };
  EXPECT_TRUE(signatureCovers(chain(kMaxEnvelopeDepth), data, yes).ok());
  // One level too many leaves the good signature out of reach. The result is then the ordinary
  // digest mismatch, with no message about depth.
  auto deep = signatureCovers(chain(kMaxEnvelopeDepth + 1), data, yes);
  EXPECT_FALSE(deep.ok());
  EXPECT_EQ(whyNot(deep), kMsgCompareDigest);
}

TEST_F(Pkcs7Verify, LegacyPlacementSignature) {
  const Bytes code(3000, 0x90);
  const std::string hexText = hex(sha(code));
  // Signs the way the old layout did: SHA-256 over the given bytes, then RSA with PKCS #1 v1.5
  // padding. What is signed is the hex text of the code's digest, not the code.
  auto legacySign = [&](ByteSpan signedBytes) {
    Bytes digest = sha(signedBytes);
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(rsa_->key.get(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    // Padding and digest can be set only after EVP_PKEY_sign_init. Naming the digest makes OpenSSL
    // put its identifier in front of the hash inside the padding.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    // The capacity on the way in and the real length on the way out: 256 bytes for the 2048-bit
    // key, to which sig is then cut.
    std::size_t len = 512;
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    return sig;
  };
  std::string withZero = hexText;
  // The signed text includes its terminating zero byte, 64 + 1 = 65 bytes. Without it the
  // signature does not verify, as the first case below shows.
  withZero.push_back('\0');
  ASSERT_EQ(withZero.size(), 65u);
  const Bytes good = legacySign(asBytes(withZero));

  const cert::CertInfo rsaCert = cert::newCert(rsa_->cert.get());
  const cert::CertInfo sm2Cert = cert::newCert(sm2_->cert.get());
  const cert::CertInfo ecCert =
      *cert::newCertInfoWithData(asBytes(test::readFile(*dir_ / "ec.crt")));
  EXPECT_EQ(whyNot(signatureCovers(LegacySignature{good, rsaCert}, code, trustAll)), "");

  // The certificate is judged first, by the policy given.
  std::vector<X509*> asked;
  // Records each certificate it is shown and refuses. The signature is good, so the message must
  // come from the policy.
  const CertificatePolicy refuse = [&](X509* c) { return asked.push_back(c), false; };
  EXPECT_EQ(whyNot(signatureCovers(LegacySignature{good, rsaCert}, code, refuse)),
            kErrLegacyCertificate);
  // Compares pointers: the policy is asked once, about the very certificate object that was passed
  // in.
  EXPECT_EQ(asked, std::vector<X509*>{rsaCert.cert.get()});

  const Bytes withoutZero = legacySign(asBytes(hexText));
  Bytes otherCode = code;
  otherCode[0] ^= 1;
  // Holds views and references only, so the signatures, certificates and code above have to
  // outlive the table.
  struct Case {
    const char* name;
    ByteSpan value;
    const cert::CertInfo& certificate;
    ByteSpan code;
    const char* message;
  } cases[] = {
      {"hex text without its zero byte", withoutZero, rsaCert, code, kErrLegacyRsaVerify},
      {"other code", good, rsaCert, otherCode, kErrLegacyRsaVerify},
      {"SM2 certificate", good, sm2Cert, code, kErrLegacySm2Key},
      {"P-256 certificate", good, ecCert, code, kErrUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    // With trustAll the policy cannot be the cause, so each message comes from the key type or the
    // signature value.
    auto r = signatureCovers(LegacySignature{c.value, c.certificate}, c.code, trustAll);
    EXPECT_EQ(whyNot(r), c.message) << c.name;
  }
}

// A signature value made by the openssl command line alone, from the
// profile's recipe: description and attribute block written by
// `openssl asn1parse -genconf`, digests by `openssl dgst`, the value by
// `openssl pkeyutl`. Only the envelope around it is ours.
TEST_F(Pkcs7Verify, SignatureMadeByTheOpensslCommandLineVerifies) {
  test::TempDir work;
  const Bytes data(777, 0x33);
  test::writeFile(work / "data.bin", asText(data));
  // For SM2 the SM3 hash of the block is signed directly, without the signer identity that SM2
  // usually hashes in front of the message. pkeyutl returns a DER pair, and awk pads each number
  // to 64 hex digits, since openssl prints an INTEGER without leading zeros and a short r would
  // otherwise shift s.
  const std::string script = R"SH(
set -e
d=$(openssl dgst -sha256 -r data.bin | cut -c1-64)
printf 'asn1 = SEQUENCE:desc\n[desc]\nversion = INTEGER:1\ndigest = FORMAT:HEX,OCTETSTRING:%s\n' \
  "$d" > desc.cnf
openssl asn1parse -genconf desc.cnf -out desc.der -noout
md=$(openssl dgst -sha256 -r desc.der | cut -c1-64)
cat > block.cnf <<'EOF'
asn1 = SET:attrs
[attrs]
contentType = SEQUENCE:ct
messageDigest = SEQUENCE:md
[ct]
type = OID:1.2.840.113549.1.9.3
value = SET:ctv
[ctv]
v = OID:1.2.156.115230.10.9.1
[md]
type = OID:1.2.840.113549.1.9.4
value = SET:mdv
[mdv]
EOF
echo "v = FORMAT:HEX,OCTETSTRING:$md" >> block.cnf
openssl asn1parse -genconf block.cnf -out block.der -noout
if [ "$SM2" = 1 ]; then
  openssl dgst -sm3 -binary block.der > e.bin
  openssl pkeyutl -sign -inkey "$KEY" -in e.bin -out sig.der
  # r || s, 32 bytes each, as hex
  openssl asn1parse -inform DER -in sig.der | awk -F: '/INTEGER/ { printf "%64s", $NF }' \
    | tr ' ' 0 > sig.hex
else
  openssl dgst -sha256 -binary block.der > h.bin
  openssl pkeyutl -sign -inkey "$KEY" -pkeyopt digest:sha256 -in h.bin -out sig.bin
  od -An -v -tx1 sig.bin | tr -d ' \n' > sig.hex
fi
)SH";
  // Both rounds share one directory. Each run of the script rewrites the files that the round
  // reads.
  for (const Identity* id : both()) {
    SCOPED_TRACE(isSm2(id) ? "SM2" : "RSA");
    const std::string key = *dir_ / (isSm2(id) ? "sm2.key" : "rsa.key");
    auto r =
        test::sh("KEY='" + key + "' SM2=" + (isSm2(id) ? "1" : "0") + "\n" + script, work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes desc = test::readBytes(work / "desc.der");
    const Bytes block = test::readBytes(work / "block.der");
    // The same sizes as our own encodings of a 32 byte digest, 39 and 77. A mismatch here means
    // the script's recipe differs, before any signature is looked at.
    ASSERT_EQ(desc.size(), 39u);
    ASSERT_EQ(block.size(), 77u);
    const std::string sigHex = test::readFile(work / "sig.hex");
    Bytes sig;
    // Two hex digits make one byte; an odd character at the end would be left out.
    for (std::size_t i = 0; i + 1 < sigHex.size(); i += 2) {
      sig.push_back(static_cast<std::uint8_t>(std::stoi(sigHex.substr(i, 2), nullptr, 16)));
    }

    // The envelope: our frame around the command line's bytes.
    EnvelopeParts p = partsFor(*id, sha(data));
    p.contentInfo = setContentInfo(desc).first;
    p.signer.authenticatedAttributes.clear();
    der::Reader blockReader(block);
    auto members = blockReader.set();
    ASSERT_TRUE(members.ok());
    while (!members->empty()) {
      // parseAttribute wants the complete element, tag and length included, so it gets the
      // encoding and not just the content.
      auto a = parseAttribute(members->next()->encoding);
      ASSERT_TRUE(a.ok());
      p.signer.authenticatedAttributes.push_back(*a);
    }
    p.signer.encryptedDigest = sig;
    SignedData sd = split(p);
    auto result = signatureCovers(sd, data, trustNone);
    EXPECT_TRUE(result.ok()) << whyNot(result);
    // Same length, other bytes: shows that the check above depended on the data.
    EXPECT_EQ(whyNot(signatureCovers(sd, Bytes(777, 0x34), trustNone)), kMsgCompareDigest);
  }
}

// The bytes are read as a magnitude without a sign: no bytes at all give zero, leading zeros do
// not count, so 00 01 00 is 256, and ff is 255 where a DER INTEGER would make it -1.
TEST(Pkcs7BigInt, UnsignedBigEndian) {
  EXPECT_TRUE(BN_is_zero(bigIntFromBytes({}).get()));
  const Bytes b = {0x00, 0x01, 0x00};
  EXPECT_EQ(BN_get_word(bigIntFromBytes(b).get()), 256u);
  const Bytes high = {0xff};
  EXPECT_EQ(BN_get_word(bigIntFromBytes(high).get()), 255u);
}

}  // namespace
}  // namespace quorin::pkcs7
