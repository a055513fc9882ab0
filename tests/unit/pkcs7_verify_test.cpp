#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/sha256/sha256.h"
#include "test_util.h"

namespace quorin::pkcs7 {
namespace {

std::string hex(ByteSpan b) { return ossl::hexLower(b); }
Bytes sha(ByteSpan b) { return *sha256::Sha256(b); }

// A signing key with its certificate, made by the openssl command line.
struct Identity {
  ossl::PKey key;
  ossl::X509Ptr cert;
  Bytes certDer;
  bool sm2 = false;
};

Identity loadIdentity(const std::string& keyPath, const std::string& certPath, bool sm2) {
  Identity id;
  ossl::Bio kb(BIO_new_file(keyPath.c_str(), "r"));
  id.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ossl::Bio cb(BIO_new_file(certPath.c_str(), "r"));
  id.cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(id.key && id.cert) << keyPath;
  unsigned char* der = nullptr;
  int n = i2d_X509(id.cert.get(), &der);
  id.certDer.assign(der, der + n);
  OPENSSL_free(der);
  id.sm2 = sm2;
  return id;
}

// The signature value over an attribute block, as the signing service makes
// it: RSA PKCS#1 v1.5 over SHA-256, or SM2 over the SM3 of the block taken
// as e, value r || s with 32 bytes each.
Bytes signBlock(const Identity& id, ByteSpan block) {
  Bytes digest = id.sm2 ? *ossl::digestOf("SM3", block) : sha(block);
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(id.key.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  if (!id.sm2) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  }
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);
  if (!id.sm2) return sig;
  const unsigned char* p = sig.data();
  std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>> es(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  Bytes rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), rs.data() + 32, 32);
  return rs;
}

// Options for building a signer information.
struct SignOptions {
  std::vector<attribute> extraAuthenticated;  // added to the list and to the signed block
  std::vector<attribute> listOnly;            // listed before the rest, not signed
  std::vector<attribute> unauthenticated;
  der::Oid digestAlgorithm = kOidSha256;
};

// A signer information whose description wraps `codeDigest`.
signerInfo makeSigner(const Identity& id, ByteSpan codeDigest, const SignOptions& o = {}) {
  Bytes desc = *marshalElfSignDescription(codeDigest);
  Bytes md = sha(desc);
  auto [ciBytes, ci] = setContentInfo(desc);
  auto built = ci.addAttribute(md);
  EXPECT_TRUE(built.ok());
  std::vector<attribute> signedList = built->first;
  signedList.insert(signedList.end(), o.extraAuthenticated.begin(), o.extraAuthenticated.end());
  Bytes block = *attrbts{signedList}.marshalAttributes();

  signerInfo s;
  s.IssuerAndSerialNumber.IssuerName =
      *der::RawValue::parse(der::sequence({}));  // not consulted by the verifier
  s.IssuerAndSerialNumber.SerialNumber = {0x01};
  s.DigestAlgorithm = *der::RawValue::parse(algorithmIdentifier(o.digestAlgorithm, true));
  s.DigestEncryptionAlgorithm = *der::RawValue::parse(
      algorithmIdentifier(id.sm2 ? kOidSm2Sign : kOidRsaEncryption, !id.sm2));
  s.AuthenticatedAttributes = o.listOnly;
  s.AuthenticatedAttributes.insert(s.AuthenticatedAttributes.end(), signedList.begin(),
                                   signedList.end());
  s.EncryptedDigest = signBlock(id, block);
  s.UnauthenticatedAttributes = o.unauthenticated;
  return s;
}

SignedData makeSignedData(const std::vector<const Identity*>& certs, const signerInfo& s,
                          ByteSpan describedDigest) {
  SignedData sd;
  sd.DigestAlgorithms.push_back(*der::RawValue::parse(algorithmIdentifier(kOidSha256, true)));
  sd.ContentInfo =
      *der::RawValue::parse(setContentInfo(*marshalElfSignDescription(describedDigest)).first);
  sd.Certificates.emplace();
  for (const auto* c : certs) sd.Certificates->push_back(*der::RawValue::parse(c->certDer));
  sd.SignerInfos.push_back(*der::RawValue::parse(marshalSignerInfo(s)));
  return sd;
}

// The profile's signature over `data` (signed digest: SHA-256 of data).
SignedData signData(const Identity& id, ByteSpan data, const SignOptions& o = {}) {
  Bytes d = sha(data);
  return makeSignedData({&id}, makeSigner(id, d, o), d);
}

// Reparses through the splitter, as the flows do.
SignedData roundTrip(const SignedData& sd) {
  auto split = splitEnvelopes(marshalEnvelope(sd));
  EXPECT_TRUE(split.ok());
  return split->front();
}

class Pkcs7Verify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string script = R"(
set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa_root.key -out rsa_root.crt \
  -subj "/CN=Test RSA Root" -days 3650 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj "/CN=Test RSA Leaf" 2>/dev/null
openssl x509 -req -in rsa.csr -CA rsa_root.crt -CAkey rsa_root.key -set_serial 2 -days 365 \
  -sha256 -out rsa.crt 2>/dev/null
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
)";
    auto r = test::sh(script, dir_->path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    rsa_ = new Identity(loadIdentity(*dir_ / "rsa.key", *dir_ / "rsa.crt", false));
    sm2_ = new Identity(loadIdentity(*dir_ / "sm2.key", *dir_ / "sm2.crt", true));
    ec_ = new Identity(loadIdentity(*dir_ / "ec.key", *dir_ / "ec.crt", false));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete sm2_;
    delete ec_;
    delete dir_;
  }

  static std::vector<const Identity*> both() { return {rsa_, sm2_}; }

  static test::TempDir* dir_;
  static Identity* rsa_;
  static Identity* sm2_;
  static Identity* ec_;
};
test::TempDir* Pkcs7Verify::dir_ = nullptr;
Identity* Pkcs7Verify::rsa_ = nullptr;
Identity* Pkcs7Verify::sm2_ = nullptr;
Identity* Pkcs7Verify::ec_ = nullptr;

const char* algoError(const Identity* id) { return id->sm2 ? kErrSm2Verify : kErrRsaVerify; }

TEST_F(Pkcs7Verify, GoodSignatureCoversItsDataOnly) {
  const Bytes data(5000, 0x42);
  for (const Identity* id : both()) {
    SignedData sd = roundTrip(signData(*id, data));
    auto ok = Pkcs7SignVerifyWithP7(sd, data);
    EXPECT_TRUE(ok.verified) << ok.message;
    EXPECT_EQ(ok.message, "");

    Bytes other = data;
    other[4999] ^= 1;
    auto bad = Pkcs7SignVerifyWithP7(sd, other);
    EXPECT_FALSE(bad.verified);
    EXPECT_EQ(bad.message, kMsgCompareDigest);
  }
}

TEST_F(Pkcs7Verify, SignerAttributeVariants) {
  const Bytes data = test::readBytes(*dir_ / "rsa.crt");
  const Bytes d = sha(data);
  const Bytes md = sha(*marshalElfSignDescription(d));
  Bytes wrongMd = md;
  wrongMd[0] ^= 0xff;
  attribute signingTime{*der::Oid::fromString("1.2.840.113549.1.9.5"),
                        der::RawValue::make(der::Class::kUniversal, der::tag::kSet, true,
                                            der::encode(der::Class::kUniversal, der::tag::kUtcTime,
                                                        false, asBytes("260101000000Z")))};
  attribute firstWrongDigest = makeSetAttribute(kOidMessageDigest, der::octetString(wrongMd));
  attribute twoValues = makeSetAttribute(
      kOidMessageDigest, der::concat({der::octetString(md), der::octetString(md)}));

  for (const Identity* id : both()) {
    SCOPED_TRACE(id->sm2 ? "SM2" : "RSA");
    struct Case {
      const char* name;
      SignOptions options;
      bool verified;
      std::string message;
    } cases[] = {
        {"signing time signed too", {{signingTime}, {}, {}}, false, algoError(id)},
        {"second digest matches", {{}, {firstWrongDigest}, {}}, true, ""},
        {"digest SET of two values", {{}, {twoValues}, {}}, false, kErrAttrValue},
        {"other digest algorithm label",
         {{}, {}, {}, *der::Oid::fromString("1.3.14.3.2.26")},
         true,
         ""},
    };
    for (const auto& c : cases) {
      auto r = Pkcs7SignVerifyWithP7(roundTrip(signData(*id, data, c.options)), data);
      EXPECT_EQ(r.verified, c.verified) << c.name;
      EXPECT_EQ(r.message, c.message) << c.name;
    }

    // No message-digest attribute that matches at all.
    signerInfo s = makeSigner(*id, d);
    s.AuthenticatedAttributes = {firstWrongDigest};
    auto r = Pkcs7SignVerifyWithP7(roundTrip(makeSignedData({id}, s, d)), data);
    EXPECT_EQ(r.message, kErrCompareSignature);

    // A signature by another key than the first certificate's.
    const Identity* other = id->sm2 ? rsa_ : sm2_;
    auto swapped = Pkcs7SignVerifyWithP7(roundTrip(makeSignedData({other}, makeSigner(*id, d), d)), data);
    EXPECT_FALSE(swapped.verified);
    EXPECT_EQ(swapped.message, algoError(other));
  }
}

TEST_F(Pkcs7Verify, OnlyTheFirstCertificateAndKeyAlgorithmsOfTheProfile) {
  const Bytes data = {1, 2, 3};
  const Bytes d = sha(data);
  // ECDSA P-256 with SHA-256: not a key of the profile.
  auto ec = Pkcs7SignVerifyWithP7(roundTrip(makeSignedData({ec_}, makeSigner(*rsa_, d), d)), data);
  EXPECT_EQ(ec.message, kErrUnsupportedAlgorithm);
  // The right certificate second does not help.
  auto second =
      Pkcs7SignVerifyWithP7(roundTrip(makeSignedData({sm2_, rsa_}, makeSigner(*rsa_, d), d)), data);
  EXPECT_EQ(second.message, kErrSm2Verify);

  // Unparsable or missing certificates and signer informations.
  SignedData sd = signData(*rsa_, data);
  SignedData noCerts = sd;
  noCerts.Certificates.reset();
  EXPECT_EQ(Pkcs7SignVerifyWithP7(noCerts, data).message, kMsgParseSignInfo);
  SignedData emptyCerts = sd;
  emptyCerts.Certificates->clear();
  EXPECT_EQ(Pkcs7SignVerifyWithP7(emptyCerts, data).message, kMsgParseCertificate);
  SignedData badCert = sd;
  badCert.Certificates->push_back(*der::RawValue::parse(der::sequence({der::null()})));
  EXPECT_EQ(Pkcs7SignVerifyWithP7(badCert, data).message, kMsgParseCertificate);
  SignedData noSigner = sd;
  noSigner.SignerInfos.clear();
  EXPECT_EQ(Pkcs7SignVerifyWithP7(noSigner, data).message, kMsgParseSignInfo);
  SignedData badContent = sd;
  badContent.ContentInfo = *der::RawValue::parse(der::sequence({der::null()}));
  EXPECT_EQ(Pkcs7SignVerifyWithP7(badContent, data).message, kMsgParseContentInfo);
  SignedData badDescription = sd;
  badDescription.ContentInfo = *der::RawValue::parse(setContentInfo(der::null()).first);
  EXPECT_EQ(Pkcs7SignVerifyWithP7(badDescription, data).message, kMsgParseDescription);
}

TEST_F(Pkcs7Verify, Sm2ValueShapes) {
  const Bytes data = {9};
  const Bytes d = sha(data);
  signerInfo good = makeSigner(*sm2_, d);
  auto check = [&](Bytes value) {
    signerInfo s = good;
    s.EncryptedDigest = std::move(value);
    return Pkcs7SignVerifyWithP7(roundTrip(makeSignedData({sm2_}, s, d)), data);
  };
  EXPECT_TRUE(check(good.EncryptedDigest).verified);
  // s given with a leading zero byte is the same integer.
  Bytes padded(good.EncryptedDigest.begin(), good.EncryptedDigest.begin() + 32);
  padded.push_back(0);
  padded.insert(padded.end(), good.EncryptedDigest.begin() + 32, good.EncryptedDigest.end());
  EXPECT_TRUE(check(padded).verified);
  // Too short, r alone (s = 0), r = 0, s = n: all refused.
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
  Bytes n(32);
  BN_bn2binpad(order, n.data(), 32);
  BN_free(order);
  Bytes rZero = good.EncryptedDigest;
  std::fill(rZero.begin(), rZero.begin() + 32, 0);
  Bytes sN(good.EncryptedDigest.begin(), good.EncryptedDigest.begin() + 32);
  sN.insert(sN.end(), n.begin(), n.end());
  for (const Bytes& bad : {Bytes(good.EncryptedDigest.begin(), good.EncryptedDigest.begin() + 31),
                           Bytes(good.EncryptedDigest.begin(), good.EncryptedDigest.begin() + 32),
                           rZero, sN, Bytes{}}) {
    auto r = check(bad);
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.message, kErrSm2Verify);
  }
}

TEST_F(Pkcs7Verify, ChunkDigestSigner) {
  // The package digest text: 128 hex characters, one chunk.
  const std::string text = hex(sha(asBytes("control"))) + hex(sha(asBytes("data")));
  const ByteSpan data = asBytes(text);
  const Bytes chunkDigest = sha(sha(data));
  ASSERT_EQ(hex(chunkDigest), hex(*sha256::ChunkSha256(data)));
  for (const Identity* id : both()) {
    signerInfo nested = makeSigner(*id, chunkDigest);
    SignOptions o;
    o.unauthenticated = {*makeBareAttribute(kOidChunkDigestSigner, marshalSignerInfo(nested))};
    // The outer signer and content info are over something else entirely:
    // on this path only the nested signer counts.
    Bytes unrelated(32, 0xee);
    SignedData sd = roundTrip(makeSignedData({id}, makeSigner(*id, unrelated, o), unrelated));
    auto r = Pkcs7SignVerifyWithP7(sd, data);
    EXPECT_TRUE(r.verified) << r.message;
    auto empty = Pkcs7SignVerifyWithP7(sd, {});
    EXPECT_EQ(empty.message, kMsgChunkDigest);
    auto other = Pkcs7SignVerifyWithP7(sd, asBytes(text.substr(1)));
    EXPECT_EQ(other.message, kErrCompareSignature);
  }
}

// An unauthenticated attribute carrying an envelope: SET { ContentInfo }.
attribute envelopeAttribute(const SignedData& sd) {
  return makeSetAttribute(*der::Oid::fromString("1.2.156.115230.10.1.9.9"), marshalEnvelope(sd));
}

TEST_F(Pkcs7Verify, NestedEnvelopesNeedThePolicyAndAreBounded) {
  const Bytes data(100, 7);
  const Bytes d = sha(data);
  for (const Identity* id : both()) {
    SignedData inner = signData(*id, data);
    SignOptions o;
    o.unauthenticated = {
        makeSetAttribute(kOidTimeStampToken, marshalEnvelope(inner)),  // never followed
        envelopeAttribute(inner)};
    Bytes otherDigest(32, 1);
    SignedData outer = roundTrip(makeSignedData({id}, makeSigner(*id, otherDigest, o), otherDigest));

    int asked = 0;
    auto accept = [&](X509*) { return ++asked, true; };
    auto refuse = [&](X509*) { return ++asked, false; };
    EXPECT_TRUE(pkcs7SignatureVerifyWithSignData(outer, data, accept).verified);
    EXPECT_EQ(asked, 1);
    auto refused = pkcs7SignatureVerifyWithSignData(outer, data, refuse);
    EXPECT_FALSE(refused.verified);
    EXPECT_EQ(refused.message, kMsgNestedPolicy);
    // A nested envelope that does not verify: its message is reported.
    auto wrongData = pkcs7SignatureVerifyWithSignData(outer, Bytes(3, 0), accept);
    EXPECT_EQ(wrongData.message, kMsgCompareDigest);
  }

  // Envelopes inside envelopes: followed down to the bound, not beyond.
  auto chain = [&](int levels) {
    SignedData sd = signData(*rsa_, data);
    Bytes otherDigest(32, 2);
    for (int i = 0; i < levels; ++i) {
      SignOptions o;
      o.unauthenticated = {envelopeAttribute(sd)};
      sd = makeSignedData({rsa_}, makeSigner(*rsa_, otherDigest, o), otherDigest);
    }
    return roundTrip(sd);
  };
  auto yes = [](X509*) { return true; };
  EXPECT_TRUE(pkcs7SignatureVerifyWithSignData(chain(kMaxEnvelopeDepth), data, yes).verified);
  auto deep = pkcs7SignatureVerifyWithSignData(chain(kMaxEnvelopeDepth + 1), data, yes);
  EXPECT_FALSE(deep.verified);
  EXPECT_EQ(deep.message, kMsgCompareDigest);
}

TEST_F(Pkcs7Verify, LegacyPlacementSignature) {
  const Bytes code(3000, 0x90);
  const std::string hexText = hex(sha(code));
  auto legacySign = [&](ByteSpan signedBytes) {
    Bytes digest = sha(signedBytes);
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(rsa_->key.get(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    std::size_t len = 512;
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    return sig;
  };
  std::string withZero = hexText;
  withZero.push_back('\0');
  auto ok = VerifyFinalUsedSign(code, legacySign(asBytes(withZero)), rsa_->cert.get());
  EXPECT_EQ(ok.message, "");
  EXPECT_TRUE(ok.error.ok());

  auto without = VerifyFinalUsedSign(code, legacySign(asBytes(hexText)), rsa_->cert.get());
  EXPECT_EQ(without.message, kMsgVerifySignature);
  EXPECT_FALSE(without.error.ok());

  auto sm2 = VerifyFinalUsedSign(code, legacySign(asBytes(withZero)), sm2_->cert.get());
  EXPECT_EQ(sm2.message, kMsgVerifySignature);
  EXPECT_NE(sm2.error.error().message().find("SM2"), std::string::npos);

  auto ec = VerifyFinalUsedSign(code, legacySign(asBytes(withZero)), ec_->cert.get());
  EXPECT_EQ(ec.message, kMsgGetPublicKey);
  EXPECT_EQ(ec.error.error().message(), kErrUnsupportedAlgorithm);
}

// A signature value made by the openssl command line alone, from the
// profile's recipe: description and attribute block written by
// `openssl asn1parse -genconf`, digests by `openssl dgst`, the value by
// `openssl pkeyutl`. Only the envelope around it is ours.
TEST_F(Pkcs7Verify, SignatureMadeByTheOpensslCommandLineVerifies) {
  test::TempDir work;
  const Bytes data(777, 0x33);
  test::writeFile(work / "data.bin", asText(data));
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
  for (const Identity* id : both()) {
    SCOPED_TRACE(id->sm2 ? "SM2" : "RSA");
    const std::string key = *dir_ / (id->sm2 ? "sm2.key" : "rsa.key");
    auto r = test::sh("KEY='" + key + "' SM2=" + (id->sm2 ? "1" : "0") + "\n" + script,
                      work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes desc = test::readBytes(work / "desc.der");
    const Bytes block = test::readBytes(work / "block.der");
    ASSERT_EQ(desc.size(), 39u);
    ASSERT_EQ(block.size(), 77u);
    const std::string sigHex = test::readFile(work / "sig.hex");
    Bytes sig;
    for (std::size_t i = 0; i + 1 < sigHex.size(); i += 2) {
      sig.push_back(static_cast<std::uint8_t>(std::stoi(sigHex.substr(i, 2), nullptr, 16)));
    }

    signerInfo s = makeSigner(*id, sha(data));
    s.AuthenticatedAttributes.clear();
    der::Reader blockReader(block);
    auto members = blockReader.set();
    ASSERT_TRUE(members.ok());
    while (!members->empty()) {
      auto a = parseAttribute(members->next()->encoding);
      ASSERT_TRUE(a.ok());
      s.AuthenticatedAttributes.push_back(*a);
    }
    s.EncryptedDigest = sig;
    SignedData sd = makeSignedData({id}, s, sha(data));
    sd.ContentInfo = *der::RawValue::parse(setContentInfo(desc).first);
    auto result = Pkcs7SignVerifyWithP7(roundTrip(sd), data);
    EXPECT_TRUE(result.verified) << result.message;
    EXPECT_EQ(Pkcs7SignVerifyWithP7(roundTrip(sd), Bytes(777, 0x34)).message, kMsgCompareDigest);
  }
}

TEST(Pkcs7BigInt, UnsignedBigEndian) {
  EXPECT_TRUE(BN_is_zero(BigIntBin2bn({}).get()));
  const Bytes b = {0x00, 0x01, 0x00};
  EXPECT_EQ(BN_get_word(BigIntBin2bn(b).get()), 256u);
  const Bytes high = {0xff};
  EXPECT_EQ(BN_get_word(BigIntBin2bn(high).get()), 255u);
}

}  // namespace
}  // namespace quorin::pkcs7
