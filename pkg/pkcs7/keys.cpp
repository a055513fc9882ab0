/*
 * Picks the public key of a signing certificate through the certificate package, refusing a null
 * certificate, and tells whether a key is on the SM2 curve by its OpenSSL group name.
 */
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include <string_view>

#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/detail.h"

namespace quorin::pkcs7::detail {

Result<cert::PublicKeys> selectPublicKey(X509* certificate) {
  if (!certificate) return Error(cert::kUnsupportedKeyError);
  return cert::newCert(certificate).publicKey();
}

bool onSm2Curve(EVP_PKEY* key) {
  char name[64] = {0};
  std::size_t len = 0;
  if (!key || EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name),
                                             &len) != 1) {
    // Empties OpenSSL's error queue, so that a failed lookup here is not reported later as the
    // cause of another failure.
    ossl::lastError();
    return false;
  }
  return std::string_view(name, len) == SN_sm2;
}

}  // namespace quorin::pkcs7::detail
