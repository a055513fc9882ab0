// The algorithm registry of the time-stamp subsystem: object identifiers of
// hash, public-key and signature algorithms, keyed by their dotted text.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::time3161 {

using Oid = std::vector<std::uint32_t>;

// The dotted decimal text of an identifier ("2.16.840.1.101.3.4.2.1").
std::string oidText(const Oid& oid);

// A digest function, named as OpenSSL fetches it; an empty name means the
// registry knows the algorithm but this tool cannot compute it.
struct HashFunction {
  const char* name = nullptr;

  bool available() const { return name != nullptr; }
  // nullptr when unavailable or unknown to the running OpenSSL.
  const EVP_MD* md() const;
  Result<Bytes> sum(ByteSpan data) const;
  bool operator==(const HashFunction& o) const;
};

struct PublicKeyAlgorithm {
  std::string name;
  Oid oid;
  std::string oidString;
  bool operator==(const PublicKeyAlgorithm&) const = default;
};

struct HashAlgorithm {
  std::string name;
  Oid oid;
  std::string oidString;
  HashFunction hash;
  bool operator==(const HashAlgorithm&) const = default;
};

struct SignatureAlgorithm {
  std::string name;
  Oid oid;
  std::string oidString;
  int x509 = NID_undef;  // the certificate facility's identifier, NID_undef for none
  ::quorin::time3161::PublicKeyAlgorithm publicKeyAlgorithm;
  ::quorin::time3161::HashAlgorithm hashAlgorithm;
};

// What findByOid yields: nothing, or a pointer to one registry record.
using CryptoRecord = std::variant<std::monostate, const PublicKeyAlgorithm*, const HashAlgorithm*,
                                  const SignatureAlgorithm*>;

// Registry lookup by exact dotted text; no normalisation is applied.
CryptoRecord findByOid(std::string_view oid);

extern const ErrorTag kErrUnknownCryptosystem;

// The hash record registered under oid, or kErrUnknownCryptosystem for any
// other text, including keys of public-key and signature records.
Result<HashAlgorithm> hashAlgorithmByOid(std::string_view oid);

// Every record, for tests and diagnostics: 14 hash, 3 public-key and 13
// signature algorithms.
const std::vector<HashAlgorithm>& hashAlgorithms();
const std::vector<PublicKeyAlgorithm>& publicKeyAlgorithms();
const std::vector<SignatureAlgorithm>& signatureAlgorithms();

}  // namespace quorin::time3161
