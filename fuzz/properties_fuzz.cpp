// Arbitrary text as security properties. Whatever the one reader accepts,
// a standard JSON reader must read the same way: an object whose members,
// folded to ASCII lower case, name each field once with the same text,
// whose names stay apart and name no field when folded the Unicode way, and
// in which neither the names nor the fields' texts hold a control. What compose() writes from the
// fields must read back as they are, and the printable form of any text
// holds no control.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/text.h"
#include "pkg/properties/properties.h"

namespace {

using json = nlohmann::json;

std::string folded(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check(std::string_view text) {
  using namespace quorin;
  if (text::firstControl(text::printable(text))) __builtin_trap();
  if (!text::firstControl(text) && text::printable(text) != text) __builtin_trap();

  auto read = properties::read(text);
  if (!read) return;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) __builtin_trap();
  if (doc.size() != read->names.size()) __builtin_trap();  // no name twice
  std::string package, priority;
  std::set<std::string> seen;
  for (const auto& [key, value] : doc.items()) {
    const std::string name = folded(key);
    if (text::firstControl(key)) __builtin_trap();
    // To a reader folding the Unicode way, every name is another one, and
    // none is a field this reader did not take.
    std::string wide = key;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"\xC5\xBF", "s"}, {"\xE2\x84\xAA", "k"}}) {
      for (auto at = wide.find(from); at != std::string::npos; at = wide.find(from, at)) {
        wide.replace(at, from.size(), to);
      }
    }
    wide = folded(wide);
    if (!seen.insert(wide).second) __builtin_trap();
    if (wide != name && (wide == "package" || wide == "safety_priority" || wide == "maintainer" ||
                         wide == "section" || wide == "content_binding")) {
      __builtin_trap();
    }
    if (name == "package") package = value.get<std::string>();
    if (name == "safety_priority") priority = value.get<std::string>();
  }
  if (package != read->package || priority != read->safetyPriority) __builtin_trap();
  for (const std::string* s :
       {&read->package, &read->maintainer, &read->section, &read->safetyPriority}) {
    if (text::firstControl(*s)) __builtin_trap();
  }
  properties::Fields fields{read->package, read->maintainer, read->section, read->safetyPriority};
  auto composed = properties::compose(fields);
  if (!composed) __builtin_trap();
  auto back = properties::read(*composed);
  if (!back || back->package != read->package || back->maintainer != read->maintainer ||
      back->section != read->section || back->safetyPriority != read->safetyPriority) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
