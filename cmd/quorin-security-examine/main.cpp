// quorin-security-inspect: shows what the verifier decides about packages and
// ELF files and what their signatures hold, without telling anyone else.
#include "cmd/quorin-security-examine/examine.h"
#include "quorin/version.h"

int main(int argc, char** argv) {
  if (quorin::printVersionIfAsked(argc, argv, "quorin-security-inspect")) return 0;
  return quorin::inspect::run(argc, argv);
}
