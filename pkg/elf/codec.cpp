/*
 * Converts between raw ELF header bytes and host-order integers for either class and either byte
 * order. The class alone decides where a field lies, through the pos overloads, and the byte order
 * alone decides how its bytes are assembled, in load and store. The get and set templates join the
 * two steps, and the whole-header decoders go through get field by field. A codec holds just those
 * two settings and no buffer, so one instance can serve every header of a file.
 */
#include "pkg/elf/codec.h"

namespace quorin::elf {

// Anything but the two known values of each argument is turned away here, so the two booleans kept
// afterwards describe the file fully.
std::optional<Codec> Codec::fromIdent(int elfClass, int elfData) {
  if (elfClass != ELFCLASS32 && elfClass != ELFCLASS64) return std::nullopt;
  if (elfData != ELFDATA2LSB && elfData != ELFDATA2MSB) return std::nullopt;
  return Codec(elfClass == ELFCLASS64, elfData == ELFDATA2MSB);
}

// The ELF and section headers differ between the classes only in the width
// of their address-sized fields; the program header also moves p_flags.
FieldPos Codec::pos(EhdrField f) const {
  // Three address-sized fields start at offset 24, so each later offset shifts by 3 * w. Shstrndx,
  // for example, is at 38 + 24 = 62 in a 64-bit header and at 38 + 12 = 50 in a 32-bit one.
  const std::size_t w = is64_ ? 8 : 4;
  switch (f) {
    case EhdrField::Type:
      return {16, 2};
    case EhdrField::Machine:
      return {18, 2};
    case EhdrField::Version:
      return {20, 4};
    case EhdrField::Entry:
      return {24, w};
    case EhdrField::Phoff:
      return {24 + w, w};
    case EhdrField::Shoff:
      return {24 + 2 * w, w};
    case EhdrField::Flags:
      return {24 + 3 * w, 4};
    case EhdrField::Ehsize:
      return {28 + 3 * w, 2};
    case EhdrField::Phentsize:
      return {30 + 3 * w, 2};
    case EhdrField::Phnum:
      return {32 + 3 * w, 2};
    case EhdrField::Shentsize:
      return {34 + 3 * w, 2};
    case EhdrField::Shnum:
      return {36 + 3 * w, 2};
    case EhdrField::Shstrndx:
      return {38 + 3 * w, 2};
  }
  // Reached only for a value outside the enumerators. With size 0, load yields 0 and store writes
  // nothing.
  return {0, 0};
}

// Spelled out per class because one formula in the width cannot cover it: Flags is at 4 in the
// 64-bit layout but at 24 in the 32-bit one.
FieldPos Codec::pos(PhdrField f) const {
  if (is64_) {
    switch (f) {
      case PhdrField::Type:
        return {0, 4};
      case PhdrField::Flags:
        return {4, 4};
      case PhdrField::Offset:
        return {8, 8};
      case PhdrField::Vaddr:
        return {16, 8};
      case PhdrField::Paddr:
        return {24, 8};
      case PhdrField::Filesz:
        return {32, 8};
      case PhdrField::Memsz:
        return {40, 8};
      case PhdrField::Align:
        return {48, 8};
    }
  } else {
    switch (f) {
      case PhdrField::Type:
        return {0, 4};
      case PhdrField::Offset:
        return {4, 4};
      case PhdrField::Vaddr:
        return {8, 4};
      case PhdrField::Paddr:
        return {12, 4};
      case PhdrField::Filesz:
        return {16, 4};
      case PhdrField::Memsz:
        return {20, 4};
      case PhdrField::Flags:
        return {24, 4};
      case PhdrField::Align:
        return {28, 4};
    }
  }
  return {0, 0};
}

FieldPos Codec::pos(ShdrField f) const {
  // Flags to Size are four fields of this width, and so are the last two. Entsize thus ends at 16
  // + 6 * w: 64 or 40 bytes, the full entry size.
  const std::size_t w = is64_ ? 8 : 4;
  switch (f) {
    case ShdrField::Name:
      return {0, 4};
    case ShdrField::Type:
      return {4, 4};
    case ShdrField::Flags:
      return {8, w};
    case ShdrField::Addr:
      return {8 + w, w};
    case ShdrField::Offset:
      return {8 + 2 * w, w};
    case ShdrField::Size:
      return {8 + 3 * w, w};
    case ShdrField::Link:
      return {8 + 4 * w, 4};
    case ShdrField::Info:
      return {12 + 4 * w, 4};
    case ShdrField::Addralign:
      return {16 + 4 * w, w};
    case ShdrField::Entsize:
      return {16 + 5 * w, w};
  }
  return {0, 0};
}

std::uint64_t Codec::load(const std::uint8_t* base, FieldPos p) const {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < p.size; ++i) {
    // Step i takes the byte of significance i, counted from the field's far end when big-endian:
    // bytes 12 34 (hex) give 0x34, then 0x12 << 8, so 0x1234. The byte is widened before the
    // shift, which reaches 56 for an 8-byte field.
    v |= std::uint64_t{base[p.at + (bigEndian_ ? p.size - 1 - i : i)]} << (8 * i);
  }
  return v;
}

void Codec::store(std::uint8_t* base, FieldPos p, std::uint64_t v) const {
  for (std::size_t i = 0; i < p.size; ++i) {
    // Mirrors load, so a value that fits reads back unchanged. Higher bits are dropped without
    // notice: 0x12345 stored in a 2-byte field becomes 0x2345.
    base[p.at + (bigEndian_ ? p.size - 1 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

HeaderTables Codec::tables(const std::uint8_t* h) const {
  HeaderTables t;
  t.phoff = get(h, EhdrField::Phoff);
  t.shoff = get(h, EhdrField::Shoff);
  // The narrowing casts here and in the decoders below lose nothing, since pos gives these fields
  // exactly the width of their targets.
  t.phentsize = static_cast<std::uint16_t>(get(h, EhdrField::Phentsize));
  t.phnum = static_cast<std::uint16_t>(get(h, EhdrField::Phnum));
  t.shentsize = static_cast<std::uint16_t>(get(h, EhdrField::Shentsize));
  t.shnum = static_cast<std::uint16_t>(get(h, EhdrField::Shnum));
  t.shstrndx = static_cast<std::uint16_t>(get(h, EhdrField::Shstrndx));
  return t;
}

ProgramInfo Codec::program(const std::uint8_t* p) const {
  ProgramInfo ph;
  ph.type = static_cast<std::uint32_t>(get(p, PhdrField::Type));
  ph.flags = static_cast<std::uint32_t>(get(p, PhdrField::Flags));
  ph.offset = get(p, PhdrField::Offset);
  ph.vaddr = get(p, PhdrField::Vaddr);
  ph.paddr = get(p, PhdrField::Paddr);
  ph.filesz = get(p, PhdrField::Filesz);
  ph.memsz = get(p, PhdrField::Memsz);
  ph.align = get(p, PhdrField::Align);
  return ph;
}

SectionInfo Codec::section(const std::uint8_t* p) const {
  // An entry does not record its own position, so index stays 0 until the caller sets it.
  SectionInfo s;
  s.nameOffset = static_cast<std::uint32_t>(get(p, ShdrField::Name));
  s.type = static_cast<std::uint32_t>(get(p, ShdrField::Type));
  s.flags = get(p, ShdrField::Flags);
  s.addr = get(p, ShdrField::Addr);
  s.offset = get(p, ShdrField::Offset);
  s.size = get(p, ShdrField::Size);
  s.link = static_cast<std::uint32_t>(get(p, ShdrField::Link));
  s.info = static_cast<std::uint32_t>(get(p, ShdrField::Info));
  s.addralign = get(p, ShdrField::Addralign);
  s.entsize = get(p, ShdrField::Entsize);
  return s;
}

}  // namespace quorin::elf
