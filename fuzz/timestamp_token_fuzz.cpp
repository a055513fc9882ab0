// Arbitrary bytes as an RFC 3161 time-stamp token: reading it, its TSTInfo,
// signer identifier and certificates, and both checks with the token's own
// certificates as anchors.
#include <cstddef>
#include <cstdint>

#include "pkg/time3161/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin::time3161;
  auto token = parseTimeStampToken(quorin::ByteSpan(data, size));
  if (!token || !token->SignedData) return 0;
  const SignedData& sd = *token->SignedData;
  (void)GetTSTInfo(sd.EncapsulatedContentInfo);
  for (const auto& si : sd.SignerInfos) (void)GetSID(si);
  auto certs = GetCertificates(sd);
  if (!certs || certs->empty()) return 0;
  std::vector<X509*> anchors;
  for (const auto& c : *certs) anchors.push_back(c.get());
  (void)VerifyCertificate(TsResponse{}, sd, anchors.front(), anchors);
  (void)VerifySignature(sd, anchors.front());
  return 0;
}
