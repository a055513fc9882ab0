/*
 * Hashes bytes held in memory or read from an open file: whole, by ranges, or as chunks digested
 * on several threads. Stream wraps one OpenSSL context and must be fed in stream order; Content
 * says where the bytes are. Files are read through forEachBlock into a bounded buffer, while
 * digest() hashes memory in place. The text and raw helpers go through doSha256. A Stream comes
 * from create() and is finished once, but a Content keeps no read position and can be digested
 * again.
 */
#include "pkg/sha256/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "pkg/ossl/ossl.h"
#include "pkg/sha256/md5_sha256.h"
#include "pkg/sys/sys.h"

namespace quorin::sha256 {
namespace {

// Reads go through a buffer this size: large enough that a read costs
// little per byte, small enough to stay in the processor's cache between
// the copy and the digest.
constexpr std::size_t kReadBlock = 256 << 10;
// A chunked digest over a file reads one chunk per worker at a time; the
// workers are capped so that the batch stays a few megabytes.
constexpr unsigned kMaxBatchChunks = 8;
constexpr char kEmptyChunkInput[] = "chunk sha256: empty input";

const char* algorithmName(Algorithm a) {
  switch (a) {
    case Algorithm::kSha256:
      return "SHA256";
    case Algorithm::kSm3:
      return "SM3";
    case Algorithm::kMd5:
      return "MD5";
  }
  return "";
}

bool rawDigest(ByteSpan data, std::uint8_t* out) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, ossl::digest("SHA256"), nullptr) == 1;
}

unsigned workerCount(unsigned workers) {
  return workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Result<Output> doSha256(const Input& input, int mode) {
  if (std::holds_alternative<std::monostate>(input)) return Error(kInputError);
  auto stream = Stream::create();
  if (!stream) return Error(kHashFileError);
  if (const auto* buf = std::get_if<ByteSpan>(&input)) {
    if (!stream->update(*buf)) return Error(kHashFileError);
  } else {
    const auto& path = std::get<FilePath>(input).path;
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error(kOpenError);
    if (!stream->updateFromFile(fd.get(), 0, kToEnd)) return Error(kHashFileError);
  }
  // The mode is looked at only once the input has been consumed, so an unknown mode on a file that
  // cannot be opened reports kOpenError, not kHashFileError.
  if (mode != kHex && mode != kRaw) return Error(kHashFileError);
  auto digest = stream->finish();
  if (!digest) return Error(kHashFileError);
  if (mode == kHex) return Output(ossl::hexLower(*digest));
  return Output(std::move(*digest));
}

struct Stream::State {
  ossl::MdCtx ctx;
  Algorithm algorithm = Algorithm::kSha256;
  Bytes buffer;
};

Stream::Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

// Only create() gives a Stream its state_, and a move takes it away; the other methods use state_
// unchecked, so a moved-from Stream must not be fed or finished.
Result<Stream> Stream::create(Algorithm algorithm) {
  Stream s;
  s.state_ = std::make_unique<State>();
  s.state_->algorithm = algorithm;
  s.state_->ctx.reset(EVP_MD_CTX_new());
  const EVP_MD* md = ossl::digest(algorithmName(algorithm));
  if (!md || !s.state_->ctx || EVP_DigestInit_ex(s.state_->ctx.get(), md, nullptr) != 1) {
    return Error(kHashFileError);
  }
  return s;
}

Algorithm Stream::algorithm() const { return state_->algorithm; }

Status Stream::update(ByteSpan data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    return Error(kHashFileError);
  }
  return okStatus();
}

Status Stream::updateFromFile(int fd, std::uint64_t offset, std::uint64_t len) {
  // This has to come first: a zero len makes a zero piece, and on a fresh Stream the buffer would
  // stay empty, which forEachBlock rejects.
  if (len == 0) return okStatus();
  // The buffer grows to the largest piece asked for, up to one block.
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(len, kReadBlock));
  // The buffer is kept between calls and does not shrink: a len of 1000 makes it 1000 bytes, a
  // later kToEnd raises it to 262144, and the next short range reuses that.
  if (state_->buffer.size() < piece) state_->buffer.resize(piece);
  return Content::fileRanges(fd, {{offset, len}}).forEachBlock(state_->buffer, [this](ByteSpan b) {
    return update(b);
  });
}

Result<Bytes> Stream::finish() {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &len) != 1) return Error(kHashFileError);
  digest.resize(len);
  return digest;
}

// The three factories set fd_ and ranged_, and those two choose the path in the methods below: no
// fd and not ranged means all of data_, ranged means ranges_ of data_, otherwise ranges_ are read
// from fd_.
Content Content::inMemory(ByteSpan data) { return Content(data, -1, {}, false); }

Content Content::fileRanges(int fd, std::vector<FileRange> ranges) {
  return Content({}, fd, std::move(ranges), false);
}

Content Content::bufferRanges(ByteSpan data, std::vector<FileRange> ranges) {
  return Content(data, -1, std::move(ranges), true);
}

Result<std::size_t> Content::readUpTo(std::uint8_t* out, std::size_t n, std::uint64_t at) const {
  if (!ranged_) return sys::preadUpTo(fd_, out, n, at);
  if (at >= data_.size()) return std::size_t{0};
  const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(n, data_.size() - at));
  std::memcpy(out, data_.data() + at, got);
  return got;
}

Status Content::forEachBlock(std::span<std::uint8_t> buffer,
                             const std::function<Status(ByteSpan)>& each) const {
  // With an empty buffer neither loop below would advance.
  if (buffer.empty()) return Error(kHashFileError);
  if (fd_ < 0 && !ranged_) {
    for (std::size_t at = 0; at < data_.size(); at += buffer.size()) {
      if (auto s = each(data_.subspan(at, std::min(buffer.size(), data_.size() - at))); !s) {
        return s;
      }
    }
    return okStatus();
  }
  // Pieces run across range boundaries, so every piece but the last fills
  // the buffer: a chunked digest relies on that.
  std::size_t filled = 0;
  for (const auto& r : ranges_) {
    const bool toEnd = r.len == kToEnd;
    if (r.offset > static_cast<std::uint64_t>(INT64_MAX)) return Error(kHashFileError);
    if (!ranged_)
      ::posix_fadvise(
          fd_, static_cast<off_t>(r.offset),
          toEnd || r.len > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<off_t>(r.len),
          POSIX_FADV_SEQUENTIAL);
    // For kToEnd, r.len is the largest 64-bit value, so the loop ends through a short read instead
    // of the count.
    for (std::uint64_t done = 0; done < r.len;) {
      const std::uint64_t at = r.offset + done;
      if (at > static_cast<std::uint64_t>(INT64_MAX)) return Error(kHashFileError);
      // Asks for no more than is left of both the buffer and the range. With an 8-byte buffer and
      // ranges of 5 and 6 bytes, the reads are 5, 3 and 3, and the callback gets 8 bytes, then 3.
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, r.len - done));
      auto n = readUpTo(buffer.data() + filled, want, at);
      if (!n) return Error(kHashFileError);
      filled += *n;
      done += *n;
      // A short count is taken as the end of the data. The bytes it did bring are already in
      // filled, so another range can follow an open-ended one.
      if (*n < want) {
        if (toEnd) break;
        return Error(kHashFileError);
      }
      if (filled == buffer.size()) {
        if (auto s = each(buffer); !s) return s;
        filled = 0;
      }
    }
  }
  if (filled > 0) return each(buffer.first(filled));
  return okStatus();
}

Result<Bytes> Content::digest(Algorithm algorithm) const {
  auto stream = Stream::create(algorithm);
  if (!stream) return stream.error();
  if (fd_ < 0 && !ranged_) {
    if (auto s = stream->update(data_); !s) return s.error();
  } else if (ranged_) {
    // In place, range by range: the bytes are in memory already.
    for (const auto& r : ranges_) {
      if (r.offset > static_cast<std::uint64_t>(INT64_MAX)) return Error(kHashFileError);
      // Comparing len with the room left avoids adding offset and len, which could wrap. With 100
      // bytes and offset 90 the room is 10: a len of 10 passes, 11 fails, kToEnd takes 10. An
      // open-ended range past the end adds nothing.
      const std::uint64_t room = r.offset <= data_.size() ? data_.size() - r.offset : 0;
      if (r.len != kToEnd && r.len > room) return Error(kHashFileError);
      if (room == 0) continue;
      const auto len = static_cast<std::size_t>(r.len == kToEnd ? room : r.len);
      auto s = stream->update(data_.subspan(static_cast<std::size_t>(r.offset), len));
      if (!s) return s.error();
    }
  } else {
    Bytes buffer(kReadBlock);
    if (auto s = forEachBlock(buffer, [&](ByteSpan b) { return stream->update(b); }); !s) {
      return s.error();
    }
  }
  return stream->finish();
}

Result<Bytes> Content::chunkedSha256(unsigned workers) const {
  workers = workerCount(workers);
  // The chunk digests go straight into the outer digest as they come, so
  // not even their list grows with the content.
  auto outer = Stream::create();
  if (!outer) return outer.error();
  std::uint64_t total = 0;
  // Hashes the chunks of one piece in parallel, then appends their digests in chunk order. Each
  // piece but the last must be a whole number of chunks, or the result would depend on the batch
  // size.
  auto batch = [&](ByteSpan piece) -> Status {
    auto slots = calcChunkHash(piece, workers);
    if (!slots) return slots.error();
    for (const auto& slot : *slots) {
      if (auto s = outer->update(slot); !s) return s;
    }
    total += piece.size();
    return okStatus();
  };
  if (fd_ < 0 && !ranged_) {
    // In memory the whole buffer is one batch: the workers hash it in place.
    if (data_.empty()) return Error(kEmptyChunkInput);
    if (auto s = batch(data_); !s) return s.error();
  } else {
    // With 2 workers and 2.5 MiB of content the batches are 2 MiB and 0.5 MiB, giving two digests
    // and then one, so the outer digest covers 96 bytes.
    Bytes buffer(std::size_t{std::min(workers, kMaxBatchChunks)} * kChunkSize);
    if (auto s = forEachBlock(buffer, batch); !s) return s.error();
    if (total == 0) return Error(kEmptyChunkInput);
  }
  return outer->finish();
}

Result<Bytes> digest(ByteSpan data) {
  auto r = doSha256(Input(data), kRaw);
  if (!r) return r.error();
  return std::get<Bytes>(std::move(*r));
}

Result<std::string> sha256Text(ByteSpan data) {
  auto r = doSha256(Input(data), kHex);
  if (!r) return r.error();
  return std::get<std::string>(std::move(*r));
}

Result<std::string> fileSha256Text(const std::string& path) {
  auto r = doSha256(Input(FilePath{path}), kHex);
  if (!r) return r.error();
  return std::get<std::string>(std::move(*r));
}

ChunkList makeChunk(ByteSpan data) {
  // Rounds up without adding to the size first, so it cannot overflow: 2.5 MiB gives 2 + 1 = 3
  // slots, and no data gives none.
  std::size_t n = data.size() / kChunkSize + (data.size() % kChunkSize ? 1 : 0);
  return ChunkList(n);
}

Result<ChunkList> calcChunkHash(ByteSpan data, unsigned workers) {
  ChunkList slots = makeChunk(data);
  const std::size_t n = slots.size();
  if (n == 0) return Error(kEmptyChunkInput);
  workers = workerCount(workers);
  // More threads than chunks would find nothing to claim. As n is at least 1 here, workers - 1
  // below cannot wrap.
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, n));

  // Each worker claims the next chunk index and writes only that slot; the
  // joins order every slot write before the caller reads the list.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      std::size_t start = i * kChunkSize;
      std::size_t len = std::min(kChunkSize, data.size() - start);
      slots[i].resize(32);
      // A failure is only noted; the remaining chunks are still hashed, and the flag is read after
      // the joins.
      if (!rawDigest(data.subspan(start, len), slots[i].data())) failed = true;
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  // Destroying a jthread joins it, so no worker touches slots or data after this line.
  pool.clear();
  if (failed) return Error("chunk sha256: digest failed");
  return slots;
}

Result<Bytes> chunkSha256(ByteSpan data, unsigned workers) {
  return Content::inMemory(data).chunkedSha256(workers);
}

}  // namespace quorin::sha256
