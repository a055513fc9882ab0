// The command-line conversation every program holds the same way: the
// parser says what went wrong, the program prints it. Help that was asked
// for goes whole to standard output, so that it can be paged or searched;
// a usage error is one line saying what is wrong followed by the usage,
// all on standard error, so that nothing of it mixes with a program's
// results.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/flags/flags.h"

namespace quorin::cmd {

// The header and the option list, on one stream.
inline void printUsage(const flags::FlagSet& fs, std::ostream& to) {
  to << fs.usageHeader() << fs.defaults();
  to.flush();
}

// What is wrong, then the usage. The caller exits with status 2.
inline void usageError(const flags::FlagSet& fs, std::string_view complaint, std::ostream& err) {
  err << complaint << '\n';
  printUsage(fs, err);
}

// Parses args; on kError prints the complaint and the usage text on err, on
// kHelp the usage text on out.
inline flags::Outcome parseArgs(flags::FlagSet& fs, std::span<const std::string> args,
                                std::ostream& out, std::ostream& err) {
  const flags::Outcome outcome = fs.parse(args);
  if (outcome == flags::Outcome::kError) usageError(fs, fs.complaint(), err);
  if (outcome == flags::Outcome::kHelp) printUsage(fs, out);
  return outcome;
}

inline flags::Outcome parseArgs(flags::FlagSet& fs, int argc, char** argv, std::ostream& out,
                                std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseArgs(fs, args, out, err);
}

}  // namespace quorin::cmd
