/*
 * Crafts ar archives field by field and computes the digest that the ar tool leads to. The member
 * builders go through arHeader, where an ArField can replace the usual values with malformed ones.
 * digestByArTool unpacks an archive with external tools, as a yardstick for other readers.
 */
#include "ar_craft.h"

#include <algorithm>
#include <filesystem>

#include "test_util.h"

namespace quorin::test {
namespace {

// Cuts as well as fills: a 20-character name keeps 16, so the next field still starts at byte 16.
std::string pad(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

}  // namespace

std::string arHeader(const std::string& name, std::size_t size, const ArField& f) {
  std::string sz = f.size.empty() ? std::to_string(size) : f.size;
  std::string h = pad(name, 16) + pad(f.date, 12) + pad(f.uid, 6) + pad(f.gid, 6) + pad(f.mode, 8) +
                  pad(sz, 10);
  h.resize(58, ' ');
  return h + f.fmag.substr(0, 2);
}

std::string arMember(const std::string& name, const std::string& content, const ArField& f) {
  std::string m = arHeader(name, content.size(), f) + content;
  // The size field does not count this byte.
  if (content.size() % 2) m += '\n';
  return m;
}

std::string arBsdMember(const std::string& name, const std::string& content) {
  // The name leads the content, so the size field covers both.
  return arMember("#1/" + std::to_string(name.size()), name + content);
}

std::string arNameTable(const std::vector<std::string>& names, std::vector<std::size_t>* offsets) {
  std::string t;
  for (const auto& n : names) {
    // Names a.o and b.o get offsets 0 and 5.
    if (offsets) offsets->push_back(t.size());
    t += n + "/\n";
  }
  return arMember("//", t);
}

std::string digestByArTool(const std::string& archive) {
  TempDir dir;
  auto r = run({"ar", "x", std::filesystem::absolute(archive).string()}, dir.path());
  if (r.status != 0) return "FAIL";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string control, data;
  for (const auto& n : names) {
    // Matched by prefix; of several control files the last in sorted order wins.
    std::string* slot = n.rfind("control", 0) == 0 ? &control
                        : n.rfind("data", 0) == 0  ? &data
                                                   : nullptr;
    if (!slot) continue;
    auto s = run({"sha256sum", dir / n});
    *slot = s.out.substr(0, 64);
  }
  return control + data;
}

}  // namespace quorin::test
