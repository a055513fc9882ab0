// Where a signature sits in an ELF file, and the appended signature's
// reader and writer.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pkg/elf/elf.h"
#include "pkg/elf/source.h"

namespace quorin::elf {

namespace {

Error sysError(const std::string& op, const std::string& path) {
  return Error(op + " " + path + ": " + std::strerror(errno));
}

// The last occurrence of needle in hay, or npos.
std::size_t lastOccurrence(ByteSpan hay, std::string_view needle) {
  std::size_t last = std::string_view::npos;
  const std::uint8_t* p = hay.data();
  const std::uint8_t* end = hay.data() + hay.size();
  while (static_cast<std::size_t>(end - p) >= needle.size()) {
    const void* m = ::memmem(p, end - p, needle.data(), needle.size());
    if (!m) break;
    last = static_cast<const std::uint8_t*>(m) - hay.data();
    p = static_cast<const std::uint8_t*>(m) + 1;
  }
  return last;
}

// The trailer is read backward in blocks that start small, since a
// signature is a few kilobytes, and grow so that a long scan costs few
// reads, up to a size that stays in the processor's cache between the copy
// and the search.
constexpr std::size_t kFirstBlock = 8 << 10;
constexpr std::size_t kMaxBlock = 256 << 10;

}  // namespace

bool File::isBundle() const {
  const SectionInfo* s = section(".data");
  if (!s) return false;
  // The whole section must be readable, as for its contents, but only the
  // marker's bytes are needed.
  if (!inFile(s->offset, s->size)) return false;
  constexpr std::size_t kEnd = kBundleMarkerOffset + sizeof kBundleMarker;
  if (s->size < kEnd) return false;
  std::uint8_t got[sizeof kBundleMarker];
  if (!source_.readInto(s->offset + kBundleMarkerOffset, got)) return false;
  return std::memcmp(got, kBundleMarker, sizeof got) == 0;
}

bool File::isAppImage() const {
  return section(".sig_key") != nullptr || section(".sha256_sig") != nullptr;
}

bool File::hasSections() const { return section(".shstrtab") != nullptr || !sections_.empty(); }

// Rewriting the section table of a bundle or an AppImage would break the
// payload its runtime finds by offset, a file without sections has no table
// to extend, and in a file whose loader reads what lies behind its loaded
// sections a new table would overwrite what is loaded: those carry their
// signature behind their last byte.
Placement File::placementToWrite() const {
  if (isBundle() || isAppImage() || !hasSections() || loaderReadsBehindSections())
    return Placement::Appended;
  return Placement::Section;
}

Placement File::placement() const {
  if (section(".sig")) return Placement::Section;
  if (section(".quorin.sig")) return Placement::Legacy;
  if (placementToWrite() == Placement::Appended) return Placement::Appended;
  return Placement::None;
}

Result<Signature> File::signature() const {
  Signature sig;
  sig.placement = placement();
  auto bytes = signatureBytes(sig.placement);
  if (!bytes) return bytes.error();
  sig.bytes = std::move(*bytes);
  return sig;
}

Result<std::optional<Bytes>> File::signatureBytes(Placement placement) const {
  switch (placement) {
    case Placement::Section:
    case Placement::Legacy: {
      auto bytes = sectionData(placement == Placement::Section ? ".sig" : ".quorin.sig");
      if (!bytes) return bytes.error();
      return std::optional<Bytes>(std::move(*bytes));
    }
    case Placement::Appended:
      return appendedSignature();
    case Placement::None:
      break;
  }
  return std::optional<Bytes>();
}

std::optional<Bytes> File::appendedSignature() const { return appendedSignatureIn(source_); }

std::optional<Bytes> appendedSignatureOf(int fd) {
  return appendedSignatureIn(Source::descriptor(fd));
}

// The trailer must end in a line feed, the end line and one more byte; the
// signature then runs from the last begin line that starts at position 1
// or later to the end of the file. A begin line at position 0 never
// counts, and a trailer without any begin line is reported as found but
// empty, as is one whose scan cannot be read.
std::optional<Bytes> appendedSignatureIn(const Source& source) {
  const auto length = source.length();
  if (!length) return std::nullopt;
  const std::uint64_t len = *length;
  constexpr std::size_t kTail = 1 + kPemEnd.size() + 1;  // 21
  // The end line is examined at position len - 21, which must be 1 or more.
  if (len < kTail + 1) return std::nullopt;
  std::uint8_t tail[kTail];
  if (!source.readInto(len - kTail, tail)) return std::nullopt;
  if (tail[0] != '\n' || std::memcmp(tail + 1, kPemEnd.data(), kPemEnd.size()) != 0)
    return std::nullopt;

  // Scan [1, len) backward; consecutive blocks overlap by the begin line's
  // length less one so that no begin line is split between two. A copy in
  // memory is searched in place, block by block as a file is read.
  const std::size_t need = kPemBegin.size();
  std::uint64_t end = len;
  std::size_t block = kFirstBlock;
  std::uint64_t found = 0;
  Bytes scratch;
  for (;;) {
    std::uint64_t start = end > block + 1 ? end - block : 1;
    if (end - start < need) break;
    auto got = source.read(start, static_cast<std::size_t>(end - start), scratch);
    if (!got) return Bytes{};
    std::size_t at = lastOccurrence(*got, kPemBegin);
    if (at != std::string_view::npos) {
      // Found in the file's last block, as a signature of a few kilobytes
      // is: its bytes are all in hand and are not read a second time.
      if (end == len) return Bytes(got->begin() + static_cast<std::ptrdiff_t>(at), got->end());
      found = start + at;
      break;
    }
    if (start == 1) break;
    end = start + need - 1;
    block = std::min(block * 2, kMaxBlock);
  }
  if (found == 0) return Bytes{};

  Bytes sig(static_cast<std::size_t>(len - found));
  if (!source.readInto(found, sig)) return std::nullopt;
  return sig;
}

// The replacement writes the new signature over the old one and then cuts
// the file behind it, so the unsigned part is never rewritten and survives
// a failed write.
Status writeAppendedSignature(const File& file, const std::string& path, ByteSpan signature,
                              std::int64_t size, std::int64_t existingSigLen) {
  if (existingSigLen == 0) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd) return sysError("open", path);
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return sysError("seek", path);
    static constexpr std::uint8_t kLineFeed[1] = {'\n'};
    const auto at = static_cast<std::uint64_t>(end);
    RETURN_IF_ERROR(sys::pwriteFull(fd.get(), kLineFeed, sizeof kLineFeed, at));
    RETURN_IF_ERROR(sys::pwriteFull(fd.get(), signature.data(), signature.size(), at + 1));
    if (::close(fd.release()) != 0 && errno != EINTR) return sysError("close", path);
    return okStatus();
  }

  if (existingSigLen < 0 || size < existingSigLen)
    return Error("update signature " + path + ": invalid signature length");
  const std::uint64_t keep = static_cast<std::uint64_t>(size - existingSigLen);
  // The part to keep must still be there, as reading it would demand.
  auto now = file.size();
  if (!now) return now.error();
  if (*now < keep) return Error("read " + path + ": EOF");
  sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!fd) return sysError("open", path);
  RETURN_IF_ERROR(sys::pwriteFull(fd.get(), signature.data(), signature.size(), keep));
  if (::ftruncate(fd.get(), static_cast<off_t>(keep + signature.size())) != 0)
    return sysError("truncate", path);
  if (::close(fd.release()) != 0 && errno != EINTR) return sysError("close", path);
  return okStatus();
}

}  // namespace quorin::elf
