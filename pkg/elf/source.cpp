// The one read path of an ELF file: its copy in memory or its descriptor.
#include "pkg/elf/source.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>

#include "pkg/sys/sys.h"

namespace quorin::elf {

namespace {

constexpr std::uint64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

// Subtracts instead of adding because off + len could wrap: in a 100-byte file, off 10 with len
// 2^64 - 1 would sum to 9, whereas here len exceeds 90 and is refused.
bool inside(std::uint64_t off, std::uint64_t len, std::uint64_t fileLen) {
  return off <= fileLen && len <= fileLen - off;
}

}  // namespace

Source Source::descriptor(int fd) { return Source(fd, nullptr, 0); }

// A file above the limit or a failed read is no error here: the result falls back to reading
// through fd.
Source Source::takeCopy(int fd, std::uint64_t fileLen, std::uint64_t wholeUpTo) {
  if (fileLen > wholeUpTo) return descriptor(fd);
  const auto len = static_cast<std::size_t>(fileLen);
  auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(len);
  if (!sys::preadFull(fd, copy.get(), len, 0)) return descriptor(fd);
  return Source(fd, std::move(copy), len);
}

// With a copy the length stays as it was at copying; otherwise every call asks the descriptor
// again.
std::optional<std::uint64_t> Source::length() const {
  if (copy_) return copyLen_;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Status Source::readInto(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!copy_) {
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (offset > kMaxSigned) return Error("read: offset out of range");
    return sys::preadFull(fd_, out.data(), out.size(), static_cast<off_t>(offset));
  }
  if (!inside(offset, out.size(), copyLen_)) return Error("read: unexpected end of file");
  if (!out.empty()) std::memcpy(out.data(), copy_.get() + offset, out.size());
  return okStatus();
}

// The returned view points into the copy or into scratch, so it lasts only until that buffer is
// changed or freed.
Result<ByteSpan> Source::read(std::uint64_t offset, std::size_t len, Bytes& scratch) const {
  if (copy_) {
    if (!inside(offset, len, copyLen_)) return Error("read: unexpected end of file");
    return ByteSpan(copy_.get() + offset, len);
  }
  scratch.resize(len);
  RETURN_IF_ERROR(readInto(offset, scratch));
  return ByteSpan(scratch);
}

Status Source::digest(sha256::Stream& stream, std::uint64_t offset, std::uint64_t len) const {
  if (!copy_) return stream.updateFromFile(fd_, offset, len);
  // Comes before the bounds check so that an empty range succeeds at any offset, even past the
  // copy's end.
  if (len == 0) return okStatus();
  // A range past the copy's end fails as a file that ends first does.
  if (!inside(offset, len, copyLen_)) return Error("read: unexpected end of file");
  return stream.update(ByteSpan(copy_.get() + offset, static_cast<std::size_t>(len)));
}

sha256::Content Source::content(std::vector<sha256::FileRange> ranges) const {
  if (auto whole = copy()) return sha256::Content::bufferRanges(*whole, std::move(ranges));
  return sha256::Content::fileRanges(fd_, std::move(ranges));
}

}  // namespace quorin::elf
