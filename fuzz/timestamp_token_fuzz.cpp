// Arbitrary bytes as an RFC 3161 time-stamp token: reading it, its TSTInfo,
// signer identifier and certificates, and both checks with the token's own
// certificates as anchors.
#include <cstddef>
#include <cstdint>

#include "pkg/time3161/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin::time3161;
  auto token = parseTimeStampToken(quorin::ByteSpan(data, size));
  if (!token || !token->signedData) return 0;
  const SignedData& sd = *token->signedData;
  (void)tstInfo(sd.encapsulatedContentInfo);
  for (const auto& si : sd.signerInfos) (void)signerId(si);
  auto certs = certificates(sd);
  if (!certs || certs->empty()) return 0;
  std::vector<X509*> anchors;
  for (const auto& c : *certs) anchors.push_back(c.get());
  (void)verifyCertificate(TsResponse{}, sd, anchors.front(), anchors);
  (void)verifySignature(sd, anchors.front());
  return 0;
}
