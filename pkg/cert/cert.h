// Certificate policy: the trust store, the chain search up to a self-issued
// certificate of that store, the certificate type read from the first policy
// identifier and the rule of each type, and the machine binding of type 1.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/ossl/ossl.h"

namespace quorin::cert {

inline constexpr char kTrustStoreDir[] = "/usr/share/ca-certificates/quorin/certs/";
inline constexpr char kInternalAppStoreDir[] =
    "/usr/share/ca-certificates/quorin/internal_appstore";

inline constexpr char kReadCertError[] = "failed to read cert data";
inline constexpr char kParsePemError[] = "failed to read certificate from pem";
inline constexpr char kUnsupportedKeyError[] = "unsupported encryption algorithm";

// The signer identity that SM2 certificate signatures are made with.
inline constexpr char kSm2DefaultId[] = "1234567812345678";

// Policy identifier of the machine extension (type 1 certificates).
inline constexpr char kMachineExtensionOid[] = "1.2.156.115230.10.8.1";

// The signing key of a certificate: exactly one of the two is set.
struct PublicKeys {
  ossl::PKey rsa;  // RSA
  ossl::PKey sm2;  // elliptic curve (SM2)
};

class TrustStore;

class CertInfo {
 public:
  explicit CertInfo(ossl::X509Ptr c) : cert(std::move(c)) {}

  ossl::X509Ptr cert;

  // 2, 1, 3, 4, 5 by the first policy identifier, 0 for anything else.
  int type() const;
  // The first policy identifier in dotted form, empty without one.
  std::string firstPolicy() const;
  // Every certificate type may go on to CertVerify.
  bool checkType() const { return true; }
  // Chains to the store and passes its type's rule.
  bool verify(const TrustStore& store) const;
  Result<PublicKeys> publicKey() const;
  // The certificate's machine extension names the machine this runs on.
  bool checkMachineId() const;
  // The same against a given identity.
  bool namesMachine(const std::string& id) const;
  // The sync helper's machine identity, empty when it cannot be had.
  std::string getLocalMachineId() const;

  // The value octets of the first machine extension, empty without one.
  std::string machineName() const;
};

Result<CertInfo> newCertInfo(const std::string& path);
Result<CertInfo> newCertInfoWithData(ByteSpan data);
// Shares an already parsed certificate (its reference count is raised).
CertInfo newCert(X509* certificate);

// The trusted certificates and the internal application-store directory
// that type 3 certificates are looked up in.
class TrustStore {
 public:
  TrustStore() = default;
  // Loads every "*.crt" file of dir (not recursing) in byte order of the
  // names; unreadable or unparsable files are skipped, an unlistable
  // directory gives an empty store.
  static TrustStore load(const std::string& dir,
                         std::string internalAppStoreDir = kInternalAppStoreDir);

  const std::vector<CertInfo>& certs() const { return certs_; }
  const std::string& internalAppStoreDir() const { return appStoreDir_; }
  // The directory the certificates were loaded from (without a trailing
  // "/"), and why it could not be listed (empty when it could): what a
  // refusal names when nothing chains.
  const std::string& dir() const { return dir_; }
  const std::string& unlistable() const { return unlistable_; }
  // Whether cert chains up to a self-issued certificate of this store
  // (verifyRootChainByCerts over certs()).
  bool chains(X509* cert) const;

  // The identity of the machine this runs on, which a machine-bound
  // certificate must name: asked of the sync helper on the system bus
  // unless another lookup is set; empty when it cannot be had.
  using MachineIdentity = std::function<std::string()>;
  void setMachineIdentity(MachineIdentity lookup) { machineIdentity_ = std::move(lookup); }
  std::string machineIdentity() const;

 private:
  // The certificates, by their DER encoding, already found to chain: a run
  // over many files signed by one signer asks the same of every file, and
  // each search checks a signature per certificate on the way up. Only
  // the answer yes is kept, and only for this store's certificates (it
  // goes with the store when the store is moved).
  struct Chained;
  std::vector<CertInfo> certs_;
  std::string dir_;
  std::string unlistable_;
  std::string appStoreDir_ = kInternalAppStoreDir;
  MachineIdentity machineIdentity_;
  std::shared_ptr<Chained> chained_;
};

// Exposed for tests.
bool verifyRootChainByCerts(X509* cert, const std::vector<CertInfo>& store);
bool inInternalCaPath(X509* cert, const std::string& dir);
bool publickeyEqual(X509* stored, EVP_PKEY* key);
// cert's signature verifies with issuer's key (SM2 with the standard signer
// identity), and issuer may sign certificates.
bool canIssue(X509* issuer, X509* cert);

}  // namespace quorin::cert
