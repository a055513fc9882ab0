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

namespace quorin::elf {

namespace {

Error sysError(const std::string& op, const std::string& path) {
  return Error(op + " " + path + ": " + std::strerror(errno));
}

// Reads n bytes at off, looping over short reads; returns how many were
// read (fewer only at the end of the file), or -1 on an I/O error.
ssize_t preadAll(int fd, std::uint8_t* out, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

Status pwriteAll(int fd, ByteSpan data, std::uint64_t off, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(off + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path);
    }
    if (w == 0) return Error("write " + path + ": short write");
    done += static_cast<std::size_t>(w);
  }
  return okStatus();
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

bool ELFBlock::CheckBundleELF() const {
  const SectionInfo* s = ELFObj.section(".data");
  if (!s) return false;
  // The whole section must be readable, as for its contents, but only the
  // marker's bytes are needed.
  if (!ELFObj.inFile(s->offset, s->size)) return false;
  constexpr std::size_t kEnd = kBundleMarkerOffset + sizeof kBundleMarker;
  if (s->size < kEnd) return false;
  std::uint8_t got[sizeof kBundleMarker];
  if (preadAll(ELFObj.fd, got, sizeof got, s->offset + kBundleMarkerOffset) !=
      static_cast<ssize_t>(sizeof got))
    return false;
  return std::memcmp(got, kBundleMarker, sizeof got) == 0;
}

bool ELFBlock::CheckAppimage() const {
  return ELFObj.section(".sig_key") != nullptr || ELFObj.section(".sha256_sig") != nullptr;
}

bool ELFBlock::CheckShdr() const {
  return ELFObj.section(".shstrtab") != nullptr || !ELFObj.sections.empty();
}

int ELFBlock::CheckSignVersion() const {
  if (ELFObj.section(".sig")) return 0;
  if (ELFObj.section(".quorin.sig")) return 1;
  if (CheckBundleELF() || CheckAppimage() || !CheckShdr()) return 2;
  return -1;
}

// The trailer must end in a line feed, the end line and one more byte; the
// signature then runs from the last begin line that starts at position 1
// or later to the end of the file. A begin line at position 0 never
// counts, and a trailer without any begin line is reported as found but
// empty.
std::pair<Bytes, bool> ELFBlock::ExtraSignatureV2() const {
  const int fd = ELFFd.get();
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return {{}, false};
  const std::uint64_t len = static_cast<std::uint64_t>(st.st_size);
  constexpr std::size_t kTail = 1 + kPemEnd.size() + 1;  // 21
  // The end line is examined at position len - 21, which must be 1 or more.
  if (len < kTail + 1) return {{}, false};
  std::uint8_t tail[kTail];
  if (preadAll(fd, tail, kTail, len - kTail) != static_cast<ssize_t>(kTail)) return {{}, false};
  if (tail[0] != '\n' || std::memcmp(tail + 1, kPemEnd.data(), kPemEnd.size()) != 0)
    return {{}, false};

  // Scan [1, len) backward; consecutive blocks overlap by the begin line's
  // length less one so that no begin line is split between two.
  const std::size_t need = kPemBegin.size();
  std::uint64_t end = len;
  std::size_t block = kFirstBlock;
  Bytes buf;
  std::uint64_t found = 0;
  for (;;) {
    std::uint64_t start = end > block + 1 ? end - block : 1;
    if (end - start < need) break;
    buf.resize(static_cast<std::size_t>(end - start));
    if (preadAll(fd, buf.data(), buf.size(), start) != static_cast<ssize_t>(buf.size()))
      return {{}, true};
    std::size_t at = lastOccurrence(buf, kPemBegin);
    if (at != std::string_view::npos) {
      // Found in the file's last block, as a signature of a few kilobytes
      // is: its bytes are all in hand and are not read a second time.
      if (end == len) return {Bytes(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end()), true};
      found = start + at;
      break;
    }
    if (start == 1) break;
    end = start + need - 1;
    block = std::min(block * 2, kMaxBlock);
  }
  if (found == 0) return {{}, true};

  Bytes sig(static_cast<std::size_t>(len - found));
  ssize_t got = preadAll(fd, sig.data(), sig.size(), found);
  if (got <= 0) return {{}, false};
  sig.resize(static_cast<std::size_t>(got));
  return {std::move(sig), true};
}

// The replacement writes the new signature over the old one and then cuts
// the file behind it, so the unsigned part is never rewritten and survives
// a failed write.
Status ELFBlock::UpdateSignV2(const std::string& path, std::int64_t size,
                              std::int64_t existingSigLen) {
  if (existingSigLen == 0) {
    FileHandle fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return sysError("open", path);
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return sysError("seek", path);
    static constexpr std::uint8_t kLineFeed[1] = {'\n'};
    if (auto st = pwriteAll(fd.get(), kLineFeed, static_cast<std::uint64_t>(end), path); !st)
      return st;
    if (auto st = pwriteAll(fd.get(), data, static_cast<std::uint64_t>(end) + 1, path); !st)
      return st;
    return fd.close();
  }

  if (existingSigLen < 0 || size < existingSigLen)
    return Error("update signature " + path + ": invalid signature length");
  const std::uint64_t keep = static_cast<std::uint64_t>(size - existingSigLen);
  // The part to keep must still be there, as reading it would demand.
  struct stat st;
  if (::fstat(ELFFd.get(), &st) != 0) return sysError("stat", path);
  if (static_cast<std::uint64_t>(st.st_size) < keep) return Error("read " + path + ": EOF");
  FileHandle fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return sysError("open", path);
  if (auto w = pwriteAll(fd.get(), data, keep, path); !w) return w;
  if (::ftruncate(fd.get(), static_cast<off_t>(keep + data.size())) != 0)
    return sysError("truncate", path);
  return fd.close();
}

}  // namespace quorin::elf
