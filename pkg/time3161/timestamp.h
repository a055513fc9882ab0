// RFC 3161 time-stamp tokens: the records, reading them from DER, and the
// checks on a token's TSA signature and TSA certificate. Also the status
// texts of a time-stamp response.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/der/der.h"
#include "pkg/ossl/ossl.h"

namespace quorin::time3161 {

// Shared error values: callers recognise a condition with Error::is().
extern const ErrorTag kErrUnrecognizedData;  // bytes after the TSTInfo
extern const ErrorTag kErrNoTSTInfo;         // eContent empty
extern const ErrorTag kErrMultipleSigners;   // not exactly one signer
extern const ErrorTag kErrSidUnparsable;     // signer identifier of an unexpected kind
extern const ErrorTag kErrNoCertificates;
extern const ErrorTag kErrKeyUsage;
extern const ErrorTag kErrExtKeyUsage;
extern const ErrorTag kErrVerification;  // signature or attribute check failed
// A registered digest algorithm this tool cannot compute (MD2, MD4, SHAKE).
extern const ErrorTag kErrDigestUnavailable;
// The TSA certificate's key is not an RSA key.
extern const ErrorTag kErrUnsupportedKey;

inline constexpr const char* kErrInvalidSid = "invalid signerInfo Issuer and serial number";

// ---- Status of a time-stamp response ----

struct PKIStatus {
  std::int64_t value = 0;
  std::string Error() const;
};

struct PKIFailedStatus {
  std::int64_t value = 0;
  std::string Error() const;
};

struct PKIStatusInfo {
  PKIStatus Status;
  std::string StatusString;
  std::optional<PKIFailedStatus> FailInfo;
  std::string Error() const;
};

// ---- Records ----

struct AlgorithmIdentifier {
  der::Oid Algorithm;
  der::RawValue Parameters;  // empty when absent
};

struct MsHash {
  AlgorithmIdentifier HashAlgorithm;
  Bytes HashedMessage;
};

struct Accuracy {
  std::optional<std::int64_t> Seconds;
  std::optional<std::int64_t> Millis;
  std::optional<std::int64_t> Micros;
};

// A GeneralizedTime as seconds since 1970-01-01 UTC plus a fraction.
struct GeneralizedTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const GeneralizedTime&, const GeneralizedTime&) = default;
};

struct Extension {
  der::Oid Id;
  bool Critical = false;
  Bytes Value;
};

struct TSTInfo {
  std::int64_t Version = 0;
  der::Oid Policy;
  ::quorin::time3161::MsHash MsHash;
  Bytes SerialNumber;  // two's-complement content octets
  GeneralizedTime GenTime;
  std::optional<::quorin::time3161::Accuracy> Accuracy;
  bool Ordering = false;
  std::optional<Bytes> Nonce;
  der::RawValue TSA;  // [0], empty when absent
  std::vector<Extension> Extensions;
};

struct Attribute {
  der::Oid Type;
  der::RawValue Value;  // the SET of attribute values, as received
};

struct EncapsulatedContentInfo {
  der::Oid EContentType;
  Bytes EContent;  // content octets of the [0] OCTET STRING; empty when absent
};

struct IssuerAndSerialNumber {
  der::RawValue IssuerName;
  Bytes SerialNumber;  // two's-complement content octets
};

struct SignerInfo {
  std::int64_t Version = 0;
  der::RawValue SID;
  AlgorithmIdentifier DigestAlgorithm;
  std::vector<Attribute> SignedAttrs;
  AlgorithmIdentifier SignatureAlgorithm;
  Bytes Signature;
  std::vector<Attribute> UnsignedAtrributes;
};

struct SignedData {
  std::int64_t Version = 0;
  std::vector<AlgorithmIdentifier> DigestAlgorithms;
  ::quorin::time3161::EncapsulatedContentInfo EncapsulatedContentInfo;
  der::RawValue Certificates;  // [0] IMPLICIT SET; empty when absent
  der::RawValue CRLs;          // [1] IMPLICIT; empty when absent
  std::vector<SignerInfo> SignerInfos;
};

struct TimeStampToken {
  der::Oid ContentType;
  std::optional<::quorin::time3161::SignedData> SignedData;
};

struct TsResponse {
  PKIStatusInfo Status;
  std::optional<::quorin::time3161::TimeStampToken> TimeStampToken;
};

// A signer identifier: issuer and serial number, or subject key identifier.
using SignerIdentifier = std::variant<IssuerAndSerialNumber, Bytes>;

// ---- Reading from DER (each reads exactly one element filling `der`) ----

Result<TSTInfo> parseTSTInfo(der::Reader& r);
Result<SignedData> parseSignedData(ByteSpan der);
Result<TimeStampToken> parseTimeStampToken(ByteSpan der);
Result<TsResponse> parseTsResponse(ByteSpan der);
Result<IssuerAndSerialNumber> parseIssuerAndSerialNumber(ByteSpan der);

// ---- Operations ----

// The decoded TSTInfo of a token's content. With kErrUnrecognizedData the
// record is decoded but bytes follow it; callers treat that as a failure.
struct TSTInfoResult {
  TSTInfo info;
  std::optional<Error> error;
  bool ok() const { return !error; }
};
TSTInfoResult GetTSTInfo(const EncapsulatedContentInfo& eci);

Result<SignerIdentifier> GetSID(const SignerInfo& si);

// The certificates the token carries, in order.
Result<std::vector<ossl::X509Ptr>> GetCertificates(const SignedData& sd);

// Checks the single signer's RSA signature over the signed attributes and
// that those attributes bind the TSTInfo.
Status VerifySignature(const SignedData& sd, X509* tsaCert);

// Checks the TSA certificate's usages and its path to the anchors at the
// token's generation time. Reads none of the response's own fields.
Status VerifyCertificate(const TsResponse& resp, const SignedData& sd, X509* tsaCert,
                         const std::vector<X509*>& anchors);

}  // namespace quorin::time3161
