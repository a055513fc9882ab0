#include "pkg/deb/ar_members.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/sys/sys.h"

namespace quorin::deb {
namespace {

constexpr char kMagic[] = "!<arch>\n";
constexpr std::uint64_t kMagicSize = 8;
constexpr std::uint64_t kHeaderSize = 60;
constexpr std::uint64_t kDateOffset = 16;
constexpr std::size_t kDateSize = 12;

// A decimal header field: digits (a date may start with "-"), then blanks.
bool decimal(const char* f, std::size_t n, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = n > 0 && f[0] == '-';
  if (negative) ++i;
  std::int64_t v = 0;
  std::size_t digits = 0;
  for (; i < n && f[i] >= '0' && f[i] <= '9'; ++i, ++digits) v = v * 10 + (f[i] - '0');
  for (; i < n; ++i) {
    if (f[i] != ' ') return false;
  }
  if (digits == 0) return false;
  out = negative ? -v : v;
  return true;
}

}  // namespace

Result<std::vector<ArMember>> listMembers(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("stat: " + sys::errnoText(errno));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  char magic[kMagicSize];
  if (fileSize < kMagicSize || !sys::preadFull(fd, magic, kMagicSize, 0) ||
      std::memcmp(magic, kMagic, kMagicSize) != 0) {
    return Error("not an ar archive");
  }
  std::vector<ArMember> out;
  std::uint64_t off = kMagicSize;
  while (off < fileSize) {
    char h[kHeaderSize];
    if (fileSize - off < kHeaderSize ||
        !sys::preadFull(fd, h, kHeaderSize, static_cast<off_t>(off)) || h[58] != '`' ||
        h[59] != '\n') {
      return Error("ar: bad member header at offset " + std::to_string(off));
    }
    ArMember m;
    m.headerOffset = off;
    std::int64_t size = 0;
    if (!decimal(h + kDateOffset, kDateSize, m.date) || !decimal(h + 48, 10, size) || size < 0) {
      return Error("ar: bad member header at offset " + std::to_string(off));
    }
    m.size = static_cast<std::uint64_t>(size);
    std::string name(h, 16);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty() && name.back() == '/' && name != "/" && name != "//") name.pop_back();
    m.name = std::move(name);
    off += kHeaderSize;
    if (m.size > fileSize - off) return Error("ar: member " + m.name + " runs past the end");
    off += m.size + (m.size & 1);
    out.push_back(std::move(m));
  }
  return out;
}

Status setMemberDate(int fd, std::uint64_t headerOffset, std::int64_t date) {
  char f[kDateSize + 1];
  int n = std::snprintf(f, sizeof f, "%-12lld", static_cast<long long>(date));
  if (n != static_cast<int>(kDateSize)) return Error("ar: date out of range");
  const std::uint64_t at = headerOffset + kDateOffset;
  if (!sys::pwriteFull(fd, f, kDateSize, at)) {
    return Error("ar: write date: " + sys::errnoText(errno));
  }
  return okStatus();
}

Result<bool> appendMember(int fd, const std::string& name, ByteSpan data) {
  constexpr std::size_t kNameSize = 16;
  auto members = listMembers(fd);
  if (!members) return false;  // whatever ar makes of it
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("stat: " + sys::errnoText(errno));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  const auto fits = [](const std::string& n) {
    return !n.empty() && n.size() < kNameSize && n.find_first_of("/ ") == std::string::npos;
  };
  if (!fits(name)) return false;
  std::uint64_t end = kMagicSize;
  for (const auto& m : *members) {
    if (!fits(m.name) || m.name == name) return false;
    end = m.headerOffset + kHeaderSize + m.size + (m.size & 1);
  }
  if (end != fileSize) return false;

  // The names as ar writes them back.
  for (const auto& m : *members) {
    char field[kNameSize + 1];
    std::snprintf(field, sizeof field, "%-16s", (m.name + "/").c_str());
    if (!sys::pwriteFull(fd, field, kNameSize, m.headerOffset)) {
      return Error("ar: write name: " + sys::errnoText(errno));
    }
  }
  char header[kHeaderSize + 1];
  std::snprintf(header, sizeof header, "%-16s%-12d%-6d%-6d%-8s%-10zu`\n", (name + "/").c_str(), 0,
                0, 0, "644", data.size());
  std::string tail(header, kHeaderSize);
  tail.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (data.size() & 1) tail += '\n';
  if (!sys::pwriteFull(fd, tail.data(), tail.size(), fileSize)) {
    return Error("ar: write member: " + sys::errnoText(errno));
  }
  return true;
}

}  // namespace quorin::deb
