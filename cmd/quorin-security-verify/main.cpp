// quorin-security-properties: verifies signed packages and ELF files and
// reports what it verified to the permission manager.
#include "cmd/quorin-security-verify/verify.h"
#include "quorin/version.h"

int main(int argc, char** argv) {
  if (quorin::printVersionIfAsked(argc, argv, "quorin-security-properties")) return 0;
  quorin::verify::startUp();
  return quorin::verify::run(argc, argv);
}
