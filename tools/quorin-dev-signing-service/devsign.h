// Building signatures in the profile the verifier accepts, for the
// development signing service and for tests: keys and certificates of a
// development PKI, the signature value over the rebuilt attribute block, the
// signer informations and attributes of every variant (properties,
// trusted-pid, nested chunk-digest signer, time-stamp token, nested
// envelopes, extra authenticated attributes), and whole envelopes.
//
// The profile in brief (the verifier rebuilds these bytes): the signed
// content is the description SEQUENCE { INTEGER 1, OCTET STRING d }; the
// authenticated attributes are content-type and message-digest, the message
// digest being SHA-256 of the description; the signature covers the SET OF
// those attributes: RSA PKCS#1 v1.5 with SHA-256, or SM2 over the SM3 of the
// block taken directly as e (no Z value), written r || s.
#pragma once

#include <openssl/ts.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/der/der.h"
#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"

namespace quorin::devsign {

// The standard SM2 signer identity that goes into the Z value of every
// SM2-with-SM3 certificate signature (OpenSSL 3 would use an empty one).
inline constexpr std::string_view kSm2Id = "1234567812345678";

// Certificate policy identifiers by certificate type; type 0 has none.
inline constexpr const char* kPolicyType1 = "1.2.156.115230.9.8.1.1";
inline constexpr const char* kPolicyType2 = "1.2.156.115230.9.8.2.1";
inline constexpr const char* kPolicyType3 = "1.2.156.115230.9.8.4.1";
inline constexpr const char* kPolicyType4 = "1.2.156.115230.9.8.3.1";
inline constexpr const char* kPolicyType5 = "1.2.156.115230.9.8.11.1";
// The extension naming the one machine a type 1 certificate is valid on.
inline constexpr const char* kOidMachine = "1.2.156.115230.10.8.1";
// The policy our time-stamping authority puts into its tokens.
inline constexpr const char* kTsaPolicy = "1.3.6.1.4.1.55555.1.1";
// Attribute type under which signDigest attaches nested envelopes.
inline const der::Oid kOidNestedEnvelope = pkcs7::kOidSignedData;

enum class KeyType { kRsa, kSm2 };

// ---- Keys and certificates ----

Result<ossl::PKey> generateKey(KeyType type);
KeyType keyTypeOf(EVP_PKEY* key);

Result<ossl::PKey> readKeyFile(const std::string& path);
Result<ossl::X509Ptr> readCertFile(const std::string& path);
Result<ossl::X509Ptr> certFromDer(ByteSpan der);
Result<ossl::X509Ptr> certFromPem(std::string_view pem);
// PEM texts; the key unencrypted (PKCS#8).
Result<std::string> keyPem(EVP_PKEY* key);
Result<std::string> certPem(X509* cert);
// Writes a file; mode 0600 for keys and settings, 0644 for certificates.
Status writeFile(const std::string& path, std::string_view contents, bool secret);

struct CertSpec {
  std::string commonName;
  std::uint64_t serial = 0;    // 0: a random one
  std::int64_t notBefore = 0;  // Unix time; 0: one day ago
  std::int64_t notAfter = 0;   // Unix time; 0: ten years from now
  bool ca = false;             // basicConstraints CA:TRUE (critical), keyCertSign
  // OpenSSL extension texts such as "critical,digitalSignature"; empty: none.
  std::string keyUsage;
  std::string extKeyUsage;
  std::vector<std::string> policies;         // dotted identifiers, in order
  std::vector<std::string> machines;         // raw values of machine extensions, in order
  std::vector<std::string> subjectAltNames;  // "IP:127.0.0.1", "DNS:localhost"
  struct Extension {
    std::string oid;
    bool critical = false;
    Bytes value;  // the octets inside the extension's OCTET STRING
  };
  std::vector<Extension> extra;
};

// Issues a certificate for subjectKey. Without an issuer it is self-signed.
// The signature follows the issuer's key: sha256WithRSAEncryption for RSA,
// SM2-with-SM3 with the signer identity kSm2Id for SM2.
Result<ossl::X509Ptr> makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey,
                                      X509* issuerCert = nullptr, EVP_PKEY* issuerKey = nullptr);

// ---- Signing identities ----

struct Identity {
  ossl::PKey key;
  ossl::X509Ptr cert;
  KeyType type = KeyType::kRsa;
  Bytes der;  // the certificate's encoding
};

Result<Identity> makeIdentity(ossl::PKey key, ossl::X509Ptr cert);
// A fresh key of `type` and a certificate for it issued by `issuer`
// (self-signed without one).
Result<Identity> newIdentity(KeyType type, const CertSpec& spec, const Identity* issuer = nullptr);
Result<Identity> loadIdentity(const std::string& keyPath, const std::string& certPath);

// The signature value over an encoded attribute block.
Result<Bytes> signAttributeBlock(const Identity& id, ByteSpan block);
// The same for a raw SM2 e (32 bytes), r || s each 32 bytes.
Result<Bytes> sm2SignDigest(EVP_PKEY* key, ByteSpan e);

// ---- Signer informations and attributes ----

// A signer information over a code digest: its message-digest attribute
// holds SHA-256 of the description of codeDigest. Extra authenticated
// attributes join the block (which the verifier then no longer rebuilds).
Result<pkcs7::SignerInfo> signCodeDigest(const Identity& id, ByteSpan codeDigest,
                                         const std::vector<pkcs7::Attribute>& extraAuth = {});

// The properties attribute: an ExtendSignInfo holding the text and a signer
// information whose code digest is the text's bytes. Bare SEQUENCE value.
Result<pkcs7::Attribute> propertiesAttribute(const Identity& id, std::string_view text);
// The trusted-pid attribute: code digest one byte, 0x01 for true.
Result<pkcs7::Attribute> trustedPidAttribute(const Identity& id, bool flag);
// The nested chunk-digest signer over a chunked digest. Bare SEQUENCE value.
Result<pkcs7::Attribute> chunkSignerAttribute(const Identity& id, ByteSpan chunkDigest);
// SET { ContentInfo }: a time-stamp token or a nested envelope.
pkcs7::Attribute contentInfoAttribute(const der::Oid& type, ByteSpan contentInfo);

// ---- Time-stamping authority ----

struct Tsa {
  Identity id;
  // Certificates the token carries besides the TSA's own.
  std::vector<ossl::X509Ptr> extraCerts;
  // Generation time of the tokens; unset: the current time.
  std::function<std::int64_t()> clock;
};

Result<Tsa> loadTsa(const std::string& keyPath, const std::string& certPath);

// An RFC 3161 token (DER ContentInfo) for a SHA-256 message imprint, made
// with OpenSSL's time-stamping API from a request that asks for the TSA's
// certificate.
Result<Bytes> timeStampToken(const Tsa& tsa, ByteSpan sha256Imprint);
// The time-stamp token attribute for a signer: the token's imprint is the
// SHA-256 of the signer's signature value.
Result<pkcs7::Attribute> timeStampAttribute(const Tsa& tsa, const pkcs7::SignerInfo& signer);

// ---- Whole signatures ----

struct SignOptions {
  std::string properties;              // properties attribute when not empty
  std::optional<bool> trustedPid;      // trusted-pid attribute when set
  const Tsa* tsa = nullptr;            // time-stamp token when set
  std::optional<Bytes> chunkDigest;    // nested chunk-digest signer when set
  std::vector<Bytes> nestedEnvelopes;  // DER envelopes, each in its own attribute
  std::vector<pkcs7::Attribute> extraAuthenticated;
  std::vector<pkcs7::Attribute> extraUnauthenticated;  // appended last
  std::vector<Bytes> extraCertificates;                // after the signer's
};

// The parts of one envelope, to be adjusted by tests before marshalling.
struct EnvelopeParts {
  Bytes contentInfo;                // DER of the content info around the description
  std::vector<Bytes> certificates;  // the signer's first
  pkcs7::SignerInfo signer;
  der::Oid digestAlgorithm;
};

// The envelope for a digest d: the description of d as content, the signer
// over d, and the unauthenticated attributes in this order: chunk-digest
// signer, trusted-pid, properties, time-stamp token, nested envelopes,
// extras.
Result<EnvelopeParts> buildEnvelope(const Identity& id, ByteSpan digest, const SignOptions& opts);
Bytes marshalEnvelope(const EnvelopeParts& parts);

// DER PKCS#7 for a 32-byte digest, as the development service makes it.
Result<Bytes> signDigest(const Identity& id, ByteSpan digest, const SignOptions& opts = {});
// The same for data: d = SHA-256(data); with chunkSigner, a nested
// chunk-digest signer over the chunked digest of data is added.
Result<Bytes> signData(const Identity& id, ByteSpan data, SignOptions opts = {},
                       bool chunkSigner = false);

// PEM text of a DER PKCS#7 (block type PKCS7).
std::string toPem(ByteSpan der);

// The 39-byte description and the 77-byte attribute block for a digest, as
// the verifier rebuilds them.
Result<Bytes> descriptionOf(ByteSpan codeDigest);
Result<Bytes> attributeBlockOf(ByteSpan codeDigest);

}  // namespace quorin::devsign
