// Does a signature cover given data: the code-digest check of envelopes, and
// the check of the legacy placement's bare RSA signature.
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <optional>

#include "pkg/pkcs7/detail.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/sha256/sha256.h"

namespace quorin::pkcs7 {
namespace {

bool sameBytes(ByteSpan a, ByteSpan b) { return std::ranges::equal(a, b); }

// RSASSA-PKCS1-v1_5 with SHA-256 over an already computed digest.
bool rsaVerifyDigest(EVP_PKEY* key, ByteSpan digest, ByteSpan signature) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    ossl::lastError();
    return false;
  }
  const int rc =
      EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  ossl::lastError();  // leave no stale entries on the queue
  return rc == 1;
}

// SM2 verification (GB/T 32918.2) with the 32-byte e given directly: no
// signer-identity hash. r is the first 32 bytes of the value, s the rest.
// The range checks 1 <= r, s < n, (r + s) mod n != 0 and the final
// comparison are OpenSSL's SM2 verification over a raw digest.
bool sm2VerifyDigest(EVP_PKEY* key, ByteSpan e, ByteSpan value) {
  // Shorter values have no room for r; they are refused outright.
  if (value.size() < 32) return false;
  ossl::Bn r = bigIntFromBytes(value.first(32));
  ossl::Bn s = bigIntFromBytes(value.subspan(32));
  if (!r || !s) return false;
  std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();
  s.release();
  const int derLen = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (derLen <= 0) return false;
  Bytes der(static_cast<std::size_t>(derLen));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != derLen) return false;

  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    ossl::lastError();
    return false;
  }
  const int rc = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size());
  ossl::lastError();
  return rc == 1;
}

// Checks the signer's signature value over the attribute block rebuilt
// from the content type of `ci` and the message digest `md`, with the key
// of `cert`.
Status signatureValueCovers(const ContentInfo& ci, ByteSpan md, X509* cert,
                            const SignerInfo& signer) {
  auto keys = detail::selectPublicKey(cert);
  if (!keys) return keys.error();
  auto block = ci.addAttribute(md);
  if (!block) return Error(kErrAddMsgHashSum);
  const Bytes& attrBytes = block->second;
  if (keys->rsa) {
    auto h = sha256::digest(attrBytes);
    if (!h) return Error(kErrSha256AttrBytes);
    if (!rsaVerifyDigest(keys->rsa.get(), *h, signer.encryptedDigest)) return Error(kErrRsaVerify);
    return {};
  }
  // SM2 arithmetic with a key of another curve proves nothing.
  if (!detail::onSm2Curve(keys->sm2.get())) return Error(kErrSm2Verify);
  auto e = ossl::digestOf("SM3", attrBytes);
  if (!e || !sm2VerifyDigest(keys->sm2.get(), *e, signer.encryptedDigest)) {
    return Error(kErrSm2Verify);
  }
  return {};
}

// The digests of the data, each computed at most once however many nested
// envelopes ask for it, and only when one does: the data may be a file of
// any size, read here straight into the digest. A sound signature needs one
// kind only, so the data is read once.
class DataDigests {
 public:
  explicit DataDigests(const sha256::Content& data) : data_(data) {}
  const Result<Bytes>& plain() {
    if (!plain_) plain_.emplace(data_.digest());
    return *plain_;
  }
  const Result<Bytes>& chunked() {
    if (!chunked_) chunked_.emplace(data_.chunkedSha256());
    return *chunked_;
  }

 private:
  const sha256::Content& data_;
  std::optional<Result<Bytes>> plain_;
  std::optional<Result<Bytes>> chunked_;
};

Status verifySignedData(const SignedData& sd, DataDigests& digests, const CertificatePolicy& policy,
                        int depth) {
  // Every certificate and signer information must parse, even though only
  // the first of each is used: a signature with unreadable parts is refused.
  if (!sd.certificates) return Error(kMsgParseSignInfo);
  std::vector<ossl::X509Ptr> certs;
  for (const auto& raw : *sd.certificates) {
    auto cert = ossl::parseCertificate(raw.fullBytes());
    if (!cert) return Error(kMsgParseCertificate);
    certs.push_back(std::move(cert));
  }
  if (certs.empty()) return Error(kMsgParseCertificate);
  std::vector<SignerInfo> signers;
  for (const auto& raw : sd.signerInfos) {
    auto s = parseSignerInfo(raw.fullBytes());
    if (!s) return Error(kMsgParseSignInfo);
    signers.push_back(std::move(*s));
  }
  if (signers.empty()) return Error(kMsgParseSignInfo);

  // Only the first signer and the first certificate count.
  const SignerInfo& s0 = signers.front();
  X509* c0 = certs.front().get();

  // A nested chunk-digest signer; the last one read before any failure.
  std::optional<SignerInfo> chunkSigner;
  for (const auto& a : s0.unauthenticatedAttributes) {
    if (a.type != kOidChunkDigestSigner) continue;
    auto n = parseSignerInfo(a.value.fullBytes());
    if (!n) break;
    chunkSigner = std::move(*n);
  }

  std::string message;
  bool tryCustom = true;
  Bytes digest;
  const SignerInfo* toCheck = &s0;
  if (chunkSigner) {
    // The chunk signer signs the chunked digest, not the plain one.
    const auto& chunked = digests.chunked();
    if (!chunked) return Error(kMsgChunkDigest);
    digest = *chunked;
    toCheck = &*chunkSigner;
  } else {
    // The content names the digest it was signed over; one that differs
    // skips the signature check but may still be saved by a nested envelope.
    auto ci = parseContentInfo(sd.contentInfo.fullBytes());
    if (!ci) return Error(kMsgParseContentInfo);
    auto desc = parseElfSignDescription(ci->content.content());
    if (!desc) return Error(kMsgParseDescription);
    const auto& plain = digests.plain();
    if (!plain) return Error(kMsgSha256Data);
    digest = *plain;
    if (!sameBytes(digest, desc->codeDigest.content())) {
      message = kMsgCompareDigest;
      tryCustom = false;
    }
  }
  if (tryCustom) {
    auto st = detail::signerCovers(digest, *toCheck, c0);
    if (st) return okStatus();
    message = st.error().message();
  }

  // Nested envelopes can verify what the outer one could not; they are
  // followed only to a bounded depth so a crafted chain cannot recurse
  // without end. The last refusal is the one reported.
  if (depth + 1 > kMaxEnvelopeDepth) return Error(message);
  for (const auto& a : s0.unauthenticatedAttributes) {
    if (a.type == kOidTimeStampToken) continue;
    auto nested = parseEnvelope(a.value.content(), false);
    if (!nested) continue;
    Status r = verifySignedData(*nested, digests, policy, depth + 1);
    if (!r) {
      message = r.error().message();
      continue;
    }
    // The call verified, so the envelope has a parsable first certificate.
    auto first = ossl::parseCertificate(nested->certificates->front().fullBytes());
    if (first && policy && policy(first.get())) return okStatus();
    message = kMsgNestedPolicy;
  }
  return Error(message);
}

// The legacy placement: see LegacySignature.
Status legacyCovers(const LegacySignature& legacy, const sha256::Content& data,
                    const CertificatePolicy& policy) {
  if (!policy || !policy(legacy.certificate.cert.get())) return Error(kErrLegacyCertificate);
  auto keys = legacy.certificate.publicKey();
  if (!keys) return keys.error();
  auto d1 = data.digest();
  if (!d1) return d1.error();
  std::string text = ossl::hexLower(*d1);
  text.push_back('\0');  // the signer hashed the C string with its terminator
  auto d2 = sha256::digest(asBytes(text));
  if (!d2) return d2.error();
  if (!keys->rsa) return Error(kErrLegacySm2Key);
  if (!rsaVerifyDigest(keys->rsa.get(), *d2, legacy.value)) return Error(kErrLegacyRsaVerify);
  return {};
}

}  // namespace

ossl::Bn bigIntFromBytes(ByteSpan bytes) {
  return ossl::Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

namespace detail {

Status signerCovers(ByteSpan codeDigest, const SignerInfo& signer, X509* cert) {
  auto desc = marshalElfSignDescription(codeDigest);
  if (!desc) return desc.error();
  auto md = sha256::digest(*desc);
  auto [ciBytes, ci] = setContentInfo(*desc);
  if (!md) return Error(kErrSha256MessageDigest);
  for (const auto& a : signer.authenticatedAttributes) {
    if (a.type != kOidMessageDigest) continue;
    auto inner = der::parseOne(a.value.content());
    if (!inner) return Error(kErrAttrValue);
    if (sameBytes(inner->content, *md)) return signatureValueCovers(ci, *md, cert, signer);
  }
  return Error(kErrCompareSignature);
}

}  // namespace detail

const SignedData* Signature::envelope() const {
  auto* p = std::get_if<const SignedData*>(&form_);
  return p ? *p : nullptr;
}

const LegacySignature* Signature::legacy() const { return std::get_if<LegacySignature>(&form_); }

Status signatureCovers(const Signature& signature, const sha256::Content& data,
                       const CertificatePolicy& policy) {
  if (const SignedData* sd = signature.envelope()) {
    DataDigests digests(data);
    return verifySignedData(*sd, digests, policy, 0);
  }
  return legacyCovers(*signature.legacy(), data, policy);
}

Status signatureCovers(const Signature& signature, ByteSpan data, const CertificatePolicy& policy) {
  return signatureCovers(signature, sha256::Content::inMemory(data), policy);
}

}  // namespace quorin::pkcs7
