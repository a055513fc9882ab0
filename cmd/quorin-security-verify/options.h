// The verification tool's options and usage text.
#pragma once

#include <string>

#include "pkg/flags/flags.h"

namespace quorin::verify {

struct VerifyOptions {
  const bool* h = nullptr;
  const std::string* packages = nullptr;
  const std::string* f = nullptr;
  const bool* requireContentBinding = nullptr;
};

// Registers the options on fs and installs the usage printer.
VerifyOptions defineOptions(flags::FlagSet& fs);
void usage(flags::FlagSet& fs);

}  // namespace quorin::verify
