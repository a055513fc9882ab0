// The signing tool's options and usage text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/flags/flags.h"

namespace quorin::sign {

struct SignOptions {
  const std::string* f = nullptr;
  const bool* h = nullptr;
  const std::string* conf = nullptr;
  const std::int64_t* tsa = nullptr;
  const std::string* extend = nullptr;
  const std::string* o = nullptr;          // the output package's path
  const std::string* outputDir = nullptr;  // the directory it goes into
  const bool* checkService = nullptr;
};

// Where the configuration is when --conf does not say: the environment
// variable, else the system-wide file.
inline constexpr const char* kConfigEnv = "QUORIN_SIGN_CONFIG";
inline constexpr const char* kDefaultConfig = "/etc/quorin/sign.yaml";

// Registers the options and the usage header on fs.
SignOptions defineOptions(flags::FlagSet& fs);
// Why the parsed options and the arguments left after them name no run, as
// a line without the program's name; empty when they do.
std::string usageComplaint(const SignOptions& opts, const std::vector<std::string>& rest);

}  // namespace quorin::sign
