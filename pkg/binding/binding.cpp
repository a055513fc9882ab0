#include "pkg/binding/binding.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace quorin::binding {
namespace {

using json = nlohmann::json;

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The top-level members of a JSON object, in order, duplicates included,
// with the value of each binding member (nullopt when it is not a string).
class TopLevel : public nlohmann::json_sax<json> {
 public:
  bool object = false;
  std::size_t members = 0;
  std::vector<std::optional<std::string>> bindings;

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& s) override { return value(&s); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object = true;
    if (!container()) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      ++members;
      isBinding_ = sameName(k, kMember);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (!container()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool container() {
    if (depth_ == 1 && isBinding_) bindings.emplace_back(std::nullopt);
    return true;
  }
  bool value(const std::string* s) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && isBinding_) bindings.emplace_back(s ? std::optional(*s) : std::nullopt);
    return true;
  }

  int depth_ = 0;
  bool isBinding_ = false;
};

std::optional<TopLevel> parseObject(std::string_view text) {
  TopLevel t;
  if (!json::sax_parse(text.begin(), text.end(), &t) || !t.object) return std::nullopt;
  return t;
}

}  // namespace

std::string forPackage(std::string_view packageDigestText) {
  return std::string(kPackagePrefix) + std::string(packageDigestText);
}

std::string forElf(ByteSpan loaderImageDigest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kElfPrefix);
  for (std::uint8_t b : loaderImageDigest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::string> bind(std::string_view properties, std::string_view value) {
  auto top = parseObject(properties);
  if (!top) return std::string(properties);
  if (!top->bindings.empty()) {
    return Error("the properties already carry the member \"" + std::string(kMember) +
                 "\", which the signing tool sets");
  }
  // The text is a JSON object, so its last character that is not white
  // space is the closing brace; but the parser here and the verifier's stop
  // at the first NUL byte, so the object they read ends in front of it.
  const std::string_view read = properties.substr(0, properties.find('\0'));
  std::size_t close = read.find_last_not_of(" \t\r\n");
  std::string member = json(std::string(kMember)).dump() + ":" + json(std::string(value)).dump();
  std::string out(properties.substr(0, close));
  if (top->members > 0) out += ",";
  out += member;
  out += properties.substr(close);
  return out;
}

Result<std::optional<std::string>> find(std::string_view properties) {
  auto top = parseObject(properties);
  if (!top || top->bindings.empty()) return std::optional<std::string>();
  if (top->bindings.size() > 1 || !top->bindings.front()) return Error(kMalformed);
  return top->bindings.front();
}

}  // namespace quorin::binding
