/*
 * Exercises certificate loading, type rules, chain building, PEM decoding and machine binding
 * against real certificates. One shared Pki makes the authorities once with openssl and issues
 * leaves on request; a test copies chosen authorities into a temporary store directory, loads it
 * as a TrustStore and compares verify() with the expected answer. Machine binding tests also put a
 * stand-alone helper service on a private bus and vary its replies.
 */
#include "pkg/cert/cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "pkg/cert/pem.h"
#include "private_bus.h"
#include "test_util.h"

namespace quorin::cert {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The SM2 signer identity. The script in Pki's constructor spells out the same value because a raw
// string cannot use this constant; the two must stay equal, or leaves and roots would be signed
// under different identities.
constexpr char kDistId[] = "distid:1234567812345678";

// A small PKI made with the openssl command line: RSA and SM2 roots, an RSA
// intermediate, two CA certificates that sign one another, an ECDSA root.
// Leaves are made on demand by leaf().
class Pki {
 public:
  // The script runs inside dir, so its file names are relative. q silences a command and, on
  // failure, prints that command and stops; this goes to standard output, which is why the
  // exception includes r.out as well as r.err.
  Pki() {
    auto r = test::sh(R"(set -e
      q() { "$@" >/dev/null 2>&1 || { echo "failed: $*"; exit 1; }; }
      D="-sigopt distid:1234567812345678"; V="-vfyopt distid:1234567812345678"
      q openssl genrsa -out rsa_root.key 2048
      q openssl genrsa -out rsa_leaf.key 2048
      q openssl genrsa -out inter.key 2048
      q openssl ecparam -name SM2 -genkey -out sm2_root.key
      q openssl ecparam -name SM2 -genkey -out sm2_leaf.key
      q openssl ecparam -name prime256v1 -genkey -out ec_root.key
      q openssl ecparam -name prime256v1 -genkey -out ec_leaf.key
      ca="-addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign"
      q openssl req -x509 -new -key rsa_root.key -sha256 -subj /CN=RSA-Root -days 30 $ca -out rsa_root.crt
      q openssl req -x509 -new -key sm2_root.key -sm3 $D -subj /CN=SM2-Root -days 30 $ca -out sm2_root.crt
      q openssl req -x509 -new -key sm2_root.key -sm3 -subj /CN=SM2-Plain -days 30 $ca -out sm2_plain.crt
      q openssl req -x509 -new -key ec_root.key -sha256 -subj /CN=EC-Root -days 30 $ca -out ec_root.crt
      printf '[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n' > ca.cnf
      q openssl req -new -key inter.key -subj /CN=Inter -out inter.csr
      q openssl x509 -req -in inter.csr -CA rsa_root.crt -CAkey rsa_root.key -sha256 -days 30 -extfile ca.cnf -extensions ca -out inter.crt
      # Two authorities whose certificates are signed by each other's key.
      q openssl genrsa -out a.key 2048
      q openssl genrsa -out b.key 2048
      q openssl req -x509 -new -key b.key -subj /CN=B -days 30 $ca -out b0.crt
      q openssl req -new -key a.key -subj /CN=A -out a.csr
      q openssl req -new -key b.key -subj /CN=B -out b.csr
      q openssl x509 -req -in a.csr -CA b0.crt -CAkey b.key -days 30 -extfile ca.cnf -extensions ca -out a.crt
      q openssl x509 -req -in b.csr -CA a.crt -CAkey a.key -days 30 -extfile ca.cnf -extensions ca -out b.crt
      # Authorities that may not sign certificates.
      printf '[e]\nbasicConstraints=critical,CA:false\n' > notca.cnf
      printf '[e]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,digitalSignature\n' > noku.cnf
      for n in notca noku; do
        q openssl req -new -key inter.key -subj /CN=$n -out $n.csr
        cp inter.key $n.key
        q openssl x509 -req -in $n.csr -CA rsa_root.crt -CAkey rsa_root.key -days 30 -extfile $n.cnf -extensions e -out $n.crt
      done
    )",
                      dir.path());
    if (r.status != 0) throw std::runtime_error("pki: " + r.out + r.err);
  }

  // A leaf with the given extension lines, signed by issuer ("rsa_root",
  // "sm2_root", "inter", ...) with key kind "rsa", "sm2" or "ec".
  std::string leaf(const std::string& name, const std::string& issuer, const std::string& kind,
                   const std::string& extLines, bool distid = true) {
    // Files are named after the leaf, so a repeated name overwrites the earlier certificate. Empty
    // extLines leave the [e] section empty, giving a leaf without the extension under test.
    test::writeFile(dir / (name + ".cnf"), "[e]\n" + extLines + "\n");
    const std::string sigopt = std::string(" -sigopt ") + kDistId;
    // Two signatures are involved. The request is signed with the leaf's own key, so its digest
    // follows kind; openssl checks that signature before issuing, so an SM2 request needs the same
    // identity again in vfy.
    std::string csrMd = kind == "sm2" ? "-sm3" + sigopt : "-sha256";
    std::string vfy = kind == "sm2" ? std::string(" -vfyopt ") + kDistId : "";
    // The certificate is signed by the issuer, so this digest follows the issuer's name, not the
    // leaf's kind. With distid false an SM2 issuer signs with "-sm3" alone, while the request
    // keeps its identity: only the certificate's signature differs.
    std::string caMd = issuer.starts_with("sm2") ? "-sm3" + (distid ? sigopt : "") : "-sha256";
    std::string script = "set -e\nopenssl req -new -key " + kind + "_leaf.key " + csrMd +
                         " -subj /CN=" + name + " -out " + name + ".csr\n" +
                         "openssl x509 -req -in " + name + ".csr" + vfy + " -CA " + issuer +
                         ".crt -CAkey " + issuer + ".key " + caMd + " -days 30 -extfile " + name +
                         ".cnf -extensions e -out " + name + ".crt\n";
    auto r = test::sh(script, dir.path());
    if (r.status != 0) throw std::runtime_error("leaf " + name + ": " + r.err);
    return dir / (name + ".crt");
  }

  std::string path(const std::string& name) const { return dir / (name + ".crt"); }

  // Public because machineCert needs the root's private key from here to sign again.
  TempDir dir;
};

// Built on first use and then shared, since generating the keys is slow. If the constructor
// throws, the static stays unset and the next call tries again.
Pki& pki() {
  static Pki* p = new Pki();
  return *p;
}

// For certificates that are expected to load; tests of loading failures call newCertInfo directly
// to see its error.
CertInfo load(const std::string& path) {
  auto c = newCertInfo(path);
  if (!c) throw std::runtime_error(path + ": " + c.error().message());
  return std::move(*c);
}

// A store directory holding copies of the named certificates.
std::string storeOf(TempDir& t, const std::vector<std::string>& names,
                    const std::string& ext = ".crt") {
  // Calls with the same TempDir add to one "store" directory. Copying a name that is already there
  // throws, because copy_file does not overwrite by default.
  fs::create_directories(t / "store");
  for (const auto& n : names) fs::copy_file(pki().path(n), t / ("store/" + n + ext));
  return t / "store";
}

class CertPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Type 1 certificates ask the system bus; there is none here.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", (tmp / "no-bus").c_str(), 1);
  }
  // Fresh for each test, so tmp / "app" does not exist until a test creates it.
  TempDir tmp;
};

// Every leaf is issued by a root in the store, so the chain holds and the type decides. Types 2
// and 5 need nothing more; type 1 fails for want of a bus, type 3 for want of an application
// store, and types 4 and 0 are refused.
TEST_F(CertPolicy, TypeTableAndRules) {
  auto store = TrustStore::load(storeOf(tmp, {"rsa_root", "sm2_root"}), tmp / "app");
  struct Row {
    const char* name;
    const char* policies;  // certificatePolicies value, empty: no extension
    int type;
    // first4 and first2 carry the same two policies in opposite order: the first one listed sets
    // the type. nested expects type 2 for a longer identifier with the type 2 digits inside it.
    bool accepted;
  } rows[] = {
      {"t2a", "1.2.156.115230.9.8.2.1", 2, true},
      {"t2b", "1.2.156.115230.9.8.2.2", 2, true},
      {"t1", "1.2.156.115230.9.8.1.1", 1, false},
      {"t3", "1.2.156.115230.9.8.4.1", 3, false},
      {"t4", "1.2.156.115230.9.8.3.1", 4, false},
      {"t5", "1.2.156.115230.9.8.11.1", 5, true},
      {"arc5a", "1.2.156.115230.9.8.5.1", 0, false},
      {"arc5b", "1.2.156.115230.9.8.5.2", 0, false},
      {"first4", "1.2.156.115230.9.8.3.1,1.2.156.115230.9.8.2.1", 4, false},
      {"first2", "1.2.156.115230.9.8.2.1,1.2.156.115230.9.8.3.1", 2, true},
      {"nested", "1.3.6.1.1.2.156.115230.9.8.2.7", 2, true},
      {"other", "2.5.29.32.0", 0, false},
      {"nopolicy", "", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string ext = *row.policies ? std::string("certificatePolicies=") + row.policies : "";
    auto c = load(pki().leaf(row.name, "rsa_root", "rsa", ext));
    EXPECT_EQ(c.type(), row.type);
    // checkType() is true even for type 0, so it does not stand in for verify(), which gives the
    // actual decision.
    EXPECT_TRUE(c.checkType());
    EXPECT_EQ(c.verify(store), row.accepted);
  }
}

TEST_F(CertPolicy, Sm2SignaturesUseTheStandardSignerIdentity) {
  auto store = TrustStore::load(storeOf(tmp, {"rsa_root", "sm2_root"}), tmp / "app");
  const std::string policy = "certificatePolicies=1.2.156.115230.9.8.2.1";
  EXPECT_TRUE(load(pki().leaf("sm2ok", "sm2_root", "sm2", policy)).verify(store));
  // Signed by the right key but with OpenSSL's own default identity.
  EXPECT_FALSE(load(pki().leaf("sm2plain", "sm2_root", "sm2", policy, false)).verify(store));
  // An RSA leaf under the SM2 root.
  EXPECT_TRUE(load(pki().leaf("sm2rsa", "sm2_root", "rsa", policy)).verify(store));

  auto root = load(pki().path("sm2_root"));
  auto plain = load(pki().path("sm2_plain"));
  // Both certificates are self-signed with sm2_root.key, so the signer identity is what makes the
  // first pass and the second fail.
  EXPECT_TRUE(canIssue(root.cert.get(), root.cert.get()));
  EXPECT_FALSE(canIssue(plain.cert.get(), plain.cert.get()));
}

// A chain has to end at a self-signed root in the store. An intermediate alone is therefore
// refused, and so are a and b, which sign one another: the search must come to an end there
// without accepting.
TEST_F(CertPolicy, ChainSearch) {
  const std::string policy = "certificatePolicies=1.2.156.115230.9.8.2.1";
  auto viaInter = load(pki().leaf("via_inter", "inter", "rsa", policy));
  auto viaA = load(pki().leaf("via_a", "a", "rsa", policy));
  // notca and noku are themselves validly signed by the RSA root, and their leaves carry valid
  // signatures too. What fails is the authority's own extensions: CA:false in one, no keyCertSign
  // in the other.
  auto viaNotCa = load(pki().leaf("via_notca", "notca", "rsa", policy));
  auto viaNoKu = load(pki().leaf("via_noku", "noku", "rsa", policy));
  struct Row {
    const char* what;
    CertInfo* cert;
    std::vector<std::string> store;
    bool accepted;
  } rows[] = {
      {"two levels", &viaInter, {"inter", "rsa_root"}, true},
      {"two levels, root first", &viaInter, {"rsa_root", "inter"}, true},
      {"intermediate alone", &viaInter, {"inter"}, false},
      {"root alone", &viaInter, {"rsa_root"}, false},
      {"cyclic store", &viaA, {"a", "b"}, false},
      {"cyclic store with an unrelated root", &viaA, {"a", "b", "rsa_root", "sm2_root"}, false},
      {"issuer is no authority", &viaNotCa, {"notca", "rsa_root"}, false},
      {"issuer may not sign certificates", &viaNoKu, {"noku", "rsa_root"}, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new directory for each row, so that no authority from an earlier row completes a chain.
    TempDir t;
    auto store = TrustStore::load(storeOf(t, row.store), t / "app");
    // Shows that the whole row was loaded, so a refusal comes from the chain search and not from a
    // file that was skipped.
    EXPECT_EQ(store.certs().size(), row.store.size());
    EXPECT_EQ(row.cert->verify(store), row.accepted);
  }
}

TEST_F(CertPolicy, TrustStoreLoading) {
  auto leaf =
      load(pki().leaf("ld", "rsa_root", "rsa", "certificatePolicies=1.2.156.115230.9.8.2.1"));
  {
    TempDir t;  // a root saved as .pem or .CRT is not loaded
    storeOf(t, {"rsa_root"}, ".pem");
    fs::copy_file(pki().path("rsa_root"), t / "store/upper.CRT");
    auto store = TrustStore::load(t / "store");
    EXPECT_TRUE(store.certs().empty());
    EXPECT_FALSE(leaf.verify(store));
  }
  {
    TempDir t;  // any PEM type line, and junk beside it
    // Creates the store and, within it, a directory whose name ends in .crt, which loading has to
    // pass over.
    fs::create_directories(t / "store/dir.crt");
    std::string pem = test::readFile(pki().path("rsa_root"));
    std::string relabelled = pem;
    for (std::string from : {"BEGIN CERTIFICATE", "END CERTIFICATE"}) {
      auto at = relabelled.find(from);
      // Keeps the first word and replaces the rest: "BEGIN CERTIFICATE" becomes "BEGIN TRUSTED
      // THING". Both lines must change alike, as a block's two labels have to match.
      relabelled.replace(at, from.size(), from.substr(0, from.find(' ')) + " TRUSTED THING");
    }
    test::writeFile(t / "store/b.crt", relabelled);
    test::writeFile(t / "store/a.crt", "not a certificate");
    auto store = TrustStore::load(t / "store/");
    // Only b.crt counts; the text file and the directory add nothing and do not stop the load.
    ASSERT_EQ(store.certs().size(), 1u);
    EXPECT_TRUE(leaf.verify(store));
  }
  // A missing directory gives an empty store, not an error.
  EXPECT_TRUE(TrustStore::load(tmp / "missing").certs().empty());

  // A store made empty chains nothing.
  EXPECT_FALSE(leaf.verify(TrustStore()));
  TempDir t;
  EXPECT_TRUE(leaf.verify(TrustStore::load(storeOf(t, {"rsa_root"}))));
}

// The application store must hold this very certificate. other comes from the same root and is
// also type 3, yet its presence does not help.
TEST_F(CertPolicy, Type3NeedsTheCertificateInTheApplicationStore) {
  auto path = pki().leaf("app3", "rsa_root", "rsa", "certificatePolicies=1.2.156.115230.9.8.4.1");
  auto other = pki().leaf("app3b", "rsa_root", "rsa", "certificatePolicies=1.2.156.115230.9.8.4.2");
  auto c = load(path);
  // Loaded before the application directory exists, while the last check still finds the file
  // added later: the directory is read when verify() runs, not when the store is loaded.
  auto store = TrustStore::load(storeOf(tmp, {"rsa_root"}), tmp / "app");
  EXPECT_FALSE(c.verify(store));  // no directory at all
  fs::create_directories(tmp / "app/x/y");
  fs::copy_file(other, tmp / "app/x/other.pem");
  // A link back to the top of the tree; the walk through subdirectories must still finish.
  fs::create_directory_symlink(tmp / "app", tmp / "app/x/loop");
  test::writeFile(tmp / "app/junk", "junk");
  EXPECT_FALSE(c.verify(store));
  // Neither the depth nor the file's name or its .pem ending matters here, unlike in the trust
  // store.
  fs::copy_file(path, tmp / "app/x/y/mine.pem");
  EXPECT_TRUE(c.verify(store));
}

TEST_F(CertPolicy, PublicKeys) {
  const std::string policy = "certificatePolicies=1.2.156.115230.9.8.2.1";
  auto rsa = load(pki().leaf("pk_rsa", "rsa_root", "rsa", policy));
  auto sm2 = load(pki().leaf("pk_sm2", "sm2_root", "sm2", policy));
  auto ec = load(pki().leaf("pk_ec", "ec_root", "ec", policy));
  auto keys = rsa.publicKey();
  ASSERT_TRUE(keys);
  // Exactly one of the two members is set, according to the key's kind.
  EXPECT_TRUE(keys->rsa && !keys->sm2);
  keys = sm2.publicKey();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(!keys->rsa && keys->sm2);
  auto bad = ec.publicKey();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported encryption algorithm");
  // The RSA root is signed with SHA-256; an RSA key under an SM2 signature is not.
  auto mixed = load(pki().leaf("pk_mixed", "sm2_root", "rsa", policy));
  // The same combination passes verify() in the SM2 test above, so a certificate that chains may
  // still yield no usable key.
  EXPECT_FALSE(mixed.publicKey());

  EXPECT_TRUE(publickeyEqual(rsa.cert.get(), X509_get0_pubkey(rsa.cert.get())));
  EXPECT_TRUE(publickeyEqual(sm2.cert.get(), X509_get0_pubkey(sm2.cert.get())));
  // Same leaf key under another root.
  EXPECT_TRUE(publickeyEqual(rsa.cert.get(), X509_get0_pubkey(mixed.cert.get())));
  EXPECT_FALSE(publickeyEqual(rsa.cert.get(), X509_get0_pubkey(sm2.cert.get())));
  EXPECT_FALSE(publickeyEqual(sm2.cert.get(), X509_get0_pubkey(ec.cert.get())));
}

TEST_F(CertPolicy, LoadingErrors) {
  auto missing = newCertInfo(tmp / "missing.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read cert data");
  // A directory opens differently from a missing file but must give the same message.
  EXPECT_EQ(newCertInfo(tmp.path()).error().message(), "failed to read cert data");
  test::writeFile(tmp / "text", "hello");
  EXPECT_EQ(newCertInfo(tmp / "text").error().message(), "failed to read certificate from pem");
  // A well-formed block whose bytes are no certificate gets the same message as text without a
  // block.
  test::writeFile(tmp / "bad", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(newCertInfo(tmp / "bad").error().message(), "failed to read certificate from pem");
  std::string pem = test::readFile(pki().path("rsa_root"));
  EXPECT_TRUE(newCertInfoWithData(asBytes("junk before\n" + pem)));
  // A certificate followed by extra bytes inside the block is refused.
  auto block = pemDecode(asBytes(pem));
  ASSERT_TRUE(block);
  block->bytes.push_back(0);
  auto x = newCertInfoWithData(
      asBytes("-----BEGIN X-----\n" + ossl::base64Encode(block->bytes) + "\n-----END X-----\n"));
  EXPECT_FALSE(x);
  auto shared = load(pki().path("rsa_root"));
  auto copy = newCert(shared.cert.get());
  // newCert shares the certificate it is given rather than duplicating it, so a change made
  // through one holder shows in the other.
  EXPECT_EQ(copy.cert.get(), shared.cert.get());
}

// The DER encoding of a certificate file's first PEM block.
Bytes derOf(const std::string& path) {
  auto block = pemDecode(asBytes(test::readFile(path)));
  if (!block) throw std::runtime_error(path + ": no PEM block");
  return block->bytes;
}

TEST_F(CertPolicy, ChainAnswersAreKeptOnlyForTheStoreThatGaveThem) {
  // A certificate found to chain is remembered by its store; that must
  // never accept one the store would refuse, nor make another store
  // accept it.
  const std::string policy = "certificatePolicies=1.2.156.115230.9.8.2.1";
  const Bytes der = derOf(pki().leaf("kept", "rsa_root", "rsa", policy));
  auto trusted = newCert(ossl::parseCertificate(der).get());
  // The same name, key and issuer with one bit of the signature changed.
  Bytes forged = der;
  // The signature is the last field of a certificate, so flipping the final bit leaves it
  // parseable with the same name and key but makes the signature wrong.
  forged.back() ^= 1;
  auto stranger = newCert(ossl::parseCertificate(forged).get());
  // An RSA leaf under the EC root: refused by store and accepted by other, the mirror image of
  // trusted.
  auto elsewhere = load(pki().leaf("kept_ec", "ec_root", "rsa", policy));
  ASSERT_TRUE(trusted.cert && stranger.cert);

  TempDir t1, t2;
  auto store = TrustStore::load(storeOf(t1, {"rsa_root"}), t1 / "app");
  auto other = TrustStore::load(storeOf(t2, {"sm2_root", "ec_root"}), t2 / "app");
  // The second round repeats the questions once answers may have been remembered; a remembered
  // answer must equal the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(trusted.verify(store));
    EXPECT_FALSE(stranger.verify(store));
    EXPECT_FALSE(elsewhere.verify(store));
    EXPECT_FALSE(trusted.verify(other));
    EXPECT_TRUE(elsewhere.verify(other));
    EXPECT_FALSE(trusted.verify(TrustStore()));
  }
  // A store moved elsewhere takes what it learnt along, and answers only
  // for its own certificates.
  TrustStore moved = std::move(store);
  EXPECT_TRUE(trusted.verify(moved));
  EXPECT_FALSE(stranger.verify(moved));
  TrustStore movedOther = std::move(other);
  EXPECT_FALSE(trusted.verify(movedOther));
  EXPECT_TRUE(elsewhere.verify(movedOther));
  // Assigning an empty store must drop the remembered answers together with the certificates, or
  // the next check would still accept.
  moved = TrustStore();
  EXPECT_FALSE(trusted.verify(moved));
}

TEST(ParsedCertificates, SameBytesShareOneCertificateOthersDoNot) {
  const Bytes der = derOf(pki().path("rsa_root"));
  auto a = ossl::parseCertificate(der);
  auto b = ossl::parseCertificate(der);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get());
  // Trailing bytes are still refused once the certificate itself is known.
  Bytes longer = der;
  longer.push_back(0);
  EXPECT_FALSE(ossl::parseCertificate(longer));
  // Other bytes are another certificate, whose signature does not verify.
  Bytes changed = der;
  changed.back() ^= 1;
  auto c = ossl::parseCertificate(changed);
  ASSERT_TRUE(c);
  EXPECT_NE(c.get(), a.get());
  // The issuer's name and key fit in both calls; the second fails on the changed signature alone.
  EXPECT_TRUE(canIssue(a.get(), a.get()));
  EXPECT_FALSE(canIssue(a.get(), c.get()));
  // Each holder frees its own reference; a later parse still has one.
  a.reset();
  // Both earlier holders are gone here, so the next parse must return a certificate that is still
  // alive, with its encoding intact.
  b.reset();
  auto d = ossl::parseCertificate(der);
  ASSERT_TRUE(d);
  EXPECT_EQ(ossl::certificateDer(d.get()), der);
}

TEST(Pem, FirstWellFormedBlock) {
  // The first block is skipped because its labels differ. Block A has a header, a blank line
  // before its data and spaces after its end line, all of which are accepted.
  std::string text =
      "-----BEGIN BROKEN-----\nAAAA\n-----END OTHER-----\n"
      "-----BEGIN A-----\nProc-Type: 4\n\nQUJD\n-----END A-----  \n"
      "-----BEGIN B-----\nREVG\n-----END B-----\n";
  ByteSpan rest;
  auto a = pemDecode(asBytes(text), &rest);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, "A");
  EXPECT_EQ(a->headers.at("Proc-Type"), "4");
  EXPECT_EQ(asText(a->bytes), "ABC");
  // rest is both input and output, which is how a caller walks through several blocks; after the
  // last one it is empty.
  auto b = pemDecode(rest, &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(asText(b->bytes), "DEF");
  EXPECT_TRUE(rest.empty());
  EXPECT_FALSE(pemDecode(rest));
  EXPECT_FALSE(pemDecode(asBytes("-----BEGIN A-----\nQUJD\n")));
  // An asterisk is outside the base64 alphabet, so the block is not well formed.
  EXPECT_FALSE(pemDecode(asBytes("-----BEGIN A-----\nQUJ*\n-----END A-----\n")));
  // A block without data is valid, even with no newline after its end line.
  auto empty = pemDecode(asBytes("-----BEGIN E-----\n-----END E-----"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
}

// Machine binding against a private bus with a test sync helper.
class MachineBinding : public test::PrivateBusSuite {
 protected:
  using Answer = std::function<int(sd_bus_message*)>;
  // The service answers while the returned object lives, so a test has to hold on to it for as
  // long as it wants replies.
  std::unique_ptr<test::TestService> helper(Answer answer) {
    return std::make_unique<test::TestService>(bus().address(), "com.quorin.sync.Helper",
                                               "/com/quorin/sync/Helper", std::move(answer));
  }

  static std::string hexOf(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      static const char* k = "0123456789ABCDEF";
      if (!out.empty()) out += ':';
      out += k[c >> 4];
      out += k[c & 15];
    }
    return out;
  }

  // A type 1 leaf whose machine extensions hold exactly the given octets.
  CertInfo machineCert(const std::string& name, std::vector<std::string> values) {
    auto base =
        load(pki().leaf(name, "rsa_root", "rsa", "certificatePolicies=1.2.156.115230.9.8.1.1"));
    // The openssl command line writes one extension per identifier, so
    // further ones are added here and the certificate signed again.
    for (const auto& v : values) {
      ossl::Bio bio(BIO_new_mem_buf(v.data(), static_cast<int>(v.size())));
      std::unique_ptr<ASN1_OCTET_STRING, ossl::Deleter<ASN1_OCTET_STRING_free>> os(
          ASN1_OCTET_STRING_new());
      // The octets become the extension's value exactly as given, with no DER string around them:
      // "ABC" is three bytes.
      ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<const unsigned char*>(v.data()),
                            static_cast<int>(v.size()));
      std::unique_ptr<ASN1_OBJECT, ossl::Deleter<ASN1_OBJECT_free>> obj(
          OBJ_txt2obj(kMachineExtensionOid, 1));
      std::unique_ptr<X509_EXTENSION, ossl::Deleter<X509_EXTENSION_free>> ext(
          X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, os.get()));
      // -1 appends, so the extensions keep the order of values, which the rows with two values
      // depend on. A copy is added, leaving ext to free its own.
      X509_add_ext(base.cert.get(), ext.get(), -1);
    }
    ossl::Bio keyBio(BIO_new_file((pki().dir / "rsa_root.key").c_str(), "r"));
    ossl::PKey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // The additions change the signed part, so signing must come after the loop and use the
    // issuer's key. Otherwise verify() would refuse the leaf for its signature, whatever its
    // machine value.
    X509_sign(base.cert.get(), key.get(), EVP_sha256());
    return base;
  }
};

TEST_F(MachineBinding, ExtensionValues) {
  // The second string, "more", must be ignored: the identity is the first element.
  auto service = helper(
      [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "(ss)", "ABC", "more"); });
  // The value must equal the helper's ABC byte for byte, bare or inside a full pair of double
  // quotes. Case, a line feed or the two leading bytes of a DER string spoil the match, and of
  // several extensions the first one counts.
  struct Row {
    const char* what;
    std::vector<std::string> values;
    bool accepted;
  } rows[] = {
      {"bare", {"ABC"}, true},
      {"quoted", {"\"ABC\""}, true},
      {"other case", {"abc"}, false},
      {"line feed", {"ABC\n"}, false},
      {"DER string",
       {std::string("\x0c\x03"
                    "ABC",
                    5)},
       false},
      {"half quoted", {"\"ABC"}, false},
      {"first of two", {"ABC", "XYZ"}, true},
      {"second of two", {"XYZ", "ABC"}, false},
      {"none", {}, false},
  };
  TempDir t;
  auto store = TrustStore::load(storeOf(t, {"rsa_root"}));
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new name gives each row a leaf of its own, so values added for one row do not appear in
    // another.
    auto c = machineCert(std::string("m").append(std::to_string(i++)), row.values);
    EXPECT_EQ(c.getLocalMachineId(), "ABC");
    EXPECT_EQ(c.checkMachineId(), row.accepted);
    // The chain and type are the same throughout, so verify() has to follow checkMachineId().
    EXPECT_EQ(c.verify(store), row.accepted);
  }
  auto calls = service->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].interface, "com.quorin.sync.Helper");
  EXPECT_EQ(calls[0].member, "GetHardware");
  // An empty signature means the call carries no arguments.
  EXPECT_EQ(calls[0].signature, "");
}

TEST_F(MachineBinding, HelperReplies) {
  // One certificate serves all rows, so the reply alone makes the difference. It must be a single
  // structure or array whose first element is a non-empty string.
  auto c = machineCert("replies", {"ABC"});
  struct Row {
    const char* what;
    Answer answer;
    bool accepted;
  } rows[] = {
      {"structure", [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "(s)", "ABC"); },
       true},
      {"array",
       [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "as", 2, "ABC", "x"); }, true},
      {"non-string first element",
       [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "(is)", 1, "ABC"); }, false},
      {"empty array", [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "as", 0); },
       false},
      {"bare string", [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "s", "ABC"); },
       false},
      {"two values",
       [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "(s)(s)", "ABC", "ABC"); },
       false},
      {"error",
       [](sd_bus_message* m) { return test::replyError(m, "com.quorin.Error.Failed", "no"); },
       false},
      {"empty identity", [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "(s)", ""); },
       false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto service = helper(row.answer);
    EXPECT_EQ(c.checkMachineId(), row.accepted);
    // A new service starts its count at zero, so 1 shows that a check asks once, without retrying,
    // and does not reuse the answer from the row before.
    EXPECT_EQ(service->calls().size(), 1u);
  }
  // No helper on the bus at all.
  EXPECT_EQ(c.getLocalMachineId(), "");
  EXPECT_FALSE(c.checkMachineId());
}

}  // namespace
}  // namespace quorin::cert
