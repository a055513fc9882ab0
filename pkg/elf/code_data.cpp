// The code data that gets signed, and section contents by name.
#include <cstdio>

#include "pkg/elf/elf.h"
#include "pkg/overflow/overflow.h"

namespace quorin::elf {

Result<Bytes> ELFBlock::ExtractCodeData() const {
  return overflow::guarded([&]() -> Result<Bytes> {
    const std::uint64_t h = getEhdrsz();
    auto fileLen = ELFObj.fileSize();
    if (!fileLen) return Error(kExtractCodeDataError);
    Bytes out;
    for (const auto& p : ELFObj.progs) {
      if (p.type != PT_LOAD || (p.flags & PF_X) == 0) continue;
      std::uint64_t from = 0;
      std::uint64_t len = p.filesz;
      if (p.offset < h) {
        // The segment starts inside the ELF header, whose e_shoff and
        // e_shnum change when a section is inserted: leave the header out.
        len = overflow::Subu64panic(overflow::Addu64panic(p.offset, p.filesz), h);
        from = h - p.offset;
      }
      if (len == 0) continue;
      // The image must lie inside the file before it gets a buffer: the
      // sizes come from the file and may be anything.
      if (from > p.filesz || len > p.filesz - from) return Error(kExtractCodeDataError);
      if (!ELFObj.inFile(overflow::Addu64panic(p.offset, from), len))
        return Error(kExtractCodeDataError);
      // Segments may overlap, so each fitting the file does not bound the
      // sum: a crafted table of many entries covering the whole file would
      // otherwise ask for its length times their number. Sound files never
      // carry more code than file.
      if (len > *fileLen - out.size()) return Error(kExtractCodeDataError);
      std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(len));
      auto got = ELFObj.readSegment(p, from, std::span(out).subspan(at));
      if (!got || *got != len) return Error(kExtractCodeDataError);
    }
    return out;
  });
}

Result<Bytes> ELFBlock::ExtractSectionData(std::string_view name) const {
  const SectionInfo* s = ELFObj.section(name);
  if (!s) return Error(std::string(kSecNameDataError) + std::string(name));
  auto data = ELFObj.sectionData(*s);
  if (!data) {
    std::fwrite(kSwitchBytesText.data(), 1, kSwitchBytesText.size(), stdout);
    std::fflush(stdout);
    return Error(kSwitchBytesError);
  }
  return data;
}

std::int64_t ELFBlock::findSectionIndex(std::string_view name) const {
  std::int64_t found = 0;
  for (const auto& s : ELFObj.sections)
    if (s.name == name) found = static_cast<std::int64_t>(s.index);
  return found;
}

}  // namespace quorin::elf
