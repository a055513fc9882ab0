/*
 * Holds one fixed table of algorithm records and finds them by dotted identifier text. The table
 * is built in a single constructor on the first call to registry: hash and key records first, then
 * signature records that copy from them, then an index of pointers into the three lists. findByOid
 * searches the index, and hashAlgorithmByOid narrows its answer to hash records. After
 * construction the table is const, so the pointers and references handed out stay valid until the
 * program shuts down.
 */
#include "pkg/time3161/cryptohashoid.h"

#include <cstring>
#include <unordered_map>

#include "pkg/ossl/ossl.h"

namespace quorin::time3161 {

const ErrorTag kErrUnknownCryptosystem{
    "timesign cryptoid: Unable to find cryptosystem with that identifier"};

std::string oidText(const Oid& oid) {
  std::string out;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(oid[i]);
  }
  return out;
}

const EVP_MD* HashFunction::md() const { return name ? ossl::digest(name) : nullptr; }

Result<Bytes> HashFunction::sum(ByteSpan data) const {
  if (!name) return Error("timesign cryptoid: no digest function for this algorithm");
  return ossl::digestOf(name, data);
}

bool HashFunction::operator==(const HashFunction& o) const {
  // strcmp must not see a null pointer. Two functions without a name are equal, and one without a
  // name differs from one that has a name.
  if (!name || !o.name) return name == o.name;
  return std::strcmp(name, o.name) == 0;
}

namespace {

// These prefixes are left open: the last component and the closing brace are appended where they
// are used, so nistName(1) ends in "hashalgs(2) 1}".
constexpr const char* kNist =
    "{joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistalgorithm(4) "
    "hashalgs(2) ";
constexpr const char* kPkcs1 = "{iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) ";
constexpr const char* kEcdsa2 =
    "{iso(1) member-body(2) us(840) ansi-X9-62(10045) signatures(4) ecdsa-with-SHA2(3) ";

// nist(1) is 2.16.840.1.101.3.4.2.1, the SHA256 record, and pkcs1(11) is 1.2.840.113549.1.1.11,
// the SHA256-RSA record.
Oid nist(std::uint32_t last) { return {2, 16, 840, 1, 101, 3, 4, 2, last}; }
Oid pkcs1(std::uint32_t last) { return {1, 2, 840, 113549, 1, 1, last}; }

// The lists own the records and byOid points into them. Adding, removing or reallocating list
// elements after the index is filled would leave dangling pointers, so new records belong above
// the indexing loops.
struct Registry {
  std::vector<HashAlgorithm> hashes;
  std::vector<PublicKeyAlgorithm> keys;
  std::vector<SignatureAlgorithm> signatures;
  std::unordered_map<std::string, CryptoRecord> byOid;

  Registry() {
    auto nistName = [](std::uint32_t last) {
      return std::string(kNist) + std::to_string(last) + "}";
    };
    // An empty last initialiser leaves the digest name null: MD2, MD4, SHAKE128 and SHAKE256 can
    // be looked up but not computed.
    hashes = {
        {"MD2",
         {1, 2, 840, 113549, 2, 2},
         "{iso(1) member-body(2) US(840) rsadsi(113549) digestAlgorithm(2) 2}",
         {}},
        {"MD4",
         {1, 2, 840, 113549, 2, 4},
         "{iso(1) member-body(2) US(840) rsadsi(113549) digestAlgorithm(2) 4}",
         {}},
        {"MD5",
         {1, 2, 840, 113549, 2, 5},
         "{iso(1) member-body(2) us(840) rsadsi(113549) digestAlgorithm(2) 5}",
         {"MD5"}},
        {"SHA1",
         {1, 3, 14, 3, 2, 26},
         "{iso(1) identified-organization(3) oiw(14) secsig(3) algorithm(2) 26}",
         {"SHA1"}},
        {"SHA224",
         nist(4),
         "{joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) "
         "nistalgorithm(4) hashalgs(2) sha224(4)}",
         {"SHA224"}},
        {"SHA256", nist(1), nistName(1), {"SHA256"}},
        {"SHA384", nist(2), nistName(2), {"SHA384"}},
        {"SHA512", nist(3), nistName(3), {"SHA512"}},
        {"SHA3-224", nist(7), nistName(7), {"SHA3-224"}},
        {"SHA3-256", nist(8), nistName(8), {"SHA3-256"}},
        {"SHA3-384", nist(9), nistName(9), {"SHA3-384"}},
        {"SHA3-512", nist(10), nistName(10), {"SHA3-512"}},
        {"SHAKE128", nist(11), nistName(11), {}},
        {"SHAKE256", nist(12), nistName(12), {}},
    };
    keys = {
        {"DSA", {1, 2, 840, 10040, 4, 1}, "{iso(1) member-body(2) us(840) x9-57(10040) x9cm(4) 1}"},
        {"ECDSA",
         {1, 2, 840, 10045, 2, 1},
         "{iso(1) member-body(2) us(840) ansi-X9-62(10045) keyType(2) 1}"},
        {"RSA",
         {1, 2, 840, 113549, 1, 1, 1},
         "{iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) 1}"},
    };
    // Copies the record with exactly this name. A misspelt name is not reported; it yields a blank
    // record inside the signature entry, so check the spelling when adding one.
    auto key = [&](std::string_view name) {
      for (const auto& k : keys)
        if (k.name == name) return k;
      return PublicKeyAlgorithm{};
    };
    auto hash = [&](std::string_view name) {
      for (const auto& h : hashes)
        if (h.name == name) return h;
      return HashAlgorithm{};
    };
    // key and hash search the lists at the time of the call, so hashes and keys must be filled
    // before the first sig call. The signature record gets its own copies, not pointers.
    auto sig = [&](std::string name, Oid oid, std::string oidString, int nid, std::string_view pk,
                   std::string_view h) {
      signatures.push_back(
          {std::move(name), std::move(oid), std::move(oidString), nid, key(pk), hash(h)});
    };
    sig("DSA-SHA1", {1, 2, 840, 10040, 4, 3},
        "{iso(1) member-body(2) us(840) x9-57(10040) x9algorithm(4) dsa-with-sha1(3)}",
        NID_dsaWithSHA1, "DSA", "SHA1");
    sig("DSA-SHA256", {2, 16, 840, 1, 101, 3, 4, 3, 2},
        "{joint-iso-ccitt(2) country(16) us(840) organization(1) gov(101) csor(3) algorithms(4) "
        "id-dsa-with-sha2(3) 2}",
        NID_dsa_with_SHA256, "DSA", "SHA256");
    sig("ECDSA-SHA1", {1, 2, 840, 10045, 4, 1},
        "{iso(1) member-body(2) us(840) ansi-x962(10045) signatures(4) ecdsa-with-SHA1(1)}",
        NID_ecdsa_with_SHA1, "ECDSA", "SHA1");
    sig("ECDSA-SHA256", {1, 2, 840, 10045, 4, 3, 2}, std::string(kEcdsa2) + "2}",
        NID_ecdsa_with_SHA256, "ECDSA", "SHA256");
    sig("ECDSA-SHA384", {1, 2, 840, 10045, 4, 3, 3}, std::string(kEcdsa2) + "3}",
        NID_ecdsa_with_SHA384, "ECDSA", "SHA384");
    sig("ECDSA-SHA512", {1, 2, 840, 10045, 4, 3, 4}, std::string(kEcdsa2) + "4}",
        NID_ecdsa_with_SHA512, "ECDSA", "SHA512");
    sig("MD2-RSA", pkcs1(2), std::string(kPkcs1) + "md2WithRSAEncryption(2)}",
        NID_md2WithRSAEncryption, "RSA", "MD2");
    sig("MD4-RSA", pkcs1(3), std::string(kPkcs1) + "md4WithRSAEncryption(3)}", NID_undef, "RSA",
        "MD4");
    sig("MD5-RSA", pkcs1(4), std::string(kPkcs1) + "md5WithRSAEncryption(4)}",
        NID_md5WithRSAEncryption, "RSA", "MD5");
    sig("SHA1-RSA", pkcs1(5), std::string(kPkcs1) + "sha1-with-rsa-signature(5)}",
        NID_sha1WithRSAEncryption, "RSA", "SHA1");
    sig("SHA256-RSA", pkcs1(11), std::string(kPkcs1) + "sha256WithRSAEncryption(11)}",
        NID_sha256WithRSAEncryption, "RSA", "SHA256");
    sig("SHA384-RSA", pkcs1(12), std::string(kPkcs1) + "sha384WithRSAEncryption(12)}",
        NID_sha384WithRSAEncryption, "RSA", "SHA384");
    sig("SHA512-RSA", pkcs1(13), std::string(kPkcs1) + "sha512WithRSAEncryption(13)}",
        NID_sha512WithRSAEncryption, "RSA", "SHA512");

    // emplace keeps the first entry on a duplicate identifier, so hashes would win over keys and
    // keys over signatures. The loops must bind by reference, since the address of a copy would
    // dangle after its pass.
    for (const auto& h : hashes) byOid.emplace(oidText(h.oid), &h);
    for (const auto& k : keys) byOid.emplace(oidText(k.oid), &k);
    for (const auto& s : signatures) byOid.emplace(oidText(s.oid), &s);
  }
};

// Built on first use, so no other start-up code can see a half-built table.
const Registry& registry() {
  // Initialisation of a local static is thread-safe in C++, so simultaneous first calls still
  // build one table.
  static const Registry r;
  return r;
}

}  // namespace

CryptoRecord findByOid(std::string_view oid) {
  const auto& m = registry().byOid;
  auto it = m.find(std::string(oid));
  if (it == m.end()) return std::monostate{};
  return it->second;
}

Result<HashAlgorithm> hashAlgorithmByOid(std::string_view oid) {
  auto rec = findByOid(oid);
  // get_if yields null both for an unknown identifier and for a key or signature record, so both
  // end in the same error. A hit is returned as a copy.
  if (const auto* h = std::get_if<const HashAlgorithm*>(&rec)) return **h;
  return kErrUnknownCryptosystem;
}

const std::vector<HashAlgorithm>& hashAlgorithms() { return registry().hashes; }
const std::vector<PublicKeyAlgorithm>& publicKeyAlgorithms() { return registry().keys; }
const std::vector<SignatureAlgorithm>& signatureAlgorithms() { return registry().signatures; }

}  // namespace quorin::time3161
