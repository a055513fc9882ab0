/*
 * Decides whether a store of certificate files accepts a certificate, and reads the key, policy
 * type and machine name it carries. TrustStore::load fills the store from a directory;
 * CertInfo::verify asks chains for a path to a self-issued store certificate, then applies a
 * further rule chosen by the policy type. Successful searches are remembered under a mutex, keyed
 * by DER. OpenSSL failures that are expected here are cleared from the thread's error queue so
 * that they do not surface in later calls.
 */
#include "pkg/cert/cert.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "pkg/cert/pem.h"
#include "pkg/dbus/dbus.h"
#include "pkg/sys/sys.h"

namespace quorin::cert {
namespace {

namespace fs = std::filesystem;

constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kSha256WithRsa[] = "1.2.840.113549.1.1.11";
constexpr char kEcPublicKey[] = "1.2.840.10045.2.1";
constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";

constexpr dbus::Method kGetHardware = {"com.quorin.sync.Helper", "/com/quorin/sync/Helper",
                                       "com.quorin.sync.Helper", "GetHardware"};

using CertPolicies = std::unique_ptr<CERTIFICATEPOLICIES, ossl::Deleter<CERTIFICATEPOLICIES_free>>;
using OctetString = std::unique_ptr<ASN1_OCTET_STRING, ossl::Deleter<ASN1_OCTET_STRING_free>>;

// The first call only measures; the extra byte is for the terminator OpenSSL writes, which the
// last resize drops. The final argument 1 forces dotted numbers, the form of the constants above.
// A null object gives an empty text, which matches none of them.
std::string oidText(const ASN1_OBJECT* obj) {
  if (!obj) return {};
  int n = OBJ_obj2txt(nullptr, 0, obj, 1);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(text.data(), n + 1, obj, 1);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string signatureOid(const X509* c) {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, c);
  const ASN1_OBJECT* obj = nullptr;
  if (alg) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  return oidText(obj);
}

std::string keyAlgorithmOid(X509* c) {
  ASN1_OBJECT* obj = nullptr;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(c);
  if (!pub || X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, pub) != 1) return {};
  return oidText(obj);
}

// Issuer and subject are the same name: the same attributes, in the same
// order and grouping, with the same values.
bool selfIssued(X509* c) {
  const X509_NAME* a = X509_get_issuer_name(c);
  const X509_NAME* b = X509_get_subject_name(c);
  int n = X509_NAME_entry_count(a);
  if (n != X509_NAME_entry_count(b)) return false;
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* ea = X509_NAME_get_entry(a, i);
    const X509_NAME_ENTRY* eb = X509_NAME_get_entry(b, i);
    // The set number tells which relative name an entry belongs to: two attributes grouped in one
    // do not match the same two standing apart.
    if (X509_NAME_ENTRY_set(ea) != X509_NAME_ENTRY_set(eb)) return false;
    if (OBJ_cmp(X509_NAME_ENTRY_get_object(ea), X509_NAME_ENTRY_get_object(eb)) != 0) return false;
    const ASN1_STRING* va = X509_NAME_ENTRY_get_data(ea);
    const ASN1_STRING* vb = X509_NAME_ENTRY_get_data(eb);
    if (ASN1_STRING_length(va) != ASN1_STRING_length(vb) ||
        !std::equal(ASN1_STRING_get0_data(va), ASN1_STRING_get0_data(va) + ASN1_STRING_length(va),
                    ASN1_STRING_get0_data(vb))) {
      return false;
    }
  }
  return true;
}

// A version 3 certificate must carry basic constraints that say CA; an older version passes
// without them. Key usage, when present with bits set, must include certificate signing.
bool isCertificationAuthority(X509* r) {
  std::uint32_t flags = X509_get_extension_flags(r);
  if (flags & EXFLAG_INVALID) return false;
  if (flags & EXFLAG_BCONS) {
    if (!(flags & EXFLAG_CA)) return false;
  } else if (X509_get_version(r) == X509_VERSION_3) {
    return false;
  }
  if (flags & EXFLAG_KUSAGE) {
    std::uint32_t ku = X509_get_key_usage(r);
    if (ku != 0 && !(ku & KU_KEY_CERT_SIGN)) return false;
  }
  return true;
}

// OpenSSL checks an SM2 signature with an empty signer identity unless one is
// set on the certificate; every SM2 certificate here is signed with the
// standard one. The identity is set on a private copy so that a certificate
// shared with the caller is left as it was.
bool verifySm2Signature(X509* c, EVP_PKEY* key) {
  Bytes der = ossl::certificateDer(c);
  const unsigned char* p = der.data();
  ossl::X509Ptr copy(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!copy) return false;
  OctetString id(ASN1_OCTET_STRING_new());
  if (!id || ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(kSm2DefaultId),
                                   sizeof kSm2DefaultId - 1) != 1) {
    return false;
  }
  // The copy takes ownership of the identity, so release() keeps it from being freed twice.
  X509_set0_distinguishing_id(copy.get(), id.release());
  return X509_verify(copy.get(), key) == 1;
}

// Depth-first search upwards from c, which need not be in the store. With a store of root and mid
// and a leaf signed by mid, root fails canIssue, mid passes but is not self-issued, and the search
// repeats for mid, where root ends it.
bool searchChain(X509* c, const std::vector<CertInfo>& store, std::vector<bool>& expanded) {
  for (std::size_t i = 0; i < store.size(); ++i) {
    X509* r = store[i].cert.get();
    if (!canIssue(r, c)) continue;
    if (selfIssued(r)) return true;
    // A candidate is searched upwards once: a store whose certificates sign
    // one another in a cycle would otherwise never end, and a second search
    // from the same certificate cannot find what the first did not.
    if (expanded[i]) continue;
    expanded[i] = true;
    if (searchChain(r, store, expanded)) return true;
  }
  return false;
}

Result<Bytes> readRegularFile(const std::string& path) {
  // Non-blocking so that a FIFO in the directory cannot stall the open;
  // only regular files are read, a device could be read without end.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error(kReadCertError);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(kReadCertError);
  // Read to the end rather than to the size stat gave: the file may grow.
  constexpr std::size_t kPiece = 65536;
  Bytes data;
  for (;;) {
    const std::size_t at = data.size();
    data.resize(at + kPiece);
    auto n = sys::preadUpTo(fd.get(), data.data() + at, kPiece, at);
    if (!n) return Error(kReadCertError);
    data.resize(at + *n);
    // A short piece marks the end. A file of exactly 65536 bytes fills the first piece and needs a
    // second read, which gives 0 bytes, to finish.
    if (*n < kPiece) return data;
  }
}

std::vector<std::string> sortedEntries(const std::string& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A directory that cannot be listed adds nothing and the walk goes on. A link is kept as a file,
// and so is an entry whose status cannot be read; the later open decides about both.
void collectFiles(const std::string& dir, std::vector<std::string>& files) {
  std::error_code ec;
  auto names = sortedEntries(dir, ec);
  if (ec) return;
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    // Symbolic links are not followed into directories, so a link loop
    // cannot make the walk endless.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
      collectFiles(path, files);
    } else {
      files.push_back(path);
    }
  }
}

Result<ossl::Bn> bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    ERR_clear_error();
    return Error("no key parameter");
  }
  return ossl::Bn(bn);
}

bool sameParams(EVP_PKEY* a, EVP_PKEY* b, const char* p1, const char* p2) {
  auto a1 = bnParam(a, p1), a2 = bnParam(a, p2), b1 = bnParam(b, p1), b2 = bnParam(b, p2);
  if (!a1 || !a2 || !b1 || !b2) return false;
  return BN_cmp(a1->get(), b1->get()) == 0 && BN_cmp(a2->get(), b2->get()) == 0;
}

// OpenSSL can report a key on the SM2 curve under its own type name, so both names count.
bool isEcKey(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2"); }

}  // namespace

bool canIssue(X509* issuer, X509* cert) {
  if (!isCertificationAuthority(issuer)) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  bool ok = false;
  if (key) {
    // An SM2 signature needs the signer identity set first. searchChain tries one store
    // certificate after another, so failures are ordinary and their queue entries are dropped
    // below.
    ok = signatureOid(cert) == kSm2WithSm3 ? verifySm2Signature(cert, key)
                                           : X509_verify(cert, key) == 1;
  }
  ERR_clear_error();
  return ok;
}

bool verifyRootChainByCerts(X509* cert, const std::vector<CertInfo>& store) {
  std::vector<bool> expanded(store.size(), false);
  return searchChain(cert, store, expanded);
}

bool publickeyEqual(X509* stored, EVP_PKEY* key) {
  EVP_PKEY* mine = X509_get0_pubkey(stored);
  if (!mine || !key) return false;
  std::string alg = keyAlgorithmOid(stored);
  bool equal = false;
  // Both keys must be of the kind the stored certificate declares before their numbers are read.
  // Another kind, such as Ed25519, compares as unequal even with itself.
  if (alg == kRsaEncryption && EVP_PKEY_is_a(mine, "RSA") && EVP_PKEY_is_a(key, "RSA")) {
    equal = sameParams(mine, key, OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E);
  } else if (alg == kEcPublicKey && isEcKey(mine) && isEcKey(key)) {
    equal = sameParams(mine, key, OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y);
  }
  ERR_clear_error();
  return equal;
}

bool inInternalCaPath(X509* cert, const std::string& dir) {
  std::vector<std::string> files;
  collectFiles(dir, files);
  Bytes der = ossl::certificateDer(cert);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // Files without a readable certificate are skipped. Because publickeyEqual knows only RSA and
  // EC, a certificate with another kind of key is not found even when its exact copy is there.
  for (const auto& path : files) {
    auto info = newCertInfo(path);
    if (!info) continue;
    if (ossl::certificateDer(info->cert.get()) == der && publickeyEqual(info->cert.get(), key))
      return true;
  }
  return false;
}

Result<CertInfo> newCertInfoWithData(ByteSpan data) {
  auto block = pemDecode(data);
  if (!block) return Error(kParsePemError);
  const unsigned char* p = block->bytes.data();
  ossl::X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  ERR_clear_error();
  // d2i_X509 moves p past what it read, so p short of the end means that bytes follow the
  // certificate inside the block, and the block is refused.
  if (!c || p != block->bytes.data() + block->bytes.size()) return Error(kParsePemError);
  return CertInfo(std::move(c));
}

Result<CertInfo> newCertInfo(const std::string& path) {
  auto data = readRegularFile(path);
  if (!data) return data.error();
  return newCertInfoWithData(*data);
}

CertInfo newCert(X509* certificate) {
  // The result holds a reference of its own and the caller keeps theirs. Null gives a CertInfo
  // with no certificate.
  if (certificate) X509_up_ref(certificate);
  return CertInfo(ossl::X509Ptr(certificate));
}

std::string CertInfo::firstPolicy() const {
  if (!cert) return {};
  int crit = 0;
  CertPolicies policies(static_cast<CERTIFICATEPOLICIES*>(
      X509_get_ext_d2i(cert.get(), NID_certificate_policies, &crit, nullptr)));
  ERR_clear_error();
  // Null covers an extension that is absent, repeated or malformed; the empty text then makes
  // type() return 0.
  if (!policies || sk_POLICYINFO_num(policies.get()) < 1) return {};
  return oidText(sk_POLICYINFO_value(policies.get(), 0)->policyid);
}

int CertInfo::type() const {
  std::string first = firstPolicy();
  if (first.empty()) return 0;
  static constexpr std::pair<const char*, int> kTypes[] = {
      {"1.2.156.115230.9.8.2.", 2}, {"1.2.156.115230.9.8.1.", 1},  {"1.2.156.115230.9.8.4.", 3},
      {"1.2.156.115230.9.8.3.", 4}, {"1.2.156.115230.9.8.11.", 5},
  };
  for (const auto& [pattern, type] : kTypes) {
    if (first.find(pattern) != std::string::npos) return type;
  }
  return 0;
}

// The chain must hold whatever the type. Type 1 must also name this machine, 2 and 5 need nothing
// further, 3 needs an exact copy under the internal store directory, and 4 is refused like 0, the
// value for no known policy.
bool CertInfo::verify(const TrustStore& store) const {
  if (!cert || !store.chains(cert.get())) return false;
  switch (type()) {
    case 1:
      return namesMachine(store.machineIdentity());
    case 2:
    case 5:
      return true;
    case 3:
      return inInternalCaPath(cert.get(), store.internalAppStoreDir());
    default:
      return false;
  }
}

// Key and signature algorithm must pair up: an RSA key in a certificate signed with SM2 is an
// error. On success one of the two members is set, and it owns its reference.
Result<PublicKeys> CertInfo::publicKey() const {
  if (!cert) return Error(kUnsupportedKeyError);
  std::string keyAlg = keyAlgorithmOid(cert.get());
  std::string sigAlg = signatureOid(cert.get());
  PublicKeys keys;
  if (keyAlg == kRsaEncryption && sigAlg == kSha256WithRsa) {
    keys.rsa.reset(X509_get_pubkey(cert.get()));
    if (!keys.rsa || !EVP_PKEY_is_a(keys.rsa.get(), "RSA")) keys.rsa.reset();
    if (keys.rsa) return keys;
  } else if (keyAlg == kEcPublicKey && sigAlg == kSm2WithSm3) {
    keys.sm2.reset(X509_get_pubkey(cert.get()));
    if (!keys.sm2 || !isEcKey(keys.sm2.get())) keys.sm2.reset();
    if (keys.sm2) return keys;
  }
  ERR_clear_error();
  return Error(kUnsupportedKeyError);
}

std::string CertInfo::machineName() const {
  if (!cert) return {};
  int n = X509_get_ext_count(cert.get());
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    if (oidText(X509_EXTENSION_get_object(ext)) != kMachineExtensionOid) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    if (!value) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  return {};
}

std::string CertInfo::getLocalMachineId() const {
  auto bus = dbus::systemBus();
  if (!bus) return {};
  auto reply = dbus::call(*bus, kGetHardware);
  if (!reply) return {};
  auto id = dbus::firstStringElement(reply->get());
  return id ? *id : std::string();
}

bool CertInfo::checkMachineId() const { return namesMachine(getLocalMachineId()); }

// For the identity abc, both abc and "abc" in double quotes match. The empty test matters because
// a certificate without the extension has an empty name, which would equal the empty identity a
// failed bus lookup returns.
bool CertInfo::namesMachine(const std::string& id) const {
  std::string name = machineName();
  if (id.empty()) return false;
  return name == id || name == "\"" + id + "\"";
}

std::string TrustStore::machineIdentity() const {
  if (machineIdentity_) return machineIdentity_();
  return CertInfo(nullptr).getLocalMachineId();
}

// Encodings of certificates that already chained, guarded by mu. Failures are not kept, so a
// refused certificate is searched for again.
struct TrustStore::Chained {
  std::mutex mu;
  std::unordered_set<std::string> ders;
};

bool TrustStore::chains(X509* cert) const {
  // Few signers sign a tree; many different ones start the list afresh
  // rather than grow it without end.
  constexpr std::size_t kKept = 256;
  const Bytes der = ossl::certificateDer(cert);
  std::string key(der.begin(), der.end());
  // An empty encoding is not cached, since all certificates that fail to encode would share one
  // key. The lock is not held during the search, so two threads may both do it; the second insert
  // then changes nothing.
  if (chained_ && !der.empty()) {
    std::lock_guard lock(chained_->mu);
    if (chained_->ders.contains(key)) return true;
  }
  if (!verifyRootChainByCerts(cert, certs_)) return false;
  if (chained_ && !der.empty()) {
    std::lock_guard lock(chained_->mu);
    if (chained_->ders.size() >= kKept) chained_->ders.clear();
    chained_->ders.insert(std::move(key));
  }
  return true;
}

// A directory that cannot be listed yields a store without certificates and the reason in
// unlistable_. A .crt file that cannot be read or parsed is left out without an error.
TrustStore TrustStore::load(const std::string& dir, std::string internalAppStoreDir) {
  TrustStore store;
  store.chained_ = std::make_shared<Chained>();
  store.appStoreDir_ = std::move(internalAppStoreDir);
  std::string base = dir;
  // Dropping a closing slash avoids a double one in the paths. For "/" the base becomes empty and
  // paths read /name, so the listing below must use dir, not base.
  if (!base.empty() && base.back() == '/') base.pop_back();
  store.dir_ = base;
  std::error_code ec;
  auto names = sortedEntries(dir, ec);
  if (ec) {
    store.unlistable_ = ec.message();
    return store;
  }
  for (const auto& name : names) {
    auto dot = name.rfind('.');
    // The last dot must start exactly .crt: a.crt is taken, a.crt.bak and a.CRT are not.
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".crt") != 0) continue;
    std::string path = base + "/" + name;
    if (fs::is_directory(fs::symlink_status(path, ec))) continue;
    auto info = newCertInfo(path);
    if (info) store.certs_.push_back(std::move(*info));
  }
  return store;
}

}  // namespace quorin::cert
