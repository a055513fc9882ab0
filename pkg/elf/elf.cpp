// The ELF object: opening a file, the strict parsed view, the raw header
// read, structure sizes and byte order.
#include "pkg/elf/elf.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace quorin::elf {

namespace {

constexpr std::uint64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

Error errnoError(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// pread that loops over short reads; stops at the end of the file.
Result<std::size_t> preadFull(int fd, std::uint8_t* out, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  while (done < n) {
    if (off + done > kMaxSigned) break;
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError("read");
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

std::optional<std::uint64_t> fileLength(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Does [off, off + len) lie inside a file of the given length?
bool inside(std::uint64_t off, std::uint64_t len, std::uint64_t fileLen) {
  return off <= fileLen && len <= fileLen - off;
}

std::uint16_t load16(const std::uint8_t* p, bool big) {
  return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
             : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}
std::uint32_t load32(const std::uint8_t* p, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[big ? 3 - i : i]} << (8 * i);
  return v;
}
std::uint64_t load64(const std::uint8_t* p, bool big) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[big ? 7 - i : i]} << (8 * i);
  return v;
}

// The header's table fields, decoded from the raw bytes in the file's byte
// order, before libelf sees the file.
struct RawHeader {
  int cls = 0;
  int data = 0;
  std::uint32_t version = 0;
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
  std::uint16_t shentsize = 0;
  std::uint16_t shnum = 0;
  std::uint16_t shstrndx = 0;
};

std::optional<RawHeader> decodeHeader(const std::uint8_t* h, std::size_t n) {
  if (n < EI_NIDENT || std::memcmp(h, ELFMAG, SELFMAG) != 0) return std::nullopt;
  RawHeader r;
  r.cls = h[EI_CLASS];
  r.data = h[EI_DATA];
  if (r.cls != ELFCLASS32 && r.cls != ELFCLASS64) return std::nullopt;
  if (r.data != ELFDATA2LSB && r.data != ELFDATA2MSB) return std::nullopt;
  if (h[EI_VERSION] != EV_CURRENT) return std::nullopt;
  bool big = r.data == ELFDATA2MSB;
  if (r.cls == ELFCLASS32) {
    if (n < sizeof(Elf32_Ehdr)) return std::nullopt;
    r.version = load32(h + 20, big);
    r.phoff = load32(h + 28, big);
    r.shoff = load32(h + 32, big);
    r.phentsize = load16(h + 42, big);
    r.phnum = load16(h + 44, big);
    r.shentsize = load16(h + 46, big);
    r.shnum = load16(h + 48, big);
    r.shstrndx = load16(h + 50, big);
  } else {
    if (n < sizeof(Elf64_Ehdr)) return std::nullopt;
    r.version = load32(h + 20, big);
    r.phoff = load64(h + 32, big);
    r.shoff = load64(h + 40, big);
    r.phentsize = load16(h + 54, big);
    r.phnum = load16(h + 56, big);
    r.shentsize = load16(h + 58, big);
    r.shnum = load16(h + 60, big);
    r.shstrndx = load16(h + 62, big);
  }
  return r;
}

// Does the table of count entries of entsize bytes (each read as std bytes)
// at off lie inside the file?
bool tableInside(std::uint64_t off, std::uint64_t count, std::uint64_t entsize, std::uint64_t std,
                 std::uint64_t fileLen) {
  if (count == 0) return true;
  if (entsize < std) return false;
  if (off > fileLen) return false;
  std::uint64_t room = fileLen - off;
  if (room < std) return false;
  return (count - 1) <= (room - std) / entsize;
}

struct Tables {
  std::uint64_t shnum = 0;
  std::uint64_t phnum = 0;
  std::uint64_t shstrndx = 0;
};

// Resolves the table counts (extended numbering included) and checks that
// both tables lie inside the file, so that no count taken from the file is
// used before it is known to fit.
std::optional<Tables> resolveTables(int fd, const RawHeader& h, std::uint64_t fileLen) {
  if (h.version != EV_CURRENT) return std::nullopt;
  if (h.phoff > kMaxSigned || h.shoff > kMaxSigned) return std::nullopt;
  std::uint64_t stdPh = h.cls == ELFCLASS32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
  std::uint64_t stdSh = h.cls == ELFCLASS32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);
  bool big = h.data == ELFDATA2MSB;

  Tables t{h.shnum, h.phnum, h.shstrndx};
  if (h.shoff == 0 && h.shnum != 0) return std::nullopt;
  if (h.shoff != 0 && (h.shnum == 0 || h.shstrndx == SHN_XINDEX || h.phnum == PN_XNUM)) {
    // Extended numbering: the real values live in the first section header.
    if (!inside(h.shoff, stdSh, fileLen)) return std::nullopt;
    std::uint8_t sh0[sizeof(Elf64_Shdr)];
    auto got = preadFull(fd, sh0, stdSh, h.shoff);
    if (!got || *got != stdSh) return std::nullopt;
    std::uint32_t type = load32(sh0 + 4, big);
    std::uint64_t size = h.cls == ELFCLASS32 ? load32(sh0 + 20, big) : load64(sh0 + 32, big);
    std::uint32_t link = load32(sh0 + (h.cls == ELFCLASS32 ? 24 : 40), big);
    std::uint32_t info = load32(sh0 + (h.cls == ELFCLASS32 ? 28 : 44), big);
    if (h.shnum == 0) {
      if (type != SHT_NULL) return std::nullopt;
      if (size != 0 && size < SHN_LORESERVE) return std::nullopt;
      t.shnum = size;
    }
    if (h.shstrndx == SHN_XINDEX) t.shstrndx = link;
    if (h.phnum == PN_XNUM) t.phnum = info;
  }
  if (t.shnum > 0 && t.shstrndx >= t.shnum) return std::nullopt;
  if (!tableInside(h.shoff, t.shnum, h.shentsize, stdSh, fileLen)) return std::nullopt;
  if (!tableInside(h.phoff, t.phnum, h.phentsize, stdPh, fileLen)) return std::nullopt;
  return t;
}

// Reads a table of count entries, entsize bytes apart, whose first std
// bytes each are returned; the caller has checked that it fits the file.
std::optional<std::vector<Bytes>> readTable(int fd, std::uint64_t off, std::uint64_t count,
                                            std::uint64_t entsize, std::uint64_t std) {
  std::vector<Bytes> out;
  if (count == 0) return out;
  Bytes raw(static_cast<std::size_t>((count - 1) * entsize + std));
  auto got = preadFull(fd, raw.data(), raw.size(), off);
  if (!got || *got != raw.size()) return std::nullopt;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto at = raw.begin() + static_cast<std::ptrdiff_t>(i * entsize);
    out.emplace_back(at, at + static_cast<std::ptrdiff_t>(std));
  }
  return out;
}

struct LibelfInit {
  LibelfInit() { elf_version(EV_CURRENT); }
};

// Builds the strict parsed view over fd; false when the file is refused.
//
// libelf must accept the file too, but the tables are decoded here: libelf
// reads section and program headers at their standard size whatever
// e_shentsize and e_phentsize say, and a larger entry size is valid.
bool buildView(int fd, ElfView& view) {
  static LibelfInit init;
  auto fileLen = fileLength(fd);
  if (!fileLen) return false;
  std::uint8_t head[sizeof(Elf64_Ehdr)] = {};
  auto got = preadFull(fd, head, sizeof head, 0);
  if (!got) return false;
  auto raw = decodeHeader(head, *got);
  if (!raw) return false;
  auto tables = resolveTables(fd, *raw, *fileLen);
  if (!tables) return false;

  ElfHandle e(elf_begin(fd, ELF_C_READ, nullptr));
  if (!e || elf_kind(e.get()) != ELF_K_ELF) return false;
  GElf_Ehdr eh;
  if (!gelf_getehdr(e.get(), &eh) || gelf_getclass(e.get()) != raw->cls) return false;

  const bool is32 = raw->cls == ELFCLASS32;
  const bool big = raw->data == ELFDATA2MSB;
  auto phdrs = readTable(fd, raw->phoff, tables->phnum, raw->phentsize,
                         is32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr));
  auto shdrs = readTable(fd, raw->shoff, tables->shnum, raw->shentsize,
                         is32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr));
  if (!phdrs || !shdrs) return false;

  view.fd = fd;
  view.elfClass = raw->cls;
  view.elfData = raw->data;
  view.type = eh.e_type;
  view.machine = eh.e_machine;
  view.entry = eh.e_entry;
  view.phoff = raw->phoff;
  view.phentsize = raw->phentsize;
  view.shstrndx = static_cast<std::size_t>(tables->shstrndx);
  view.progs.clear();
  view.sections.clear();

  view.progs.reserve(phdrs->size());
  for (const Bytes& b : *phdrs) {
    const std::uint8_t* p = b.data();
    ProgramInfo ph;
    ph.type = load32(p, big);
    if (is32) {
      ph.offset = load32(p + 4, big);
      ph.vaddr = load32(p + 8, big);
      ph.paddr = load32(p + 12, big);
      ph.filesz = load32(p + 16, big);
      ph.memsz = load32(p + 20, big);
      ph.flags = load32(p + 24, big);
      ph.align = load32(p + 28, big);
    } else {
      ph.flags = load32(p + 4, big);
      ph.offset = load64(p + 8, big);
      ph.vaddr = load64(p + 16, big);
      ph.paddr = load64(p + 24, big);
      ph.filesz = load64(p + 32, big);
      ph.memsz = load64(p + 40, big);
      ph.align = load64(p + 48, big);
    }
    if (ph.offset > kMaxSigned || ph.filesz > kMaxSigned) return false;
    view.progs.push_back(ph);
  }

  view.sections.reserve(shdrs->size());
  for (std::size_t i = 0; i < shdrs->size(); ++i) {
    const std::uint8_t* p = (*shdrs)[i].data();
    SectionInfo s;
    s.index = i;
    s.nameOffset = load32(p, big);
    s.type = load32(p + 4, big);
    if (is32) {
      s.flags = load32(p + 8, big);
      s.addr = load32(p + 12, big);
      s.offset = load32(p + 16, big);
      s.size = load32(p + 20, big);
      s.link = load32(p + 24, big);
      s.info = load32(p + 28, big);
      s.addralign = load32(p + 32, big);
      s.entsize = load32(p + 36, big);
    } else {
      s.flags = load64(p + 8, big);
      s.addr = load64(p + 16, big);
      s.offset = load64(p + 24, big);
      s.size = load64(p + 32, big);
      s.link = load32(p + 40, big);
      s.info = load32(p + 44, big);
      s.addralign = load64(p + 48, big);
      s.entsize = load64(p + 56, big);
    }
    if (s.offset > kMaxSigned || s.size > kMaxSigned) return false;
    view.sections.push_back(std::move(s));
  }

  // Section names: a table that is not a string table, cannot be read, or
  // an index that points outside it or at an unterminated name refuses the
  // file. Without a name table (e_shstrndx 0) every name is empty.
  if (!view.sections.empty() && view.shstrndx != SHN_UNDEF) {
    const SectionInfo& strtab = view.sections[view.shstrndx];
    if (strtab.type != SHT_STRTAB) return false;
    auto names = view.sectionData(strtab);
    if (!names) return false;
    const Bytes& t = *names;
    for (auto& s : view.sections) {
      if (s.nameOffset >= t.size()) return false;
      const void* nul = std::memchr(t.data() + s.nameOffset, 0, t.size() - s.nameOffset);
      if (!nul) return false;
      s.name.assign(reinterpret_cast<const char*>(t.data()) + s.nameOffset,
                    static_cast<const std::uint8_t*>(nul) - (t.data() + s.nameOffset));
    }
  }
  view.elf = std::move(e);
  return true;
}

// Opens a file read-only without blocking on a named pipe; the caller
// checks the type.
int openReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fd;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool isRegular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- FileHandle ------------------------------------------------------------

void FileHandle::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status FileHandle::close() {
  if (fd_ < 0) return okStatus();
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return errnoError("close");
  return okStatus();
}

// ---- PositionedReader ------------------------------------------------------

Status PositionedReader::seek(std::int64_t pos) {
  if (pos < 0 || pos > std::numeric_limits<std::int64_t>::max() - base_)
    return Error("seek: invalid offset");
  pos_ = pos;
  return okStatus();
}

Result<std::size_t> PositionedReader::readAt(std::int64_t pos,
                                             std::span<std::uint8_t> out) const {
  if (!fd_.valid()) return Error("read: reader not open");
  if (pos < 0) return Error("read: negative offset");
  if (pos >= limit_) return std::size_t{0};
  std::uint64_t room = static_cast<std::uint64_t>(limit_ - pos);
  std::size_t n = out.size() < room ? out.size() : static_cast<std::size_t>(room);
  if (static_cast<std::uint64_t>(pos) > kMaxSigned - static_cast<std::uint64_t>(base_))
    return std::size_t{0};
  return preadFull(fd_.get(), out.data(), n, static_cast<std::uint64_t>(base_ + pos));
}

Result<std::size_t> PositionedReader::read(std::span<std::uint8_t> out) {
  auto n = readAt(pos_, out);
  if (n) pos_ += static_cast<std::int64_t>(*n);
  return n;
}

// ---- ElfView ---------------------------------------------------------------

const SectionInfo* ElfView::section(std::string_view name) const {
  for (const auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

Result<std::uint64_t> ElfView::fileSize() const {
  auto len = fileLength(fd);
  if (!len) return errnoError("stat");
  return *len;
}

bool ElfView::inFile(std::uint64_t off, std::uint64_t len) const {
  auto n = fileLength(fd);
  return n && inside(off, len, *n);
}

Result<Bytes> ElfView::sectionData(const SectionInfo& s) const {
  auto len = fileLength(fd);
  if (!len) return Error("section data: cannot read the file's length");
  if (!inside(s.offset, s.size, *len)) return Error("section data: beyond the end of the file");
  Bytes out(static_cast<std::size_t>(s.size));
  auto got = preadFull(fd, out.data(), out.size(), s.offset);
  if (!got) return got.error();
  if (*got != out.size()) return Error("section data: unexpected end of file");
  return out;
}

Result<std::size_t> ElfView::readSegment(const ProgramInfo& p, std::uint64_t off,
                                         std::span<std::uint8_t> out) const {
  if (off >= p.filesz) return std::size_t{0};
  std::uint64_t n = p.filesz - off;
  if (out.size() < n) n = out.size();
  // p_offset + p_filesz may not fit; a segment that cannot be addressed ends
  // where the addressable range ends.
  if (p.offset > kMaxSigned) return std::size_t{0};
  std::uint64_t start = p.offset + off;
  if (start < p.offset || start > kMaxSigned) return std::size_t{0};
  return preadFull(fd, out.data(), static_cast<std::size_t>(n), start);
}

// ---- ELFBlock: header, sizes, byte order -----------------------------------

Status ELFBlock::readEhdr() {
  std::size_t size;
  if (ELFObj.elfClass == ELFCLASS32) {
    size = sizeof(Elf32_Ehdr);
  } else if (ELFObj.elfClass == ELFCLASS64) {
    size = sizeof(Elf64_Ehdr);
  } else {
    return okStatus();
  }
  std::uint8_t h[sizeof(Elf64_Ehdr)];
  std::span<std::uint8_t> buf(h, size);
  Result<std::size_t> got = std::size_t{0};
  if (sr.valid()) {
    if (auto st = sr.seek(0); !st) return st.error();
    got = sr.read(buf);
  } else {
    got = preadFull(ELFFd.get(), h, size, 0);
  }
  if (!got) return got.error();
  if (*got == 0) return Error("EOF");
  if (*got < size) return Error("unexpected EOF");
  bool big = ELFObj.elfData == ELFDATA2MSB;
  if (size == sizeof(Elf32_Ehdr)) {
    phoff = load32(h + 28, big);
    shoff = load32(h + 32, big);
    phsz = load16(h + 42, big);
    phnum = load16(h + 44, big);
    shsz = load16(h + 46, big);
    shnum = load16(h + 48, big);
    shstrndx = load16(h + 50, big);
  } else {
    phoff = static_cast<std::int64_t>(load64(h + 32, big));
    shoff = static_cast<std::int64_t>(load64(h + 40, big));
    phsz = load16(h + 54, big);
    phnum = load16(h + 56, big);
    shsz = load16(h + 58, big);
    shnum = load16(h + 60, big);
    shstrndx = load16(h + 62, big);
  }
  return okStatus();
}

std::uint64_t ELFBlock::getEhdrsz() const {
  switch (ELFObj.elfClass) {
    case ELFCLASS32: return sizeof(Elf32_Ehdr);
    case ELFCLASS64: return sizeof(Elf64_Ehdr);
    default: return 0;
  }
}

std::uint64_t ELFBlock::getPhdrsz() const {
  switch (ELFObj.elfClass) {
    case ELFCLASS32: return sizeof(Elf32_Phdr);
    case ELFCLASS64: return sizeof(Elf64_Phdr);
    default: return 0;
  }
}

std::uint64_t ELFBlock::getShdrsz() const {
  switch (ELFObj.elfClass) {
    case ELFCLASS32: return sizeof(Elf32_Shdr);
    case ELFCLASS64: return sizeof(Elf64_Shdr);
    default: return 0;
  }
}

bool isLittleEndian() { return std::endian::native == std::endian::little; }

namespace {
bool sameOrder(int elfData) {
  return isLittleEndian() ? elfData == ELFDATA2LSB : elfData == ELFDATA2MSB;
}
}  // namespace

std::uint16_t ELFBlock::trEndianUint16(std::uint16_t v) const {
  return sameOrder(ELFObj.elfData) ? v : std::byteswap(v);
}
std::uint32_t ELFBlock::trEndianUint32(std::uint32_t v) const {
  return sameOrder(ELFObj.elfData) ? v : std::byteswap(v);
}
std::uint64_t ELFBlock::trEndianUint64(std::uint64_t v) const {
  return sameOrder(ELFObj.elfData) ? v : std::byteswap(v);
}

// ---- Opening ---------------------------------------------------------------

std::pair<std::unique_ptr<ELFBlock>, int> NewELFObject(const std::string& path) {
  FileHandle fd(openReadOnly(path));
  if (!fd.valid()) {
    writeStdout(kOpenElfText);
    return {nullptr, -1};
  }
  auto block = std::make_unique<ELFBlock>();
  if (!isRegular(fd.get()) || !buildView(fd.get(), block->ELFObj)) {
    fd.reset();
    writeStdout(kNewElfText);
    return {nullptr, -2};
  }
  block->ELFFd = std::move(fd);
  return {std::move(block), 0};
}

Status IsELFFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(kNotElfFile);
  FileHandle fd(openReadOnly(path));
  if (!fd.valid() || !isRegular(fd.get())) return Error(kNotElfFile);
  ElfView view;
  if (!buildView(fd.get(), view)) return Error(kNotElfFile);
  return okStatus();
}

}  // namespace quorin::elf
