/*
 * Decides whether the security properties carried in a signature may be handed out, and dates the
 * signature when it has a time-stamp token. verifySecurityExtension takes the first certificate
 * and first signer information of the first envelope and puts them through the time check, the
 * properties check and the certificate policy, in that order, returning at the first refusal. The
 * time check runs from getAttachToken through verifyTime to a comparison with the certificate's
 * validity. The outcome gathers in one SecurityExtension, which starts out as refused.
 */
#include "pkg/pkcs7/security_extend.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/detail.h"

namespace quorin::pkcs7 {
namespace {

// Whole seconds since 1970 of a certificate time.
std::optional<std::int64_t> epochSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time
  // and would succeed.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    ossl::lastError();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(timegm(&tm));
}

// The two's-complement content octets of a certificate's serial number.
Bytes serialContent(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  unsigned char* buf = nullptr;
  // With buf null, i2d_ASN1_INTEGER allocates the output, so it is copied and released here. The
  // output has tag and length too, which parseOne strips: serial 128 encodes as 02 02 00 80 and
  // yields 00 80.
  const int n = i2d_ASN1_INTEGER(serial, &buf);
  if (n <= 0) return {};
  Bytes encoding(buf, buf + n);
  OPENSSL_free(buf);
  auto e = der::parseOne(encoding);
  if (!e) return {};
  return Bytes(e->content.begin(), e->content.end());
}

// A certificate without the extension matches no key identifier, not even an empty one.
bool sameSubjectKeyId(X509* cert, ByteSpan keyId) {
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
  if (!ski) return false;
  ByteSpan have(ASN1_STRING_get0_data(ski), static_cast<std::size_t>(ASN1_STRING_length(ski)));
  return std::ranges::equal(have, keyId);
}

}  // namespace

std::optional<time3161::SignedData> getAttachToken(const SignerInfo& signer) {
  auto it = std::ranges::find_if(signer.unauthenticatedAttributes,
                                 [](const Attribute& a) { return a.type == kOidTimeStampToken; });
  if (it == signer.unauthenticatedAttributes.end()) return std::nullopt;
  // The attribute value is SET { ContentInfo }, so content() drops the SET header and leaves the
  // token. The properties attribute has no SET and is read with fullBytes() instead.
  auto token = time3161::parseTimeStampToken(it->value.content());
  if (!token) return std::nullopt;
  if (!token->signedData) return time3161::SignedData{};
  return std::move(*token->signedData);
}

Status verifyCertsWithToken(const time3161::SignedData& token, X509* tsaCert,
                            const std::vector<X509*>& pool) {
  return time3161::verifyCertificate(time3161::TsResponse{}, token, tsaCert, pool);
}

Status verifyTime(const time3161::SignedData& token) {
  std::vector<ossl::X509Ptr> certs;
  // A token may leave out its certificates: that one error is let through and matched then stays
  // null, while any other error ends the check.
  if (auto got = time3161::certificates(token); got) {
    certs = std::move(*got);
  } else if (!got.error().is(time3161::kErrNoCertificates)) {
    return got.error();
  }
  if (token.signerInfos.size() != 1) return time3161::kErrMultipleSigners;
  auto sid = time3161::signerId(token.signerInfos.front());
  if (!sid) return sid.error();

  X509* matched = nullptr;
  std::vector<X509*> pool;
  for (const auto& c : certs) {
    bool match = false;
    if (const auto* ias = std::get_if<time3161::IssuerAndSerialNumber>(&*sid)) {
      // Only the serial number is compared, not the issuer name.
      match = serialContent(c.get()) == ias->serialNumber;
    } else if (const auto* keyId = std::get_if<Bytes>(&*sid)) {
      match = sameSubjectKeyId(c.get(), *keyId);
    } else {
      return time3161::kErrSidUnparsable;
    }
    // There is no break because pool needs the whole list; if two certificates match, the later
    // one is used.
    if (match) matched = c.get();
    pool.push_back(c.get());
  }
  if (auto s = verifyCertsWithToken(token, matched, pool); !s) return s;
  return time3161::verifySignature(token, matched);
}

SignTime verifySignTime(const SignerInfo& signer, X509* cert, std::int64_t* stampedAt) {
  auto token = getAttachToken(signer);
  if (!token) return SignTime::kNoToken;
  if (!verifyTime(*token)) return SignTime::kFailed;
  auto info = time3161::tstInfo(token->encapsulatedContentInfo);
  if (!info.ok()) return SignTime::kFailed;
  const auto notBefore = epochSeconds(X509_get0_notBefore(cert));
  const auto notAfter = epochSeconds(X509_get0_notAfter(cert));
  if (!notBefore || !notAfter) return SignTime::kFailed;
  const std::int64_t t = info.info.genTime.seconds;  // the fraction is dropped
  // Set before the validity test, so the caller gets the time for kOutsideValidity as well;
  // kFailed and kNoToken leave *stampedAt untouched.
  if (stampedAt) *stampedAt = t;
  // Both ends of the validity count as inside. With notBefore 1000 and notAfter 2000, a token at
  // 2000.9 is cut to 2000 and is valid, while 2001 is outside.
  if (t > *notAfter) return SignTime::kOutsideValidity;
  if (t >= *notBefore) return SignTime::kValid;
  return SignTime::kOutsideValidity;
}

SecurityExtension verifySecurityExtension(ByteSpan der, const cert::TrustStore& store) {
  using Verdict = SecurityExtension::Verdict;
  using Refusal = SecurityExtension::Refusal;
  SecurityExtension found;
  // Until the signer has been judged, a refusal is one of reading.
  found.refusal = Refusal::kUnreadable;
  auto envelopes = splitEnvelopes(der);
  if (!envelopes || envelopes->empty()) {
    found.lines.emplace_back(kMsgParsePkcs7);
    return found;
  }
  const SignedData& sd = envelopes->front();
  if (!sd.certificates) return found;

  std::vector<ossl::X509Ptr> certs;
  for (const auto& raw : *sd.certificates) {
    auto c = ossl::parseCertificate(raw.fullBytes());
    if (!c) return found;
    certs.push_back(std::move(c));
  }
  if (certs.empty()) return found;

  std::vector<SignerInfo> signers;
  for (const auto& raw : sd.signerInfos) {
    auto s = parseSignerInfo(raw.fullBytes());
    if (!s) return found;
    signers.push_back(std::move(*s));
  }
  if (signers.empty()) return found;

  const SignerInfo& s0 = signers.front();
  X509* c0 = certs.front().get();
  // certs releases its certificates on return, so the result takes its own reference to c0.
  if (X509_up_ref(c0) == 1) found.signer.reset(c0);
  std::int64_t stampedAt = 0;
  found.signTime = verifySignTime(s0, c0, &stampedAt);
  if (found.signTime == SignTime::kValid || found.signTime == SignTime::kOutsideValidity) {
    found.stampedAt = stampedAt;
  }
  if (found.signTime == SignTime::kFailed || found.signTime == SignTime::kOutsideValidity) {
    found.refusal = Refusal::kTimeStamp;
    return found;
  }

  // Properties are unauthenticated attributes: whoever holds a signature
  // can put in front of its own properties others cut from another
  // signature of the same certificate. A signature has one, or none.
  if (std::ranges::count_if(s0.unauthenticatedAttributes,
                            [](const Attribute& a) { return a.type == kOidProperties; }) > 1) {
    found.lines.emplace_back(kMsgSeveralProperties);
    found.refusal = Refusal::kSeveralProperties;
    return found;
  }

  // The properties attribute, when it verifies, is the one; a trusted-pid
  // attribute that does not verify is only reported.
  std::string properties;
  // Attributes are taken in stored order, and the break after verified properties leaves later
  // ones unexamined, so the lines reported depend on that order.
  for (const auto& attr : s0.unauthenticatedAttributes) {
    if (attr.type == kOidTrustedPid) {
      auto info = parseExtendSignInfo(attr.value.fullBytes());
      if (!info) {
        found.lines.push_back(std::string(kMsgUnmarshalTrustedPid) + ' ' + info.error().message());
        continue;
      }
      // The signature covers this single byte, not the DER BOOLEAN, in which true is 0xFF.
      const std::uint8_t flag = info->trustedPid ? 0x01 : 0x00;
      if (!detail::signerCovers(ByteSpan(&flag, 1), info->signer, c0)) {
        found.lines.emplace_back(kMsgTrustedPidDigest);
      }
    } else if (attr.type == kOidProperties) {
      auto info = parseExtendSignInfo(attr.value.fullBytes());
      if (!info) {
        found.lines.push_back(std::string(kMsgUnmarshalProperties) + ' ' + info.error().message());
        continue;
      }
      if (detail::signerCovers(asBytes(info->propertiesText), info->signer, c0)) {
        properties = info->propertiesText;
        break;
      }
      found.lines.emplace_back(kMsgPropertiesDigest);
    }
  }

  // Both policy refusals below share this reason. The verified text stays in the local variable
  // until the policy has passed, so a refused result carries no properties.
  found.refusal = Refusal::kCertificate;
  cert::CertInfo info = cert::newCert(c0);
  if (!info.checkType()) {
    found.lines.emplace_back(kMsgCheckCertificate);
    return found;
  }
  if (!info.verify(store)) {
    found.lines.emplace_back(kMsgVerifyFailed);
    return found;
  }
  found.lines.emplace_back(kMsgVerifySuccess);
  found.refusal = Refusal::kNone;
  // An empty text verifies as well, but holds nothing to grant.
  if (properties.empty()) {
    found.verdict = Verdict::kNoProperties;
  } else {
    found.verdict = Verdict::kVerified;
    found.properties = std::move(properties);
  }
  return found;
}

}  // namespace quorin::pkcs7
