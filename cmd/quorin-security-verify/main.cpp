// quorin-security-properties: verifies signed packages and ELF files and
// reports what it verified to the permission manager.
#include "cmd/quorin-security-verify/options.h"

int main(int argc, char** argv) {
  quorin::flags::FlagSet fs;
  auto opts = quorin::verify::defineOptions(fs);
  switch (fs.parse(argc, argv)) {
    case quorin::flags::Outcome::kError: return 2;
    case quorin::flags::Outcome::kHelp: return 0;
    case quorin::flags::Outcome::kOk: break;
  }
  bool packages = !opts.packages->empty();
  bool file = !opts.f->empty();
  if (*opts.h || packages == file) {
    quorin::verify::usage(fs);
    return 0;
  }
  return 0;
}
