// The security properties a signature carries: a JSON object of text
// members that names the package and its safety priority, which the
// verifier reports to the permission manager. Every program reads them
// here and only here, so that the signer, the verifier, the inspection tool
// and whatever gatekeeper stands in front of the signing service (any
// standard JSON reader) all see the same members.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::properties {

// Member names. A name matches whatever equals it after ASCII letters are
// folded to lower case, and nothing else.
inline constexpr std::string_view kPackage = "package";
inline constexpr std::string_view kMaintainer = "maintainer";
inline constexpr std::string_view kSection = "section";
inline constexpr std::string_view kSafetyPriority = "safety_priority";
inline constexpr std::string_view kContentBinding = "content_binding";

// What a properties text holds.
struct Properties {
  std::string package;
  std::string maintainer;
  std::string section;
  std::string safetyPriority;
  std::optional<std::string> contentBinding;
  // Every top-level member's name, ASCII letters folded to lower case, in
  // order.
  std::vector<std::string> names;
  // Whether every top-level member's value is a string.
  bool onlyStrings = true;
};

// The start of the errors of read() for a text that is JSON but not
// properties.
inline constexpr std::string_view kMalformedPrefix = "[ERR] properties: malformed: ";
// The content binding occurs twice or is not a string.
inline constexpr ErrorTag kMalformedBinding{"[ERR] properties: malformed content binding"};

// Reads a properties text. It must be exactly one JSON object (white space
// around it, nothing else, no NUL byte anywhere), in which:
// - no two top-level names are equal after ASCII case folding, whatever
//   they are (a reader that takes the first and one that takes the last
//   must not see different properties);
// - "package", "safety_priority" and "content_binding" are strings, and
//   "maintainer" and "section" strings or null (null reads as absent);
// - none of the four texts holds a control character (text::firstControl):
//   they are printed and passed on as single lines.
// Other members may hold any JSON value. The texts of JSON syntax errors
// are the JSON reader's; the rest start with "[ERR] properties: malformed".
Result<Properties> read(std::string_view text);

// The fields the signing of a whole archive fills from a package's control
// file, as a properties text: a JSON object with "package", "maintainer",
// "section" and "safety_priority" in that order, each when it is given.
// Fails when a field holds a control character (which includes bytes that
// are not UTF-8).
struct Fields {
  std::optional<std::string> package;
  std::optional<std::string> maintainer;
  std::optional<std::string> section;
  std::optional<std::string> safetyPriority;
};
Result<std::string> compose(const Fields& fields);

}  // namespace quorin::properties
