// Where the code-digest check meets the certificate package: the key of a
// signing certificate and the certificate policy for nested envelopes.
#pragma once

#include <openssl/x509.h>

#include "pkg/base/result.h"
#include "pkg/cert/cert.h"

namespace quorin::pkcs7 {

// GetPublicKey of the certificate: chosen by the certificate's key and
// signature algorithms, never by the signer information.
Result<cert::publicKeys> selectPublicKey(X509* certificate);

// Does an elliptic-curve key lie on the SM2 curve?
bool onSm2Curve(EVP_PKEY* key);

// NewCert, CheckCertType and CertVerify of the certificate package.
bool passesCertificatePolicy(X509* certificate);

}  // namespace quorin::pkcs7
