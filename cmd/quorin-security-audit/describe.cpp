// What a signature holds, read with the same parsers the verifier uses:
// envelopes, signer certificates, signing times and time-stamp tokens.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

#include "cmd/quorin-security-audit/audit.h"
#include "pkg/cert/cert.h"
#include "pkg/der/der.h"
#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/pkcs7/security_extend.h"
#include "pkg/time3161/timestamp.h"

namespace quorin::inspect {
namespace {

// The SHA-256 of the certificate's DER encoding, as lowercase hex.
std::optional<std::string> fingerprint(X509* cert) {
  // An empty encoding or a failed digest gives no value, and callers then leave their fingerprint
  // member null.
  const Bytes der = ossl::certificateDer(cert);
  if (der.empty()) return std::nullopt;
  auto d = ossl::digestOf("SHA256", der);
  if (!d) return std::nullopt;
  return ossl::hexLower(*d);
}

using GeneralName = std::unique_ptr<GENERAL_NAME, ossl::Deleter<GENERAL_NAME_free>>;
using Asn1Time = std::unique_ptr<ASN1_TIME, ossl::Deleter<ASN1_TIME_free>>;

// PKCS#9 signingTime: signers of this profile do not put it into the
// authenticated attributes (the verifier would refuse the block), but a
// signature that carries one should show it.
const der::Oid kOidSigningTime = der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 5});

// Trailing zeros of the fraction are dropped: 500000000 nanoseconds prints as ".500000000" and is
// cut to ".5" before the Z. The trimming loop stops because a nonzero nanos has at least one
// nonzero digit.
std::string utcText(const std::tm& tm, std::uint32_t nanos = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text + "Z";
}

json timeText(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test is needed because ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would then be reported as the certificate's.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return nullptr;
  return utcText(tm);
}

json epochText(std::int64_t seconds, std::uint32_t nanos) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit in an int, so an absurd time in a token gives null.
  if (!gmtime_r(&t, &tm)) return nullptr;
  return utcText(tm, nanos);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied out by length
  // before the BIO is freed.
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The one-line form openssl's commands print names in ("CN = x, O = y"),
// with UTF-8 left as it is.
std::string nameText(const X509_NAME* name) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return {};
  // With ASN1_STRFLGS_ESC_MSB left set, each byte above 127 would be escaped, and an accented é
  // would print as \C3\A9. The escaping of control characters stays on.
  const unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  X509_NAME_print_ex(bio.get(), name, 0, flags);
  return bioText(bio.get());
}

// An INTEGER's magnitude in lowercase hexadecimal, two digits a byte; a
// negative value (no signer should make one) gets a minus sign.
std::string integerHex(ByteSpan twosComplement) {
  // DER puts a zero byte before a positive value whose top bit is set; it is dropped so that 00 9f
  // prints as "9f". The size test keeps the single zero byte of the value 0, which prints as "00".
  if (twosComplement.size() > 1 && twosComplement[0] == 0)
    twosComplement = twosComplement.subspan(1);
  return ossl::hexLower(twosComplement);
}

std::string serialHex(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (!serial) return {};
  ByteSpan magnitude(ASN1_STRING_get0_data(serial),
                     static_cast<std::size_t>(ASN1_STRING_length(serial)));
  std::string hex = ossl::hexLower(magnitude);
  // OpenSSL keeps an INTEGER as a magnitude and notes the sign in the string's type, so a serial
  // of -5 is stored as 05 and printed as "-05".
  return ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? "-" + hex : hex;
}

// {"oid", "name"} of an algorithm identifier; the name is openssl's short
// name in lowercase ("sha256", "sm3"), null when openssl does not know it.
json algorithmOf(const der::Oid& oid) {
  std::string dotted = oid.toString();
  json a;
  a["oid"] = dotted;
  a["name"] = nullptr;
  if (dotted.empty()) return a;
  int nid = OBJ_txt2nid(dotted.c_str());
  // A lookup that fails may leave an entry in OpenSSL's error queue, where later code could take
  // it for its own.
  ERR_clear_error();
  if (nid != NID_undef) {
    std::string name = OBJ_nid2sn(nid);
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a["name"] = name;
  }
  return a;
}

// Reads the OID that opens the SEQUENCE and ignores the parameters after it. Null means the
// identifier could not be read, whereas a readable but unknown OID gives an object with a null
// name.
json algorithmIdentifier(const der::RawValue& raw) {
  der::Reader r(raw.fullBytes());
  auto seq = r.sequence();
  if (!seq) return nullptr;
  auto oid = seq->oid();
  if (!oid) return nullptr;
  return algorithmOf(*oid);
}

json signingTime(const pkcs7::SignerInfo& signer) {
  for (const auto& a : signer.authenticatedAttributes) {
    if (a.type != kOidSigningTime) continue;
    // The attribute's outer wrapper is stripped and the first element inside is taken as the time.
    // The first signingTime attribute decides: if it cannot be read the result is null and no
    // later one is tried.
    der::Reader r(a.value.content());
    auto e = r.next();
    if (!e) return nullptr;
    const unsigned char* p = e->encoding.data();
    Asn1Time t(d2i_ASN1_TIME(nullptr, &p, static_cast<long>(e->encoding.size())));
    ERR_clear_error();
    return timeText(t.get());
  }
  return nullptr;
}

// The certificate among the token's that its signer identifier names, as
// the verifier matches them (serial number, or subject key identifier).
X509* tokenSigner(const time3161::SignedData& token, const std::vector<ossl::X509Ptr>& certs) {
  // The pointer returned is borrowed from certs, which must outlive its use. A token without
  // exactly one signer gives null, and if several certificates match, the last one is returned.
  if (token.signerInfos.size() != 1) return nullptr;
  auto sid = time3161::signerId(token.signerInfos.front());
  if (!sid) return nullptr;
  X509* found = nullptr;
  for (const auto& c : certs) {
    if (const auto* is = std::get_if<time3161::IssuerAndSerialNumber>(&*sid)) {
      ossl::Bn want = pkcs7::bigIntFromBytes(is->serialNumber);
      // The BIGNUM is newly allocated because no target is passed, and the Bn wrapper frees it.
      // Comparing numbers rather than bytes makes leading zeros irrelevant.
      ossl::Bn have(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr));
      if (want && have && BN_cmp(want.get(), have.get()) == 0) found = c.get();
    } else if (const auto* ski = std::get_if<Bytes>(&*sid)) {
      const ASN1_OCTET_STRING* own = X509_get0_subject_key_id(c.get());
      // The lengths must be compared first, since std::equal reads as many bytes from the
      // certificate's identifier as ski holds.
      if (own && static_cast<std::size_t>(ASN1_STRING_length(own)) == ski->size() &&
          std::equal(ski->begin(), ski->end(), ASN1_STRING_get0_data(own))) {
        found = c.get();
      }
    }
  }
  return found;
}

// signerCert may be null, in which case the token is still described but cannot count as verified.
// The members are first set to null so that a token whose TSTInfo does not read keeps the same
// layout.
json timeStamp(const pkcs7::SignerInfo& signer, X509* signerCert) {
  auto token = pkcs7::getAttachToken(signer);
  if (!token) return nullptr;
  json t;
  t["time"] = nullptr;
  t["serial"] = nullptr;
  t["policy"] = nullptr;
  t["hash_algorithm"] = nullptr;
  t["tsa_name"] = nullptr;
  auto info = time3161::tstInfo(token->encapsulatedContentInfo);
  if (info.ok()) {
    const auto& i = info.info;
    t["time"] = epochText(i.genTime.seconds, i.genTime.nanos);
    t["serial"] = integerHex(i.serialNumber);
    t["policy"] = i.policy.toString();
    t["hash_algorithm"] = algorithmOf(i.msHash.hashAlgorithm.algorithm);
    if (!i.tsa.empty()) {
      // The tsa field is a GeneralName inside an explicit tag, so the tag is removed before
      // decoding.
      ByteSpan inner = i.tsa.content();
      const unsigned char* p = inner.data();
      GeneralName name(d2i_GENERAL_NAME(nullptr, &p, static_cast<long>(inner.size())));
      ossl::Bio bio(BIO_new(BIO_s_mem()));
      if (name && bio && GENERAL_NAME_print(bio.get(), name.get()) == 1)
        t["tsa_name"] = bioText(bio.get());
      ERR_clear_error();
    }
  }
  std::vector<ossl::X509Ptr> certs;
  // If the certificates cannot be read the list stays empty, tokenSigner finds nothing and the
  // authority is null. certs has to live as long as tsa, which points into it.
  if (auto got = time3161::certificates(*token); got) certs = std::move(*got);
  X509* tsa = tokenSigner(*token, certs);
  t["authority"] = tsa ? json(nameText(X509_get_subject_name(tsa))) : json(nullptr);
  t["authority_sha256_fingerprint"] = nullptr;
  if (tsa) {
    if (auto d = fingerprint(tsa)) t["authority_sha256_fingerprint"] = *d;
  }
  // The verifier's own time check: the token verifies and dates the
  // signature within the signer certificate's validity.
  bool verified =
      signerCert && pkcs7::verifySignTime(signer, signerCert) == pkcs7::SignTime::kValid;
  t["verified"] = verified;
  t["error"] = nullptr;
  // Causes are looked for in order: the token's own check first, then the reading of its TSTInfo.
  // The validity message is left for when neither reports an error.
  if (!verified) {
    if (auto checked = pkcs7::verifyTime(*token); !checked) {
      t["error"] = checked.error().message();
    } else if (!info.ok()) {
      t["error"] = info.error->message();
    } else {
      t["error"] = "the time-stamp lies outside the signing certificate's validity";
    }
  }
  return t;
}

// Gives only a label for the report; whether the certificate is trusted is worked out separately
// in describeCertificate.
const char* typeRule(int type) {
  switch (type) {
    case 1:
      return "machine-bound";
    case 2:
    case 5:
      return "accepted";
    case 3:
      return "internal-app-store";
    case 4:
      return "refused";
    default:
      return "none";
  }
}

ossl::X509Ptr firstCertificate(const pkcs7::SignedData& sd) {
  if (!sd.certificates || sd.certificates->empty()) return nullptr;
  return ossl::parseCertificate(sd.certificates->front().fullBytes());
}

// Appends this envelope's entry before those of its children, which is what keeps the list outer
// first and depth first. Only the first signer and the first certificate are described.
void describeSignedData(const pkcs7::SignedData& sd, const char* role, int depth,
                        const cert::TrustStore& store, json& list) {
  json e;
  e["role"] = role;
  e["depth"] = depth;
  ossl::X509Ptr cert = firstCertificate(sd);
  std::optional<pkcs7::SignerInfo> signer;
  if (!sd.signerInfos.empty()) {
    if (auto s = pkcs7::parseSignerInfo(sd.signerInfos.front().fullBytes())) signer = std::move(*s);
  }
  e["digest_algorithm"] = signer ? algorithmIdentifier(signer->digestAlgorithm) : json(nullptr);
  e["certificate"] = cert ? describeCertificate(cert.get(), store) : json(nullptr);
  e["signing_time"] = signer ? signingTime(*signer) : json(nullptr);
  e["timestamp"] = signer ? timeStamp(*signer, cert.get()) : json(nullptr);
  // Copied out before e is moved into the list, because the chunk-digest entries below repeat it.
  const json certificate = e["certificate"];
  list.push_back(std::move(e));
  // An envelope without a readable signer is still listed, with null members, but has no
  // attributes to follow.
  if (!signer) return;

  // A chunk-digest signer is checked with the envelope's first certificate.
  for (const auto& a : signer->unauthenticatedAttributes) {
    if (a.type != pkcs7::kOidChunkDigestSigner) continue;
    auto chunk = pkcs7::parseSignerInfo(a.value.fullBytes());
    // An unreadable chunk signer ends this loop only; nested envelopes are still looked for below.
    if (!chunk) break;
    json c;
    c["role"] = "chunked";
    c["depth"] = depth + 1;
    c["digest_algorithm"] = algorithmIdentifier(chunk->digestAlgorithm);
    c["certificate"] = certificate;
    c["signing_time"] = signingTime(*chunk);
    c["timestamp"] = timeStamp(*chunk, cert.get());
    list.push_back(std::move(c));
  }
  // Nested envelopes are read where the verifier reads them, no deeper.
  if (depth + 1 >= pkcs7::kMaxEnvelopeDepth) return;
  for (const auto& a : signer->unauthenticatedAttributes) {
    // A time-stamp token is itself a signed-data structure, so it could be parsed as a nested
    // envelope; timeStamp already describes it. Other attributes that do not parse as envelopes
    // are passed over.
    if (a.type == pkcs7::kOidTimeStampToken) continue;
    auto nested = pkcs7::parseEnvelope(a.value.content(), false);
    if (nested) describeSignedData(*nested, "nested", depth + 1, store, list);
  }
}

}  // namespace

// cert must not be null, as its names are read without a test; describeSignedData checks this
// before calling.
json describeCertificate(X509* cert, const cert::TrustStore& store) {
  json c;
  c["subject"] = nameText(X509_get_subject_name(cert));
  c["issuer"] = nameText(X509_get_issuer_name(cert));
  c["serial"] = serialHex(cert);
  c["sha256_fingerprint"] = nullptr;
  if (auto d = fingerprint(cert)) c["sha256_fingerprint"] = *d;
  c["not_before"] = timeText(X509_get0_notBefore(cert));
  c["not_after"] = timeText(X509_get0_notAfter(cert));
  auto info = cert::newCert(cert);
  auto keys = info.publicKey();
  // A key that cannot be read is "unsupported"; a readable one is taken as SM2 when its rsa part
  // is not set.
  c["key"] = !keys ? "unsupported" : keys->rsa ? "rsa" : "sm2";
  std::string policy = info.firstPolicy();
  c["policy_oid"] = policy.empty() ? json(nullptr) : json(policy);
  const int type = info.type();
  c["certificate_type"] = type;
  c["type_rule"] = typeRule(type);
  std::string machine = info.machineName();
  if (machine.empty()) {
    c["machine_binding"] = nullptr;
  } else {
    c["machine_binding"] = {{"machine", machine},
                            {"matches_this_machine", info.namesMachine(store.machineIdentity())}};
  }
  // The chain is verified only if the type check passes, so "no" can mean either a type that is
  // not accepted or a failed verification.
  c["trusted"] = info.checkType() && info.verify(store);
  ERR_clear_error();
  return c;
}

json describeEnvelopes(ByteSpan der, const cert::TrustStore& store) {
  json list = json::array();
  auto envelopes = pkcs7::splitEnvelopes(der);
  // Input that does not split gives an empty array, not null, so readers can loop over it without
  // a test.
  if (!envelopes) return list;
  for (std::size_t i = 0; i < envelopes->size(); ++i) {
    // The verifier reads the first envelope only; any further ones are shown
    // so that nobody takes them for checked.
    describeSignedData((*envelopes)[i], i == 0 ? "outer" : "unused", 0, store, list);
  }
  return list;
}

}  // namespace quorin::inspect
