// The command-line option parser both programs share.
//
// Syntax: one or two leading dashes; a value as the next argument or after
// "="; a boolean switch bare or as -name=VALUE; parsing stops at the first
// non-option, at a lone "-", or after "--"; the last occurrence wins. An
// undefined -help/--help (or -h) asks for the usage text.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
};

enum class Outcome { kOk, kHelp, kError };

class FlagSet {
 public:
  FlagSet();

  // Definitions return a pointer that stays valid for the set's lifetime.
  const bool* Bool(const std::string& name, bool def, const std::string& usage);
  const std::string* String(const std::string& name, const std::string& def,
                            const std::string& usage);
  const std::int64_t* Int(const std::string& name, std::int64_t def, const std::string& usage);

  // The usage printer, called on -help and after every parse error.
  void setUsage(std::function<void(FlagSet&)> usage) { usage_ = std::move(usage); }
  // Where the usage header goes (out) and where the option list and the
  // parser's complaints go (err). Default: standard output and error.
  void setOutput(std::ostream& out, std::ostream& err);
  std::ostream& out() { return *out_; }
  std::ostream& err() { return *err_; }

  // Parses the arguments after the program name. On kError the complaint
  // and the usage text have been printed (exit status 2); on kHelp the usage
  // text has been printed (exit status 0).
  Outcome parse(std::span<const std::string> args);
  Outcome parse(int argc, char** argv);

  // Arguments left after parsing stopped.
  const std::vector<std::string>& args() const { return rest_; }

  // Writes the option list, sorted by name, in the customary layout.
  void printDefaults(std::ostream& os) const;

 private:
  Flag& define(const std::string& name, Kind kind, const std::string& usage);
  bool fail(const std::string& message);

  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::function<void(FlagSet&)> usage_;
  std::ostream* out_;
  std::ostream* err_;
};

// The value in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t
// \v, \xNN for other control bytes and for bytes that are not valid UTF-8;
// printable UTF-8 as it is.
std::string quote(std::string_view s);

// Strict integer syntax: optional sign, then decimal, 0x/0o/0b prefixed, or
// leading-0 octal, with "_" allowed between digits when a prefix is given.
// Returns "" on success, else "parse error" or "value out of range".
std::string parseInt(std::string_view s, std::int64_t& out);
// 1 t T TRUE true True / 0 f F FALSE false False.
bool parseBool(std::string_view s, bool& out);

}  // namespace quorin::flags
