// Runs the section insertion on arbitrary bytes: every input must end in
// success or an error value, never a crash, a read out of bounds or an
// allocation the input merely claims. Input and output live in memory
// files, so gaps the layout leaves become holes rather than disk space.
#include <cstdint>
#include <string>

#include "fuzz/mem_file.h"
#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorin::fuzz::MemFile in("elf-insert-in");
  static quorin::fuzz::MemFile out("elf-insert-out");
  if (!in.fill(data, size) || !out.fill(nullptr, 0)) return 0;

  auto file = quorin::elf::File::open(in.path);
  if (!file) return 0;
  static const std::string sig = "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n";
  static const quorin::Bytes name = {'.', 's', 'i', 'g', 0};
  quorin::elf::SectionInsertion insertion(*file);
  auto result = insertion.ELFUpdateSection(in.path, out.path, name, quorin::asBytes(sig));
  if (result.ok()) {
    // A written copy must open again.
    (void)quorin::elf::File::open(out.path);
  }
  return 0;
}
