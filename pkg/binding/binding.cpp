/*
 * Builds binding values from digests and splices one into a properties text as its last member.
 * The edit works on the text itself, not on a reparsed object, so the bytes around the new member
 * stay as they were. One bind overload reads the text and hands the outcome to the other; find
 * gets the value back out.
 */
#include "pkg/binding/binding.h"

#include <nlohmann/json.hpp>

namespace quorin::binding {
namespace {

std::string hexWithPrefix(std::string_view prefix, ByteSpan digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::string forPackage(std::string_view packageDigestText) {
  return std::string(kPackagePrefix) + std::string(packageDigestText);
}

std::string forElf(ByteSpan loaderImageDigest) {
  return hexWithPrefix(kElfPrefix, loaderImageDigest);
}

std::string forElfFile(ByteSpan frontDigest) { return hexWithPrefix(kElfFilePrefix, frontDigest); }

Result<std::string> bind(std::string_view text, std::string_view value) {
  return binding::bind(text, properties::read(text), value);
}

Result<std::string> bind(std::string_view text, const Result<properties::Properties>& read,
                         std::string_view value) {
  // A text whose binding member is itself malformed counts as carrying one; otherwise it would
  // reach the unread-text return below and go out unchanged.
  const bool carries =
      read ? read->contentBinding.has_value() : read.error().is(properties::kMalformedBinding);
  if (carries) {
    return Error("the properties already carry the member \"" + std::string(kMember) +
                 "\", which the signing tool sets");
  }
  // What no verifier can read as properties is sent as it is.
  if (!read) return std::string(text);
  // The text is one JSON object, so its last character that is not white
  // space is the closing brace.
  const std::size_t close = text.find_last_not_of(" \t\r\n");
  std::string member =
      nlohmann::json(std::string(kMember)).dump() + ":" + nlohmann::json(std::string(value)).dump();
  std::string out(text.substr(0, close));
  // An empty object takes the member without a comma; {"a":1} gets one in front of it.
  if (!read->names.empty()) out += ",";
  out += member;
  out += text.substr(close);
  return out;
}

Result<std::optional<std::string>> find(std::string_view text) {
  auto read = properties::read(text);
  if (!read) return read.error();
  return read->contentBinding;
}

}  // namespace quorin::binding
