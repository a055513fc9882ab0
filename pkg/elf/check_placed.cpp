// The signer's check of its own work: a file it placed a signature in is
// read back the way the verifier reads it.
#include "pkg/elf/elf.h"

namespace quorin::elf {

Result<Bytes> File::bindingDigest(Placement placement) const {
  if (placement == Placement::Appended) return frontSha256();
  return loaderImageSha256(placement);
}

Status checkPlaced(const std::string& path, const PlacedSignature& placed,
                   std::uint64_t wholeUpTo) {
  auto opened = File::open(path, wholeUpTo);
  if (!opened) return Error(kPlacedUnreadable);
  const File& file = *opened;
  if (file.placement() != placed.placement) return Error(kPlacedElsewhere);
  auto found = file.signatureBytes(placed.placement);
  if (!found || !*found || !std::ranges::equal(**found, placed.signature))
    return Error(kPlacedReadsBack);
  auto code = file.codeDataSha256();
  if (!code || !std::ranges::equal(*code, placed.codeSha256)) return Error(kPlacedCodeChanged);
  if (!file.entryInCodeData()) return Error(kPlacedEntry);
  if (placed.bound) {
    auto now = file.bindingDigest(placed.placement);
    if (!now || !std::ranges::equal(*now, *placed.bound)) return Error(kPlacedBindingChanged);
  }
  return okStatus();
}

}  // namespace quorin::elf
