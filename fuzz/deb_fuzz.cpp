// The package container on arbitrary bytes: the in-place digest plan, the
// member extraction and the signature detection.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "pkg/deb/ar_scan.h"
#include "pkg/deb/deb.h"
#include "pkg/sys/sys.h"

namespace {

int memoryFile() {
  static int fd = ::memfd_create("deb_fuzz", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin;
  int fd = memoryFile();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size && !sys::writeFull(fd, data, size).ok()) return 0;
  ::lseek(fd, 0, SEEK_SET);

  auto plan = deb::planPackageDigest(fd, deb::readArTable(fd, size));
  for (const auto& m : {plan.control, plan.data}) {
    if (m && (m->offset > size || m->size > size - m->offset)) __builtin_trap();
  }

  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto deb = deb::Package::open(path);
  if (!deb) __builtin_trap();
  auto signs = deb->signMembers();
  if (signs.sign && signs.sign->size() > size) __builtin_trap();
  (void)deb->extract("control.tar.xz");
  // The digest itself only when the archive is read in place: the other
  // forms run ar, which is not what is being fuzzed here.
  if (plan.kind != deb::DigestPlan::kUnpack) {
    auto r = deb->packageDigest("/nonexistent");
    if (plan.kind == deb::DigestPlan::kFails && r.ok()) __builtin_trap();
    if (plan.kind == deb::DigestPlan::kMembers &&
        (!r.ok() || r->size() != 64u * ((plan.control ? 1 : 0) + (plan.data ? 1 : 0)))) {
      __builtin_trap();
    }
  }
  return 0;
}
