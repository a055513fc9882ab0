// Where the code-digest check meets the certificate package: the key of a
// signing certificate and the certificate policy for nested envelopes.
#pragma once

#include <openssl/x509.h>

#include "pkg/base/result.h"

namespace quorin::pkcs7 {

// Borrowed from the certificate; exactly one is set.
struct certificateKey {
  EVP_PKEY* Rp = nullptr;  // RSA
  EVP_PKEY* Sp = nullptr;  // SM2
};

// The key of `cert`, chosen by the certificate's key and signature
// algorithms; "unsupported encryption algorithm" otherwise.
Result<certificateKey> selectPublicKey(X509* cert);

// NewCert, CheckCertType and CertVerify of the certificate package.
bool passesCertificatePolicy(X509* cert);

}  // namespace quorin::pkcs7
