// Arbitrary bytes as a signature: the envelope splitter, the profile's
// record readers and the whole code-digest check must neither crash nor
// read outside the input.
#include <cstddef>
#include <cstdint>

#include "pkg/der/der.h"
#include "pkg/pkcs7/pkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin;
  const ByteSpan in(data, size);
  (void)der::validate(in);
  (void)pkcs7::parseSignerInfo(in);
  (void)pkcs7::parseExtendSignInfo(in);
  (void)pkcs7::parseTimeStampToken(in);
  auto envelopes = pkcs7::splitEnvelopes(in);
  if (!envelopes) return 0;
  // The signed data: the input itself, and one fixed buffer.
  // No certificate is trusted, as with an empty trust store.
  static const std::uint8_t fixed[] = "quorin";
  const pkcs7::CertificatePolicy trustNone = [](X509*) { return false; };
  for (const auto& sd : *envelopes) {
    (void)pkcs7::signatureCovers(sd, in, trustNone);
    (void)pkcs7::signatureCovers(sd, ByteSpan(fixed, sizeof fixed - 1), trustNone);
  }
  return 0;
}
