#include "pkg/properties/properties.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/base/text.h"

namespace quorin::properties {
namespace {

using json = nlohmann::json;

std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name as a reader folding with Unicode's simple case folding reads
// it: besides the ASCII letters, the long s (U+017F) is an "s" and the
// Kelvin sign (U+212A) a "k". No other character folds onto an ASCII
// letter.
std::string unicodeFolded(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += name[i];
    }
  }
  return folded(out);
}

constexpr std::string_view kKnownNames[] = {kPackage, kMaintainer, kSection, kSafetyPriority,
                                            kContentBinding};

Error malformed(const std::string& why) { return Error(std::string(kMalformedPrefix) + why); }

// Built by appending: GCC 12 warns falsely (-Wrestrict) when an optimised
// build inlines "text" + std::string.
Error controlIn(std::string_view name) {
  std::string why = "\"";
  why += name;
  why += "\" holds a control character";
  return malformed(why);
}

// Walks the document as a stream of events, so that every member is seen
// in its order, repeated names included, and nesting costs no recursion.
class Reader : public nlohmann::json_sax<json> {
 public:
  Properties result;
  std::optional<Error> error;

  bool null() override { return value(nullptr, "null"); }
  bool boolean(bool) override { return value(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return value(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr, "number"); }
  bool string(string_t& s) override { return value(&s, "string"); }
  bool binary(binary_t&) override { return value(nullptr, "binary"); }
  bool start_object(std::size_t) override {
    if (depth_ > 0 && !value(nullptr, "object")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    std::string name = folded(k);
    // A name is one line of text: no reader may cut it short at a NUL or
    // print it as more.
    if (text::firstControl(k)) return fail(malformed("a name holds a control character"));
    // Names are told apart by ASCII letter case only; but no name may read
    // as one of the fields to a reader that folds the Unicode way, which
    // would then see a field this reader does not.
    const std::string wide = unicodeFolded(k);
    if (wide != name && std::ranges::find(kKnownNames, wide) != std::end(kKnownNames)) {
      return fail(malformed("the name \"" + text::printable(k) + "\" reads as \"" + wide +
                            "\" to readers that fold letter case the Unicode way"));
    }
    if (!names_.insert(wide).second) {
      return fail(name == kContentBinding
                      ? Error(kMalformedBinding)
                      : malformed("the name \"" + name + "\" occurs twice (letter case aside)"));
    }
    result.names.push_back(name);
    name_ = std::move(name);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value(nullptr, "array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!error) error = Error(e.what());
    return false;
  }

 private:
  bool fail(Error e) {
    error = std::move(e);
    return false;
  }
  // A value at the top level, or of a top-level member, or deeper down.
  bool value(const std::string* s, const char* kind) {
    if (depth_ == 0) return fail(Error("properties: the JSON value is not an object"));
    if (depth_ != 1) return true;
    if (!s) result.onlyStrings = false;
    std::string* field = name_ == kPackage          ? &result.package
                         : name_ == kMaintainer     ? &result.maintainer
                         : name_ == kSection        ? &result.section
                         : name_ == kSafetyPriority ? &result.safetyPriority
                                                    : nullptr;
    if (name_ == kContentBinding) {
      if (!s) return fail(Error(kMalformedBinding));
      result.contentBinding = *s;
      return true;
    }
    if (!field) return true;
    if (!s) {
      // Null leaves a descriptive field empty; the two fields that decide
      // what is granted must say something.
      const bool optional = field == &result.maintainer || field == &result.section;
      if (optional && std::string_view(kind) == "null") return true;
      return fail(Error(std::string("properties: a ") + kind + " cannot fill a text field"));
    }
    if (text::firstControl(*s)) {
      return fail(controlIn(name_));
    }
    *field = *s;
    return true;
  }

  int depth_ = 0;
  std::string name_;
  std::set<std::string> names_;
};

}  // namespace

Result<Properties> read(std::string_view text) {
  // The JSON reader would stop at a NUL byte and read the object in front
  // of it; other readers refuse the text or read on.
  if (text.find('\0') != std::string_view::npos) return malformed("the text holds a NUL byte");
  Reader r;
  if (!json::sax_parse(text.begin(), text.end(), &r)) {
    return r.error ? *r.error : Error("properties: invalid JSON");
  }
  return std::move(r.result);
}

Result<std::string> compose(const Fields& fields) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
      {kPackage, &fields.package},
      {kMaintainer, &fields.maintainer},
      {kSection, &fields.section},
      {kSafetyPriority, &fields.safetyPriority},
  };
  for (const auto& [name, value] : members) {
    if (!*value) continue;
    if (text::firstControl(**value)) {
      return controlIn(name);
    }
    doc[std::string(name)] = **value;
  }
  return doc.dump();
}

}  // namespace quorin::properties
