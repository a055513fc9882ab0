// The security-extension check: the properties text a signature carries,
// returned only when its own signature verifies, the signature's time-stamp
// token (if any) dates it inside the signing certificate's validity, and the
// signing certificate passes the certificate policy.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/cert/cert.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/time3161/timestamp.h"

namespace quorin::pkcs7 {

// Outcomes of verifySignTime.
inline constexpr int kSignTimeFailed = 0;
inline constexpr int kSignTimeValid = 1;
inline constexpr int kSignTimeNoToken = 2;

// Lines printed on `out` (one per line).
inline constexpr const char* kMsgParsePkcs7 = "failed to parse pkcs7";
inline constexpr const char* kMsgUnmarshalTrustedPid = "failed to asn1.Unmarshal trusted pid: ";
inline constexpr const char* kMsgUnmarshalProperties = "failed to asn1.Unmarshal properties: ";
inline constexpr const char* kMsgTrustedPidDigest = "failed to verify trusted pid digest";
inline constexpr const char* kMsgPropertiesDigest = "failed to verify properties digest";
inline constexpr const char* kMsgCheckCertificate = "check current certificate failed";
inline constexpr const char* kMsgVerifyFailed = "verify failed!";
inline constexpr const char* kMsgVerifySuccess = "signature verify success!";

// The verified properties text of the DER signature `der`, or the empty
// text. Uses the process-wide trust store and prints on standard output.
std::string Pkcs7VerifySecurityExtend(ByteSpan der);
// The same against a given trust store, printing on `out`.
std::string Pkcs7VerifySecurityExtend(ByteSpan der, const cert::TrustStore& store,
                                      std::ostream& out);

// 1: the token verifies and dates the signature within the certificate's
// validity; 2: no usable token; 0: otherwise.
int verifySignTime(const signerInfo& signer, X509* cert);

// The SignedData of the signer's first time-stamp token attribute; none
// when there is no such attribute or it does not read as one token. A token
// without content yields an empty SignedData.
std::optional<time3161::SignedData> getAttachToken(const signerInfo& signer);

// The token's signer certificate and signature verify.
Status verifyTime(const time3161::SignedData& token);

Status verifyCertsWithToken(const time3161::SignedData& token, X509* tsaCert,
                            const std::vector<X509*>& pool);

}  // namespace quorin::pkcs7
