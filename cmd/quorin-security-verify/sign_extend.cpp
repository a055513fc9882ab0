#include <nlohmann/json.hpp>

#include <string>

#include "cmd/quorin-security-verify/verify.h"

namespace quorin::verify {
namespace {

using json = nlohmann::json;

// Keys are matched as Unicode case folding matches them: ASCII letters in
// either case, and the two non-ASCII characters that fold onto letters of
// the four names (U+017F onto "s", U+212A onto "k").
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out += 's';
      i += 1;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

// Walks the document as a stream of events, so that members are seen in
// their order (duplicates included) and nesting costs no recursion.
class Decoder : public nlohmann::json_sax<json> {
 public:
  signExtend result;
  std::string error;

  bool null() override { return value(nullptr, "null"); }
  bool boolean(bool) override { return value(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return value(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr, "number"); }
  bool string(string_t& s) override { return value(&s, "string"); }
  bool binary(binary_t&) override { return value(nullptr, "binary"); }
  bool start_object(std::size_t) override {
    if (depth_ > 0 && !container("object")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = fieldFor(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return notObject();
    if (!container("array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  std::string* fieldFor(const std::string& k) {
    std::string folded = foldKey(k);
    if (folded == "package") return &result.Package;
    if (folded == "maintainer") return &result.Maintainer;
    if (folded == "section") return &result.Section;
    if (folded == "safety_priority") return &result.SafetyPriority;
    return nullptr;
  }
  bool notObject() {
    error = "properties: the JSON value is not an object";
    return false;
  }
  bool container(const char* kind) {
    if (depth_ == 1 && field_) return typeError(kind);
    return true;
  }
  bool typeError(const char* kind) {
    error = std::string("properties: a ") + kind + " cannot fill a text field";
    return false;
  }
  bool value(std::string* s, const char* kind) {
    if (depth_ == 0) return notObject();
    if (depth_ != 1 || !field_) return true;
    if (s) {
      *field_ = *s;
    } else if (std::string_view(kind) != "null") {
      return typeError(kind);
    }
    return true;
  }

  int depth_ = 0;
  std::string* field_ = nullptr;
};

}  // namespace

Result<signExtend> decodeSignExtend(std::string_view text) {
  Decoder d;
  bool ok = json::sax_parse(text.begin(), text.end(), &d);
  if (!ok) return Error(d.error.empty() ? "properties: invalid JSON" : d.error);
  return d.result;
}

}  // namespace quorin::verify
