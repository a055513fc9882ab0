// The package layout check on arbitrary bytes. The check exists so that
// the package digest covers exactly the two members the installer reads;
// when it passes, the ranges it reports must lie inside the input, carry
// the installer's names, come in the installer's order, and be the very
// ranges the digest plan and the member extraction use. Whatever the
// input, every reader chooses members of the one header table at the
// table's offsets.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "pkg/deb/ar_cursor.h"
#include "pkg/deb/ar_scan.h"
#include "pkg/sys/sys.h"
#include "tests/support/ar_agreement.h"

namespace {

int memoryFile() {
  static int fd = ::memfd_create("deb_layout_fuzz", MFD_CLOEXEC);
  return fd;
}

bool same(const quorin::deb::MemberRange& a, const quorin::deb::MemberRange& b) {
  return a.offset == b.offset && a.size == b.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin;
  int fd = memoryFile();
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return 0;
  if (size && !sys::writeFull(fd, data, size).ok()) return 0;

  const auto table = deb::readArTable(fd, size);
  if (!test::readersDisagree(fd, table).empty()) __builtin_trap();

  auto layout = deb::checkInstallerLayout(table);
  if (!layout) return 0;
  const auto& control = layout->control;
  const auto& dataMember = layout->data;
  for (const auto* m : {&control, &dataMember}) {
    if (m->offset > size || m->size > size - m->offset) __builtin_trap();
  }
  if (!control.name.starts_with("control.tar") || !dataMember.name.starts_with("data.tar")) {
    __builtin_trap();
  }
  // The data member's header follows the control member's content.
  if (control.offset + control.size > dataMember.offset) __builtin_trap();

  auto plan = deb::planPackageDigest(fd, table);
  if (plan.kind == deb::DigestPlan::kMembers) {
    if (!plan.control || !plan.data) __builtin_trap();
    if (!same(*plan.control, control) || !same(*plan.data, dataMember)) __builtin_trap();
  }
  // Members are extracted by name; the first of that name is the one checked.
  for (const auto* m : {&control, &dataMember}) {
    auto found = deb::findMember(table, m->name);
    if (!found || !same(*found, *m)) __builtin_trap();
  }
  return 0;
}
