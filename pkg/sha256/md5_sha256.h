// MD5 and SHA-256 of two byte streams taken in one pass over a file.
//
// The signer reads a file once for two digests: the SHA-256 of its code
// data and the MD5 of the whole signed file. Both are OpenSSL's; each piece
// read is handed to both while it is still in the cache, so the file is
// read once however the two streams overlap.
#pragma once
#include "pkg/base/result.h"
#include "pkg/sha256/sha256.h"

namespace quorin::sha256 {

class Md5Sha256 {
 public:
  // md5 must be a Stream of Algorithm::kMd5; it keeps everything fed to it
  // here and can go on being fed after.
  static Result<Md5Sha256> create(Stream& md5);

  // forMd5 goes to the MD5 stream, forSha256 to the SHA-256; either may be
  // empty.
  Status update(ByteSpan forMd5, ByteSpan forSha256);
  // The SHA-256 of everything given for it; spent afterwards.
  Result<Bytes> finishSha256();

 private:
  Md5Sha256(Stream& md5, Stream sha) : md5_(&md5), sha_(std::move(sha)) {}
  Stream* md5_;
  Stream sha_;
};

}  // namespace quorin::sha256
