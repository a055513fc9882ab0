/*
 * Supplies ELF files to tests in three ways: compiled programs cached in the build tree, edits
 * made to a file in place, and images that makeElf assembles from a description. The compiled set
 * is built under a file lock shared between processes and then kept in memory for the life of the
 * process. codeDataFromReadelf takes its segment list from readelf instead of the ELF reader under
 * pkg/elf, so that the two can be compared. Writer carries the byte order for makeElf, which can
 * therefore describe either class in either order.
 */
#include "elf_samples.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "test_util.h"

namespace quorin::test {

const std::string_view kHelloC = R"(#include <stdio.h>
int counter = 3;
static const char msg[] = "hello from a signed program";
int main(void) {
  puts(msg);
  return counter == 3 ? 0 : 1;
}
)";

// Writes the source beside the output as name.c and removes it again whether or not the compiler
// succeeded. The flags come after the source on the command line.
Result<std::string> compileC(const std::string& dir, const std::string& name,
                             const std::string& compiler, const std::vector<std::string>& flags,
                             std::string_view source) {
  std::string src = dir + "/" + name + ".c";
  writeFile(src, source);
  std::string out = dir + "/" + name;
  std::vector<std::string> argv = {compiler, "-O1", "-o", out, src};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto r = run(argv);
  std::filesystem::remove(src);
  if (r.status != 0) return Error(compiler + " failed: " + r.err);
  return out;
}

namespace {

// What to build and what to expect of it: class and byte order are stated here, not read back from
// the compiled file.
struct SampleSpec {
  const char* name;
  const char* compiler;
  std::vector<std::string> flags;
  int elfClass, elfData;
  std::vector<std::string> runner;
};

std::vector<SampleSpec> sampleSpecs() {
  return {
      {"native-pie", "gcc", {"-fPIE", "-pie"}, 2, 1, {}},
      {"native-nopie", "gcc", {"-fno-pie", "-no-pie"}, 2, 1, {}},
      {"native-static", "gcc", {"-static"}, 2, 1, {}},
      {"i686-static", "i686-linux-gnu-gcc", {"-static"}, 1, 1, {"qemu-i386-static"}},
      {"i686-dyn",
       "i686-linux-gnu-gcc",
       {},
       1,
       1,
       {"qemu-i386-static", "-L", "/usr/i686-linux-gnu"}},
      {"s390x-static", "s390x-linux-gnu-gcc", {"-static"}, 2, 2, {"qemu-s390x-static"}},
      {"s390x-dyn",
       "s390x-linux-gnu-gcc",
       {},
       2,
       2,
       {"qemu-s390x-static", "-L", "/usr/s390x-linux-gnu"}},
      {"ppc-static", "powerpc-linux-gnu-gcc", {"-static"}, 1, 2, {"qemu-ppc-static"}},
      {"ppc-dyn",
       "powerpc-linux-gnu-gcc",
       {},
       1,
       2,
       {"qemu-ppc-static", "-L", "/usr/powerpc-linux-gnu"}},
      // Segments aligned to 2 MiB, as older linkers lay them out.
      {"native-static-2m", "gcc", {"-static", "-Wl,-z,max-page-size=0x200000"}, 2, 1, {}},
      // The ELFv1 ABI: e_entry is a function descriptor in .opd.
      {"ppc64-static", "powerpc64-linux-gnu-gcc", {"-static"}, 2, 2, {"qemu-ppc64-static"}},
      {"riscv64-static", "riscv64-linux-gnu-gcc", {"-static"}, 2, 1, {"qemu-riscv64-static"}},
      // 32-bit big-endian; its static program ends in .bss sections that
      // share one offset.
      {"mips-static", "mips-linux-gnu-gcc", {"-static"}, 1, 2, {"qemu-mips-static"}},
  };
}

std::vector<ElfSample> buildOrLoadSamples() {
  // Built once per build tree: every test process would otherwise run a dozen
  // compilers. A lock keeps parallel test processes from racing.
  std::string dir = std::string(QUORIN_BINARY_DIR) + "/elf-samples";
  // The directory must exist before the lock file in it can be opened.
  std::filesystem::create_directories(dir);
  int lock = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) throw std::runtime_error("cannot create " + dir + "/.lock");
  ::flock(lock, LOCK_EX);
  std::vector<ElfSample> out;
  std::string failure;
  // Read under the lock, so a process that waited sees the finished work of the one before it.
  // Without .done every sample is compiled again, even if its file exists, because an interrupted
  // run may have left it half written. With .done only samples whose file has gone are rebuilt.
  bool done = std::filesystem::exists(dir + "/.done");
  for (const auto& s : sampleSpecs()) {
    std::string path = dir + "/" + s.name;
    if (!done || !std::filesystem::exists(path)) {
      auto r = compileC(dir, s.name, s.compiler, s.flags);
      if (!r) {
        failure = r.error().message();
        break;
      }
    }
    std::string compiler = s.compiler;
    // Takes the 3 letters of gcc off the end: s390x-linux-gnu-gcc becomes s390x-linux-gnu-.
    std::string prefix = compiler == "gcc" ? "" : compiler.substr(0, compiler.size() - 3);
    out.push_back(ElfSample{s.name, path, s.elfClass, s.elfData, s.runner, prefix});
  }
  // Written only after every sample is there. A failure is kept in a string and thrown further
  // down, once the lock has been released.
  if (failure.empty()) writeFile(dir + "/.done", "");
  ::flock(lock, LOCK_UN);
  ::close(lock);
  if (!failure.empty()) throw std::runtime_error("building the ELF samples: " + failure);
  return out;
}

}  // namespace

const std::vector<ElfSample>& elfSamples() {
  // Built on first use, once per process even with several threads. If building throws, the next
  // call tries again.
  static std::vector<ElfSample> samples = buildOrLoadSamples();
  return samples;
}

const ElfSample& elfSample(std::string_view name) {
  for (const auto& s : elfSamples())
    if (s.name == name) return s;
  throw std::runtime_error("no ELF sample " + std::string(name));
}

std::string copyFile(const std::string& src, const std::string& dst) {
  std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
  return dst;
}

// Reads the class and the LOAD lines from readelf's text, then cuts the executable ranges out of
// the file in table order.
Result<Bytes> codeDataFromReadelf(const std::string& path) {
  auto r = run({"readelf", "-hlW", path});
  if (r.status != 0) return Error("readelf failed: " + r.err);
  std::istringstream in(r.out);
  std::string line;
  std::uint64_t ehdr = 0;
  struct Load {
    std::uint64_t off, filesz;
  };
  std::vector<Load> loads;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string first;
    ls >> first;
    if (first == "Class:") {
      std::string cls;
      ls >> cls;
      // The sizes of the 32-bit and 64-bit ELF headers. 0 stands for an unknown class and is
      // refused after the loop.
      ehdr = cls == "ELF32" ? 52 : cls == "ELF64" ? 64 : 0;
    } else if (first == "LOAD") {
      std::vector<std::string> f;
      std::string t;
      while (ls >> t) f.push_back(t);
      // Offset VirtAddr PhysAddr FileSiz MemSiz Flg... Align
      if (f.size() < 7) return Error("unexpected readelf line: " + line);
      bool exec = false;
      // The flags may be split by blanks: "R E" arrives as two words. So every word from index 5
      // up to the one before the last is searched, and the last, the alignment, is left out.
      for (std::size_t i = 5; i + 1 < f.size(); ++i)
        if (f[i].find('E') != std::string::npos) exec = true;
      if (exec) loads.push_back({std::stoull(f[0], nullptr, 16), std::stoull(f[3], nullptr, 16)});
    }
  }
  if (ehdr == 0) return Error("readelf gave no class");
  Bytes file = readBytes(path);
  Bytes out;
  for (auto l : loads) {
    // A segment at offset 0 includes the ELF header, which is skipped: in a 64-bit file, offset 0
    // and size 0x1000 give bytes 64 to 4095. A segment that ends inside the header adds nothing.
    std::uint64_t from = l.off < ehdr ? ehdr : l.off;
    std::uint64_t to = l.off + l.filesz;
    if (to > file.size()) return Error("segment beyond the end of the file");
    if (to > from) out.insert(out.end(), file.begin() + from, file.begin() + to);
  }
  return out;
}

void dropSectionHeaders(const std::string& path) {
  Bytes b = readBytes(path);
  if (b.size() < 64) throw std::runtime_error("not an ELF file: " + path);
  // Byte 4 of the identification is the class; 2 means 64-bit.
  bool is64 = b[4] == 2;
  // e_shoff, then e_shnum and e_shstrndx.
  std::size_t shoff = is64 ? 40 : 32, shoffLen = is64 ? 8 : 4;
  std::size_t shnum = is64 ? 60 : 48;
  for (std::size_t i = 0; i < shoffLen; ++i) b[shoff + i] = 0;
  for (std::size_t i = 0; i < 2; ++i) b[shnum + i] = b[shnum + 4 + i] = 0;
  // Opened without truncating, so the bytes after the first 64 stay as they are.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, b.data(), 64, 0) != 64) throw std::runtime_error("write " + path);
  ::close(fd);
}

void claimHugeCodeSegment(const std::string& path, std::uint64_t length) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // The header is read straight into the native structure, so its fields only make sense for a
  // file in the host's byte order.
  Elf64_Ehdr eh{};
  if (!fd || ::pread(fd.get(), &eh, sizeof eh, 0) != sizeof eh ||
      eh.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file: " + path);
  }
  for (std::uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    const off_t at = static_cast<off_t>(eh.e_phoff + std::uint64_t(i) * eh.e_phentsize);
    // A short read, like a failed write or resize below, leaves the loop and ends in the exception
    // after it.
    if (::pread(fd.get(), &ph, sizeof ph, at) != sizeof ph) break;
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    // Chosen so that offset plus size is exactly length: offset 0x1000 and length 0x100000000 give
    // 0xfffff000. length must not be smaller than the offset, or the subtraction wraps around.
    ph.p_filesz = ph.p_memsz = length - ph.p_offset;
    if (::pwrite(fd.get(), &ph, sizeof ph, at) != sizeof ph ||
        ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
      break;
    }
    return;
  }
  throw std::runtime_error("no executable segment made huge in " + path);
}

namespace {

// A byte buffer that grows with zeros to fit whatever is written, so parts can be written in any
// order and gaps read as 0.
class Writer {
 public:
  Writer(bool big) : big_(big) {}
  Bytes& bytes() { return b_; }
  // Stores the low n bytes of v in the chosen byte order: 0x0102 with n = 2 becomes 01 02 when
  // big-endian and 02 01 otherwise. Higher bytes are dropped.
  void at(std::size_t off, std::uint64_t v, int n) {
    if (b_.size() < off + n) b_.resize(off + n);
    for (int i = 0; i < n; ++i)
      b_[off + (big_ ? n - 1 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Empty data still extends the buffer to off.
  void put(std::size_t off, ByteSpan data) {
    if (b_.size() < off + data.size()) b_.resize(off + data.size());
    std::copy(data.begin(), data.end(), b_.begin() + off);
  }

 private:
  bool big_;
  Bytes b_;
};

// Rounds up to a multiple of a: 65 with a = 8 gives 72. An alignment of 0 or 1 leaves v alone.
std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

}  // namespace

// Lays out the section contents first, then the section table and the trailer, and fills in the
// program headers and the ELF header last, when all offsets are known. For example, a 64-bit file
// with no segments and a 5-byte .text has .text at 64, the 17-byte .shstrtab at 69 and the section
// table at 88; its three entries end the file at 280.
Bytes makeElf(const SynthElf& spec) {
  const bool is64 = spec.elfClass == 2;
  const std::uint64_t ehsize = is64 ? 64 : 52, phent = is64 ? 56 : 32, shent = is64 ? 64 : 40;
  Writer w(spec.elfData == 2);

  std::vector<SynthSection> secs = spec.sections;
  bool hasShstrtab = false;
  for (const auto& s : secs) hasShstrtab |= s.name == ".shstrtab";
  if (spec.sectionTable && !hasShstrtab) {
    SynthSection names;
    names.name = ".shstrtab";
    names.type = 3;  // SHT_STRTAB
    secs.push_back(std::move(names));
  }
  // Name table: built from every name, then stored as the contents of
  // ".shstrtab" unless the caller gave that section contents.
  std::string names(1, '\0');
  std::vector<std::uint32_t> nameOff;
  for (const auto& s : secs) {
    nameOff.push_back(static_cast<std::uint32_t>(names.size()));
    names += s.name;
    names.push_back('\0');
  }
  // Has to happen before the layout below, which places sections by the size of their contents.
  for (auto& s : secs)
    if (s.name == ".shstrtab" && s.contents.empty()) s.contents.assign(names.begin(), names.end());

  std::uint64_t pos = ehsize;
  const std::uint64_t phoff = spec.segments.empty() ? 0 : pos;
  pos += phent * spec.segments.size();
  std::vector<std::uint64_t> offs;
  for (const auto& s : secs) {
    pos = alignUp(pos, s.addralign);
    offs.push_back(pos);
    w.put(pos, s.contents);
    // Type 8 is SHT_NOBITS, which takes no room in the file, so the next section may get the same
    // offset.
    if (s.type != 8) pos += s.contents.size();
  }
  pos = alignUp(pos, 8);
  const std::uint64_t shoff = spec.sectionTable ? pos : 0;
  std::size_t shstrndx = 0;
  if (spec.sectionTable) {
    w.put(pos, Bytes(shent, 0));  // the null section
    for (std::size_t i = 0; i < secs.size(); ++i) {
      const auto& s = secs[i];
      std::uint64_t e = pos + shent * (i + 1);
      // One more than the index in secs, because the null section comes first in the table.
      if (s.name == ".shstrtab") shstrndx = i + 1;
      // The overrides change only what the header claims; the contents stay where the layout put
      // them.
      std::uint64_t off = s.offset.value_or(offs[i]);
      std::uint64_t size = s.size.value_or(s.contents.size());
      w.at(e + 0, nameOff[i], 4);
      w.at(e + 4, s.type, 4);
      if (is64) {
        w.at(e + 8, s.flags, 8);
        w.at(e + 24, off, 8);
        w.at(e + 32, size, 8);
        w.at(e + 48, s.addralign, 8);
      } else {
        w.at(e + 8, s.flags, 4);
        w.at(e + 16, off, 4);
        w.at(e + 20, size, 4);
        w.at(e + 32, s.addralign, 4);
      }
    }
    pos += shent * (secs.size() + 1);
  }
  // With an empty trailer this still makes the buffer reach pos.
  w.put(pos, spec.trailer);

  for (std::size_t i = 0; i < spec.segments.size(); ++i) {
    const auto& p = spec.segments[i];
    std::uint64_t e = phoff + phent * i;
    w.at(e, p.type, 4);
    if (is64) {
      // The flags come second in a 64-bit program header but near the end, at byte 24, in a 32-bit
      // one. The memory size repeats the file size, and the addresses stay 0.
      w.at(e + 4, p.flags, 4);
      w.at(e + 8, p.offset, 8);
      w.at(e + 32, p.filesz, 8);
      w.at(e + 40, p.filesz, 8);
      w.at(e + 48, 1, 8);
    } else {
      w.at(e + 4, p.offset, 4);
      w.at(e + 16, p.filesz, 4);
      w.at(e + 20, p.filesz, 4);
      w.at(e + 24, p.flags, 4);
      w.at(e + 28, 1, 4);
    }
  }

  const std::uint8_t ident[] = {0x7f,
                                'E',
                                'L',
                                'F',
                                static_cast<std::uint8_t>(spec.elfClass),
                                static_cast<std::uint8_t>(spec.elfData),
                                1};
  // Written as plain bytes, since the identification does not depend on the byte order. Its
  // remaining bytes stay 0.
  w.put(0, ident);
  w.at(16, spec.type, 2);
  // The machine follows the class alone, whatever the byte order.
  w.at(18, is64 ? 62 : 3, 2);  // EM_X86_64 / EM_386
  w.at(20, 1, 4);              // e_version
  std::uint16_t shnum = spec.sectionTable ? static_cast<std::uint16_t>(secs.size() + 1) : 0;
  if (is64) {
    w.at(32, phoff, 8);
    w.at(40, shoff, 8);
    w.at(52, ehsize, 2);
    w.at(54, phent, 2);
    w.at(56, spec.segments.size(), 2);
    w.at(58, shent, 2);
    w.at(60, shnum, 2);
    w.at(62, shstrndx, 2);
  } else {
    w.at(28, phoff, 4);
    w.at(32, shoff, 4);
    w.at(40, ehsize, 2);
    w.at(42, phent, 2);
    w.at(44, spec.segments.size(), 2);
    w.at(46, shent, 2);
    w.at(48, shnum, 2);
    w.at(50, shstrndx, 2);
  }
  return std::move(w.bytes());
}

// The chmod sets the mode outright, so neither the umask nor the mode of an existing file shows
// through.
std::string writeBytes(const std::string& path, ByteSpan bytes) {
  writeFile(path, asText(bytes));
  ::chmod(path.c_str(), 0644);
  return path;
}

// Drops the reader's error, so a test that needs the reason has to call elf::File::open itself.
std::unique_ptr<elf::File> openElf(const std::string& path) {
  auto f = elf::File::open(path);
  if (!f) return nullptr;
  return std::make_unique<elf::File>(std::move(*f));
}

}  // namespace quorin::test
