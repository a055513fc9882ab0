// ELF header fields in a file's own class and byte order. The parser, the
// section insertion, the loader-image digest and the tests all read and
// write the ELF, program and section headers through this one table of
// field positions, so a 32-bit or big-endian file cannot be decoded one way
// in one place and another way elsewhere.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorin::elf {

// Where a field lies inside its header, and how wide it is.
struct FieldPos {
  std::size_t at;
  std::size_t size;
};

enum class EhdrField {
  Type,
  Machine,
  Version,
  Entry,
  Phoff,
  Shoff,
  Flags,
  Ehsize,
  Phentsize,
  Phnum,
  Shentsize,
  Shnum,
  Shstrndx
};
enum class PhdrField { Type, Flags, Offset, Vaddr, Paddr, Filesz, Memsz, Align };
enum class ShdrField { Name, Type, Flags, Addr, Offset, Size, Link, Info, Addralign, Entsize };

// One program header entry, values in host order.
struct ProgramInfo {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t paddr = 0;
  std::uint64_t filesz = 0;
  std::uint64_t memsz = 0;
  std::uint64_t align = 0;
};

// One section header entry, values in host order; the name is filled in
// from the name table by the parser.
struct SectionInfo {
  std::size_t index = 0;
  std::string name;
  std::uint32_t nameOffset = 0;  // sh_name
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t addralign = 0;
  std::uint64_t entsize = 0;
  // The number of bytes the section occupies in the file.
  std::uint64_t fileSize() const { return type == SHT_NOBITS ? 0 : size; }
  // Whether the section is loaded into memory. Flags in the processor's
  // own range count as loaded, since nothing here knows what they mean.
  bool loaded() const {
    constexpr std::uint64_t kMaskProc = 0xf0000000;
    return (flags & (SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR)) != 0 ||
           (flags & kMaskProc) == kMaskProc;
  }
};

// The ELF header's fields that locate the two header tables, as stored:
// extended numbering is not resolved here.
struct HeaderTables {
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
  std::uint16_t shentsize = 0;
  std::uint16_t shnum = 0;
  std::uint16_t shstrndx = 0;
};

class Codec {
 public:
  constexpr Codec(bool is64, bool bigEndian) : is64_(is64), bigEndian_(bigEndian) {}
  // The codec named by e_ident; none for a class or encoding other than
  // the two of each that exist.
  static std::optional<Codec> fromIdent(int elfClass, int elfData);

  bool is64() const { return is64_; }
  bool bigEndian() const { return bigEndian_; }
  int elfClass() const { return is64_ ? ELFCLASS64 : ELFCLASS32; }

  std::size_t ehdrSize() const { return is64_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr); }
  std::size_t phdrSize() const { return is64_ ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr); }
  std::size_t shdrSize() const { return is64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr); }

  FieldPos pos(EhdrField f) const;
  FieldPos pos(PhdrField f) const;
  FieldPos pos(ShdrField f) const;

  // A field of a header starting at base; base must hold the whole header.
  template <class F>
  std::uint64_t get(const std::uint8_t* base, F f) const {
    return load(base, pos(f));
  }
  template <class F>
  void set(std::uint8_t* base, F f, std::uint64_t v) const {
    store(base, pos(f), v);
  }

  std::uint64_t load(const std::uint8_t* base, FieldPos p) const;
  void store(std::uint8_t* base, FieldPos p, std::uint64_t v) const;

  HeaderTables tables(const std::uint8_t* ehdr) const;
  ProgramInfo program(const std::uint8_t* phdr) const;
  SectionInfo section(const std::uint8_t* shdr) const;

 private:
  bool is64_;
  bool bigEndian_;
};

}  // namespace quorin::elf
