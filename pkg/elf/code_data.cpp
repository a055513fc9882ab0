// The code data that gets signed.
#include <algorithm>

#include "pkg/elf/elf.h"
#include "pkg/overflow/overflow.h"
#include "pkg/sha256/sha256.h"

namespace quorin::elf {

namespace {

struct CodeRange {
  const ProgramInfo* segment;
  std::uint64_t from;
  std::uint64_t len;
};

// The ranges of the file that make up the code data, each checked to lie
// inside the file, in program header order. Throws OverflowError.
Result<std::vector<CodeRange>> codeRanges(const File& file) {
  const std::uint64_t h = file.codec().ehdrSize();
  auto fileLen = file.size();
  if (!fileLen) return Error(kExtractCodeDataError);
  std::vector<CodeRange> ranges;
  std::uint64_t total = 0;
  for (const auto& p : file.programs()) {
    if (p.type != PT_LOAD || (p.flags & PF_X) == 0) continue;
    std::uint64_t from = 0;
    std::uint64_t len = p.filesz;
    if (p.offset < h) {
      // The segment starts inside the ELF header, whose e_shoff and
      // e_shnum change when a section is inserted: leave the header out.
      len = overflow::subU64OrPanic(overflow::addU64OrPanic(p.offset, p.filesz), h);
      from = h - p.offset;
    }
    if (len == 0) continue;
    // The image must lie inside the file before it gets a buffer: the
    // sizes come from the file and may be anything.
    if (from > p.filesz || len > p.filesz - from) return Error(kExtractCodeDataError);
    if (!file.inFile(overflow::addU64OrPanic(p.offset, from), len))
      return Error(kExtractCodeDataError);
    // Segments may overlap, so each fitting the file does not bound the
    // sum: a crafted table of many entries covering the whole file would
    // otherwise ask for its length times their number. Sound files never
    // carry more code than file.
    if (len > *fileLen - total) return Error(kExtractCodeDataError);
    total += len;
    ranges.push_back({&p, from, len});
  }
  return ranges;
}

}  // namespace

Result<Bytes> File::codeData() const {
  return overflow::guarded([&]() -> Result<Bytes> {
    auto ranges = codeRanges(*this);
    if (!ranges) return ranges.error();
    std::uint64_t total = 0;
    for (const auto& r : *ranges) total += r.len;
    Bytes out(static_cast<std::size_t>(total));
    std::size_t at = 0;
    for (const auto& r : *ranges) {
      if (!source_.readInto(r.segment->offset + r.from, std::span(out).subspan(at, r.len)))
        return Error(kExtractCodeDataError);
      at += static_cast<std::size_t>(r.len);
    }
    return out;
  });
}

Result<std::vector<sha256::FileRange>> File::codeDataRanges() const {
  return overflow::guarded([&]() -> Result<std::vector<sha256::FileRange>> {
    auto ranges = codeRanges(*this);
    if (!ranges) return ranges.error();
    std::vector<sha256::FileRange> file;
    file.reserve(ranges->size());
    for (const auto& r : *ranges) file.push_back({r.segment->offset + r.from, r.len});
    return file;
  });
}

Result<sha256::Content> File::codeDataContent() const {
  auto ranges = codeDataRanges();
  if (!ranges) return ranges.error();
  return source_.content(std::move(*ranges));
}

Result<Bytes> File::codeDataSha256() const {
  // Streamed: a large library's code is never held in memory just to be
  // digested. The ranges were checked to lie inside the file, so a failed
  // read is an I/O error.
  auto content = codeDataContent();
  if (!content) return content.error();
  auto digest = content->digest();
  if (!digest) return Error(kExtractCodeDataError);
  return digest;
}

}  // namespace quorin::elf
