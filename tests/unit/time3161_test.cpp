/*
 * Tests RFC 3161 time stamping from the algorithm registry up to whole responses, along with the
 * start-up wait for kernel entropy. The token tests share one set of certificates: a TokenSpec
 * describes a token, the builder turns it into DER, parseSignedData() reads it back, and
 * verifyCertificate() and verifySignature() judge it. The failure tables bend a good spec in one
 * respect and compare the error's tag or text, so a refusal for another reason does not count as a
 * pass.
 */
#include "pkg/time3161/time3161.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "test_util.h"
#include "tsa_fixture.h"

namespace quorin::time3161 {
namespace {

using test::CertAndKey;
using test::TokenSpec;

// ---- Registry ----

TEST(Registry, HashLookups) {
  auto sha256 = hashAlgorithmByOid("2.16.840.1.101.3.4.2.1");
  ASSERT_TRUE(sha256.ok());
  EXPECT_EQ(sha256->name, "SHA256");
  EXPECT_EQ(ossl::hexLower(*sha256->hash.sum(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto sha224 = hashAlgorithmByOid("2.16.840.1.101.3.4.2.4");
  ASSERT_TRUE(sha224.ok());
  EXPECT_EQ(sha224->name, "SHA224");
  EXPECT_EQ(sha224->hash.sum(asBytes("abc"))->size(), 28u);

  // Known to the registry but without an implementation: the lookup succeeds, and it is
  // available() and sum() that say no. Callers therefore have to tell an unknown algorithm from
  // one that cannot be computed.
  for (const char* none : {"1.2.840.113549.2.2", "1.2.840.113549.2.4", "2.16.840.1.101.3.4.2.11",
                           "2.16.840.1.101.3.4.2.12"}) {
    auto h = hashAlgorithmByOid(none);
    ASSERT_TRUE(h.ok()) << none;
    EXPECT_FALSE(h->hash.available()) << none;
    EXPECT_FALSE(h->hash.sum(asBytes("x")).ok()) << none;
  }
  // The first of these is registered, but as a signature algorithm, so a lookup for hashes must
  // not return it. An empty text gets the same error as an unknown identifier.
  for (const char* bad : {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1", "", "1.2.3"}) {
    auto h = hashAlgorithmByOid(bad);
    ASSERT_FALSE(h.ok()) << bad;
    EXPECT_TRUE(h.error().is(kErrUnknownCryptosystem));
    EXPECT_EQ(h.error().message(),
              "timesign cryptoid: Unable to find cryptosystem with that identifier");
  }
}

// The variant's alternative tells which table the identifier was found in, and std::monostate
// means in none.
TEST(Registry, FindByOIDIsExact) {
  EXPECT_TRUE(std::holds_alternative<const HashAlgorithm*>(findByOid("1.2.840.113549.2.5")));
  EXPECT_TRUE(std::holds_alternative<const PublicKeyAlgorithm*>(findByOid("1.2.840.10045.2.1")));
  EXPECT_TRUE(
      std::holds_alternative<const SignatureAlgorithm*>(findByOid("1.2.840.113549.1.1.11")));
  // Identifiers are compared as text without tidying: a leading zero in an arc, a trailing dot or
  // a leading space makes a miss, though the rest names a registered hash.
  for (const char* miss :
       {"", "1.2.840.113549.2.05", "1.2.840.113549.2.5.", " 1.2.840.113549.2.5"}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(findByOid(miss))) << miss;
  }
}

TEST(Registry, RecordsAreCompleteAndConsistent) {
  EXPECT_EQ(hashAlgorithms().size(), 14u);
  EXPECT_EQ(publicKeyAlgorithms().size(), 3u);
  EXPECT_EQ(signatureAlgorithms().size(), 13u);
  // Collects the identifiers of all three tables. 14 + 3 + 13 = 30, so a final size of 30 proves
  // that no identifier occurs twice, within a table or across them.
  std::set<std::string> keys;
  for (const auto& h : hashAlgorithms()) keys.insert(oidText(h.oid));
  for (const auto& k : publicKeyAlgorithms()) keys.insert(oidText(k.oid));
  for (const auto& s : signatureAlgorithms()) {
    keys.insert(oidText(s.oid));
    bool pkFound = false, hashFound = false;
    // A signature record carries its key and hash algorithms as whole records, and each must equal
    // an entry in its own table. Changing a hash in one place only would show up here.
    for (const auto& k : publicKeyAlgorithms()) pkFound |= k == s.publicKeyAlgorithm;
    for (const auto& h : hashAlgorithms()) hashFound |= h == s.hashAlgorithm;
    EXPECT_TRUE(pkFound && hashFound) << s.name;
    // Holds in both directions: MD4-RSA has no OpenSSL signature NID, and each other record must
    // have one.
    EXPECT_EQ(s.x509 == NID_undef, s.name == "MD4-RSA") << s.name;
  }
  EXPECT_EQ(keys.size(), 30u);
  // std::get throws if the identifier is found in another table, so this line checks the kind as
  // well.
  const auto* sha3 = std::get<const HashAlgorithm*>(findByOid("2.16.840.1.101.3.4.2.10"));
  EXPECT_EQ(sha3->name, "SHA3-512");
  EXPECT_EQ(sha3->oidString,
            "{joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) "
            "nistalgorithm(4) hashalgs(2) 10}");
  const auto* sha1rsa = std::get<const SignatureAlgorithm*>(findByOid("1.2.840.113549.1.1.5"));
  EXPECT_EQ(sha1rsa->oidString,
            "{iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) "
            "sha1-with-rsa-signature(5)}");
  EXPECT_EQ(sha1rsa->hashAlgorithm.name, "SHA1");
}

// ---- Status texts ----

TEST(StatusInfo, Messages) {
  // The parts are joined with a colon in the order status, failure, free text.
  EXPECT_EQ((PKIStatusInfo{{2}, "bad", PKIFailedStatus{5}}.text()),
            "Invalid or rejected request: The data submitted has the wrong format: bad");
  // Status 3 gives only its own text here in spite of the failure code, and an empty free text
  // leaves no trailing colon.
  EXPECT_EQ((PKIStatusInfo{{3}, "", PKIFailedStatus{25}}.text()), "Request processing");
  EXPECT_EQ((PKIStatusInfo{{7}, "", PKIFailedStatus{99}}.text()),
            "Invalid PKI Status: Invalid PKIFailureInfo");
  // Without a failure code, status 4 still gets a failure text, while status 0 below goes straight
  // to the free text.
  EXPECT_EQ((PKIStatusInfo{{4}, "", std::nullopt}.text()),
            "Revoke immediately: Unrecognized or unsupported Algorithm Identifier");
  EXPECT_EQ((PKIStatusInfo{{0}, "ok", std::nullopt}.text()), "A TimeStampToken exists: ok");
  EXPECT_EQ(PKIFailedStatus{17}.text(),
            "The additional information requested could not be understood or is not available");
  EXPECT_EQ(PKIStatus{-1}.text(), "Invalid PKI Status");
}

// ---- Entropy wait and start-up ----

TEST(Entropy, ReadsTheCount) {
  test::TempDir dir;
  // One newline at the end is accepted, as the kernel writes it, and so is none at all, as in the
  // next file.
  test::writeFile(dir / "a", "256\n");
  EXPECT_EQ(*entropyAvailable(dir / "a"), 256);
  test::writeFile(dir / "b", "-3");
  EXPECT_EQ(*entropyAvailable(dir / "b"), -3);
  // The whole text must be one number: a second newline, blanks on either side, a doubled sign and
  // a value beyond 64 bits are all refused. An empty file is an error too, not zero.
  for (const char* bad : {"abc", "300\n\n", "", " 12", "12 ", "+-1", "99999999999999999999"}) {
    test::writeFile(dir / "c", bad);
    EXPECT_FALSE(entropyAvailable(dir / "c").ok()) << bad;
  }
  EXPECT_FALSE(entropyAvailable(dir / "missing").ok());
  // The real kernel file reads as a number on this machine.
  EXPECT_TRUE(entropyAvailable().ok());
}

TEST(Entropy, StartUpCases) {
  test::TempDir dir;
  struct Case {
    // text is null where the wording depends on the platform; then only the shape of the output is
    // checked. 128 counts as too little, so the wait needs a count above it.
    const char* name;
    std::optional<std::string> contents;  // nullopt: no file
    bool printsSomething;
    const char* text;
  } cases[] = {
      {"plenty", "256\n", false, ""},
      {"exactly128", "128\n", true, "Timed out waiting for sufficient entropy\n"},
      {"missing", std::nullopt, true, nullptr},
      {"abc", "abc", true, nullptr},
      {"twoNewlines", "300\n\n", true, nullptr},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    if (c.contents) test::writeFile(path, *c.contents);
    std::ostringstream out;
    auto start = std::chrono::steady_clock::now();
    // startUp() returns its messages instead of printing them, and no lines means success. The
    // wait of 300 ms is what the time limit below is measured against.
    for (const auto& line : startUp(path, std::chrono::milliseconds(300))) out << line << '\n';
    auto took = std::chrono::steady_clock::now() - start;
    if (!c.printsSomething) {
      EXPECT_EQ(out.str(), "") << c.name;
    } else if (c.text) {
      EXPECT_EQ(out.str(), c.text) << c.name;
    } else {
      // The platform's read or conversion error, on one line, with no wait.
      const std::string printed = out.str();
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.name;
      EXPECT_EQ(printed.find("Timed out"), std::string::npos) << c.name;
      // Below the 300 ms allowed for waiting, so an unreadable or malformed count must end the
      // wait at once instead of being tried again until the timeout.
      EXPECT_LT(took, std::chrono::milliseconds(250)) << c.name;
    }
  }
  EXPECT_EQ(mime::typeByExtension(".tsq"), "application/timestamp-query");
  EXPECT_EQ(mime::typeByExtension(".tsr"), "application/timestamp-reply");
}

TEST(Entropy, CountRisingDuringTheWaitEndsItWithSuccess) {
  test::TempDir dir;
  std::string path = dir / "count";
  test::writeFile(path, "100\n");
  std::thread raise([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // Written aside and renamed into place, so the waiting side sees either the old file or the
    // new one. Writing in place could show it an empty file, which is a conversion error and would
    // end the wait with a failure. 129 is the smallest count that is enough.
    test::writeFile(path + ".new", "129\n");
    std::rename((path + ".new").c_str(), path.c_str());
  });
  auto s = waitForEntropy(path, std::chrono::seconds(5));
  // The thread uses path by reference and replaces the file, so it has to be finished before the
  // file is written again below.
  raise.join();
  EXPECT_TRUE(s.ok());
  test::writeFile(path, "1\n");
  auto t = waitForEntropy(path, std::chrono::milliseconds(120));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().is(kErrEntropyTimeout));
}

// An extension needs its leading dot, and a type needs a slash and no blanks. Lookups ignore the
// case of the extension, parameters after the type are kept, and an unknown extension gives an
// empty text.
TEST(Mime, RejectsMalformedRegistrations) {
  EXPECT_FALSE(mime::addExtensionType("tsq", "application/x").ok());
  EXPECT_FALSE(mime::addExtensionType(".x", "application").ok());
  EXPECT_FALSE(mime::addExtensionType(".x", "a b/c").ok());
  EXPECT_TRUE(mime::addExtensionType(".Quorin-Test", "text/plain; charset=utf-8").ok());
  EXPECT_EQ(mime::typeByExtension(".quorin-test"), "text/plain; charset=utf-8");
  EXPECT_EQ(mime::typeByExtension(".none"), "");
}

// ---- Tokens ----

struct Pki {
  // Members are built in the order they are declared: the factory needs the directory, and the
  // other certificates need the CA that issues them. Moving ca or shortCa below their users would
  // hand out certificates not yet made.
  test::TempDir dir;
  test::CertFactory factory{dir.path()};
  CertAndKey ca = factory.make("ca", test::kCaExtensions, nullptr, "rsa-ca");
  CertAndKey tsa = factory.make("tsa", test::kTsaExtensions, &ca);
  // This and the following certificates depart from the plain TSA certificate in one respect each.
  // This one must still be accepted, as nonRepudiation may stand beside digitalSignature; the four
  // or five after it break a rule on key usage or extended key usage.
  CertAndKey tsaNonRepudiation =
      factory.make("tsa-nr",
                   "keyUsage = critical, digitalSignature, nonRepudiation\n"
                   "extendedKeyUsage = critical, timeStamping\n",
                   &ca);
  CertAndKey keyEncipherment =
      factory.make("tsa-ke",
                   "keyUsage = critical, digitalSignature, keyEncipherment\n"
                   "extendedKeyUsage = critical, timeStamping\n",
                   &ca);
  CertAndKey noKeyUsage =
      factory.make("tsa-noku", "extendedKeyUsage = critical, timeStamping\n", &ca);
  CertAndKey ekuNotCritical =
      factory.make("tsa-eku-nc",
                   "keyUsage = critical, digitalSignature\nextendedKeyUsage = timeStamping\n", &ca);
  CertAndKey ekuTwo = factory.make("tsa-eku-2",
                                   "keyUsage = critical, digitalSignature\n"
                                   "extendedKeyUsage = critical, timeStamping, codeSigning\n",
                                   &ca);
  CertAndKey ekuUnknownExtra =
      factory.make("tsa-eku-x",
                   "keyUsage = critical, digitalSignature\n"
                   "extendedKeyUsage = critical, timeStamping, 1.3.6.1.4.1.99999.1\n",
                   &ca);
  // Fit for time stamping by its extensions, but verifySignature() refuses its kind of key.
  CertAndKey ecTsa = factory.make("tsa-ec", test::kTsaExtensions, &ca, "ec");
  // Made to expire early: for a token dated three days ahead this CA has expired, while the
  // certificate it issued below is still valid.
  CertAndKey shortCa = factory.make("short-ca", test::kCaExtensions, nullptr, "rsa-ca", 1);
  CertAndKey tsaUnderShortCa = factory.make("tsa-short", test::kTsaExtensions, &shortCa);
};

// Runs the token tests against one Pki made for the whole suite. Specs and anchor lists hold plain
// pointers into it, so tests must not change or free its certificates and keys; they bend copies
// of a TokenSpec instead.
class TokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static Pki& pki() { return *pki_; }

  // A token by the hand-made builder, signed by the TSA, carrying its
  // certificate and the CA's.
  // A GeneralizedTime an hour from now: inside every certificate made above.
  static std::string soon() { return later(0); }
  // Now plus one hour plus the given days, written in UTC as GeneralizedTime requires with its Z.
  // later(3) lies 3600 + 3 * 86400 = 262800 seconds ahead.
  static std::string later(int days) {
    std::time_t t = std::time(nullptr) + 3600 + days * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
  }
  // A good token, described but not yet encoded, so a test can replace single fields before it
  // calls signedData(). A test that sets signedAttrs itself must supply the content type and the
  // digest of eContent as well. The default time is worked out anew at each call.
  static TokenSpec spec(const std::string& genTime = soon()) {
    TokenSpec s;
    s.eContent = test::makeTSTInfo(genTime);
    s.signer = pki().tsa.cert.get();
    s.key = pki().tsa.key.get();
    s.certs = {pki().tsa.cert.get(), pki().ca.cert.get()};
    return s;
  }
  // Returns an empty SignedData when parsing fails, since a function with a result cannot use
  // ASSERT; the failure is recorded and the caller runs on.
  static SignedData signedData(const TokenSpec& s) {
    auto sd = parseSignedData(test::makeSignedData(s));
    EXPECT_TRUE(sd.ok()) << (sd.ok() ? "" : sd.error().message());
    return sd.ok() ? *sd : SignedData{};
  }
  // The pointers are borrowed, so the vector of certificates has to outlive the result.
  static std::vector<X509*> anchorsOf(const std::vector<ossl::X509Ptr>& certs) {
    std::vector<X509*> out;
    for (const auto& c : certs) out.push_back(c.get());
    return out;
  }
  // Both checks as the security-extension verification runs them, with the
  // token's own certificates as anchors; returns the first error text.
  static std::string check(const SignedData& sd, X509* tsa) {
    // certs owns what the anchors point to and must live until verifyCertificate() is done. If the
    // token holds no certificates, the list of anchors stays empty and the check below reports
    // that. The certificate is judged before the signature, so when both are bad the certificate's
    // error is returned.
    auto certs = certificates(sd);
    std::vector<X509*> anchors;
    if (certs.ok()) anchors = anchorsOf(*certs);
    if (auto s = verifyCertificate(TsResponse{}, sd, tsa, anchors); !s) return s.error().message();
    if (auto s = verifySignature(sd, tsa); !s) return s.error().message();
    return "";
  }

  static Pki* pki_;
};
Pki* TokenTest::pki_ = nullptr;

// Tokens from OpenSSL's own time stamping, so that builder and parser cannot agree on a shared
// mistake.
TEST_F(TokenTest, OpensslTokensVerify) {
  test::TempDir dir;
  for (const char* digest : {"sha256", "sha1", "sha512"}) {
    Bytes tok = test::opensslToken(dir.path(), pki().tsa, "payload", digest);
    ASSERT_FALSE(tok.empty()) << digest;
    auto token = parseTimeStampToken(tok);
    ASSERT_TRUE(token.ok()) << token.error().message();
    ASSERT_TRUE(token->signedData);
    const SignedData& sd = *token->signedData;
    auto certs = certificates(sd);
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    ASSERT_FALSE(certs->empty());
    auto sid = signerId(sd.signerInfos.at(0));
    ASSERT_TRUE(sid.ok());
    ASSERT_TRUE(std::holds_alternative<IssuerAndSerialNumber>(*sid));
    // The signer's certificate is the first one in these tokens, so it is the one to be checked.
    EXPECT_EQ(check(sd, certs->front().get()), "") << digest;

    // tstInfo() hands back the decoded fields and an error side by side, hence ok() before
    // info.info.
    auto info = tstInfo(sd.encapsulatedContentInfo);
    ASSERT_TRUE(info.ok());
    auto now = std::time(nullptr);
    // Allows five minutes either way between the token's time and this clock.
    EXPECT_LE(std::llabs(info.info.genTime.seconds - now), 300);
    EXPECT_EQ(info.info.policy.toString(), "1.2.3.4.1");
    EXPECT_TRUE(info.info.ordering);
    ASSERT_TRUE(info.info.accuracy);
    EXPECT_EQ(info.info.accuracy->seconds, 1);
  }
}

TEST_F(TokenTest, HandMadeTokenVerifiesWithAnyAttributeLength) {
  // The signed attributes' length octets are taken over as they are: short
  // form, one long-form octet and two long-form octets all verify.
  const der::Oid other = der::Oid::fromArcs({1, 2, 3, 99});
  // With a SHA-256 digest the three attributes come to 88, 188 and 494 bytes in standard DER.
  // Lengths up to 127 take one octet, up to 255 a marker and one octet, and above that a marker
  // and two.
  for (std::size_t pad : {0u, 100u, 400u}) {
    TokenSpec s = spec();
    // Explicit attributes replace the builder's own, so the digest has to be taken from the very
    // eContent this spec carries.
    auto md = ossl::digestOf("SHA256", s.eContent);
    Bytes filler = der::octetString(Bytes(pad, 0x5a));
    s.signedAttrs = std::vector<Bytes>{
        test::contentTypeAttr(der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 16, 1, 4})),
        test::makeAttribute(other, {filler}), test::messageDigestAttr(*md)};
    EXPECT_EQ(check(signedData(s), pki().tsa.cert.get()), "") << pad;
  }
  TokenSpec nr = spec();
  // Only the certificate changes; the key is still that of pki().tsa. The check passes because the
  // factory gives both certificates the same key, and because the CA, which the token carries, is
  // an anchor for this certificate.
  nr.signer = pki().tsaNonRepudiation.cert.get();
  EXPECT_EQ(check(signedData(nr), nr.signer), "");
}

TEST_F(TokenTest, SignatureFailures) {
  const der::Oid tstInfo = der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 16, 1, 4});
  auto base = spec();
  Bytes md = *ossl::digestOf("SHA256", base.eContent);
  // A lone octet string tag with neither length nor value, so the attribute is present but cannot
  // be decoded.
  Bytes shortValue{0x04};
  struct Case {
    const char* name;
    // Changes a fresh good spec in one respect before it is encoded and signed.
    std::function<void(TokenSpec&)> bend;
    const ErrorTag* want;
  } cases[] = {
      {"two signers", [](TokenSpec& s) { s.signerCount = 2; }, &kErrMultipleSigners},
      {"two message digests",
       [&](TokenSpec& s) {
         // Both digests are right; it is the repetition that is refused.
         s.signedAttrs =
             std::vector<Bytes>{test::contentTypeAttr(tstInfo), test::messageDigestAttr(md),
                                test::messageDigestAttr(md)};
       },
       &kErrVerification},
      {"id-data content type",
       [&](TokenSpec& s) {
         // The digest matches, but the attribute names plain data where the content is a TSTInfo.
         s.signedAttrs = std::vector<Bytes>{
             test::contentTypeAttr(der::Oid::fromArcs({1, 2, 840, 113549, 1, 7, 1})),
             test::messageDigestAttr(md)};
       },
       &kErrVerification},
      {"short message digest",
       [&](TokenSpec& s) {
         s.signedAttrs = std::vector<Bytes>{
             test::contentTypeAttr(tstInfo),
             test::makeAttribute(der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 4}), {shortValue})};
       },
       &kErrVerification},
      {"no content type",
       [&](TokenSpec& s) { s.signedAttrs = std::vector<Bytes>{test::messageDigestAttr(md)}; },
       &kErrVerification},
      {"digest of other content",
       [&](TokenSpec& s) {
         // The right length with the wrong bytes, so the comparison has to fail and not the
         // decoding.
         s.signedAttrs = std::vector<Bytes>{test::contentTypeAttr(tstInfo),
                                            test::messageDigestAttr(Bytes(32, 1))};
       },
       &kErrVerification},
      {"signature algorithm as digest",
       [](TokenSpec& s) {
         // A registered identifier of the wrong kind counts as unknown, whereas MD2 and SHAKE256
         // below are known hashes that cannot be computed and so get a different tag.
         s.digestOid = der::Oid::fromArcs({1, 2, 840, 113549, 1, 1, 11});
       },
       &kErrUnknownCryptosystem},
      {"SHA3-256 signer", [](TokenSpec& s) { s.digest = "SHA3-256"; }, &kErrVerification},
      {"MD2 signer",
       [](TokenSpec& s) {
         s.digestOid = der::Oid::fromArcs({1, 2, 840, 113549, 2, 2});
       },
       &kErrDigestUnavailable},
      {"SHAKE256 signer",
       [](TokenSpec& s) {
         s.digestOid = der::Oid::fromArcs({2, 16, 840, 1, 101, 3, 4, 2, 12});
       },
       &kErrDigestUnavailable},
      {"signed by another key", [](TokenSpec& s) { s.key = pki().ca.key.get(); },
       &kErrVerification},
  };
  for (const auto& c : cases) {
    TokenSpec s = spec();
    c.bend(s);
    auto status = verifySignature(signedData(s), pki().tsa.cert.get());
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_TRUE(status.error().is(*c.want)) << c.name << ": " << status.error().message();
  }

  // Certificate and key belong together here, so the refusal is about the kind of key and has a
  // tag of its own, not that of a signature that does not match.
  TokenSpec ec = spec();
  ec.signer = pki().ecTsa.cert.get();
  ec.key = pki().ecTsa.key.get();
  auto status = verifySignature(signedData(ec), ec.signer);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(kErrUnsupportedKey));
}

TEST_F(TokenTest, CertificateFailures) {
  // The TSA certificate's last valid second, as GeneralizedTime text.
  auto lastSecond = [](std::int64_t plus, const char* suffix) {
    // Goes through time_t, so adding a second carries over minutes, days and years: 23:59:59 plus
    // one becomes 00:00:00 of the next day. timegm() and gmtime_r() keep it in UTC. The suffix
    // comes last so that a fraction can stand before the Z.
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(pki().tsa.cert.get()), &tm);
    std::time_t t = timegm(&tm) + plus;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return std::string(buf) + suffix;
  };
  // An empty want means that both checks pass. Validity is judged at the token's own time, not at
  // the present: the same TSA certificate is too early in 2000, expired in 2100 and good through
  // its last full second, but not half a second later.
  struct Case {
    const char* name;
    CertAndKey* cert;
    std::string genTime;
    std::string want;
  } cases[] = {
      {"key encipherment", &pki().keyEncipherment, soon(),
       "timesign: response: certificate: Invalid KeyUsage field"},
      {"no key usage", &pki().noKeyUsage, soon(),
       "timesign: response: certificate: Invalid KeyUsage field"},
      {"eku not critical", &pki().ekuNotCritical, soon(),
       "timesign: response: certificate: Invalid ExtKeyUsage field"},
      {"two purposes", &pki().ekuTwo, soon(),
       "timesign: response: certificate: Invalid ExtKeyUsage field"},
      {"unrecognised extra purpose", &pki().ekuUnknownExtra, soon(),
       "timesign: response: certificate: Invalid ExtKeyUsage field"},
      {"before validity", &pki().tsa, "20000101000000Z", "certificate is not yet valid"},
      {"after validity", &pki().tsa, "21000101000000Z", "certificate has expired"},
      {"at the last second of validity", &pki().tsa, lastSecond(0, "Z"), ""},
      {"a fraction past the last second", &pki().tsa, lastSecond(0, ".5Z"),
       "certificate has expired"},
      {"one second past validity", &pki().tsa, lastSecond(1, "Z"), "certificate has expired"},
  };
  for (const auto& c : cases) {
    TokenSpec s = spec(c.genTime);
    // The key stays the TSA's; for the bent certificates this does not matter, since check()
    // returns the certificate's error before it looks at the signature.
    s.signer = c.cert->cert.get();
    s.certs = {c.cert->cert.get(), pki().ca.cert.get()};
    EXPECT_EQ(check(signedData(s), c.cert->cert.get()), c.want) << c.name;
  }

  auto s = spec();
  SignedData sd = signedData(s);
  // A null certificate is reported as missing and not followed.
  auto none = verifyCertificate(TsResponse{}, sd, nullptr, {});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(kErrNoCertificates));

  // Only the CA as anchor: a path through it. No anchor at all: no path.
  EXPECT_TRUE(
      verifyCertificate(TsResponse{}, sd, pki().tsa.cert.get(), {pki().ca.cert.get()}).ok());
  auto lonely = verifyCertificate(TsResponse{}, sd, pki().tsa.cert.get(), {});
  ASSERT_FALSE(lonely.ok());
  EXPECT_EQ(lonely.error().message(), "unable to get local issuer certificate");
  // The TSA certificate alone is an anchor for itself.
  EXPECT_TRUE(
      verifyCertificate(TsResponse{}, sd, pki().tsa.cert.get(), {pki().tsa.cert.get()}).ok());

  // Dated after its CA expired: refused through the CA, accepted when the
  // TSA certificate is an anchor itself (the CA is then not on the path).
  TokenSpec late = spec();
  late.eContent = test::makeTSTInfo(later(3));
  SignedData lateSd = signedData(late);
  // This certificate did not sign the token. verifyCertificate() judges the one it is given and
  // leaves the match with the signature to verifySignature().
  X509* tsa2 = pki().tsaUnderShortCa.cert.get();
  auto viaCa = verifyCertificate(TsResponse{}, lateSd, tsa2, {pki().shortCa.cert.get()});
  ASSERT_FALSE(viaCa.ok());
  EXPECT_EQ(viaCa.error().message(), "certificate has expired");
  EXPECT_TRUE(verifyCertificate(TsResponse{}, lateSd, tsa2, {pki().shortCa.cert.get(), tsa2}).ok());
}

TEST_F(TokenTest, ContentAndIdentifiers) {
  TokenSpec extra = spec();
  // One byte after the end of the TSTInfo, added before signing, so the digest covers it and only
  // the leftover data is at fault.
  extra.eContent.push_back(0x00);
  SignedData sd = signedData(extra);
  auto info = tstInfo(sd.encapsulatedContentInfo);
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error->is(kErrUnrecognizedData));
  // The bound is 2025-06-01 12:00:00 UTC, the time decoded below; the token's own time lies an
  // hour from now.
  EXPECT_GT(info.info.genTime.seconds, 1748779200);  // decoded all the same
  EXPECT_EQ(check(sd, pki().tsa.cert.get()), "timesign: Got unrecognized data and end of DER");

  EXPECT_TRUE(tstInfo(EncapsulatedContentInfo{}).error->is(kErrNoTSTInfo));

  TokenSpec frac = spec("20250601120000.25Z");
  auto fi = tstInfo(signedData(frac).encapsulatedContentInfo);
  ASSERT_TRUE(fi.ok());
  // The fraction is kept in nanoseconds: .25 becomes 250000000.
  EXPECT_EQ(fi.info.genTime, (GeneralizedTime{1748779200, 250000000}));
  // In turn: no Z, a digit short, month 13, 29 February in a year that is no leap year, a point
  // without digits, and text after the Z.
  for (const char* bad : {"20250601120000", "2025060112000Z", "20251301120000Z", "20250229120000Z",
                          "20250601120000.Z", "20250601120000Zx"}) {
    TokenSpec b = spec(bad);
    EXPECT_FALSE(tstInfo(signedData(b).encapsulatedContentInfo).ok()) << bad;
  }

  // Version 1 names the signer by issuer and serial number and version 3 by subject key
  // identifier, as CMS has it; version 2 is neither and is refused.
  TokenSpec v2 = spec();
  v2.signerVersion = 2;
  auto sid2 = signerId(signedData(v2).signerInfos.at(0));
  ASSERT_FALSE(sid2.ok());
  EXPECT_EQ(sid2.error().message(), "invalid signerInfo Issuer and serial number");

  TokenSpec v3 = spec();
  v3.signerVersion = 3;
  auto sid3 = signerId(signedData(v3).signerInfos.at(0));
  ASSERT_TRUE(sid3.ok());
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(pki().tsa.cert.get());
  // ASN1_STRING data is not null-terminated text, so the length sets the end. Version 3 must give
  // these same bytes, held in the variant's Bytes alternative.
  Bytes want(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
  EXPECT_EQ(std::get<Bytes>(*sid3), want);

  TokenSpec noCerts = spec();
  noCerts.certs.clear();
  auto certs = certificates(signedData(noCerts));
  ASSERT_FALSE(certs.ok());
  EXPECT_TRUE(certs.error().is(kErrNoCertificates));
}

TEST_F(TokenTest, ResponseRecord) {
  Bytes tok = test::makeToken(spec());
  // The rejection of the first StatusInfo check, now decoded from DER, so both must give the same
  // text.
  Bytes status = der::sequence({der::integer(2), der::utf8String("bad"), der::integer(5)});
  auto resp = parseTsResponse(der::sequence({status, tok}));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status.text(),
            "Invalid or rejected request: The data submitted has the wrong format: bad");
  // The token is read even though the status says the request was rejected; weighing the status is
  // left to the caller.
  ASSERT_TRUE(resp->timeStampToken && resp->timeStampToken->signedData);
  // A third element after status and token makes the whole response invalid.
  EXPECT_FALSE(parseTsResponse(der::sequence({status, tok, der::null()})).ok());
}

}  // namespace
}  // namespace quorin::time3161
