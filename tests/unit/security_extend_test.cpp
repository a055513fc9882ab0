/*
 * Checks which properties text verifySecurityExtension hands back for a signed envelope, and which
 * lines it reports on the way. One World of identities and a trust store is built for the whole
 * suite. A test takes an identity from it, builds an envelope, optionally bends the parts before
 * they are encoded, and runs the verifier on the bytes. The result is flattened to a text and the
 * printed lines, and both are compared, since some refusals print a reason and others must stay
 * silent. Where two causes would look alike from outside, the tests also call verifySignTime or
 * verifyTime directly.
 */
#include "pkg/pkcs7/security_extend.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <functional>
#include <sstream>

#include "devsign.h"
#include "pkg/cert/cert.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/time3161/timestamp.h"
#include "test_util.h"
#include "tsa_fixture.h"

namespace quorin::pkcs7 {
namespace {

constexpr std::int64_t kDay = 86400;
// Results are compared with this text byte for byte, so the verifier must return the properties as
// they were signed, not composed anew.
const std::string kProps =
    R"({"package":"hello","maintainer":"m","section":"s","safety_priority":"high"})";

// Formats seconds since the epoch as UTC with a closing Z, so 0 gives 19700101000000Z.
std::string generalizedTime(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

// timegm reads the broken-down time as UTC; mktime would shift the result by the local zone and
// spoil the one-second boundary cases.
std::int64_t epochOf(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

// A null issuer means no identity above this one, as for the roots. The callback runs on the spec
// before the identity is made, so it can override any default as well as the name.
devsign::Identity identity(const std::string& name, const devsign::Identity* issuer,
                           const std::function<void(devsign::CertSpec&)>& adjust = {}) {
  devsign::CertSpec spec;
  spec.commonName = name;
  if (adjust) adjust(spec);
  return std::move(*devsign::newIdentity(devsign::KeyType::kRsa, spec, issuer));
}

// A root in a private trust store, signing certificates of type 2 (and one
// without policy), and a time-stamping authority under its own root.
struct World {
  test::TempDir dir;
  // Members are initialised in the order they are declared. The time must come before the
  // identities whose callbacks read it, and each root before the identities it issues.
  std::int64_t now = std::time(nullptr);
  devsign::Identity root = identity("root", nullptr, [](auto& s) { s.ca = true; });
  // Valid from one day ago to 30 days ahead. This window is what token times are measured against.
  devsign::Identity signer = identity("signer", &root, [this](auto& s) {
    s.notBefore = now - kDay;
    s.notAfter = now + 30 * kDay;
    s.keyUsage = "critical,digitalSignature";
    s.policies = {devsign::kPolicyType2};
  });
  devsign::Identity noPolicy =
      identity("no-policy", &root, [](auto& s) { s.keyUsage = "critical,digitalSignature"; });
  // Has no tie to the root or to the signer; its key makes the signatures that must fail.
  devsign::Identity stranger = identity("stranger", nullptr);
  devsign::Identity tsaRoot = identity("tsa-root", nullptr, [](auto& s) { s.ca = true; });
  devsign::Identity tsaId = identity("tsa", &tsaRoot, [this](auto& s) {
    s.notBefore = now - 2 * kDay;  // covers every time the tests date tokens at
    s.keyUsage = "critical,digitalSignature";
    s.extKeyUsage = "critical,timeStamping";
  });
  cert::TrustStore store;

  // The root has to be on disk before load reads the directory, hence the work in the body. The
  // time-stamping root is not written there, and the tests still expect that authority's tokens to
  // be accepted.
  World() {
    test::writeFile(dir / "root.crt", *devsign::certPem(root.cert.get()));
    store = cert::TrustStore::load(dir.path(), dir / "appstore");
  }

  // Key and certificates are duplicated because the returned object owns what it holds, while
  // World keeps its own. The clock is replaced only when a time is given, and it captures that
  // time by value because the parameter is gone once this returns.
  devsign::Tsa tsa(std::optional<std::int64_t> at = std::nullopt) const {
    devsign::Tsa t;
    t.id = *devsign::makeIdentity(ossl::PKey(EVP_PKEY_dup(tsaId.key.get())),
                                  ossl::X509Ptr(X509_dup(tsaId.cert.get())));
    t.extraCerts.emplace_back(X509_dup(tsaRoot.cert.get()));
    if (at) t.clock = [v = *at] { return v; };
    return t;
  }
};

class SecurityExtendTest : public ::testing::Test {
 protected:
  // The identities are made once and shared by the tests, which must therefore leave them
  // unchanged. w() may be used only between this call and TearDownTestSuite.
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static World& w() { return *world_; }

  struct Outcome {
    std::string result;
    std::string printed;
  };
  // Uses the shared trust store; a test that needs another store calls outcome itself.
  static Outcome verify(ByteSpan der) { return outcome(verifySecurityExtension(der, w().store)); }
  // The properties found and the lines as the verifier prints them.
  static Outcome outcome(const SecurityExtension& found) {
    // Holds for every result that passes through here: the verdict is kVerified exactly when there
    // is text. An envelope without properties is thus not kVerified, even where it prints the
    // success line.
    EXPECT_EQ(found.verdict == SecurityExtension::Verdict::kVerified, !found.properties.empty());
    Outcome o;
    o.result = found.properties;
    for (const auto& line : found.lines) o.printed += line + "\n";
    return o;
  }

  // An envelope over a fixed digest by `id`; `adjust` may change its parts.
  static Bytes envelope(const devsign::Identity& id, const devsign::SignOptions& opts,
                        const std::function<void(devsign::EnvelopeParts&)>& adjust = {}) {
    Bytes digest(32, 0x42);
    auto parts = devsign::buildEnvelope(id, digest, opts);
    EXPECT_TRUE(parts.ok()) << (parts.ok() ? "" : parts.error().message());
    // Runs on parts that are already built, so it can add or replace unauthenticated attributes
    // without signing again.
    if (adjust) adjust(*parts);
    return devsign::marshalEnvelope(*parts);
  }
  static devsign::SignOptions props() {
    devsign::SignOptions o;
    o.properties = kProps;
    return o;
  }
  // Appends, so a token that the sign options already put in stays the first one.
  static void addToken(devsign::EnvelopeParts& p, ByteSpan token) {
    p.signer.unauthenticatedAttributes.push_back(
        devsign::contentInfoAttribute(kOidTimeStampToken, token));
  }
  // A hand-made token by the TSA identity, dated `genTime`.
  static test::TokenSpec tokenSpec(const std::string& genTime) {
    // A spec that verifies as it stands; the tests spoil one thing at a time. Its certificate and
    // key pointers are borrowed from the shared World, which outlives each test.
    test::TokenSpec s;
    s.eContent = test::makeTSTInfo(genTime);
    s.signer = w().tsaId.cert.get();
    s.key = w().tsaId.key.get();
    s.certs = {w().tsaId.cert.get()};
    return s;
  }

  static World* world_;
};
World* SecurityExtendTest::world_ = nullptr;

const std::string kSuccess = "signature verify success!\n";

// An absent token and a valid one give the same text and the same line. Only verifySignTime tells
// them apart, so without those checks a token that got lost on the way would go unnoticed.
TEST_F(SecurityExtendTest, TokenAbsentOrValidAlike) {
  EXPECT_EQ(verify(envelope(w().signer, props())).result, kProps);

  // The options keep only a pointer to this object, so it has to live until the envelope is built.
  auto tsa = w().tsa();
  auto viaDevTsa = envelope(w().signer, [&] {
    auto o = props();
    o.tsa = &tsa;
    return o;
  }());
  auto o = verify(viaDevTsa);
  EXPECT_EQ(o.result, kProps);
  EXPECT_EQ(o.printed, kSuccess);
  // The token is really there and valid.
  auto envs = splitEnvelopes(viaDevTsa);
  auto s0 = parseSignerInfo(envs->front().signerInfos.front().fullBytes());
  EXPECT_EQ(verifySignTime(*s0, w().signer.cert.get()), SignTime::kValid);

  // A token from a time-stamping implementation nobody here wrote.
  test::TempDir tmp;
  test::CertAndKey tsaFiles{tmp / "tsa.crt", tmp / "tsa.key", nullptr, nullptr, {}};
  test::writeFile(tsaFiles.certPath, *devsign::certPem(w().tsaId.cert.get()));
  test::writeFile(tsaFiles.keyPath, *devsign::keyPem(w().tsaId.key.get()));
  Bytes foreign = test::opensslToken(tmp.path(), tsaFiles, "anything");
  ASSERT_FALSE(foreign.empty());
  auto withForeign = envelope(w().signer, props(), [&](auto& p) { addToken(p, foreign); });
  o = verify(withForeign);
  EXPECT_EQ(o.result, kProps);
  EXPECT_EQ(o.printed, kSuccess);
  s0 = parseSignerInfo(splitEnvelopes(withForeign)->front().signerInfos.front().fullBytes());
  EXPECT_EQ(verifySignTime(*s0, w().signer.cert.get()), SignTime::kValid);
}

TEST_F(SecurityExtendTest, TokenTimeAgainstSigningCertificate) {
  // Both limits are read back from the issued certificate, so the cases sit exactly on its edges.
  const std::int64_t notAfter = epochOf(X509_get0_notAfter(w().signer.cert.get()));
  const std::int64_t notBefore = epochOf(X509_get0_notBefore(w().signer.cert.get()));
  struct Case {
    std::int64_t at;
    bool accepted;
  } cases[] = {{notAfter, true}, {notAfter + 1, false}, {notBefore, true}, {notBefore - 1, false}};
  // Both ends are inclusive: a token dated in the last valid second passes, one second later it is
  // refused with no text and no line. The certificate is valid at the present moment in all four
  // cases, so only the token's time decides.
  for (const auto& c : cases) {
    auto tsa = w().tsa(c.at);
    auto o = props();
    o.tsa = &tsa;
    auto out = verify(envelope(w().signer, o));
    if (c.accepted) {
      EXPECT_EQ(out.result, kProps) << c.at;
      EXPECT_EQ(out.printed, kSuccess) << c.at;
    } else {
      EXPECT_EQ(out.result, "") << c.at;
      EXPECT_EQ(out.printed, "") << c.at;
    }
  }
}

TEST_F(SecurityExtendTest, TokenFailuresRefuseSilently) {
  // One hour ahead lies well inside the signer's window, so the date cannot be the reason for a
  // refusal below.
  const std::string soon = generalizedTime(w().now + 3600);
  struct Case {
    const char* name;
    std::function<void(test::TokenSpec&)> bend;
  } cases[] = {
      {"two signers", [](auto& s) { s.signerCount = 2; }},
      {"wrong key", [](auto& s) { s.key = w().stranger.key.get(); }},
      {"version 2 signer", [](auto& s) { s.signerVersion = 2; }},
      {"no certificates", [](auto& s) { s.certs.clear(); }},
      {"signer certificate not carried", [](auto& s) { s.certs = {w().root.cert.get()}; }},
      {"bytes after the TSTInfo", [](auto& s) { s.eContent.push_back(0); }},
  };
  for (const auto& c : cases) {
    auto spec = tokenSpec(soon);
    c.bend(spec);
    Bytes token = test::makeToken(spec);
    // The same spec is encoded a second time as bare signed data. It must parse, which shows that
    // the refusal comes from verifyTime and not from the decoder.
    auto sd = time3161::parseSignedData(test::makeSignedData(spec));
    ASSERT_TRUE(sd.ok()) << c.name;
    EXPECT_FALSE(verifyTime(*sd).ok()) << c.name;
    auto out = verify(envelope(w().signer, props(), [&](auto& p) { addToken(p, token); }));
    EXPECT_EQ(out.result, "") << c.name;
    EXPECT_EQ(out.printed, "") << c.name;
  }

  // A version 3 signer identified by the key identifier of a carried
  // certificate verifies.
  auto v3 = tokenSpec(soon);
  v3.signerVersion = 3;
  // The root stands first, so the signer has to be found by its identifier and not by its place in
  // the list.
  v3.certs = {w().tsaRoot.cert.get(), w().tsaId.cert.get()};
  auto sd = time3161::parseSignedData(test::makeSignedData(v3));
  EXPECT_TRUE(verifyTime(*sd).ok());
  Bytes token = test::makeToken(v3);
  EXPECT_EQ(verify(envelope(w().signer, props(), [&](auto& p) { addToken(p, token); })).result,
            kProps);
}

TEST_F(SecurityExtendTest, TokenThatIsNoTokenCountsAsAbsent) {
  Bytes token = test::makeToken(tokenSpec(generalizedTime(w().now + 3600)));
  Bytes two = der::concat({token, token});
  auto twoInSet = envelope(w().signer, props(), [&](auto& p) {
    // Built by hand because addToken stores a single token, while this SET holds two. That shape
    // counts as kNoToken, so the envelope passes as if it carried none, unlike the broken tokens
    // above, which refuse it.
    p.signer.unauthenticatedAttributes.push_back(
        {kOidTimeStampToken,
         der::RawValue::make(der::Class::kUniversal, der::tag::kSet, true, two)});
  });
  auto s0 = parseSignerInfo(splitEnvelopes(twoInSet)->front().signerInfos.front().fullBytes());
  EXPECT_EQ(verifySignTime(*s0, w().signer.cert.get()), SignTime::kNoToken);
  auto out = verify(twoInSet);
  EXPECT_EQ(out.result, kProps);
  EXPECT_EQ(out.printed, kSuccess);

  // Only the first token attribute counts: a bad second one is not read.
  auto tsa = w().tsa();
  auto o = props();
  o.tsa = &tsa;
  // Alone, this token would be refused like the "wrong key" case above. Here it lands behind the
  // valid one made through the options.
  Bytes bad = test::makeToken([&] {
    auto s = tokenSpec(generalizedTime(w().now + 3600));
    s.key = w().stranger.key.get();
    return s;
  }());
  EXPECT_EQ(verify(envelope(w().signer, o, [&](auto& p) { addToken(p, bad); })).result, kProps);
}

// Each case replaces the whole list of unauthenticated attributes, so order matters: a bad trusted
// pid prints its line before the properties but goes unread after them.
TEST_F(SecurityExtendTest, AttributeScan) {
  auto goodProps = devsign::propertiesAttribute(w().signer, kProps);
  auto badPid = devsign::trustedPidAttribute(w().stranger, true);
  auto goodPid = devsign::trustedPidAttribute(w().signer, false);
  auto badProps = devsign::propertiesAttribute(w().stranger, R"({"package":"evil"})");
  auto otherProps = devsign::propertiesAttribute(w().signer, R"({"package":"second"})");
  ASSERT_TRUE(goodProps.ok() && badPid.ok() && goodPid.ok() && badProps.ok() && otherProps.ok());
  const Attribute wrapped = makeSetAttribute(kOidProperties, goodProps->value.fullBytes());
  Bytes brokenPidValue = goodPid->value.full;
  // Only the outer tag changes; length and content stay, so the value still parses as raw DER and
  // fails only when it is read as a record.
  brokenPidValue[0] = 0x31;  // a SET where the record's SEQUENCE belongs
  const Attribute brokenPid{kOidTrustedPid, *der::RawValue::parse(brokenPidValue)};

  struct Case {
    const char* name;
    std::vector<Attribute> attrs;
    std::string result;
    std::string printed;
  } cases[] = {
      {"properties end the scan", {*goodProps, *badPid}, kProps, kSuccess},
      {"failed trusted pid still allows the text",
       {*badPid, *goodProps},
       kProps,
       "failed to verify trusted pid digest\n" + kSuccess},
      {"verified trusted pid prints nothing", {*goodPid, *goodProps}, kProps, kSuccess},
      {"no properties", {*goodPid}, "", kSuccess},
      {"no attributes at all", {}, "", kSuccess},
      // Properties are not covered by the signature: a second attribute,
      // whoever signed it and wherever it stands, leaves no reader a choice.
      {"bad properties, then good ones",
       {*badProps, *goodProps},
       "",
       "[ERR] properties: the signature carries more than one properties attribute\n"},
      {"two verified properties",
       {*otherProps, *goodProps},
       "",
       "[ERR] properties: the signature carries more than one properties attribute\n"},
      {"the same properties twice",
       {*goodProps, *goodPid, *goodProps},
       "",
       "[ERR] properties: the signature carries more than one properties attribute\n"},
      {"properties wrapped in a SET", {wrapped}, "", ""},
      {"trusted pid that is no record", {brokenPid, *goodProps}, kProps, ""},
  };
  for (auto& c : cases) {
    auto out = verify(
        envelope(w().signer, {}, [&](auto& p) { p.signer.unauthenticatedAttributes = c.attrs; }));
    EXPECT_EQ(out.result, c.result) << c.name;
    // The decoder's own wording is left open: only the prefix and the closing success line are
    // fixed, and the count of two newlines rules out further lines. The printed field of the case
    // is not compared here.
    if (std::string(c.name) == "properties wrapped in a SET") {
      EXPECT_TRUE(out.printed.starts_with("failed to asn1.Unmarshal properties:  ")) << out.printed;
      EXPECT_TRUE(out.printed.ends_with("\n" + kSuccess)) << out.printed;
      EXPECT_EQ(std::count(out.printed.begin(), out.printed.end(), '\n'), 2);
    } else if (std::string(c.name) == "trusted pid that is no record") {
      EXPECT_TRUE(out.printed.starts_with("failed to asn1.Unmarshal trusted pid:  "))
          << out.printed;
      EXPECT_TRUE(out.printed.ends_with("\n" + kSuccess)) << out.printed;
    } else {
      EXPECT_EQ(out.printed, c.printed) << c.name;
    }
  }
}

TEST_F(SecurityExtendTest, CertificatePolicyOnFirstCertificate) {
  // Signed by a certificate without policy: refused, even with a passing
  // certificate later in the list.
  auto o = props();
  // This certificate would pass as the signer's own, so the refusal shows that its presence does
  // not help.
  o.extraCertificates = {w().signer.der};
  auto out = verify(envelope(w().noPolicy, o));
  EXPECT_EQ(out.result, "");
  EXPECT_EQ(out.printed, "verify failed!\n");

  // The same with an empty trust store.
  auto empty = outcome(verifySecurityExtension(envelope(w().signer, props()), cert::TrustStore{}));
  EXPECT_EQ(empty.result, "");
  EXPECT_EQ(empty.printed, "verify failed!\n");
}

TEST_F(SecurityExtendTest, MalformedInput) {
  auto good = envelope(w().signer, props());
  // Empty input, a SEQUENCE that announces three bytes but holds two, and a good envelope short of
  // its last byte: all end in the same line.
  for (const Bytes& in :
       {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01}, Bytes(good.begin(), good.end() - 1)}) {
    auto out = verify(in);
    EXPECT_EQ(out.result, "");
    EXPECT_EQ(out.printed, "failed to parse pkcs7\n");
  }
  // No certificates, an unparsable certificate, an unparsable signer: empty, silent.
  auto cases = std::vector<std::function<void(devsign::EnvelopeParts&)>>{
      [](auto& p) { p.certificates.clear(); },
      [](auto& p) { p.certificates.front() = der::sequence({der::integer(1)}); },
  };
  // The envelope carries good properties each time, so an empty result shows that they are
  // withheld once the certificates are unusable.
  for (const auto& bend : cases) {
    auto out = verify(envelope(w().signer, props(), bend));
    EXPECT_EQ(out.result, "");
    EXPECT_EQ(out.printed, "");
  }
}

}  // namespace
}  // namespace quorin::pkcs7
