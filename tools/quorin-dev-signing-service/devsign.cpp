/*
 * Issues development certificates and turns digests into PKCS#7 signatures. A digest is wrapped in
 * a description, the description's SHA-256 goes into the authenticated attributes, and the DER
 * block of those attributes is what the key signs. The properties, trusted-pid and chunk-digest
 * attributes each hold a nested signer made by the same path, signCodeDigest. buildEnvelope
 * gathers the parts, and marshalEnvelope only encodes them. A signature value must exist before it
 * can be time-stamped, so the stamp is made after the main signer. No state is kept between calls:
 * keys, certificates and the clock arrive as arguments.
 */
#include "devsign.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"

namespace quorin::devsign {
namespace {

// Owning pointers for OpenSSL objects, each tied to its free function, so that the many early
// returns below need no cleanup code.
template <class T, auto Fn>
using Handle = std::unique_ptr<T, ossl::Deleter<Fn>>;
using EcdsaSig = Handle<ECDSA_SIG, ECDSA_SIG_free>;
using Asn1Int = Handle<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1Obj = Handle<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1Octets = Handle<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using X509Ext = Handle<X509_EXTENSION, X509_EXTENSION_free>;
using TsReq = Handle<TS_REQ, TS_REQ_free>;
using TsMsgImprint = Handle<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using TsRespCtx = Handle<TS_RESP_CTX, TS_RESP_CTX_free>;
using TsResp = Handle<TS_RESP, TS_RESP_free>;
using Algor = Handle<X509_ALGOR, X509_ALGOR_free>;
using X509Stack =
    std::unique_ptr<STACK_OF(X509),
                    decltype([](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); })>;

// Call this directly after the OpenSSL call that failed, since another call in between may change
// the error that lastError reports.
Error sslError(const std::string& what) { return Error(what + ": " + ossl::lastError()); }

// Supplies certificate serials, token serials and request nonces. The shift clears the top bit and
// the OR sets the lowest, so the result is odd and fits in 63 bits: 8 becomes 4 and then 5, and 0
// becomes 1.
std::uint64_t randomSerial() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::time(nullptr);
  return (v >> 1) | 1;  // positive, never zero
}

// Encodes in two passes: the first call, without a buffer, only returns the length. An empty
// result means that the encoding failed.
template <class T, class Fn>
Bytes i2d(T* obj, Fn fn) {
  int len = fn(obj, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  // The encoder moves this pointer past the bytes it writes, so it gets a copy and not the only
  // handle on the buffer.
  unsigned char* p = out.data();
  fn(obj, &p);
  return out;
}

Result<der::RawValue> raw(ByteSpan encoding) { return der::RawValue::parse(encoding); }

// An empty value counts as success and adds nothing, which lets makeCertificate pass its optional
// settings without testing each one. X509_add_ext stores a copy, so the local extension is still
// freed here.
Status addConfExtension(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  if (value.empty()) return okStatus();
  X509Ext ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
    return sslError(std::string("certificate extension ") + OBJ_nid2sn(nid));
  }
  return okStatus();
}

// Takes the extension's content as ready bytes and puts them unchanged into the OCTET STRING, for
// extensions that have no OpenSSL text form here. The 1 given to OBJ_txt2obj admits dotted
// identifiers only, not names.
Status addRawExtension(X509* x, const std::string& oid, bool critical, ByteSpan value) {
  Asn1Obj obj(OBJ_txt2obj(oid.c_str(), 1));
  Asn1Octets octets(ASN1_OCTET_STRING_new());
  if (!obj || !octets ||
      ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return sslError("certificate extension " + oid);
  }
  X509Ext ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, octets.get()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return sslError("certificate extension " + oid);
  return okStatus();
}

// Must be the last step of issuing: the signature covers the fields and extensions present at this
// moment, and a later change would invalidate it. The key given is the issuer's, and its type
// picks the algorithm.
Status signCertificate(X509* x, EVP_PKEY* key) {
  ossl::MdCtx mctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by mctx
  if (!mctx) return sslError("sign certificate");
  if (keyTypeOf(key) == KeyType::kSm2) {
    // The identity can be set only after the init call has created pctx, and must be set before
    // signing because it is hashed ahead of the certificate body. A verifier using another
    // identity would compute a different digest.
    if (EVP_DigestSignInit(mctx.get(), &pctx, EVP_sm3(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, kSm2Id.data(), static_cast<int>(kSm2Id.size())) <= 0) {
      return sslError("sign certificate");
    }
  } else if (EVP_DigestSignInit(mctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) {
    return sslError("sign certificate");
  }
  // The return value is the signature's length, so success is any positive number and not just 1.
  if (X509_sign_ctx(x, mctx.get()) <= 0) return sslError("sign certificate");
  return okStatus();
}

Result<Bytes> sha256(ByteSpan data) { return ossl::digestOf("SHA256", data); }

}  // namespace

// ---- Keys and certificates ----

Result<ossl::PKey> generateKey(KeyType type) {
  // The key size is read as a size_t from a variable argument list. The cast is needed because a
  // plain int would be passed with the wrong width.
  EVP_PKEY* key = type == KeyType::kRsa
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  if (!key) return sslError("generate key");
  return ossl::PKey(key);
}

// An SM2 key can present itself either under its own name or as an EC key on the SM2 group, so
// both forms are tested. kRsa is the answer for every other key.
KeyType keyTypeOf(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return KeyType::kSm2;
  char group[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_is_a(key, "EC") &&
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) &&
      std::string_view(group) == "SM2") {
    return KeyType::kSm2;
  }
  return KeyType::kRsa;
}

Result<ossl::PKey> readKeyFile(const std::string& path) {
  ossl::Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return Error("cannot read key " + path);
  // With no passphrase callback, OpenSSL falls back to its default one, which asks on the terminal
  // if the key is encrypted.
  ossl::PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return sslError("cannot read key " + path);
  return key;
}

Result<ossl::X509Ptr> readCertFile(const std::string& path) {
  ossl::Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return Error("cannot read certificate " + path);
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError("cannot read certificate " + path);
  return cert;
}

Result<ossl::X509Ptr> certFromDer(ByteSpan der) {
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return sslError("cannot parse certificate");
  return cert;
}

Result<ossl::X509Ptr> certFromPem(std::string_view pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError("cannot parse certificate");
  return cert;
}

namespace {
// Copies the text out, because the pointer leads into the BIO's own buffer and dies with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}
}  // namespace

Result<std::string> keyPem(EVP_PKEY* key) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return sslError("write key");
  }
  return bioText(bio.get());
}

Result<std::string> certPem(X509* cert) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) return sslError("write certificate");
  return bioText(bio.get());
}

Status writeFile(const std::string& path, std::string_view contents, bool secret) {
  // The mode given to open counts only when the file is created. O_TRUNC empties an existing file
  // first, so a shorter text leaves no tail of the old one.
  sys::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644));
  if (!fd) return Error("cannot write " + path + ": " + std::strerror(errno));
  if (secret) ::fchmod(fd.get(), 0600);  // an existing file keeps its mode otherwise
  if (!sys::writeFull(fd.get(), contents.data(), contents.size())) {
    return Error("cannot write " + path + ": " +
                 std::strerror(errno));  // errno of the failed write
  }
  // release gives up ownership so that the descriptor is not closed a second time on return. The
  // result is checked because some file systems report a failed write only at close.
  if (::close(fd.release()) != 0)
    return Error("cannot write " + path + ": " + std::strerror(errno));
  return okStatus();
}

// Works in a fixed order: plain fields, issuer name, extensions, signature. Several extensions are
// computed from fields set earlier, and the signature covers all of them. A missing issuerCert is
// replaced by the new certificate itself and a missing issuerKey by subjectKey, so a caller with
// an issuer passes both.
Result<ossl::X509Ptr> makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuerCert,
                                      EVP_PKEY* issuerKey) {
  ossl::X509Ptr x(X509_new());
  if (!x) return sslError("new certificate");
  std::int64_t now = std::time(nullptr);
  // The one-day head start keeps a new certificate valid on a machine whose clock runs somewhat
  // behind.
  std::int64_t nb = spec.notBefore ? spec.notBefore : now - 86400;
  // Ten times 365 days is 3650 days; leap days are not counted, so the end falls two or three days
  // before the tenth anniversary.
  std::int64_t na = spec.notAfter ? spec.notAfter : now + 10LL * 365 * 86400;
  X509_NAME* name = X509_get_subject_name(x.get());
  // Appends one name entry, so the order of the calls is the order in the name: O, then CN. The
  // length -1 means that the value ends at its first NUL byte.
  auto addEntry = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
  };
  // Version numbers count from zero: 2 stands for X.509 v3, the version that allows extensions.
  if (X509_set_version(x.get(), 2) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()),
                              spec.serial ? spec.serial : randomSerial()) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(nb)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(na)) ||
      X509_set_pubkey(x.get(), subjectKey) != 1 || !addEntry("O", "Quorin Development") ||
      !addEntry("CN", spec.commonName)) {
    return sslError("certificate fields");
  }
  X509* issuer = issuerCert ? issuerCert : x.get();
  EVP_PKEY* signKey = issuerKey ? issuerKey : subjectKey;
  // For a self-signed certificate this copies its own subject name, which therefore has to be
  // complete by now.
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(issuer)) != 1) {
    return sslError("certificate issuer");
  }

  X509V3_CTX ctx;
  // The context tells the extension code where to look: "hash" is computed from the public key of
  // the new certificate, and "keyid:always" is taken from the issuer's subject key identifier and
  // fails if the issuer has none.
  X509V3_set_ctx(&ctx, issuer, x.get(), nullptr, nullptr, 0);
  Status st = addConfExtension(x.get(), &ctx, NID_basic_constraints,
                               spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  std::string keyUsage = spec.keyUsage;
  // Only a default: a CA whose spec names its own key usage keeps that text.
  if (keyUsage.empty() && spec.ca) keyUsage = "critical,keyCertSign,cRLSign";
  std::string sans;
  for (const auto& s : spec.subjectAltNames) sans += (sans.empty() ? "" : ",") + s;
  // The extensions are added in this order. After the first failure st stays false, the remaining
  // steps are skipped, and the error is returned before anything is signed.
  for (auto [nid, value] : {std::pair{NID_key_usage, keyUsage},
                            {NID_ext_key_usage, spec.extKeyUsage},
                            {NID_subject_key_identifier, std::string("hash")},
                            {NID_subject_alt_name, sans}}) {
    if (st) st = addConfExtension(x.get(), &ctx, nid, value);
  }
  // A self-signed certificate gets no authority key identifier.
  if (st && issuerCert) {
    st = addConfExtension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (st && !spec.policies.empty()) {
    // SEQUENCE OF PolicyInformation { policyIdentifier }, written directly:
    // OpenSSL's text form for policies wants a configuration database.
    std::vector<Bytes> infos;
    for (const auto& p : spec.policies) {
      auto oid = der::Oid::fromString(p);
      if (!oid) return Error("certificate policy " + p + ": " + oid.error().message());
      // Each policy becomes a SEQUENCE of its own, so two policies give two inner SEQUENCEs inside
      // one extension, in the spec's order.
      infos.push_back(der::sequence({der::oid(*oid)}));
    }
    st = addRawExtension(x.get(), "2.5.29.32", false, der::sequenceOf(infos));
  }
  // Each machine gets a separate extension under the same identifier, so two machines give two
  // extensions. The bytes go in raw, with no DER string type around them.
  for (const auto& m : spec.machines) {
    if (st) st = addRawExtension(x.get(), kOidMachine, false, asBytes(m));
  }
  for (const auto& e : spec.extra) {
    if (st) st = addRawExtension(x.get(), e.oid, e.critical, e.value);
  }
  if (!st) return st.error();
  if (auto s = signCertificate(x.get(), signKey); !s) return s.error();
  return x;
}

// ---- Identities ----

Result<Identity> makeIdentity(ossl::PKey key, ossl::X509Ptr cert) {
  // Takes ownership of both objects and refuses a pair that does not match, so a wrong key file is
  // noticed at loading and not when a signature fails to verify.
  if (!key || !cert) return Error("incomplete signing identity");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return sslError("the key does not belong to the certificate");
  }
  Identity id;
  // The type and the encoding are read before the moves below, which leave key and cert empty.
  id.type = keyTypeOf(key.get());
  id.der = ossl::certificateDer(cert.get());
  id.key = std::move(key);
  id.cert = std::move(cert);
  return id;
}

// type chooses only the subject's key. The certificate's signature follows the issuer, so an SM2
// leaf under an RSA issuer carries an RSA signature. The issuer is only read, and is not needed
// after the call.
Result<Identity> newIdentity(KeyType type, const CertSpec& spec, const Identity* issuer) {
  ASSIGN_OR_RETURN(auto key, generateKey(type));
  ASSIGN_OR_RETURN(auto cert,
                   makeCertificate(spec, key.get(), issuer ? issuer->cert.get() : nullptr,
                                   issuer ? issuer->key.get() : nullptr));
  return makeIdentity(std::move(key), std::move(cert));
}

Result<Identity> loadIdentity(const std::string& keyPath, const std::string& certPath) {
  auto key = readKeyFile(keyPath);
  if (!key) return key.error();
  auto cert = readCertFile(certPath);
  if (!cert) return cert.error();
  return makeIdentity(std::move(*key), std::move(*cert));
}

// Signs e as it stands: the plain sign operation does no hashing and adds no Z value. OpenSSL
// returns a DER pair of integers, which is then rewritten as the fixed 64-byte form.
Result<Bytes> sm2SignDigest(EVP_PKEY* key, ByteSpan e) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()) != 1) {
    return sslError("SM2 sign");
  }
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, e.data(), e.size()) != 1) {
    return sslError("SM2 sign");
  }
  const unsigned char* p = sig.data();
  // len now holds the true length. The sizing call reported an upper bound, so sig can be longer
  // than the signature in it.
  EcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!parsed) return sslError("SM2 signature value");
  Bytes out(64);
  // Padding keeps s at offset 32. An r whose top byte is zero has only 31 significant bytes and is
  // written with a leading zero. A number too large for 32 bytes makes the call return -1.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), out.data() + 32, 32) != 32) {
    return Error("SM2 signature value out of range");
  }
  return out;
}

// Expects the block itself and not its digest, because both branches hash it here: SM3 for SM2
// keys, SHA-256 for the others.
Result<Bytes> signAttributeBlock(const Identity& id, ByteSpan block) {
  if (id.type == KeyType::kSm2) {
    auto e = ossl::digestOf("SM3", block);
    if (!e) return e.error();
    return sm2SignDigest(id.key.get(), *e);
  }
  ossl::MdCtx mctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!mctx || EVP_DigestSignInit(mctx.get(), nullptr, EVP_sha256(), nullptr, id.key.get()) != 1 ||
      EVP_DigestSign(mctx.get(), nullptr, &len, block.data(), block.size()) != 1) {
    return sslError("RSA sign");
  }
  Bytes sig(len);
  if (EVP_DigestSign(mctx.get(), sig.data(), &len, block.data(), block.size()) != 1) {
    return sslError("RSA sign");
  }
  // The second call sets the actual length, which may be below the size first reported.
  sig.resize(len);
  return sig;
}

// ---- Signer informations and attributes ----

Result<Bytes> descriptionOf(ByteSpan codeDigest) {
  // For a 32-byte digest the size is 2 for the SEQUENCE header, 3 for the INTEGER and 34 for the
  // OCTET STRING, 39 in all. Other lengths occur too: the trusted-pid signer passes one byte,
  // which gives 8.
  return pkcs7::marshalElfSignDescription(codeDigest);
}

// The authenticated attributes over the signature description of
// codeDigest, and their DER block (what the signature value covers).
Result<std::pair<std::vector<pkcs7::Attribute>, Bytes>> authenticatedAttributes(
    ByteSpan codeDigest) {
  // Two levels of wrapping: the message digest is taken over the description and not over
  // codeDigest, so a verifier has to rebuild the description first.
  ASSIGN_OR_RETURN(const Bytes desc, descriptionOf(codeDigest));
  ASSIGN_OR_RETURN(const Bytes md, sha256(desc));
  return pkcs7::setContentInfo(desc).second.addAttribute(md);
}

Result<Bytes> attributeBlockOf(ByteSpan codeDigest) {
  // Goes through the same helper as signCodeDigest, so this block equals the signed one as long as
  // no extra authenticated attributes are used.
  ASSIGN_OR_RETURN(auto attrs, authenticatedAttributes(codeDigest));
  return std::move(attrs.second);
}

// Makes the main signer as well as each nested one. The issuer and serial number are taken from
// the certificate's own encoding, so that they match it byte for byte when a verifier looks the
// certificate up.
Result<pkcs7::SignerInfo> signCodeDigest(const Identity& id, ByteSpan codeDigest,
                                         const std::vector<pkcs7::Attribute>& extraAuth) {
  ASSIGN_OR_RETURN(auto attrs, authenticatedAttributes(codeDigest));
  std::vector<pkcs7::Attribute> list = std::move(attrs.first);
  Bytes block = std::move(attrs.second);
  if (!extraAuth.empty()) {
    list.insert(list.end(), extraAuth.begin(), extraAuth.end());
    // DER orders a SET OF by the encodings of its members, so extras may land before the standard
    // attributes. The sorted list is also the one stored in the result, which keeps the signed and
    // the stored order the same.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return pkcs7::marshalAttribute(a) < pkcs7::marshalAttribute(b);
    });
    auto b = pkcs7::AttributeList{list}.marshalAttributes();
    if (!b) return b.error();
    block = std::move(*b);
  }
  auto sig = signAttributeBlock(id, block);
  if (!sig) return sig.error();

  // The unauthenticated attributes stay empty here. The signature does not cover them, so
  // buildEnvelope can add them afterwards.
  pkcs7::SignerInfo s;
  s.version = 1;
  Bytes issuer = i2d(X509_get_issuer_name(id.cert.get()),
                     [](X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
  auto issuerRaw = raw(issuer);
  if (!issuerRaw) return issuerRaw.error();
  s.issuerAndSerialNumber.issuerName = std::move(*issuerRaw);
  Bytes serial = i2d(const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(id.cert.get())),
                     [](ASN1_INTEGER* v, unsigned char** p) { return i2d_ASN1_INTEGER(v, p); });
  auto serialRaw = raw(serial);
  if (!serialRaw) return serialRaw.error();
  // Only the content is kept, without tag and length: serial 1100 encodes as 02 02 04 4C and
  // leaves 04 4C. A leading zero byte that marks a positive number stays.
  auto content = serialRaw->content();
  s.issuerAndSerialNumber.serialNumber.assign(content.begin(), content.end());
  bool sm2 = id.type == KeyType::kSm2;
  // marshalEnvelope makes the same choice of flag for the digest algorithm; change both together,
  // or the envelope and its signer will describe one algorithm in two ways.
  auto digestAlg = raw(pkcs7::algorithmIdentifier(sm2 ? pkcs7::kOidSm3 : pkcs7::kOidSha256, !sm2));
  auto encAlg =
      raw(pkcs7::algorithmIdentifier(sm2 ? pkcs7::kOidSm2Sign : pkcs7::kOidRsaEncryption, !sm2));
  if (!digestAlg || !encAlg) return Error("algorithm identifier");
  s.digestAlgorithm = std::move(*digestAlg);
  s.authenticatedAttributes = std::move(list);
  s.digestEncryptionAlgorithm = std::move(*encAlg);
  s.encryptedDigest = std::move(*sig);
  return s;
}

namespace {
// The nested signer covers codeDigest only, while flag and text travel beside it in the clear. The
// caller must derive codeDigest from them, or the signature says nothing about the values shown.
Result<pkcs7::Attribute> extendAttribute(const der::Oid& type, const Identity& id, bool flag,
                                         std::string_view text, ByteSpan codeDigest) {
  auto signer = signCodeDigest(id, codeDigest);
  if (!signer) return signer.error();
  pkcs7::ExtendSignInfo e{flag, std::string(text), std::move(*signer)};
  return pkcs7::makeBareAttribute(type, pkcs7::marshalExtendSignInfo(e));
}
}  // namespace

Result<pkcs7::Attribute> propertiesAttribute(const Identity& id, std::string_view text) {
  // The text goes in twice, once as the readable value and once, unhashed, as the code digest. For
  // "abc" the signed description is 2 + 3 + 5 = 10 bytes.
  return extendAttribute(pkcs7::kOidProperties, id, false, text, asBytes(text));
}

Result<pkcs7::Attribute> trustedPidAttribute(const Identity& id, bool flag) {
  // A false flag is signed as well, as the byte 0x00, so it differs from having no attribute at
  // all.
  const std::uint8_t b = flag ? 1 : 0;
  return extendAttribute(pkcs7::kOidTrustedPid, id, flag, "", ByteSpan(&b, 1));
}

Result<pkcs7::Attribute> chunkSignerAttribute(const Identity& id, ByteSpan chunkDigest) {
  // Unlike the two attributes above, this one holds the signer information directly, with no
  // ExtendSignInfo around it.
  auto signer = signCodeDigest(id, chunkDigest);
  if (!signer) return signer.error();
  return pkcs7::makeBareAttribute(pkcs7::kOidChunkDigestSigner, pkcs7::marshalSignerInfo(*signer));
}

pkcs7::Attribute contentInfoAttribute(const der::Oid& type, ByteSpan contentInfo) {
  return pkcs7::makeSetAttribute(type, contentInfo);
}

// ---- Time-stamping authority ----

Result<Tsa> loadTsa(const std::string& keyPath, const std::string& certPath) {
  auto id = loadIdentity(keyPath, certPath);
  if (!id) return id.error();
  // timeStampToken signs its tokens with SHA-256, which does not suit an SM2 key.
  if (id->type != KeyType::kRsa) return Error("the time-stamping key must be RSA");
  Tsa tsa;
  tsa.id = std::move(*id);
  return tsa;
}

namespace {

// Called by OpenSSL while it builds a token, with data being the Tsa passed to timeStampToken. A
// set clock gives tokens a chosen time; returning 1 reports success.
int tsaTime(TS_RESP_CTX*, void* data, long* sec, long* usec) {
  const auto* tsa = static_cast<const Tsa*>(data);
  *sec = static_cast<long>(tsa->clock ? tsa->clock() : std::time(nullptr));
  *usec = 0;
  return 1;
}

// OpenSSL takes ownership of the returned number, so it is freed here only on failure. Null makes
// the response fail. Serials are random, so no counter has to be stored between runs.
ASN1_INTEGER* tsaSerial(TS_RESP_CTX*, void*) {
  ASN1_INTEGER* v = ASN1_INTEGER_new();
  if (v && ASN1_INTEGER_set_uint64(v, randomSerial()) != 1) {
    ASN1_INTEGER_free(v);
    return nullptr;
  }
  return v;
}

}  // namespace

// Plays both sides of the protocol in memory: it builds a request, answers it as the authority and
// keeps only the token. The imprint is used as given and not hashed again.
Result<Bytes> timeStampToken(const Tsa& tsa, ByteSpan sha256Imprint) {
  if (sha256Imprint.size() != 32) return Error("time-stamp imprint must be a SHA-256 digest");
  // The request, as a client would send it: SHA-256 imprint, a nonce, and
  // the wish to find the TSA's certificate in the token.
  TsReq req(TS_REQ_new());
  // The setters below copy what they are given, so these handles still own and free their objects.
  TsMsgImprint mi(TS_MSG_IMPRINT_new());
  Algor alg(X509_ALGOR_new());
  Asn1Int nonce(ASN1_INTEGER_new());
  if (!req || !mi || !alg || !nonce ||
      X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(mi.get(), alg.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(mi.get(), const_cast<unsigned char*>(sha256Imprint.data()),
                             static_cast<int>(sha256Imprint.size())) != 1 ||
      TS_REQ_set_version(req.get(), 1) != 1 || TS_REQ_set_msg_imprint(req.get(), mi.get()) != 1 ||
      ASN1_INTEGER_set_uint64(nonce.get(), randomSerial()) != 1 ||
      TS_REQ_set_nonce(req.get(), nonce.get()) != 1 || TS_REQ_set_cert_req(req.get(), 1) != 1) {
    return sslError("time-stamp request");
  }
  // The response function reads the request as DER from a BIO, so the request object has to be
  // encoded first.
  ossl::Bio query(BIO_new(BIO_s_mem()));
  if (!query || i2d_TS_REQ_bio(query.get(), req.get()) != 1) return sslError("time-stamp request");

  TsRespCtx ctx(TS_RESP_CTX_new());
  Asn1Obj policy(OBJ_txt2obj(kTsaPolicy, 1));
  X509Stack extra(sk_X509_new_null());
  for (const auto& c : tsa.extraCerts) {
    // The stack frees its certificates when it goes away, so each needs a reference of its own.
    // Without it the Tsa's certificates would be released after the first token.
    X509_up_ref(c.get());
    sk_X509_push(extra.get(), c.get());
  }
  // Setting the signer certificate fails unless its extended key usage fits time-stamping. The
  // default policy applies because the request names none, and a request with a digest not listed
  // by TS_RESP_CTX_add_md is refused. The accuracy is one second.
  if (!ctx || !policy || TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.id.cert.get()) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx.get(), tsa.id.key.get()) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) != 1 ||
      TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_accuracy(ctx.get(), 1, 0, 0) != 1 ||
      (!tsa.extraCerts.empty() && TS_RESP_CTX_set_certs(ctx.get(), extra.get()) != 1)) {
    return sslError("time-stamp authority");
  }
  // The callback interface takes a plain void pointer, hence the cast; tsaTime turns it back into
  // a const Tsa and changes nothing.
  TS_RESP_CTX_set_time_cb(ctx.get(), &tsaTime, const_cast<Tsa*>(&tsa));
  TS_RESP_CTX_set_serial_cb(ctx.get(), &tsaSerial, nullptr);
  TsResp resp(TS_RESP_create_response(ctx.get(), query.get()));
  if (!resp) return sslError("time-stamp response");
  const ASN1_INTEGER* status = TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()));
  // A refusal also arrives as a well-formed response, so the status decides. Only 0, granted, is
  // accepted; 1, granted with modifications, counts as refused.
  if (!status || ASN1_INTEGER_get(status) != 0) return sslError("time-stamp refused");
  // The token belongs to resp and must be encoded before resp is freed.
  PKCS7* token = TS_RESP_get_token(resp.get());
  Bytes out = i2d(token, [](PKCS7* p, unsigned char** o) { return i2d_PKCS7(p, o); });
  if (out.empty()) return sslError("time-stamp token");
  return out;
}

Result<pkcs7::Attribute> timeStampAttribute(const Tsa& tsa, const pkcs7::SignerInfo& signer) {
  // The signer must already be signed. The imprint covers the bare signature value, which for SM2
  // is the 64 bytes of r and s.
  auto imprint = sha256(signer.encryptedDigest);
  if (!imprint) return imprint.error();
  auto token = timeStampToken(tsa, *imprint);
  if (!token) return token.error();
  return contentInfoAttribute(pkcs7::kOidTimeStampToken, *token);
}

// ---- Whole signatures ----

Result<EnvelopeParts> buildEnvelope(const Identity& id, ByteSpan digest, const SignOptions& opts) {
  auto desc = descriptionOf(digest);
  if (!desc) return desc.error();
  EnvelopeParts parts;
  parts.contentInfo = pkcs7::setContentInfo(*desc).first;
  parts.digestAlgorithm = id.type == KeyType::kSm2 ? pkcs7::kOidSm3 : pkcs7::kOidSha256;
  parts.certificates.push_back(id.der);
  for (const auto& c : opts.extraCertificates) parts.certificates.push_back(c);

  auto signer = signCodeDigest(id, digest, opts.extraAuthenticated);
  if (!signer) return signer.error();
  // A reference into signer, valid until signer is moved into parts at the end; all additions have
  // to come before that.
  auto& unauth = signer->unauthenticatedAttributes;
  if (opts.chunkDigest) {
    auto a = chunkSignerAttribute(id, *opts.chunkDigest);
    if (!a) return a.error();
    unauth.push_back(std::move(*a));
  }
  // Tests whether the option is set and not its value: false still adds an attribute, which then
  // says false.
  if (opts.trustedPid) {
    auto a = trustedPidAttribute(id, *opts.trustedPid);
    if (!a) return a.error();
    unauth.push_back(std::move(*a));
  }
  if (!opts.properties.empty()) {
    auto a = propertiesAttribute(id, opts.properties);
    if (!a) return a.error();
    unauth.push_back(std::move(*a));
  }
  if (opts.tsa) {
    // Stamps the main signature only; the nested signers get no token. Attributes added before or
    // after do not disturb it, because they do not change the signature value.
    auto a = timeStampAttribute(*opts.tsa, *signer);
    if (!a) return a.error();
    unauth.push_back(std::move(*a));
  }
  for (const auto& env : opts.nestedEnvelopes) {
    unauth.push_back(contentInfoAttribute(kOidNestedEnvelope, env));
  }
  unauth.insert(unauth.end(), opts.extraUnauthenticated.begin(), opts.extraUnauthenticated.end());
  parts.signer = std::move(*signer);
  return parts;
}

Bytes marshalEnvelope(const EnvelopeParts& parts) {
  // There is no error result here, so a part that does not parse as DER becomes an empty RawValue.
  auto rawOf = [](ByteSpan b) {
    auto v = der::RawValue::parse(b);
    return v ? std::move(*v) : der::RawValue{};
  };
  pkcs7::SignedData sd;
  sd.version = 1;
  sd.digestAlgorithms.push_back(rawOf(pkcs7::algorithmIdentifier(
      parts.digestAlgorithm, parts.digestAlgorithm == pkcs7::kOidSha256)));
  sd.contentInfo = rawOf(parts.contentInfo);
  // The certificate list is optional in SignedData; this makes it present even when parts holds no
  // certificates.
  sd.certificates.emplace();
  for (const auto& c : parts.certificates) sd.certificates->push_back(rawOf(c));
  sd.signerInfos.push_back(rawOf(pkcs7::marshalSignerInfo(parts.signer)));
  return pkcs7::marshalEnvelope(sd);
}

Result<Bytes> signDigest(const Identity& id, ByteSpan digest, const SignOptions& opts) {
  auto parts = buildEnvelope(id, digest, opts);
  if (!parts) return parts.error();
  return marshalEnvelope(*parts);
}

// opts is taken by value so that the chunk digest can be filled in without touching the caller's
// copy. With chunkSigner set, a chunkDigest already in opts is replaced; otherwise it is used as
// given.
Result<Bytes> signData(const Identity& id, ByteSpan data, SignOptions opts, bool chunkSigner) {
  auto d = sha256(data);
  if (!d) return d.error();
  if (chunkSigner) {
    auto c = sha256::chunkSha256(data);
    if (!c) return c.error();
    opts.chunkDigest = std::move(*c);
  }
  return signDigest(id, *d, opts);
}

// A failure gives an empty string and no error, so callers have to test for that. The empty second
// text means that the PEM block has no header lines.
std::string toPem(ByteSpan der) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio(bio.get(), "PKCS7", "", der.data(), static_cast<long>(der.size())) <= 0) {
    return {};
  }
  return bioText(bio.get());
}

}  // namespace quorin::devsign
