// Where a File's bytes come from: a copy of the whole file taken when it
// was opened, or the file's descriptor. Every read of a File's contents
// (headers, sections, code data, digests, the appended signature) goes
// through here, so nothing else in the package asks which of the two it
// has. Internal to the package; elf.h states the contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/sha256/sha256.h"

namespace quorin::elf {

class Source {
 public:
  // Reads through fd, which is not owned and must stay open while the
  // source is used.
  static Source descriptor(int fd);
  // Reads a copy of the whole file at fd, fileLen bytes long, taken here
  // when the file is no longer than wholeUpTo bytes; a copy that cannot be
  // read leaves the source reading through fd, as a longer file does.
  static Source takeCopy(int fd, std::uint64_t fileLen, std::uint64_t wholeUpTo);

  Source(Source&&) = default;
  Source& operator=(Source&&) = default;

  // The descriptor the source was made with.
  int fd() const { return fd_; }
  // The copy of the whole file, when the source reads one.
  std::optional<ByteSpan> copy() const {
    if (!copy_) return std::nullopt;
    return ByteSpan(copy_.get(), copyLen_);
  }
  // The copy's length, or the file's current one; none when it cannot be
  // had.
  std::optional<std::uint64_t> length() const;

  // Exactly out.size() bytes at offset; a file that ends first is an
  // error.
  Status readInto(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // len bytes at offset: a span into the copy, never copied, or read into
  // scratch (whose contents it replaces) from the file. The span lives as
  // long as the source and scratch do, up to the next read into scratch.
  Result<ByteSpan> read(std::uint64_t offset, std::size_t len, Bytes& scratch) const;
  // Feeds len bytes at offset to stream, straight from the copy or through
  // the stream's own buffer from the file.
  Status digest(sha256::Stream& stream, std::uint64_t offset, std::uint64_t len) const;
  // The ranges, in order, as content to be digested later; the source
  // must outlive it.
  sha256::Content content(std::vector<sha256::FileRange> ranges) const;

 private:
  Source(int fd, std::unique_ptr<std::uint8_t[]> copy, std::size_t copyLen)
      : fd_(fd), copy_(std::move(copy)), copyLen_(copyLen) {}

  int fd_ = -1;
  // Null while the source reads the file itself. Not a Bytes: filling it
  // with zeros first cost as much as reading it.
  std::unique_ptr<std::uint8_t[]> copy_;
  std::size_t copyLen_ = 0;
};

// The appended signature of the file behind source, as Signature::bytes
// (elf.h) describes it: the one search for it.
std::optional<Bytes> appendedSignatureIn(const Source& source);

}  // namespace quorin::elf
