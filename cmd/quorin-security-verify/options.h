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
  const bool* allowUnbound = nullptr;
};

// Registers the options and the usage header on fs.
VerifyOptions defineOptions(flags::FlagSet& fs);

}  // namespace quorin::verify
