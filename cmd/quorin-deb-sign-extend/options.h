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

// Registers the options and the usage header on fs.
SignOptions defineOptions(flags::FlagSet& fs);
// The usage text on standard output and error.
void usage(const flags::FlagSet& fs);

}  // namespace quorin::sign
