// quorin-security-properties: verifies signed packages and ELF files and
// reports what it verified to the permission manager.
#include "cmd/quorin-security-verify/verify.h"

int main(int argc, char** argv) {
  quorin::verify::startUp();
  return quorin::verify::run(argc, argv);
}
