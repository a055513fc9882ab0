#include "pkg/pkcs7/keys.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"

namespace quorin::pkcs7 {
namespace {

bool onSm2Curve(EVP_PKEY* key) {
  char name[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) !=
      1) {
    ossl::lastError();
    return false;
  }
  return std::string_view(name, len) == SN_sm2;
}

}  // namespace

Result<certificateKey> selectPublicKey(X509* cert) {
  if (!cert) return Error(kErrUnsupportedAlgorithm);
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* keyAlg = nullptr;
  if (!pub || X509_PUBKEY_get0_param(&keyAlg, nullptr, nullptr, nullptr, pub) != 1) {
    return Error(kErrUnsupportedAlgorithm);
  }
  const int keyNid = OBJ_obj2nid(keyAlg);
  const int sigNid = X509_get_signature_nid(cert);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ossl::lastError();
  if (!key) return Error(kErrUnsupportedAlgorithm);
  certificateKey out;
  if (keyNid == NID_rsaEncryption && sigNid == NID_sha256WithRSAEncryption &&
      EVP_PKEY_is_a(key, "RSA")) {
    out.Rp = key;
    return out;
  }
  // An elliptic-curve key is used for SM2 only when it lies on the SM2
  // curve: SM2 arithmetic with a key of another curve proves nothing.
  if (keyNid == NID_X9_62_id_ecPublicKey && sigNid == NID_SM2_with_SM3 && onSm2Curve(key)) {
    out.Sp = key;
    return out;
  }
  return Error(kErrUnsupportedAlgorithm);
}

bool passesCertificatePolicy(X509* /*cert*/) {
  // Until the certificate package provides the policy, nothing passes it.
  return false;
}

}  // namespace quorin::pkcs7
