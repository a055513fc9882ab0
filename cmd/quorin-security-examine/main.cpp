// quorin-security-inspect: shows what the verifier decides about packages and
// ELF files and what their signatures hold, without telling anyone else.
#include "cmd/quorin-security-examine/examine.h"

int main(int argc, char** argv) { return quorin::inspect::run(argc, argv); }
