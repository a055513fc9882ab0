// Feeds arbitrary bytes through what the verifier does with an ELF file it
// is given: open, placement, code data, the signature, the appended
// signature, the entry point check and the loader image digest. Every input
// must end in a status or an error value, never a crash, a read out of
// bounds, a hang or an allocation the input merely claims, and a File that
// holds a copy of the input answers as one that reads it. The input lives
// in a memory file.
#include <cstdint>

#include "fuzz/mem_file.h"
#include "pkg/elf/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorin::fuzz::MemFile in("elf-fuzz");
  if (!in.fill(data, size)) return 0;

  auto opened = quorin::elf::File::open(in.path);
  if (!opened) return 0;
  const quorin::elf::File& file = *opened;
  auto code = file.codeData();
  if (code.ok() && code->size() > size) __builtin_trap();  // more code than file
  auto sig = file.signature();
  if (sig.ok() && sig->bytes && sig->bytes->size() > size) __builtin_trap();
  auto appended = file.appendedSignature();
  if (appended && appended->size() > size) __builtin_trap();
  (void)file.lastSectionIndex(".sig");
  // What the binding and the entry check read: the program's start and the
  // loader image, for both places a signature may go.
  // Refused only when there is an entry point and code it could miss.
  if (!file.entryInCodeData() && (file.entry() == 0 || (code.ok() && code->empty()))) {
    __builtin_trap();
  }
  for (auto placement : {quorin::elf::Placement::Section, quorin::elf::Placement::Appended}) {
    auto image = file.loaderImageSha256(placement);
    if (image.ok() && image->size() != 32) __builtin_trap();
  }
  // Everything in front of an appended signature: never more than the file.
  auto front = file.frontSha256();
  if (!front || front->size() != 32) __builtin_trap();
  // Read whole when opened, the same file gives the same answers.
  auto copied = quorin::elf::File::open(in.path, size);
  if (!copied || !copied->whole()) __builtin_trap();
  auto same = [](const quorin::Result<quorin::Bytes>& a, const quorin::Result<quorin::Bytes>& b) {
    return a.ok() == b.ok() && (!a.ok() || *a == *b);
  };
  if (copied->appendedSignature() != appended || !same(copied->frontSha256(), front) ||
      !same(copied->codeDataSha256(), file.codeDataSha256())) {
    __builtin_trap();
  }
  return 0;
}
