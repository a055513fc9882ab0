// What the package and the ELF verification share.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/verify/verify.h"

namespace quorin::verify::detail {

// The certificate policy of nested envelopes: the certificate chains to the
// context's trust store and passes its type's rule.
pkcs7::CertificatePolicy certificatePolicy(const Context& context);

// The security-extension check of the DER signature: its lines join the
// verdict's; the verified properties text is kept and read. Returns false,
// with the reason and the cause set, when the verification ends here.
bool checkProperties(ByteSpan der, const Context& context, Verdict& v);

// Why a path cannot even be looked at ("no such file", ...), or empty.
std::string unreadable(const std::string& path);

// The verdict's cause: set as a kind and a sentence.
void setCause(Verdict& v, Cause cause, std::string text);
// Why the certificate policy refused a signer's certificate: the trust
// store cannot be read or is empty, nothing in it issued the certificate,
// or its type's rule refuses it. Asked only once it was refused.
void certificateCause(X509* certificate, const Context& context, Verdict& v);
// Why the signature was found not to cover the content (the message
// pkcs7::signatureCovers refused it with); `content` names what it was
// checked against ("the package's control and data members").
void coverageCause(const Error& e, std::string_view content, Verdict& v);
// Why the properties' content binding was refused; `content` names what
// they should be bound to ("this package").
void bindingCause(const Error& e, std::string_view content, Verdict& v);

}  // namespace quorin::verify::detail
