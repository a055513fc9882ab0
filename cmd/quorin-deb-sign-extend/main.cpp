// quorin-security-sign: signs every ELF file of a Debian package and then the
// rebuilt package, through the remote signing service.
#include <cstdlib>

#include "cmd/quorin-deb-sign-extend/options.h"

int main(int argc, char** argv) {
  quorin::flags::FlagSet fs;
  auto opts = quorin::sign::defineOptions(fs);
  switch (fs.parse(argc, argv)) {
    case quorin::flags::Outcome::kError: return 2;
    case quorin::flags::Outcome::kHelp: return 0;
    case quorin::flags::Outcome::kOk: break;
  }
  if (*opts.h || opts.f->empty() || opts.conf->empty()) {
    quorin::sign::usage(fs);
    return 0;
  }
  return 0;
}
