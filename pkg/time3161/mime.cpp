/*
 * Keeps a map from lower-cased extensions to media types behind one mutex. addExtensionType checks
 * both texts before it takes the lock and stores them; typeByExtension lowers its argument the
 * same way and returns a copy, so nothing refers into the map after the lock is released.
 */
#include "pkg/time3161/mime.h"

#include <map>
#include <mutex>

namespace quorin::time3161::mime {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, std::string> types;
};

Table& table() {
  static Table t;
  return t;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// RFC 2045 token characters.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

bool validMediaType(std::string_view t) {
  // Parameters are cut off and not checked: "text/html; charset=x" is judged as "text/html".
  std::string_view base = t.substr(0, t.find(';'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  auto slash = base.find('/');
  if (slash == std::string_view::npos) return false;
  return isToken(base.substr(0, slash)) && isToken(base.substr(slash + 1));
}

}  // namespace

Status addExtensionType(std::string_view ext, std::string_view mediaType) {
  if (ext.empty() || ext.front() != '.') {
    return Error("mime: extension \"" + std::string(ext) + "\" missing leading dot");
  }
  if (!validMediaType(mediaType)) {
    return Error("mime: invalid media type \"" + std::string(mediaType) + "\"");
  }
  auto& t = table();
  std::lock_guard lock(t.mu);
  // A second registration of an extension replaces the first.
  t.types[lower(ext)] = std::string(mediaType);
  return okStatus();
}

std::string typeByExtension(std::string_view ext) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.types.find(lower(ext));
  return it == t.types.end() ? std::string() : it->second;
}

}  // namespace quorin::time3161::mime
