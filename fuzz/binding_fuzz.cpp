// Arbitrary text as the security properties the signing tool binds and the
// verifier reads back. Whatever find() accepts without a binding, bind()
// must either leave alone (it is not a JSON object) or turn into an object
// with the same members plus exactly the binding that was asked for.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/binding/binding.h"

namespace {

using json = nlohmann::json;

std::optional<json> parsedObject(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

void check(std::string_view text, std::string_view value) {
  using namespace quorin;
  auto found = binding::find(text);
  if (!found || found->has_value()) return;
  auto bound = binding::bind(text, value);
  if (!bound) __builtin_trap();  // nothing to refuse: there is no binding yet
  auto before = parsedObject(text);
  if (*bound == text) {
    if (before) __builtin_trap();  // an object left unbound
    return;
  }
  if (!before) __builtin_trap();  // only an object may change
  auto again = binding::find(*bound);
  if (!again || !again->has_value() || **again != value) __builtin_trap();
  // Nothing else changed: the bound text parses to the same members.
  auto after = parsedObject(*bound);
  if (!after) __builtin_trap();
  after->erase(std::string(binding::kMember));
  if (*after != *before) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, "x");
  // A value that needs escaping in JSON.
  check(text, "deb-sha256:\"\\/\x01\x7f");
  return 0;
}
