// The code-digest check over a large buffer beside a bare SHA-256 of the
// same buffer: the check must cost one pass over the data and little else.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <iostream>

#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/sha256/sha256.h"

namespace {

using namespace quorin;

// The signature has no nested envelope, so no certificate is ever asked for.
const pkcs7::CertificatePolicy trustNone = [](X509*) { return false; };

// Filled on the first call and then shared, so both benchmarks hash the same bytes and neither
// times the filling.
const Bytes& buffer() {
  static Bytes b = [] {
    Bytes v(512u << 20);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Takes bits 24 to 31 of the product, which gives varied but repeatable bytes: i = 1 gives
      // 0x9E, i = 2 gives 0x3C.
      v[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    }
    return v;
  }();
  return b;
}

[[noreturn]] void die(const char* what) {
  std::cerr << "bench set-up failed: " << what << '\n';
  std::exit(1);
}

// A signature of the profile over `data`, with a fresh RSA key and a
// self-signed certificate.
pkcs7::SignedData makeSignature(ByteSpan data) {
  ossl::PKey key(EVP_RSA_gen(2048));
  ossl::X509Ptr cert(X509_new());
  if (!key || !cert) die("key");
  // The field counts from zero, so 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  // Issuer and subject are the same name, as self-signing requires. X509_sign comes last because
  // it covers the fields set before it.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) die("certificate");
  const Bytes certDer = ossl::certificateDer(cert.get());

  // The digests are chained: the data's digest goes into the description, the description's digest
  // into the attributes, and the attributes' digest h is what RSA signs. Changing one link means
  // recomputing those after it.
  const Bytes d = *sha256::digest(data);
  const Bytes desc = *pkcs7::marshalElfSignDescription(d);
  const Bytes md = *sha256::digest(desc);
  auto [ciBytes, ci] = pkcs7::setContentInfo(desc);
  auto attrs = ci.addAttribute(md);
  const Bytes h = *sha256::digest(attrs->second);
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t sigLen = 0;
  // EVP_PKEY_sign takes a finished digest, and naming SHA-256 makes the padding record which hash
  // it is. The call with a null buffer asks for the room needed, 256 bytes for a 2048-bit key; the
  // second call sets the real length.
  if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, h.data(), h.size()) != 1) {
    die("sign");
  }
  Bytes sig(sigLen);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, h.data(), h.size()) != 1) die("sign");
  sig.resize(sigLen);

  pkcs7::SignerInfo s;
  s.issuerAndSerialNumber.issuerName = *der::RawValue::parse(der::sequence({}));
  s.issuerAndSerialNumber.serialNumber = {1};
  s.digestAlgorithm = *der::RawValue::parse(pkcs7::algorithmIdentifier(pkcs7::kOidSha256, true));
  s.digestEncryptionAlgorithm =
      *der::RawValue::parse(pkcs7::algorithmIdentifier(pkcs7::kOidRsaEncryption, true));
  // The attributes come in two forms: the second was hashed above, the first is stored here.
  s.authenticatedAttributes = attrs->first;
  s.encryptedDigest = sig;
  pkcs7::SignedData sd;
  sd.contentInfo = *der::RawValue::parse(ciBytes);
  sd.certificates.emplace().push_back(*der::RawValue::parse(certDer));
  sd.signerInfos.push_back(*der::RawValue::parse(pkcs7::marshalSignerInfo(s)));
  // Encoding and splitting again gives the benchmark an envelope that went through the parser, as
  // one read from a file would. One check before the timing makes sure that the benchmark does not
  // measure an early refusal.
  auto split = pkcs7::splitEnvelopes(pkcs7::marshalEnvelope(sd));
  if (!split) die("envelope");
  if (!pkcs7::signatureCovers(split->front(), data, trustNone).ok()) die("verify");
  return split->front();
}

void BM_Sha256_512MiB(benchmark::State& state) {
  const auto& b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(sha256::digest(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_SignatureCovers_512MiB(benchmark::State& state) {
  const auto& b = buffer();
  // The library may call this function several times to settle on an iteration count; the static
  // keeps key generation and signing to one run, outside the timed loop.
  static const pkcs7::SignedData sd = makeSignature(b);
  for (auto _ : state) {
    auto r = pkcs7::signatureCovers(sd, b, trustNone);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// Both cases report bytes per second of wall time over the same buffer, so their rates compare
// directly.
BENCHMARK(BM_Sha256_512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SignatureCovers_512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
