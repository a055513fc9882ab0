/*
 * Matches command-line arguments against a table of defined options, with the quoting and number
 * syntax this needs. Each definition stores a heap-allocated Flag under its name and hands the
 * caller a pointer to the value field inside it. parse later writes to that same field, so the
 * order is definitions, then once(), then parse, then reads through the pointers. Values are
 * converted by parseBool and parseInt, a refusal is recorded by fail with the offending text
 * passed through quote, and defaults prints the table as help.
 */
#include "pkg/flags/flags.h"

#include <limits>

namespace quorin::flags {
namespace {

// parse appends these texts to its own complaint, as in: invalid value "x" for flag -n: parse
// error.
constexpr char kSyntax[] = "parse error";
constexpr char kRange[] = "value out of range";

}  // namespace

FlagSet::FlagSet() = default;

// Define each name once: a second definition replaces the stored Flag and destroys the earlier
// one, along with the field its caller points to.
Flag& FlagSet::define(const std::string& name, Kind kind, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = usage;
  f->kind = kind;
  Flag& ref = *f;
  flags_[name] = std::move(f);
  return ref;
}

const bool* FlagSet::boolOption(const std::string& name, bool def, const std::string& usage) {
  Flag& f = define(name, Kind::kBool, usage);
  f.boolValue = def;
  // Kept apart from the value because parse overwrites the value, while the help must still show
  // the default.
  f.defaultText = def ? "true" : "false";
  return &f.boolValue;
}

const std::string* FlagSet::stringOption(const std::string& name, const std::string& def,
                                         const std::string& usage) {
  Flag& f = define(name, Kind::kString, usage);
  f.stringValue = def;
  f.defaultText = def;
  return &f.stringValue;
}

const std::int64_t* FlagSet::intOption(const std::string& name, std::int64_t def,
                                       const std::string& usage) {
  Flag& f = define(name, Kind::kInt, usage);
  f.intValue = def;
  f.defaultText = std::to_string(def);
  return &f.intValue;
}

// Must follow the definition; a name not in the table is ignored without a word.
void FlagSet::once(const std::string& name) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second->once = true;
}

Outcome FlagSet::fail(std::string message) {
  complaint_ = std::move(message);
  return Outcome::kError;
}

Outcome FlagSet::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

// Resets the leftovers, the complaint and the seen marks, but not the values: an option absent
// from this parse keeps what it had. On kHelp or kError, options handled before the stop have
// already been stored and the remaining arguments are not collected.
Outcome FlagSet::parse(std::span<const std::string> args) {
  std::size_t i = 0;
  rest_.clear();
  complaint_.clear();
  for (auto& [name, f] : flags_) f->seen = false;
  while (i < args.size()) {
    const std::string& s = args[i];
    // The size test makes an empty argument and a lone "-" non-options. Breaking without advancing
    // i leaves this argument to be the first one collected at the end.
    if (s.size() < 2 || s[0] != '-') {
      if (!optionsAnywhere_) break;
      rest_.push_back(s);
      ++i;
      continue;
    }
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        // Steps past "--" so that it does not show up among the leftover arguments.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Refuses forms such as "---x", "-=5" and "--=5".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-o=a=b" gives the value "a=b". "-o=" counts as having a
    // value, an empty one, and so does not consume the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const std::string typed = s.substr(0, dashes) + name;
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for undefined names, so a program may define its own "h" or "help".
      if (name == "help" || name == "h") return Outcome::kHelp;
      return fail("flag provided but not defined: " + typed);
    }
    Flag& f = *it->second;
    if (f.once && f.seen) return fail("flag provided twice: " + typed);
    f.seen = true;
    // A switch never takes the next argument: in "-v false" the word "false" is a non-option, and
    // only "-v=false" turns the switch off.
    if (f.kind == Kind::kBool) {
      if (hasValue) {
        auto b = parseBool(value);
        if (!b)
          return fail("invalid boolean value " + quote(value) + " for " + typed + ": parse error");
        f.boolValue = *b;
      } else {
        f.boolValue = true;
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" gives -5 and "-o --" stores
    // "--" as the value.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: " + typed);
    if (f.kind == Kind::kString) {
      f.stringValue = value;
    } else {
      auto v = parseInt(value);
      if (!v) {
        return fail("invalid value " + quote(value) + " for flag " + typed + ": " +
                    v.error().message());
      }
      f.intValue = *v;
    }
  }
  // Adds whatever lies behind the point where the loop stopped; when it ran to the end, i equals
  // the size and nothing is added.
  rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

// An integer option n with default 5 gives "  -n int", its help on the next line, then " (default
// 5)". A one-letter switch is just four characters long, "  -v", and keeps its help beside it.
std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // A short entry keeps its help on the same line; longer ones start the
    // help on the next line, every help line indented by four blanks and a tab.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Whether the default is the zero value; the value a flag has now does not matter.
    bool zero = (f->kind == Kind::kBool && f->defaultText == "false") ||
                (f->kind == Kind::kString && f->defaultText.empty()) ||
                (f->kind == Kind::kInt && f->defaultText == "0");
    if (!zero) {
      line += f->kind == Kind::kString ? " (default " + quote(f->defaultText) + ")"
                                       : " (default " + f->defaultText + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hexByte = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  };
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hexByte(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is escaped byte by byte.
    std::size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // A length of 0 means c cannot start a sequence, for instance a stray continuation byte; the
    // second test catches a sequence cut off by the end of the string.
    bool valid = len != 0 && i + len <= s.size();
    std::uint32_t cp = 0;
    if (valid) {
      // The shift leaves just the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2,
      // 3 and 4. For C3 A9 this gives 3, and the next byte makes it (3 << 6) | 0x29 = 0xe9.
      cp = c & (0x7f >> len);
      for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
    }
    if (valid) {
      // Smallest code point that needs each length, indexed by len. It rejects overlong forms such
      // as C0 80, which decodes to 0; the other tests reject surrogates and values beyond
      // Unicode's range.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!valid) {
      // Only the first byte is consumed, so the bytes after it are examined afresh and a valid
      // character following a broken one survives.
      hexByte(c);
      ++i;
      continue;
    }
    if (cp < 0xa0) {  // C1 controls are not printable
      out += "\\u00";
      out += kHex[(cp >> 4) & 0xf];
      out += kHex[cp & 0xf];
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// The sign is taken off first, then the prefix picks the base, then digits accumulate in 128 bits
// and are compared with the limit for that sign. "0x1F" gives 31, "-010" gives -8.
Result<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return Error(kSyntax);
  bool neg = false;
  std::string_view d = s;
  if (d[0] == '+' || d[0] == '-') {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return Error(kSyntax);
  unsigned base = 10;
  bool prefixed = false;
  if (d[0] == '0' && d.size() > 1) {
    // Setting bit 0x20 lowers the letter, so "0X", "0O" and "0B" work too.
    char p = static_cast<char>(d[1] | 0x20);
    if (p == 'x') {
      base = 16;
      d.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o') {
      base = 8;
      d.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b') {
      base = 2;
      d.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      d.remove_prefix(1);
      prefixed = true;  // the leading 0 counts as a prefix digit for "_"
    }
  }
  // Underscores only between digits or between the prefix and a digit.
  bool sawDigit = false;
  // Starting as if a digit had been read lets "0x_1" pass; without a prefix every underscore is
  // refused, so "1_000" is a syntax error.
  char last = prefixed ? '0' : '!';
  unsigned __int128 acc = 0;
  // The negative range reaches one further, so -9223372036854775808 is accepted while the same
  // digits without the sign are out of range.
  const unsigned __int128 limit =
      neg ? static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
          : static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  bool overflow = false;
  for (char c : d) {
    if (c == '_') {
      if (!prefixed || last == '_') return Error(kSyntax);
      last = '_';
      continue;
    }
    unsigned v;
    if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      v = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return Error(kSyntax);
    }
    if (v >= base) return Error(kSyntax);
    sawDigit = true;
    last = '0';
    // Once over the limit, accumulation stops, which keeps acc from wrapping, but the scan goes
    // on: a bad character later in the text is still reported as a parse error rather than a range
    // error.
    if (!overflow) {
      acc = acc * base + v;
      if (acc > limit) overflow = true;
    }
  }
  if (last == '_') return Error(kSyntax);
  if (!sawDigit && base != 8) return Error(kSyntax);  // "0x" alone; a lone "0" is fine
  if (overflow) return Error(kRange);
  // Negated in 128 bits, because 2^63 itself does not fit in the signed 64-bit type although its
  // negative does.
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(acc))
             : static_cast<std::int64_t>(acc);
}

// The comparison is exact: "tRUE" or "yes" gives nullopt, which parse turns into a complaint.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

}  // namespace quorin::flags
