// SHA-256 of buffers and files, raw or as lowercase hex, and the chunked
// digest: SHA-256 over the ordered SHA-256s of 1 MiB pieces, computed in
// parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "pkg/base/result.h"

namespace quorin::sha256 {

inline constexpr std::size_t kChunkSize = 1 << 20;

inline constexpr const char* kInputError = "sha256 input error";
inline constexpr const char* kOpenError = "failed to open file";
inline constexpr const char* kHashFileError = "failed to sha256 file";

enum Mode : int { kHex = 1, kRaw = 2 };

// The input of doSha256: a buffer is digested as it is, a path names the
// file whose contents are digested; monostate stands for "no input".
struct FilePath {
  std::string path;
};
using Input = std::variant<std::monostate, ByteSpan, FilePath>;
using Output = std::variant<std::string, Bytes>;

Result<Output> doSha256(const Input& input, int mode);

Result<Bytes> Sha256(ByteSpan data);
Result<std::string> Sha256ToString(ByteSpan data);
Result<std::string> Sha256FileToString(const std::string& path);

// A SHA-256 fed piece by piece: from buffers, and from ranges of an open
// file read through one fixed-size buffer, so that no range, however
// large, is ever held in memory whole. Every streamed digest over parts of
// files goes through here.
class Stream {
 public:
  static Result<Stream> create();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  Status update(ByteSpan data);
  // len bytes of fd at offset; fails on a read error or when the file ends
  // first (kHashFileError).
  Status updateFromFile(int fd, std::uint64_t offset, std::uint64_t len);
  // The raw 32-byte digest; the stream is spent afterwards.
  Result<Bytes> finish();

 private:
  Stream();
  struct State;
  std::unique_ptr<State> state_;
};

// One slot of 32 bytes per chunk, in chunk order.
using ChunkList = std::vector<Bytes>;
ChunkList makeChunk(ByteSpan data);
// workers == 0 means one per processor; the digest never depends on it.
Result<ChunkList> calcChunkHash(ByteSpan data, unsigned workers = 0);
Result<Bytes> ChunkSha256(ByteSpan data, unsigned workers = 0);

}  // namespace quorin::sha256
