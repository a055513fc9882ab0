// The command-line option parser both programs share.
//
// Syntax: one or two leading dashes; a value as the next argument or after
// "="; a boolean switch bare or as -name=VALUE; parsing stops at the first
// non-option, at a lone "-", or after "--" (with setOptionsAnywhere, only
// after "--": the non-options before it are arguments, in their order); the
// last occurrence wins unless the option is marked once(). An undefined
// -help/--help (or -h) asks for the usage text. Complaints name an option
// with the dashes it was typed with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::flags {

enum class Kind { kBool, kString, kInt };

struct Flag {
  std::string name;
  std::string usage;
  Kind kind;
  bool boolValue = false;
  std::string stringValue;
  std::int64_t intValue = 0;
  std::string defaultText;  // as the value was given, for the option list
  bool once = false;        // a second occurrence is an error, not a new value
  bool seen = false;        // given in the current parse
};

enum class Outcome { kOk, kHelp, kError };

class FlagSet {
 public:
  FlagSet();

  // Definitions return a pointer that stays valid for the set's lifetime.
  const bool* boolOption(const std::string& name, bool def, const std::string& usage);
  const std::string* stringOption(const std::string& name, const std::string& def,
                                  const std::string& usage);
  const std::int64_t* intOption(const std::string& name, std::int64_t def,
                                const std::string& usage);

  // A second occurrence of the option is refused rather than replacing the
  // first, where a silently dropped value would do the wrong thing.
  void once(const std::string& name);

  // The text shown above the option list in the usage text.
  void setUsageHeader(std::string header) { header_ = std::move(header); }
  const std::string& usageHeader() const { return header_; }

  // Options may also follow arguments: `prog PATH --json` is a switch, not a
  // second path. Off by default, since a program that runs another command
  // with its arguments must stop at the first one.
  void setOptionsAnywhere(bool anywhere) { optionsAnywhere_ = anywhere; }

  // Parses the arguments after the program name. kError leaves the reason
  // in complaint(); kHelp means the usage text was asked for. The program
  // prints both (exit statuses 2 and 0).
  Outcome parse(std::span<const std::string> args);
  Outcome parse(int argc, char** argv);

  // Why the last parse failed, one line without its end; empty otherwise.
  const std::string& complaint() const { return complaint_; }

  // Arguments left after parsing stopped.
  const std::vector<std::string>& args() const { return rest_; }

  // The option list, sorted by name, in the customary layout: one or more
  // lines per option, each ending in a line feed.
  std::string defaults() const;

 private:
  Flag& define(const std::string& name, Kind kind, const std::string& usage);
  Outcome fail(std::string message);

  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::string header_;
  std::string complaint_;
  bool optionsAnywhere_ = false;
};

// The value in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t
// \v, \xNN for other control bytes and for bytes that are not valid UTF-8;
// printable UTF-8 as it is.
std::string quote(std::string_view s);

// Strict integer syntax: optional sign, then decimal, 0x/0o/0b prefixed, or
// leading-0 octal, with "_" allowed between digits when a prefix is given.
// The value, or the error "parse error" or "value out of range".
Result<std::int64_t> parseInt(std::string_view s);
// 1 t T TRUE true True / 0 f F FALSE false False; anything else: nullopt.
std::optional<bool> parseBool(std::string_view s);

}  // namespace quorin::flags
