// Opening an ELF file: the strict parsed view and section lookup.
#include "pkg/elf/elf.h"

#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace quorin::elf {

namespace {

constexpr std::uint64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

// Does [off, off + len) lie inside a file of the given length?
bool inside(std::uint64_t off, std::uint64_t len, std::uint64_t fileLen) {
  return off <= fileLen && len <= fileLen - off;
}

std::optional<Codec> identify(const std::uint8_t* h, std::size_t n) {
  if (n < EI_NIDENT || std::memcmp(h, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (h[EI_VERSION] != EV_CURRENT) return std::nullopt;
  auto codec = Codec::fromIdent(h[EI_CLASS], h[EI_DATA]);
  if (!codec || n < codec->ehdrSize()) return std::nullopt;
  return codec;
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
std::optional<Tables> resolveTables(const Source& source, const Codec& c, const HeaderTables& h,
                                    std::uint64_t fileLen) {
  if (h.phoff > kMaxSigned || h.shoff > kMaxSigned) return std::nullopt;
  Tables t{h.shnum, h.phnum, h.shstrndx};
  if (h.shoff == 0 && h.shnum != 0) return std::nullopt;
  if (h.shoff != 0 && (h.shnum == 0 || h.shstrndx == SHN_XINDEX || h.phnum == PN_XNUM)) {
    // Extended numbering: the real values live in the first section header.
    if (!inside(h.shoff, c.shdrSize(), fileLen)) return std::nullopt;
    std::uint8_t sh0[sizeof(Elf64_Shdr)];
    if (!source.readInto(h.shoff, std::span(sh0, c.shdrSize()))) return std::nullopt;
    const SectionInfo first = c.section(sh0);
    if (h.shnum == 0) {
      if (first.type != SHT_NULL) return std::nullopt;
      if (first.size != 0 && first.size < SHN_LORESERVE) return std::nullopt;
      t.shnum = first.size;
    }
    if (h.shstrndx == SHN_XINDEX) t.shstrndx = first.link;
    if (h.phnum == PN_XNUM) t.phnum = first.info;
  }
  if (t.shnum > 0 && t.shstrndx >= t.shnum) return std::nullopt;
  if (!tableInside(h.shoff, t.shnum, h.shentsize, c.shdrSize(), fileLen)) return std::nullopt;
  if (!tableInside(h.phoff, t.phnum, h.phentsize, c.phdrSize(), fileLen)) return std::nullopt;
  return t;
}

// Reads a table of count entries, entsize bytes apart, in one read; the
// caller has checked that it fits the file. The span lives as long as
// scratch and the source do.
std::optional<ByteSpan> readTable(const Source& source, std::uint64_t off, std::uint64_t count,
                                  std::uint64_t entsize, std::uint64_t std, Bytes& scratch) {
  if (count == 0) return ByteSpan{};
  auto raw = source.read(off, static_cast<std::size_t>((count - 1) * entsize + std), scratch);
  if (!raw) return std::nullopt;
  return *raw;
}

struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

struct LibelfInit {
  LibelfInit() { elf_version(EV_CURRENT); }
};

// Opens a file read-only without blocking on a named pipe; the caller
// checks the type and reads regular files only, on which O_NONBLOCK has no
// effect, so it stays set.
int openReadOnly(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

bool isRegular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Builds the strict parsed view of a File; false when the file is refused.
//
// libelf must accept the file too, but the tables are decoded here: libelf
// reads section and program headers at their standard size whatever
// e_shentsize and e_phentsize say, and a larger entry size is valid.
struct ViewBuilder {
  static Result<File> build(sys::UniqueFd fd, std::uint64_t wholeUpTo) {
    static LibelfInit init;
    auto fileLen = Source::descriptor(fd.get()).length();
    if (!fileLen) return kNotElf;
    // The copy is taken first, so that even the headers come from it. A
    // file that shrinks meanwhile is read as before.
    Source source = Source::takeCopy(fd.get(), *fileLen, wholeUpTo);
    std::uint8_t head[sizeof(Elf64_Ehdr)] = {};
    const std::size_t headLen =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, *fileLen));
    if (!source.readInto(0, std::span(head, headLen))) return kNotElf;
    auto codec = identify(head, headLen);
    if (!codec) return kNotElf;
    if (codec->get(head, EhdrField::Version) != EV_CURRENT) return kNotElf;
    const HeaderTables raw = codec->tables(head);
    auto tables = resolveTables(source, *codec, raw, *fileLen);
    if (!tables) return kNotElf;

    ElfHandle e(elf_begin(fd.get(), ELF_C_READ, nullptr));
    if (!e || elf_kind(e.get()) != ELF_K_ELF) return kNotElf;
    GElf_Ehdr eh;
    if (!gelf_getehdr(e.get(), &eh) || gelf_getclass(e.get()) != codec->elfClass()) return kNotElf;

    e.reset();
    Bytes phdrScratch, shdrScratch;
    auto phdrs =
        readTable(source, raw.phoff, tables->phnum, raw.phentsize, codec->phdrSize(), phdrScratch);
    auto shdrs =
        readTable(source, raw.shoff, tables->shnum, raw.shentsize, codec->shdrSize(), shdrScratch);
    if (!phdrs || !shdrs) return kNotElf;

    File f(std::move(fd), std::move(source), *codec);
    f.machine_ = eh.e_machine;
    f.entry_ = eh.e_entry;
    f.flags_ = eh.e_flags;
    f.phoff_ = raw.phoff;
    f.phentsize_ = raw.phentsize;
    f.shstrndx_ = static_cast<std::size_t>(tables->shstrndx);

    f.programs_.reserve(static_cast<std::size_t>(tables->phnum));
    for (std::uint64_t i = 0; i < tables->phnum; ++i) {
      ProgramInfo ph = codec->program(phdrs->data() + i * raw.phentsize);
      if (ph.offset > kMaxSigned || ph.filesz > kMaxSigned) return kNotElf;
      f.programs_.push_back(ph);
    }
    f.sections_.reserve(static_cast<std::size_t>(tables->shnum));
    for (std::uint64_t i = 0; i < tables->shnum; ++i) {
      SectionInfo s = codec->section(shdrs->data() + i * raw.shentsize);
      s.index = static_cast<std::size_t>(i);
      if (s.offset > kMaxSigned || s.size > kMaxSigned) return kNotElf;
      f.sections_.push_back(std::move(s));
    }

    // Section names: a table that is not a string table, cannot be read, or
    // an index that points outside it or at an unterminated name refuses the
    // file. Without a name table (e_shstrndx 0) every name is empty.
    if (!f.sections_.empty() && f.shstrndx_ != SHN_UNDEF) {
      const SectionInfo& strtab = f.sections_[f.shstrndx_];
      if (strtab.type != SHT_STRTAB) return kNotElf;
      auto names = f.sectionData(strtab);
      if (!names) return kNotElf;
      const Bytes& t = *names;
      for (auto& s : f.sections_) {
        if (s.nameOffset >= t.size()) return kNotElf;
        const void* nul = std::memchr(t.data() + s.nameOffset, 0, t.size() - s.nameOffset);
        if (!nul) return kNotElf;
        s.name.assign(reinterpret_cast<const char*>(t.data()) + s.nameOffset,
                      static_cast<const std::uint8_t*>(nul) - (t.data() + s.nameOffset));
      }
    }
    return f;
  }
};

Result<File> File::open(const std::string& path, std::uint64_t wholeUpTo) {
  sys::UniqueFd fd(openReadOnly(path));
  if (!fd) return kOpenFailed;
  if (!isRegular(fd.get())) return kNotElf;
  // Every digest and lookup reads through here: a file that is mostly
  // holes is refused before any of them reads a hole.
  if (auto stored = sys::checkStored(fd.get()); !stored) {
    return Error(kMostlyHoles, stored.error().message());
  }
  return ViewBuilder::build(std::move(fd), wholeUpTo);
}

Result<std::uint64_t> File::size() const {
  auto len = source_.length();
  if (!len) return Error("stat: " + sys::errnoText(errno));
  return *len;
}

bool File::inFile(std::uint64_t off, std::uint64_t len) const {
  auto n = source_.length();
  return n && inside(off, len, *n);
}

const SectionInfo* File::section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::size_t File::lastSectionIndex(std::string_view name) const {
  std::size_t found = 0;
  for (const auto& s : sections_)
    if (s.name == name) found = s.index;
  return found;
}

Result<Bytes> File::sectionData(const SectionInfo& s) const {
  if (!inFile(s.offset, s.size)) return kSectionUnreadable;
  Bytes out(static_cast<std::size_t>(s.size));
  if (!source_.readInto(s.offset, out)) return kSectionUnreadable;
  return out;
}

Result<Bytes> File::sectionData(std::string_view name) const {
  const SectionInfo* s = section(name);
  if (!s) return Error(std::string(kSecNameDataError) + std::string(name));
  return sectionData(*s);
}

Status isElfFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(kNotElfFile);
  if (!File::open(path)) return Error(kNotElfFile);
  return okStatus();
}

}  // namespace quorin::elf
