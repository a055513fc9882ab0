// PKCS#7 signatures of the signing service: the records of the signature
// profile, its object identifiers, the encodings that the verifier rebuilds
// byte for byte, the envelope splitter, and the check that a signature
// covers given data.
//
// The profile in brief. A signature is one or more consecutive ContentInfo
// envelopes of signed data (SignedData version 1). The signed content is a
// signature description, SEQUENCE { INTEGER 1, OCTET STRING digest }, under
// the signature-description content type. The signer's authenticated
// attributes are exactly content-type and message-digest, the message
// digest being SHA-256 of the description's encoding; the signature value
// covers the 77-byte attribute block (RSA PKCS#1 v1.5 with SHA-256, or SM2
// over the SM3 of the block taken directly as e, no Z_A, value r || s). The
// key is that of the first certificate; algorithm identifiers in the signer
// information are not consulted. Unauthenticated attributes may carry a
// nested chunk-digest signer, the properties and trusted-pid records (their
// values are the bare SEQUENCE, with no SET around it), a time-stamp token
// (SET { ContentInfo }) and nested envelopes (SET { ContentInfo }).
//
// Every reader here works over pkg/der: strict, bounded, and it never
// trusts a length it has not checked.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/cert/cert.h"
#include "pkg/der/der.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"

namespace quorin::pkcs7 {

// ---- Object identifiers of the profile ----

// PKCS#9 contentType, an authenticated attribute.
inline const der::Oid kOidContentType = der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 3});
// PKCS#9 messageDigest, an authenticated attribute.
inline const der::Oid kOidMessageDigest = der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 4});
// Content type of the signed content, an elfSignDescription.
inline const der::Oid kOidElfSignDescription = der::Oid::fromArcs({1, 2, 156, 115230, 10, 9, 1});
// Unauthenticated attribute holding a nested signerInfo over a chunked digest.
inline const der::Oid kOidChunkDigestSigner = der::Oid::fromArcs({1, 2, 156, 115230, 10, 1, 3, 1});
// Unauthenticated attribute holding an ExtendSignInfo with the properties text.
inline const der::Oid kOidProperties = der::Oid::fromArcs({1, 2, 156, 115230, 10, 1, 3, 2});
// Unauthenticated attribute holding an ExtendSignInfo with the trusted-pid flag.
inline const der::Oid kOidTrustedPid = der::Oid::fromArcs({1, 2, 156, 115230, 10, 1, 3, 3});
// Unauthenticated attribute holding an RFC 3161 time-stamp token.
inline const der::Oid kOidTimeStampToken = der::Oid::fromArcs({1, 2, 156, 115230, 10, 1, 2, 9});
// PKCS#7 signedData: the content type of every envelope.
inline const der::Oid kOidSignedData = der::Oid::fromArcs({1, 2, 840, 113549, 1, 7, 2});

// Algorithm identifiers that writers put into signer informations (the
// verifier does not consult them).
inline const der::Oid kOidSha256 = der::Oid::fromArcs({2, 16, 840, 1, 101, 3, 4, 2, 1});
inline const der::Oid kOidSm3 = der::Oid::fromArcs({1, 2, 156, 10197, 1, 401});
inline const der::Oid kOidRsaEncryption = der::Oid::fromArcs({1, 2, 840, 113549, 1, 1, 1});
inline const der::Oid kOidSm2Sign = der::Oid::fromArcs({1, 2, 156, 10197, 1, 301, 1});

// ---- Records ----

// One attribute. Written, Value is a SET holding the single value; read, it
// is whatever single element follows the type.
struct Attribute {
  der::Oid type;
  der::RawValue value;
};

// A value to put into an attribute: an object identifier, or a byte string
// (written as OCTET STRING).
using AttributeValue = std::variant<der::Oid, Bytes>;

struct SortableAttribute {
  Bytes sortKey;  // the complete encoding of the attribute
  Attribute attribute;
};

// Attributes in DER SET OF order once sorted by sortKey.
struct AttributeSet {
  std::vector<SortableAttribute> items;

  std::size_t len() const { return items.size(); }
  bool less(std::size_t i, std::size_t j) const {
    return der::lessBytes(items[i].sortKey, items[j].sortKey);
  }
  void swap(std::size_t i, std::size_t j) { std::swap(items[i], items[j]); }
  std::vector<Attribute> attributes() const;
};

// A builder of attributes: two parallel lists.
struct AttributeBuilder {
  std::vector<der::Oid> types;
  std::vector<AttributeValue> values;

  void add(const der::Oid& type, AttributeValue value);
  // The attributes in DER order.
  Result<std::vector<Attribute>> marshal() const;
};

struct AttributeList {
  std::vector<Attribute> list;

  // The complete SET OF encoding (tag 0x31 included) of the attributes.
  Result<Bytes> marshalAttributes() const;
};

struct ElfSignDescription {
  std::int64_t version = 1;
  der::RawValue codeDigest;  // its content octets are the digest
};

struct IssuerAndSerial {
  der::RawValue issuerName;
  Bytes serialNumber;  // two's-complement content octets of the INTEGER
};

struct SignerInfo {
  std::int64_t version = 1;  // read but not consulted
  IssuerAndSerial issuerAndSerialNumber;
  der::RawValue digestAlgorithm;
  std::vector<Attribute> authenticatedAttributes;  // [0] IMPLICIT; empty when absent
  der::RawValue digestEncryptionAlgorithm;
  Bytes encryptedDigest;
  std::vector<Attribute> unauthenticatedAttributes;  // [1] IMPLICIT; empty when absent
};

struct ExtendSignInfo {
  bool trustedPid = false;     // the trusted-pid flag
  std::string propertiesText;  // the security properties text
  SignerInfo signer;           // signs the flag (one byte) or the text
};

// A time-stamp token as the profile carries it (a ContentInfo).
struct TimeStampToken {
  Bytes encoding;  // the complete encoding of the token
  der::Oid type;   // the token's content type (not consulted)
  // The CMS SignedData inside [0] EXPLICIT, as one raw element; empty when
  // the token has no content.
  der::RawValue signedData;
};

struct ContentInfo;

// ---- Writing the signed encodings ----

// The record of the signature description of `data`.
ElfSignDescription setElfSignDescription(ByteSpan data);
// DER of SEQUENCE { INTEGER 1, OCTET STRING data }.
Result<Bytes> marshalElfSignDescription(ByteSpan data);

struct ContentInfo {
  der::Oid contentType;
  der::RawValue content;  // [0] EXPLICIT around the content

  // The sorted attribute list and the encoded attribute block (content-type
  // with contentType, message-digest with `digest`).
  Result<std::pair<std::vector<Attribute>, Bytes>> addAttribute(ByteSpan digest) const;
};

// The content info of the signature-description content type around an
// encoded description: its DER and the record.
std::pair<Bytes, ContentInfo> setContentInfo(ByteSpan encodedDescription);

// ---- Writing whole structures (for signers and tests) ----

Bytes marshalAttribute(const Attribute& a);
// An attribute whose Value is SET { value }.
Attribute makeSetAttribute(const der::Oid& type, ByteSpan valueEncoding);
// An attribute whose Value is the given element itself (no SET around it),
// as the chunk-digest signer, properties and trusted-pid attributes are.
Result<Attribute> makeBareAttribute(const der::Oid& type, ByteSpan valueEncoding);
// SEQUENCE { OID algorithm, NULL } or, without parameters, SEQUENCE { OID }.
Bytes algorithmIdentifier(const der::Oid& algorithm, bool nullParameters);
// The signer information; attributes are written in the order given.
Bytes marshalSignerInfo(const SignerInfo& s);
Bytes marshalExtendSignInfo(const ExtendSignInfo& e);
Bytes marshalIssuerAndSerial(const IssuerAndSerial& is);

// ---- Reading ----

Result<Attribute> parseAttribute(ByteSpan encoding);
// Each read must consume its whole input.
Result<SignerInfo> parseSignerInfo(ByteSpan encoding);
Result<ExtendSignInfo> parseExtendSignInfo(ByteSpan encoding);
Result<TimeStampToken> parseTimeStampToken(ByteSpan encoding);
Result<ContentInfo> parseContentInfo(ByteSpan encoding);
Result<ElfSignDescription> parseElfSignDescription(ByteSpan encoding);

// ---- Envelopes ----

// The SignedData of one envelope, its lists kept as raw elements.
struct SignedData {
  std::int64_t version = 1;
  std::vector<der::RawValue> digestAlgorithms;
  der::RawValue contentInfo;                               // complete encoding of the content info
  std::optional<std::vector<der::RawValue>> certificates;  // absent: no [0]
  std::optional<std::vector<der::RawValue>> crls;          // absent: no [1]
  std::vector<der::RawValue> signerInfos;
};

inline constexpr const char* kErrNotSignedData = "pkcs7: content type is not signed data";
inline constexpr const char* kErrVersion = "pkcs7: unsupported signed data version";
inline constexpr const char* kErrNoEnvelope = "pkcs7: no signature envelope";

// Splits a buffer into one or more consecutive ContentInfo envelopes of
// signed data, version 1, and reads their SignedData. Every byte must
// belong to an envelope.
Result<std::vector<SignedData>> splitEnvelopes(ByteSpan der);
// One envelope filling `encoding`; the content type is checked only when
// `checkType` is set (nested envelopes are read without that check).
Result<SignedData> parseEnvelope(ByteSpan encoding, bool checkType);

// The envelope around a SignedData: ContentInfo { signedData, [0] { ... } }.
Bytes marshalEnvelope(const SignedData& sd);

// ---- Verification ----

// Messages of the code-digest check.
inline constexpr const char* kMsgParseCertificate =
    "[ERR] pkcs#7: failed to parse the sign certificate";
inline constexpr const char* kMsgParseSignInfo = "[ERR] pkcs#7: failed to parse the sign info";
inline constexpr const char* kMsgChunkDigest = "[ERR] pkcs#7: failed to chunk sha256 code digest";
inline constexpr const char* kMsgParseContentInfo =
    "[ERR] pkcs#7: failed to parse the content info";
inline constexpr const char* kMsgParseDescription =
    "[ERR] pkcs#7: failed to parse the sign description";
inline constexpr const char* kMsgSha256Data = "[ERR] pkcs#7: failed to sha256 the code data";
inline constexpr const char* kMsgCompareDigest = "[ERR] pkcs#7: failed to compare code digest";
inline constexpr const char* kMsgNestedPolicy =
    "[ERR] pkcs#7: nested signature certificate refused by the certificate policy";
// Errors of one signer's check: its message-digest attribute, then its
// signature value.
inline constexpr const char* kErrSha256MessageDigest = "failed to sha256 messageDigest";
inline constexpr const char* kErrAttrValue = "failed to attr.Value.Bytes is parse";
inline constexpr const char* kErrCompareSignature = "compare Signature different";
inline constexpr const char* kErrUnsupportedAlgorithm = "unsupported encryption algorithm";
inline constexpr const char* kErrAddMsgHashSum = "failed to add msgHashSum";
inline constexpr const char* kErrSha256AttrBytes = "failed to sha256 attrBytes";
inline constexpr const char* kErrRsaVerify = "RSA 签名验证失败";
inline constexpr const char* kErrSm2Verify = "SM2 签名验证失败";
// Errors of the legacy placement's check.
inline constexpr const char* kErrLegacyCertificate =
    "the legacy signing certificate is not trusted";
inline constexpr const char* kErrLegacySm2Key =
    "legacy signatures are checked with RSA keys only; the certificate has an SM2 key";
inline constexpr const char* kErrLegacyRsaVerify =
    "RSA PKCS#1 v1.5 SHA-256 signature does not verify";

// Nested signature envelopes are followed this many levels deep; deeper
// ones are not verified.
inline constexpr int kMaxEnvelopeDepth = 8;

// The unsigned big-endian integer of a byte string.
ossl::Bn bigIntFromBytes(ByteSpan bytes);

// Whether a signer's certificate may vouch for what it signed: asked of the
// first certificate of every nested envelope that verified, and of the
// legacy placement's certificate. Callers build it from a trust store they
// own (a certificate that chains to the store and passes its type's rule).
using CertificatePolicy = std::function<bool(X509* cert)>;

// The legacy placement's signature: a bare RSA PKCS#1 v1.5 SHA-256 value
// over SHA-256 of the 64 lowercase hex characters of SHA-256(data) followed
// by one zero byte, made with the key of the certificate from the
// ".quorin.cert" section.
struct LegacySignature {
  ByteSpan value;
  const cert::CertInfo& certificate;
};

// A signature as the verifier finds it: the signed data of an envelope, or
// a legacy one. It refers to what it was made from and lives only as long
// as the call it is passed to.
class Signature {
 public:
  Signature(const SignedData& envelope)
      : form_(&envelope) {}  // NOLINT(google-explicit-constructor)
  Signature(const LegacySignature& legacy)
      : form_(legacy) {}  // NOLINT(google-explicit-constructor)

  // Exactly one of the two is set.
  const SignedData* envelope() const;
  const LegacySignature* legacy() const;

 private:
  std::variant<const SignedData*, LegacySignature> form_;
};

// Does `signature` cover `data`? ok, or the refusal's message.
//
// An envelope is checked as the profile above describes, nested chunk-digest
// signers and nested envelopes included; `policy` judges the first
// certificate of a nested envelope that verified. A legacy signature is
// checked only once `policy` accepts its certificate (kErrLegacyCertificate
// otherwise).
//
// The data is pulled through its digests only (a package digest text in
// memory, or the code data of an ELF file read from the file), each digest
// the signature needs computed once.
Status signatureCovers(const Signature& signature, const sha256::Content& data,
                       const CertificatePolicy& policy);
Status signatureCovers(const Signature& signature, ByteSpan data, const CertificatePolicy& policy);

}  // namespace quorin::pkcs7
