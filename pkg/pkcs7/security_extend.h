// The security-extension check: the properties text a signature carries,
// returned only when its own signature verifies, the signature's time-stamp
// token (if any) dates it inside the signing certificate's validity, and the
// signing certificate passes the certificate policy.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/cert/cert.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/time3161/timestamp.h"

namespace quorin::pkcs7 {

// What verifySignTime found.
enum class SignTime {
  kFailed,           // a token that does not verify
  kOutsideValidity,  // the token verifies but dates the signature outside the validity
  kValid,            // the token verifies and dates the signature within the certificate's validity
  kNoToken,          // no usable token: the signature is not dated
};

// The check's lines, in the order it finds them (the verifier prints them).
inline constexpr const char* kMsgParsePkcs7 = "failed to parse pkcs7";
inline constexpr const char* kMsgUnmarshalTrustedPid = "failed to asn1.Unmarshal trusted pid: ";
inline constexpr const char* kMsgUnmarshalProperties = "failed to asn1.Unmarshal properties: ";
inline constexpr const char* kMsgTrustedPidDigest = "failed to verify trusted pid digest";
inline constexpr const char* kMsgPropertiesDigest = "failed to verify properties digest";
inline constexpr const char* kMsgCheckCertificate = "check current certificate failed";
inline constexpr const char* kMsgVerifyFailed = "verify failed!";
inline constexpr const char* kMsgVerifySuccess = "signature verify success!";
// The properties travel outside what the signature covers, so anyone can
// add a second attribute; no reader may be left to choose between them.
inline constexpr const char* kMsgSeveralProperties =
    "[ERR] properties: the signature carries more than one properties attribute";

// What the check found in a signature.
struct SecurityExtension {
  enum class Verdict {
    kRefused,       // the signature, its time-stamp or its certificate did not pass
    kNoProperties,  // it passed, but carries no properties that verify
    kVerified,      // it passed, and `properties` holds the verified text
  };
  Verdict verdict = Verdict::kRefused;
  // Why it was refused (kNone unless kRefused): the signature does not read
  // as one, its time-stamp is refused, the properties attribute is there
  // more than once, or the certificate policy refused the signer.
  enum class Refusal { kNone, kUnreadable, kTimeStamp, kSeveralProperties, kCertificate };
  Refusal refusal = Refusal::kNone;
  // What the time check found (kNoToken until it ran).
  SignTime signTime = SignTime::kNoToken;
  // The time the token dates the signature at, once it verified.
  std::optional<std::int64_t> stampedAt;
  // The signer's certificate (the envelope's first), once it reads; what a
  // report says about it comes from here, without parsing it again.
  ossl::X509Ptr signer;
  std::string properties;  // not empty exactly when kVerified
  // What the check has to say, one line each without the line end, in the
  // order found (kMsg* texts; the success line last when it passed).
  std::vector<std::string> lines;
};

// Checks the DER signature `der` against `store`.
SecurityExtension verifySecurityExtension(ByteSpan der, const cert::TrustStore& store);

// stampedAt, when given, receives the token's time (whole seconds since
// 1970) once the token verified.
SignTime verifySignTime(const SignerInfo& signer, X509* cert, std::int64_t* stampedAt = nullptr);

// The SignedData of the signer's first time-stamp token attribute; none
// when there is no such attribute or it does not read as one token. A token
// without content yields an empty SignedData.
std::optional<time3161::SignedData> getAttachToken(const SignerInfo& signer);

// The token's signer certificate and signature verify.
Status verifyTime(const time3161::SignedData& token);

Status verifyCertsWithToken(const time3161::SignedData& token, X509* tsaCert,
                            const std::vector<X509*>& pool);

}  // namespace quorin::pkcs7
