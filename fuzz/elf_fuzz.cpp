// Feeds arbitrary bytes through what the verifier does with an ELF file it
// is given: open, placement, code data, the ".sig" section, the appended
// signature, the entry point check and the loader image digest. Every input
// must end in a status or an error value, never a crash, a read out of
// bounds, a hang or an allocation the input merely claims. The input lives
// in a memory file.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pkg/elf/elf.h"

namespace {

struct MemFile {
  int fd;
  std::string path;
  explicit MemFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {
    path = "/proc/self/fd/" + std::to_string(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The open failures write their texts to standard output, once per input.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemFile in("elf-fuzz");
  if (in.fd < 0) return 0;
  if (::ftruncate(in.fd, 0) != 0) return 0;
  if (::pwrite(in.fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  auto [eb, st] = quorin::elf::NewELFObject(in.path);
  if (st != 0) return 0;
  int version = eb->CheckSignVersion();
  auto code = eb->ExtractCodeData();
  if (code.ok() && code->size() > size) __builtin_trap();  // more code than file
  auto sig = eb->ExtractSectionData(".sig");
  auto [appended, found] = eb->ExtraSignatureV2();
  if (appended.size() > size) __builtin_trap();
  (void)version;
  (void)sig;
  (void)found;
  (void)eb->findSectionIndex(".sig");
  // What the binding and the entry check read: the program's start and the
  // loader image, for both places a signature may go.
  // Refused only when there is an entry point and code it could miss.
  if (!eb->EntryInCodeData() && (eb->ELFObj.entry == 0 || (code.ok() && code->empty()))) {
    __builtin_trap();
  }
  for (auto placement :
       {quorin::elf::SignaturePlacement::kSection, quorin::elf::SignaturePlacement::kAppended}) {
    auto image = eb->LoaderImageSha256(placement);
    if (image.ok() && image->size() != 32) __builtin_trap();
  }
  (void)eb->readEhdr();
  return 0;
}
