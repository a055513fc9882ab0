// The command-line conversation every program holds the same way: the
// parser says what went wrong, the program prints it. The usage text is the
// header on standard output, flushed, then the option list on standard
// error; a parse error's complaint comes first, on standard error.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "pkg/flags/flags.h"

namespace quorin::cmd {

inline void printUsage(const flags::FlagSet& fs, std::ostream& out, std::ostream& err) {
  out << fs.usageHeader();
  out.flush();
  err << fs.defaults();
}

// Parses args; on kError prints the complaint and the usage text, on kHelp
// the usage text.
inline flags::Outcome parseArgs(flags::FlagSet& fs, std::span<const std::string> args,
                                std::ostream& out, std::ostream& err) {
  const flags::Outcome outcome = fs.parse(args);
  if (outcome == flags::Outcome::kError) err << fs.complaint() << '\n';
  if (outcome != flags::Outcome::kOk) printUsage(fs, out, err);
  return outcome;
}

inline flags::Outcome parseArgs(flags::FlagSet& fs, int argc, char** argv, std::ostream& out,
                                std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseArgs(fs, args, out, err);
}

}  // namespace quorin::cmd
