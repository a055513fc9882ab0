// The signing tool's options and usage text.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/flags/flags.h"

namespace quorin::sign {

struct SignOptions {
  const std::string* f = nullptr;
  const bool* h = nullptr;
  const std::string* conf = nullptr;
  const std::int64_t* tsa = nullptr;
  const std::string* extend = nullptr;
};

// Registers the options on fs and installs the usage printer.
SignOptions defineOptions(flags::FlagSet& fs);
void usage(flags::FlagSet& fs);

}  // namespace quorin::sign
