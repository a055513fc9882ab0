// Time-stamping test material: certificates made with the openssl command,
// RFC 3161 tokens from `openssl ts -reply`, and a builder for hand-made
// tokens whose every field a test may bend.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/der/der.h"
#include "pkg/ossl/ossl.h"
#include "test_util.h"

namespace quorin::test {

struct CertAndKey {
  std::string certPath;  // PEM
  std::string keyPath;   // PEM
  ossl::X509Ptr cert;
  ossl::PKey key;
  Bytes der;
};

// Makes certificates under one directory. `extensions` are openssl
// configuration lines ("keyUsage = critical, digitalSignature").
class CertFactory {
 public:
  explicit CertFactory(const std::string& dir) : dir_(dir) {}
  // keyAlg names a key shared by every certificate of this factory that
  // names it, to keep set-up quick: "rsa..." for RSA 2048, anything else P-256.
  CertAndKey make(const std::string& name, const std::string& extensions,
                  const CertAndKey* issuer = nullptr, const std::string& keyAlg = "rsa",
                  int days = 3650);

 private:
  std::string key(const std::string& alg);
  std::string dir_;
  int serial_ = 100;
};

extern const char* const kTsaExtensions;  // a valid TSA end-entity certificate
extern const char* const kCaExtensions;

// Loads a PEM certificate or key.
ossl::X509Ptr loadCert(const std::string& path);
ossl::PKey loadKey(const std::string& path);

// A DER TSTInfo with the given GeneralizedTime text and a SHA-256 imprint.
Bytes makeTSTInfo(const std::string& genTime, ByteSpan imprint = {});

// One attribute: SEQUENCE { type, SET { values... } } with the values as given.
Bytes makeAttribute(const der::Oid& type, std::initializer_list<ByteSpan> values);

struct TokenSpec {
  Bytes eContent;                     // the bytes inside the eContent OCTET STRING
  std::string digest = "SHA256";      // digest used for the attributes and the signature
  std::optional<der::Oid> digestOid;  // default: the OID of `digest`
  // Complete attribute encodings; default: content type then message digest.
  std::optional<std::vector<Bytes>> signedAttrs;
  int signerVersion = 1;
  std::optional<Bytes> sid;  // default: issuer and serial of signer (version 3: [0] of its SKI)
  int signerCount = 1;
  std::vector<X509*> certs;  // carried certificates, in order
  X509* signer = nullptr;
  EVP_PKEY* key = nullptr;
};

der::Oid digestOidOf(const std::string& digest);
Bytes contentTypeAttr(const der::Oid& type);
Bytes messageDigestAttr(ByteSpan digest);
// The signed data of a token (SEQUENCE) and the whole ContentInfo.
Bytes makeSignedData(const TokenSpec& spec);
Bytes makeToken(const TokenSpec& spec);

// A token over `data` produced by `openssl ts -reply`; empty on failure.
Bytes opensslToken(const std::string& dir, const CertAndKey& tsa, const std::string& data,
                   const std::string& digest = "sha256");

}  // namespace quorin::test
