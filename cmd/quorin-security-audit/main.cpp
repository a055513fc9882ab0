// quorin-security-inspect: shows what the verifier decides about packages and
// ELF files and what their signatures hold, without telling anyone else.
#include <malloc.h>

#include "cmd/quorin-security-audit/audit.h"
#include "quorin/version.h"

int main(int argc, char** argv) {
  if (quorin::printVersionIfAsked(argc, argv, "quorin-security-inspect")) return 0;
  // A walk reads thousands of files whole, one after another. Their buffers
  // come from the heap and stay mapped once freed, rather than each being
  // mapped, faulted in page by page and unmapped again.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return quorin::inspect::run(argc, argv);
}
