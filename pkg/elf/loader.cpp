// What the program loader takes from an ELF file: where it starts the
// program, and the digest of every byte it reads, which a signature's
// properties are bound to.
#include <algorithm>
#include <vector>

#include "pkg/elf/elf.h"
#include "pkg/sha256/sha256.h"

namespace quorin::elf {

namespace {

constexpr char kLoaderImageError[] = "failed to digest the loader image of the ELF file";
constexpr char kFrontError[] = "failed to digest the ELF file in front of its appended signature";
// Separates this digest from every other SHA-256 a signature may carry.
constexpr std::string_view kLoaderImageTag = "quorin loader image 1";
// Stands for the offset of the program header table, which may move.
constexpr std::uint64_t kAnyOffset = ~std::uint64_t{0};
// Each range's record: its offset and length, big-endian.
constexpr Codec kBigEndian64(true, true);
constexpr FieldPos kRecordOffset{0, 8};
constexpr FieldPos kRecordLength{8, 8};

// The kernel maps a segment in whole pages. Pages are at least 4 KiB and at
// most 64 KiB on the machines this runs on; a segment's alignment says
// which page size its file was laid out for.
constexpr std::uint64_t kMinPage = 4096;
constexpr std::uint64_t kMaxPage = 65536;

std::uint64_t pageFor(const ProgramInfo& p) {
  if (p.align < kMinPage || (p.align & (p.align - 1)) != 0) return kMinPage;
  return std::min(p.align, kMaxPage);
}

struct Range {
  std::uint64_t offset;  // kAnyOffset for the program header table
  std::uint64_t from;    // where the bytes are read
  std::uint64_t len;
};

// [from, to) without the ELF header (digested on its own) and cut off at
// end.
Range clipped(std::uint64_t from, std::uint64_t to, std::uint64_t header, std::uint64_t end) {
  from = std::min(std::max(from, header), end);
  to = std::min(std::max(to, from), end);
  return {from, from, to - from};
}

// Header fields that placing a signature may rewrite: the section table's
// offset, entry size, count and name index, and e_phoff (the table it
// points at is digested wherever it lies).
void clearPlacementFields(std::uint8_t* h, const Codec& c) {
  for (EhdrField f : {EhdrField::Phoff, EhdrField::Shoff, EhdrField::Shentsize, EhdrField::Shnum,
                      EhdrField::Shstrndx}) {
    c.set(h, f, 0);
  }
}

}  // namespace

std::optional<std::uint64_t> File::fileOffsetOf(std::uint64_t addr, std::uint64_t len,
                                                bool executable) const {
  const std::uint64_t h = codec_.ehdrSize();
  for (const auto& p : programs_) {
    if (p.type != PT_LOAD || (executable && (p.flags & PF_X) == 0)) continue;
    if (addr < p.vaddr || addr - p.vaddr >= p.filesz || len > p.filesz - (addr - p.vaddr)) continue;
    const std::uint64_t at = p.offset + (addr - p.vaddr);
    if (at >= h && inFile(at, len)) return at;
  }
  return std::nullopt;
}

bool File::entryIsDescriptor() const {
  // The kernel starts a 64-bit PowerPC program at the code address in the
  // descriptor e_entry points at, unless the file says it follows the ELFv2
  // ABI (e_flags 2); e_flags 0 is the ELFv1 of files older than the flag.
  constexpr std::uint32_t kAbiMask = 3, kElfV2 = 2;
  return machine_ == EM_PPC64 && codec_.elfClass() == ELFCLASS64 && (flags_ & kAbiMask) != kElfV2;
}

bool File::entryInCodeData() const {
  if (entry_ == 0) return true;
  const std::uint64_t h = codec_.ehdrSize();
  bool anyCode = false;
  for (const auto& p : programs_) {
    if (p.type == PT_LOAD && (p.flags & PF_X) != 0 && p.filesz > 0 && p.offset + p.filesz > h)
      anyCode = true;
  }
  // Without code in the file (separate debugging information keeps only
  // the layout) nothing of the file can run, wherever the entry points.
  if (!anyCode) return true;
  std::uint64_t code = entry_;
  if (entryIsDescriptor()) {
    // The descriptor's first doubleword is the code address; the
    // descriptor lies in a loaded segment's file image, which the binding
    // covers.
    const auto at = fileOffsetOf(entry_, 8, /*executable=*/false);
    std::uint8_t word[8];
    if (!at || !source_.readInto(*at, word)) return false;
    code = codec_.load(word, FieldPos{0, 8});
  }
  return fileOffsetOf(code, 1, /*executable=*/true).has_value();
}

std::optional<std::uint64_t> File::loadedSectionsEnd(std::uint64_t fileLen) const {
  std::optional<std::uint64_t> loadedEnd;
  for (const auto& s : sections_) {
    if (!s.loaded()) continue;
    const std::uint64_t from = std::min(fileLen, s.offset);
    loadedEnd = std::max(loadedEnd.value_or(0), from + std::min(fileLen - from, s.fileSize()));
  }
  return loadedEnd;
}

bool File::loaderReadsBehindSections() const {
  auto fileLen = size();
  if (!fileLen) return false;
  const std::uint64_t end = loadedSectionsEnd(*fileLen).value_or(0);
  auto behind = [&](std::uint64_t offset, std::uint64_t len) {
    const std::uint64_t from = std::min(offset, *fileLen);
    return len > 0 && from + std::min(len, *fileLen - from) > end;
  };
  if (!programs_.empty() &&
      behind(phoff_, static_cast<std::uint64_t>(phentsize_) * programs_.size())) {
    return true;
  }
  for (const auto& p : programs_) {
    if ((p.type == PT_LOAD || p.type == PT_INTERP) && behind(p.offset, p.filesz)) return true;
  }
  return false;
}

std::uint64_t File::appendedContentEnd(std::uint64_t fileLen) const {
  auto sig = appendedSignature();
  if (!sig || sig->empty() || sig->size() >= fileLen) return fileLen;
  const std::uint64_t begin = fileLen - sig->size();
  // The writer puts a line feed in front of the signature's begin line; any
  // other byte there is content like the rest.
  std::uint8_t before = 0;
  if (source_.readInto(begin - 1, std::span(&before, 1)) && before == '\n') return begin - 1;
  return begin;
}

Result<Bytes> File::frontSha256() const {
  auto fileLen = size();
  if (!fileLen) return Error(kFrontError);
  const std::uint64_t end = appendedContentEnd(*fileLen);
  auto stream = sha256::Stream::create();
  if (!stream) return stream.error();
  if (!source_.digest(*stream, 0, end)) return Error(kFrontError);
  return stream->finish();
}

Result<Bytes> File::loaderImageSha256(Placement placement) const {
  auto fileLen = size();
  if (!fileLen) return Error(kLoaderImageError);

  // The content end: bytes behind it may change when the signature is
  // placed, so none of them is digested.
  std::uint64_t end = *fileLen;
  if (placement != Placement::Section) {
    end = appendedContentEnd(*fileLen);
  } else {
    // A section insertion keeps every byte up to the end of the last
    // section loaded into memory.
    if (auto loadedEnd = loadedSectionsEnd(*fileLen)) end = std::min(end, *loadedEnd);
  }

  const std::uint64_t h = codec_.ehdrSize();
  if (h > *fileLen) return Error(kLoaderImageError);
  std::vector<Range> ranges;
  const std::uint64_t phdrLen = static_cast<std::uint64_t>(phentsize_) * programs_.size();
  if (!programs_.empty() && !inFile(phoff_, phdrLen)) return Error(kLoaderImageError);
  ranges.push_back({kAnyOffset, phoff_, programs_.empty() ? 0 : phdrLen});
  for (const auto& p : programs_) {
    if (p.type != PT_LOAD && p.type != PT_INTERP) continue;
    const std::uint64_t imageEnd = p.offset + p.filesz;  // both below 2^63
    ranges.push_back(clipped(p.offset, imageEnd, h, end));
    if (p.type != PT_LOAD || (p.flags & PF_X) == 0) continue;
    // The rest of the first and the last page the segment is mapped with.
    const std::uint64_t page = pageFor(p);
    ranges.push_back(clipped(p.offset - p.offset % page, p.offset, h, end));
    std::uint64_t tailEnd = imageEnd;
    if (imageEnd < end && imageEnd % page != 0)
      tailEnd = std::min(end, imageEnd + (page - imageEnd % page));
    ranges.push_back(clipped(imageEnd, tailEnd, h, end));
  }

  // Overlapping segments are digested once each; a crafted table of many
  // entries over the whole file must not turn into hours of hashing.
  std::uint64_t total = 0;
  const std::uint64_t budget = 8 * *fileLen + (std::uint64_t{1} << 20);
  for (const auto& r : ranges) {
    total += r.len;
    if (total > budget) return Error(kLoaderImageError);
  }

  auto stream = sha256::Stream::create();
  if (!stream) return stream.error();
  std::uint8_t record[16];
  auto put = [&](std::uint64_t offset, std::uint64_t len) {
    kBigEndian64.store(record, kRecordOffset, offset);
    kBigEndian64.store(record, kRecordLength, len);
    return stream->update(record);
  };
  if (!stream->update(ByteSpan(reinterpret_cast<const std::uint8_t*>(kLoaderImageTag.data()),
                               kLoaderImageTag.size()))) {
    return Error(kLoaderImageError);
  }
  std::uint8_t header[sizeof(Elf64_Ehdr)];
  if (!source_.readInto(0, std::span(header, static_cast<std::size_t>(h))))
    return Error(kLoaderImageError);
  clearPlacementFields(header, codec_);
  if (!put(0, h) || !stream->update(ByteSpan(header, static_cast<std::size_t>(h)))) {
    return Error(kLoaderImageError);
  }
  for (const auto& r : ranges) {
    if (!put(r.offset, r.len) || !source_.digest(*stream, r.from, r.len))
      return Error(kLoaderImageError);
  }
  return stream->finish();
}

}  // namespace quorin::elf
