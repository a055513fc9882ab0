// What the package's own sources share and its callers do not see: the key
// of a signing certificate, and the check of one signer that both the
// code-digest check and the security-extension check make.
#pragma once

#include <openssl/x509.h>

#include "pkg/base/result.h"
#include "pkg/cert/cert.h"
#include "pkg/pkcs7/pkcs7.h"

namespace quorin::pkcs7::detail {

// GetPublicKey of the certificate: chosen by the certificate's key and
// signature algorithms, never by the signer information.
Result<cert::PublicKeys> selectPublicKey(X509* certificate);

// Does an elliptic-curve key lie on the SM2 curve?
bool onSm2Curve(EVP_PKEY* key);

// Does the signer's message-digest attribute cover the signature
// description of `codeDigest`, and its signature value the attribute block
// rebuilt from it, with the key of `cert`? ok, or the kErr* refusal.
Status signerCovers(ByteSpan codeDigest, const SignerInfo& signer, X509* cert);

}  // namespace quorin::pkcs7::detail
