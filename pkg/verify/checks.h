// What the package and the ELF verification share.
#pragma once

#include "pkg/base/result.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/verify/verify.h"

namespace quorin::verify::detail {

// The certificate policy of nested envelopes: the certificate chains to the
// context's trust store and passes its type's rule.
pkcs7::CertificatePolicy certificatePolicy(const Context& context);

// The security-extension check of the DER signature: its lines join the
// verdict's; the verified properties text is kept and read. Returns false,
// with the reason set, when the verification ends here.
bool checkProperties(ByteSpan der, const Context& context, Verdict& v);

}  // namespace quorin::verify::detail
