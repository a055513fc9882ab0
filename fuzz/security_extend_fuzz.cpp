// Arbitrary bytes as a signature for the security-extension check: nothing
// may crash, hang or leak, whatever the envelopes, attributes and time-stamp
// tokens claim. The trust store is empty, so the policy step always refuses;
// everything before it runs on the input.
#include <cstddef>
#include <cstdint>

#include "pkg/cert/cert.h"
#include "pkg/pkcs7/security_extend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quorin::cert::TrustStore store;
  (void)quorin::pkcs7::verifySecurityExtension(quorin::ByteSpan(data, size), store);
  return 0;
}
