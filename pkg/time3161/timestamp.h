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
  std::string text() const;
};

struct PKIFailedStatus {
  std::int64_t value = 0;
  std::string text() const;
};

struct PKIStatusInfo {
  PKIStatus status;
  std::string statusString;
  std::optional<PKIFailedStatus> failInfo;
  std::string text() const;
};

// ---- Records ----

struct AlgorithmIdentifier {
  der::Oid algorithm;
  der::RawValue parameters;  // empty when absent
};

struct MsHash {
  AlgorithmIdentifier hashAlgorithm;
  Bytes hashedMessage;
};

struct Accuracy {
  std::optional<std::int64_t> seconds;
  std::optional<std::int64_t> millis;
  std::optional<std::int64_t> micros;
};

// A GeneralizedTime as seconds since 1970-01-01 UTC plus a fraction.
struct GeneralizedTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const GeneralizedTime&, const GeneralizedTime&) = default;
};

struct Extension {
  der::Oid id;
  bool critical = false;
  Bytes value;
};

struct TSTInfo {
  std::int64_t version = 0;
  der::Oid policy;
  ::quorin::time3161::MsHash msHash;
  Bytes serialNumber;  // two's-complement content octets
  GeneralizedTime genTime;
  std::optional<::quorin::time3161::Accuracy> accuracy;
  bool ordering = false;
  std::optional<Bytes> nonce;
  der::RawValue tsa;  // [0], empty when absent
  std::vector<Extension> extensions;
};

struct Attribute {
  der::Oid type;
  der::RawValue value;  // the SET of attribute values, as received
};

struct EncapsulatedContentInfo {
  der::Oid eContentType;
  Bytes eContent;  // content octets of the [0] OCTET STRING; empty when absent
};

struct IssuerAndSerialNumber {
  der::RawValue issuerName;
  Bytes serialNumber;  // two's-complement content octets
};

struct SignerInfo {
  std::int64_t version = 0;
  der::RawValue sid;
  AlgorithmIdentifier digestAlgorithm;
  std::vector<Attribute> signedAttrs;
  AlgorithmIdentifier signatureAlgorithm;
  Bytes signature;
  std::vector<Attribute> unsignedAttributes;
};

struct SignedData {
  std::int64_t version = 0;
  std::vector<AlgorithmIdentifier> digestAlgorithms;
  ::quorin::time3161::EncapsulatedContentInfo encapsulatedContentInfo;
  der::RawValue certificates;  // [0] IMPLICIT SET; empty when absent
  der::RawValue crls;          // [1] IMPLICIT; empty when absent
  std::vector<SignerInfo> signerInfos;
};

struct TimeStampToken {
  der::Oid contentType;
  std::optional<::quorin::time3161::SignedData> signedData;
};

struct TsResponse {
  PKIStatusInfo status;
  std::optional<::quorin::time3161::TimeStampToken> timeStampToken;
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
TSTInfoResult tstInfo(const EncapsulatedContentInfo& eci);

Result<SignerIdentifier> signerId(const SignerInfo& si);

// The certificates the token carries, in order.
Result<std::vector<ossl::X509Ptr>> certificates(const SignedData& sd);

// Checks the single signer's RSA signature over the signed attributes and
// that those attributes bind the TSTInfo.
Status verifySignature(const SignedData& sd, X509* tsaCert);

// Checks the TSA certificate's usages and its path to the anchors at the
// token's generation time. Reads none of the response's own fields.
Status verifyCertificate(const TsResponse& resp, const SignedData& sd, X509* tsaCert,
                         const std::vector<X509*>& anchors);

}  // namespace quorin::time3161
