// ELF files for tests: real programs built with the native and the Debian
// cross compilers, synthetic files with exactly the sections a case needs,
// and an independent computation of the code data from `readelf -lW`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/elf/elf.h"

// The synthetic-file records below are meant to be written with designated
// initializers that leave out what a case does not need; GCC 12 warns about
// every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorin::test {

// A small C program: prints a line and exits 0.
extern const std::string_view kHelloC;

struct ElfSample {
  std::string name;  // "native-pie", "native-nopie", "native-static", "i686-static", ...
  std::string path;
  int elfClass = 0;  // 1 for 32-bit, 2 for 64-bit
  int elfData = 0;   // 1 little-endian, 2 big-endian
  // How to run it: empty for a native program, else the qemu command line
  // to put in front of the path.
  std::vector<std::string> runner;
  // Prefix of the binutils that understand it: "" or "s390x-linux-gnu-"...
  std::string toolPrefix;
};

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Compiles source with compiler (a program on PATH) and extra flags into
// dir/name. Returns the path, or the compiler's complaint as an error.
Result<std::string> compileC(const std::string& dir, const std::string& name,
                             const std::string& compiler, const std::vector<std::string>& flags,
                             std::string_view source = kHelloC);

// The standard sample set: native PIE, non-PIE and static; i686 static and
// dynamic (32-bit little-endian); s390x static and dynamic (64-bit
// big-endian); powerpc static and dynamic (32-bit big-endian). Built once
// per build tree and shared by the test processes (do not modify them;
// copy first). Fails the calling test when a compiler is missing.
const std::vector<ElfSample>& elfSamples();
// One sample by name; aborts the test when absent.
const ElfSample& elfSample(std::string_view name);

// The ELF file at path, or null when the reader refuses it.
std::unique_ptr<elf::File> openElf(const std::string& path);

// Copies a file to dst (keeping its mode) and returns dst.
std::string copyFile(const std::string& src, const std::string& dst);

// The code data of an ELF file computed from `readelf -hlW` output and the
// file's bytes: the images of the loadable segments with the E flag, in
// table order, without the ELF header.
Result<Bytes> codeDataFromReadelf(const std::string& path);

// Zeroes e_shoff, e_shnum and e_shstrndx in place: the file then has no
// section header table (the program still runs).
void dropSectionHeaders(const std::string& path);

// Makes a native (64-bit little-endian) ELF file claim length bytes without
// storing them: its first executable loadable segment's file image then
// reaches to the end of the file, which is extended to length as a hole.
void claimHugeCodeSegment(const std::string& path, std::uint64_t length);

// Synthetic files. Sections are laid out behind the ELF header (and the
// program header table, if any) in the order given, each at its
// alignment; ".shstrtab" is added last unless a section of that name is
// given. Section 0 is the null section. Segments name their file ranges
// directly.
struct SynthSection {
  std::string name;
  std::uint32_t type = 1;  // SHT_PROGBITS
  std::uint64_t flags = 0;
  Bytes contents;
  std::uint64_t addralign = 1;
  // Override what the header says, e.g. to point past the end of the file.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> size;
};
struct SynthSegment {
  std::uint32_t type = 1;   // PT_LOAD
  std::uint32_t flags = 5;  // PF_R | PF_X
  std::uint64_t offset = 0;
  std::uint64_t filesz = 0;
};
struct SynthElf {
  int elfClass = 2;
  int elfData = 1;
  std::uint16_t type = 2;  // ET_EXEC
  std::vector<SynthSection> sections;
  std::vector<SynthSegment> segments;
  bool sectionTable = true;  // false: e_shoff, e_shnum, e_shstrndx are 0
  Bytes trailer;             // bytes behind everything
};
Bytes makeElf(const SynthElf& spec);

// Writes bytes to path (mode 0644) and returns path.
std::string writeBytes(const std::string& path, ByteSpan bytes);

}  // namespace quorin::test
