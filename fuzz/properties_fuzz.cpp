// Arbitrary text as security properties. Whatever the one reader accepts,
// a standard JSON reader must read the same way: an object whose members,
// folded to ASCII lower case, name each field once with the same text, and
// none of those texts may hold a control. What compose() writes from the
// fields must read back as they are, and the printable form of any text
// holds no control.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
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
  for (const auto& [key, value] : doc.items()) {
    const std::string name = folded(key);
    if (name == "package") package = value.get<std::string>();
    if (name == "safety_priority") priority = value.get<std::string>();
  }
  if (package != read->package || priority != read->safetyPriority) __builtin_trap();
  for (const std::string* s : {&read->package, &read->maintainer, &read->section,
                               &read->safetyPriority}) {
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
