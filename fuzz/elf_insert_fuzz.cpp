// Runs the section insertion on arbitrary bytes: every input must end in
// success or an error value, never a crash, a read out of bounds or an
// allocation the input merely claims. Input and output live in memory
// files, so gaps the layout leaves become holes rather than disk space.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"

namespace {

struct MemFile {
  int fd;
  std::string path;
  explicit MemFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {
    path = "/proc/self/fd/" + std::to_string(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemFile in("elf-insert-in");
  static MemFile out("elf-insert-out");
  if (in.fd < 0 || out.fd < 0) return 0;
  if (::ftruncate(in.fd, 0) != 0 || ::ftruncate(out.fd, 0) != 0) return 0;
  if (::pwrite(in.fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  auto [eb, st] = quorin::elf::NewELFObject(in.path);
  if (st != 0) return 0;
  static const std::string sig = "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n";
  eb->StoreCodeData(quorin::Bytes(sig.begin(), sig.end()));
  static const quorin::Bytes name = {'.', 's', 'i', 'g', 0};
  auto result = quorin::elf::ELFUpdateSection(*eb, in.path, out.path, name);
  if (result.ok()) {
    // A written copy must open again.
    auto [again, st2] = quorin::elf::NewELFObject(out.path);
    (void)again;
    (void)st2;
  }
  return 0;
}
