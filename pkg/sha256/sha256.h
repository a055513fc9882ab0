// SHA-256 of buffers and files, raw or as lowercase hex, and the chunked
// digest: SHA-256 over the ordered SHA-256s of 1 MiB pieces, computed in
// parallel. Also the one streaming digest over buffers and file ranges
// (SHA-256, SM3, MD5) that everything else digests through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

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

Result<Bytes> digest(ByteSpan data);
Result<std::string> sha256Text(ByteSpan data);
Result<std::string> fileSha256Text(const std::string& path);

// The digests a Stream computes.
enum class Algorithm { kSha256, kSm3, kMd5 };

// A SHA-256 (or SM3, MD5) fed piece by piece: from buffers, and from ranges
// of an open file read through one fixed-size buffer, so that no range,
// however large, is ever held in memory whole. Every streamed digest over
// parts of files goes through here.
class Stream {
 public:
  static Result<Stream> create(Algorithm algorithm = Algorithm::kSha256);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  Status update(ByteSpan data);
  // len bytes of fd at offset (kToEnd: up to the end of the file); fails
  // on a read error or when the file ends first (kHashFileError).
  Status updateFromFile(int fd, std::uint64_t offset, std::uint64_t len);
  // The raw digest (32 bytes for SHA-256 and SM3, 16 for MD5); the stream
  // is spent afterwards.
  Result<Bytes> finish();
  Algorithm algorithm() const;

 private:
  Stream();
  struct State;
  std::unique_ptr<State> state_;
};

// len bytes of a file at offset. kToEnd as len stands for "up to the end
// of the file, wherever that is".
struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};
inline constexpr std::uint64_t kToEnd = ~std::uint64_t{0};

// Bytes to be digested that need not be in memory: a buffer, or ranges of
// an open file taken in the order given. Whoever checks a digest pulls it
// from here and never holds the content itself, so a signature over a file
// of any size is checked in constant memory, with one read of each byte
// per digest asked for.
class Content {
 public:
  // The buffer must outlive the content.
  static Content inMemory(ByteSpan data);
  // fd is not owned and must stay open while the content is used.
  static Content fileRanges(int fd, std::vector<FileRange> ranges);
  // Ranges of a buffer (a copy of a file) taken as fileRanges takes them
  // from the file, failures included; the buffer must outlive the content.
  static Content bufferRanges(ByteSpan data, std::vector<FileRange> ranges);

  // The one read loop: hands the content to `each` in order, in pieces
  // that fill `buffer` except the last one. A buffer's content is handed
  // out in place, in pieces of the same size, and never copied. A read
  // error, or a file that ends inside a range, fails (kHashFileError).
  Status forEachBlock(std::span<std::uint8_t> buffer,
                      const std::function<Status(ByteSpan)>& each) const;

  // The digest of the whole content.
  Result<Bytes> digest(Algorithm algorithm = Algorithm::kSha256) const;
  // The chunked digest (see chunkSha256), read in batches of one chunk per
  // worker so that memory stays bounded whatever the content's size.
  Result<Bytes> chunkedSha256(unsigned workers = 0) const;

 private:
  Content(ByteSpan data, int fd, std::vector<FileRange> ranges, bool ranged)
      : data_(data), fd_(fd), ranges_(std::move(ranges)), ranged_(ranged) {}
  // Like pread on the file the content reads from.
  Result<std::size_t> readUpTo(std::uint8_t* out, std::size_t n, std::uint64_t at) const;
  ByteSpan data_;
  int fd_ = -1;  // -1: the content is data_, whole or ranges_ of it
  std::vector<FileRange> ranges_;
  bool ranged_ = false;  // ranges_ of data_, not all of it
};

// One slot of 32 bytes per chunk, in chunk order.
using ChunkList = std::vector<Bytes>;
ChunkList makeChunk(ByteSpan data);
// workers == 0 means one per processor; the digest never depends on it.
Result<ChunkList> calcChunkHash(ByteSpan data, unsigned workers = 0);
Result<Bytes> chunkSha256(ByteSpan data, unsigned workers = 0);

}  // namespace quorin::sha256
