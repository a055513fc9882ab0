/*
 * Produces time-stamping material in two ways: certificates and ordinary tokens come from the
 * openssl command line, while hand-made tokens are assembled here from DER pieces.
 * CertFactory::make writes key, configuration and certificate files into its directory and loads
 * them back, so a CertAndKey serves later openssl commands through its paths and library calls
 * through its handles. For a hand-made token, makeTSTInfo gives the content, makeSignedData signs
 * the attributes and lays out the fields, and makeToken adds the outer wrapping. An issuer has to
 * be made before the certificates it signs.
 */
#include "tsa_fixture.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quorin::test {

// These lines land in the [ext] section that make() writes, so each ends in its own newline. Time
// stamping must be the sole extended usage and critical, or openssl ts refuses the signer. The
// subject key identifier is what a version 3 signer identifier in makeSignedData is taken from.
const char* const kTsaExtensions =
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = critical, timeStamping\n"
    "subjectKeyIdentifier = hash\n";
const char* const kCaExtensions =
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n";

namespace {

// Turns a failed set-up command into an exception carrying its error output, so a test stops there
// and not later at a missing file. argv needs at least two entries, since the message quotes both.
void mustRun(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err);
}

}  // namespace

ossl::X509Ptr loadCert(const std::string& path) {
  ossl::Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

ossl::PKey loadKey(const std::string& path) {
  ossl::Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return ossl::PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The file itself is the cache: a key is generated when the file reads as empty, and reused
// afterwards. The name is taken literally, so "rsa" and "rsa2048" give two separate RSA keys.
std::string CertFactory::key(const std::string& alg) {
  std::string path = dir_ + "/shared-" + alg + ".key";
  if (readFile(path).empty()) {
    if (alg.rfind("rsa", 0) == 0) {
      mustRun({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
               "-out", path});
    } else {
      mustRun({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-out", path});
    }
  }
  return path;
}

CertAndKey CertFactory::make(const std::string& name, const std::string& extensions,
                             const CertAndKey* issuer, const std::string& keyAlg, int days) {
  CertAndKey out;
  // With the default keyAlg an issuer and its leaf hold the same key pair, and so the same subject
  // key identifier; pass different names when a test must tell their keys apart.
  out.keyPath = key(keyAlg);
  out.certPath = dir_ + "/" + name + ".crt";
  std::string cfg = dir_ + "/" + name + ".cnf";
  writeFile(cfg, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + name + "\n[ext]\n" +
                     extensions);
  // The counter is raised first, so a factory's first certificate has serial 101. Distinct serials
  // keep issuer plus serial a unique identifier within one factory.
  std::string serial = std::to_string(++serial_);
  if (!issuer) {
    mustRun({"openssl", "req", "-x509", "-new", "-key", out.keyPath, "-config", cfg, "-extensions",
             "ext", "-set_serial", serial, "-days", std::to_string(days), "-out", out.certPath});
  } else {
    std::string csr = dir_ + "/" + name + ".csr";
    // The request carries no extensions; they are added in the next command from the same
    // configuration file, through -extfile and -extensions.
    mustRun({"openssl", "req", "-new", "-key", out.keyPath, "-config", cfg, "-out", csr});
    mustRun({"openssl", "x509", "-req", "-in", csr, "-CA", issuer->certPath, "-CAkey",
             issuer->keyPath, "-set_serial", serial, "-days", std::to_string(days), "-extfile", cfg,
             "-extensions", "ext", "-out", out.certPath});
  }
  out.cert = loadCert(out.certPath);
  out.key = loadKey(out.keyPath);
  if (!out.cert || !out.key) throw std::runtime_error("cannot load " + name);
  out.der = ossl::certificateDer(out.cert.get());
  return out;
}

Bytes makeTSTInfo(const std::string& genTime, ByteSpan imprint) {
  // Without an imprint the digest is 32 bytes of 0xab, the length of a SHA-256 value. The
  // algorithm stays SHA-256 whatever length the caller passes, and genTime is encoded unchecked,
  // so malformed times can be built.
  Bytes digest = imprint.empty() ? Bytes(32, 0xab) : Bytes(imprint.begin(), imprint.end());
  Bytes algId = der::sequence({der::oid(digestOidOf("SHA256")), der::null()});
  return der::sequence({
      der::integer(1), der::oid(der::Oid::fromArcs({1, 2, 3, 4, 1})),
      der::sequence({algId, der::octetString(digest)}), der::integer(42),
      der::encode(der::Class::kUniversal, der::tag::kGeneralizedTime, false, asBytes(genTime)),
      der::integer(7),  // nonce
  });
}

Bytes makeAttribute(const der::Oid& type, std::initializer_list<ByteSpan> values) {
  return der::sequence({der::oid(type), der::set(values)});
}

// Names match exactly, in upper case: "SHA256" is known, while the "sha256" that opensslToken
// takes would throw here.
der::Oid digestOidOf(const std::string& digest) {
  if (digest == "SHA256") return der::Oid::fromArcs({2, 16, 840, 1, 101, 3, 4, 2, 1});
  if (digest == "SHA384") return der::Oid::fromArcs({2, 16, 840, 1, 101, 3, 4, 2, 2});
  if (digest == "SHA512") return der::Oid::fromArcs({2, 16, 840, 1, 101, 3, 4, 2, 3});
  if (digest == "SHA224") return der::Oid::fromArcs({2, 16, 840, 1, 101, 3, 4, 2, 4});
  if (digest == "SHA3-256") return der::Oid::fromArcs({2, 16, 840, 1, 101, 3, 4, 2, 8});
  if (digest == "SHA1") return der::Oid::fromArcs({1, 3, 14, 3, 2, 26});
  if (digest == "MD5") return der::Oid::fromArcs({1, 2, 840, 113549, 2, 5});
  throw std::runtime_error("unknown digest " + digest);
}

Bytes contentTypeAttr(const der::Oid& type) {
  Bytes v = der::oid(type);
  return makeAttribute(der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 3}), {v});
}

Bytes messageDigestAttr(ByteSpan digest) {
  Bytes v = der::octetString(digest);
  return makeAttribute(der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 4}), {v});
}

// Overrides in the spec apply independently, so a token can contradict itself on purpose: digest
// "SHA256" with the SHA-384 digestOid signs with one and declares the other. signer is needed
// unless sid is given, and a null key leaves the signature empty.
Bytes makeSignedData(const TokenSpec& spec) {
  const der::Oid tstInfoType = der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 16, 1, 4});
  std::vector<Bytes> attrs;
  if (spec.signedAttrs) {
    attrs = *spec.signedAttrs;
  } else {
    auto md = ossl::digestOf(spec.digest.c_str(), spec.eContent);
    attrs = {contentTypeAttr(tstInfoType), messageDigestAttr(*md)};
  }
  Bytes attrContent;
  for (const auto& a : attrs) attrContent.insert(attrContent.end(), a.begin(), a.end());
  // The same attribute bytes are wrapped twice: as a universal SET, which is what CMS signs, and
  // further down as the implicit [0] field that the token carries. They are neither sorted nor
  // checked.
  Bytes signedSet = der::encode(der::Class::kUniversal, der::tag::kSet, true, attrContent);

  // Sign the attributes' SET OF encoding with the spec's digest.
  auto digest = ossl::digestOf(spec.digest.c_str(), signedSet);
  Bytes signature;
  if (spec.key) {
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(spec.key, nullptr));
    EVP_PKEY_sign_init(ctx.get());
    if (EVP_PKEY_get_base_id(spec.key) == EVP_PKEY_RSA) {
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    }
    // The input to the signing call is already a digest, so the context must be told which one;
    // with PKCS #1 padding this puts the matching DigestInfo around it.
    EVP_PKEY_CTX_set_signature_md(ctx.get(), ossl::digest(spec.digest.c_str()));
    std::size_t len = 0;
    // The first call only asks for the largest size. The second sets len to the real one, which
    // for ECDSA can be shorter, hence the second resize.
    EVP_PKEY_sign(ctx.get(), nullptr, &len, digest->data(), digest->size());
    signature.resize(len);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, digest->data(), digest->size()) != 1) {
      throw std::runtime_error("signing failed: " + ossl::lastError());
    }
    signature.resize(len);
  }

  Bytes sid;
  if (spec.sid) {
    sid = *spec.sid;
  } else if (spec.signerVersion == 3) {
    // The signer must have a subject key identifier here; both extension constants above provide
    // one.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(spec.signer);
    sid = der::encode(der::Class::kContextSpecific, 0, false,
                      ByteSpan(ASN1_STRING_get0_data(ski), ASN1_STRING_length(ski)));
  } else {
    unsigned char* name = nullptr;
    // Since name starts null, OpenSSL allocates the buffer, which is freed once its bytes are
    // copied.
    int n = i2d_X509_NAME(X509_get_issuer_name(spec.signer), &name);
    Bytes issuer(name, name + n);
    OPENSSL_free(name);
    ossl::Bn bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(spec.signer), nullptr));
    Bytes mag(BN_num_bytes(bn.get()));
    BN_bn2bin(bn.get(), mag.data());
    sid = der::sequence({issuer, der::unsignedInteger(mag)});
  }
  der::Oid digestOid = spec.digestOid ? *spec.digestOid : digestOidOf(spec.digest);
  Bytes digestAlg = der::sequence({der::oid(digestOid), der::null()});
  Bytes sigAlg =
      der::sequence({der::oid(der::Oid::fromArcs({1, 2, 840, 113549, 1, 1, 1})), der::null()});
  Bytes signerInfo = der::sequence({der::integer(spec.signerVersion), sid, digestAlg,
                                    der::implicitConstructed(0, attrContent), sigAlg,
                                    der::octetString(signature)});
  Bytes signers;
  // The copies are identical; a count of 0 gives an empty SET of signers.
  for (int i = 0; i < spec.signerCount; ++i)
    signers.insert(signers.end(), signerInfo.begin(), signerInfo.end());

  Bytes certs;
  for (X509* c : spec.certs) {
    Bytes d = ossl::certificateDer(c);
    certs.insert(certs.end(), d.begin(), d.end());
  }
  Bytes eci =
      der::sequence({der::oid(tstInfoType), der::explicitTag(0, der::octetString(spec.eContent))});
  Bytes body = der::concat({der::integer(3), der::set({digestAlg}), eci});
  // Without certificates the optional [0] field is left out altogether, not written empty. It has
  // to come before the signers.
  if (!spec.certs.empty()) {
    Bytes c = der::implicitConstructed(0, certs);
    body.insert(body.end(), c.begin(), c.end());
  }
  Bytes s = der::encode(der::Class::kUniversal, der::tag::kSet, true, signers);
  body.insert(body.end(), s.begin(), s.end());
  return der::encode(der::Class::kUniversal, der::tag::kSequence, true, body);
}

Bytes makeToken(const TokenSpec& spec) {
  Bytes sd = makeSignedData(spec);
  return der::sequence(
      {der::oid(der::Oid::fromArcs({1, 2, 840, 113549, 1, 7, 2})), der::explicitTag(0, sd)});
}

Bytes opensslToken(const std::string& dir, const CertAndKey& tsa, const std::string& data,
                   const std::string& digest) {
  std::string cfg = dir + "/ts.cnf";
  // File names are fixed, so a later call in the same directory overwrites the earlier files and
  // starts from the same serial.
  writeFile(dir + "/ts.serial", "01\n");
  writeFile(cfg, "[tsa]\ndefault_tsa = tsa1\n[tsa1]\nserial = " + dir +
                     "/ts.serial\ndefault_policy = 1.2.3.4.1\ndigests = sha1, sha256, sha384, "
                     "sha512\naccuracy = secs:1\nordering = yes\ness_cert_id_alg = sha256\n"
                     "signer_digest = " +
                     digest + "\n");
  writeFile(dir + "/ts.data", data);
  auto q = run({"openssl", "ts", "-query", "-data", dir + "/ts.data", "-" + digest, "-cert", "-out",
                dir + "/ts.tsq"});
  if (q.status != 0) return {};
  // -token_out writes the bare token without the surrounding response, the same outer form that
  // makeToken gives.
  auto r = run({"openssl", "ts", "-reply", "-config", cfg, "-queryfile", dir + "/ts.tsq", "-signer",
                tsa.certPath, "-inkey", tsa.keyPath, "-token_out", "-out", dir + "/ts.tok"});
  if (r.status != 0) return {};
  return readBytes(dir + "/ts.tok");
}

}  // namespace quorin::test
