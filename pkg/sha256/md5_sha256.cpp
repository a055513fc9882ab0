/*
 * Feeds a caller's MD5 stream and an owned SHA-256 stream side by side.
 */
#include "pkg/sha256/md5_sha256.h"

namespace quorin::sha256 {

Result<Md5Sha256> Md5Sha256::create(Stream& md5) {
  if (md5.algorithm() != Algorithm::kMd5) return Error(kHashFileError);
  auto sha = Stream::create();
  if (!sha) return sha.error();
  // Only a pointer to md5 is kept, so it must outlive the result.
  return Md5Sha256(md5, std::move(*sha));
}

Status Md5Sha256::update(ByteSpan forMd5, ByteSpan forSha256) {
  RETURN_IF_ERROR(md5_->update(forMd5));
  return sha_.update(forSha256);
}

Result<Bytes> Md5Sha256::finishSha256() { return sha_.finish(); }

}  // namespace quorin::sha256
