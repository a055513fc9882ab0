/*
 * Turns the header table into a checked member list, and changes an archive in place in two ways:
 * a new date in one header, or a new member at the end. listMembers is stricter than the walk that
 * built the table, and appendMember relies on its verdict before touching the file. Both writers
 * change only the file, so a caller that holds a table must refresh it afterwards.
 */
#include "pkg/deb/ar_members.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/sys/sys.h"

namespace quorin::deb {
namespace {

constexpr std::uint64_t kMagicSize = kArMagic.size();
constexpr std::uint64_t kHeaderSize = kArHeaderSize;
constexpr std::uint64_t kDateOffset = 16;
constexpr std::size_t kDateSize = 12;

// A decimal header field: digits (a date may start with "-"), then blanks.
bool decimal(std::string_view f, std::int64_t& out) {
  const std::size_t n = f.size();
  std::size_t i = 0;
  bool negative = n > 0 && f[0] == '-';
  if (negative) ++i;
  std::int64_t v = 0;
  std::size_t digits = 0;
  for (; i < n && f[i] >= '0' && f[i] <= '9'; ++i, ++digits) v = v * 10 + (f[i] - '0');
  for (; i < n; ++i) {
    if (f[i] != ' ') return false;
  }
  // A field of blanks or a lone "-" holds no number.
  if (digits == 0) return false;
  out = negative ? -v : v;
  return true;
}

}  // namespace

Result<std::vector<ArMember>> listMembers(const ArTable& table) {
  if (!table.magic) return Error("not an ar archive");
  const auto badHeader = [](std::uint64_t off) {
    return Error("ar: bad member header at offset " + std::to_string(off));
  };
  std::vector<ArMember> out;
  // The member a header describes, or why the list cannot have it.
  const auto take = [&](const ArHeader& h) -> Result<ArMember> {
    ArMember m;
    m.headerOffset = h.headerOffset;
    std::int64_t size = 0;
    // A size of "-0" counts as 0, while "-5" fails the sign check.
    if (!h.terminated() || !decimal(h.dateField(), m.date) || !decimal(h.sizeField(), size) ||
        size < 0) {
      return badHeader(h.headerOffset);
    }
    m.size = static_cast<std::uint64_t>(size);
    std::string name(h.nameField());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // "/" and "//" stay whole, so that fits() in appendMember can refuse them.
    if (!name.empty() && name.back() == '/' && name != "/" && name != "//") name.pop_back();
    m.name = std::move(name);
    if (m.size > table.fileSize - h.dataOffset()) {
      return Error("ar: member " + m.name + " runs past the end");
    }
    return m;
  };
  for (const auto& h : table.members) {
    auto m = take(h);
    if (!m) return m.error();
    out.push_back(std::move(*m));
  }
  switch (table.end) {
    case ArEnd::kEnd:
      return out;
    case ArEnd::kBadSize:
    case ArEnd::kPastEnd:
      // Refused on every path through take().
      if (auto m = take(*table.stoppedAt); !m) return m.error();
      return badHeader(table.endOffset);
    case ArEnd::kTrailingBytes:
    case ArEnd::kUnreadableHeader:
      break;
  }
  return badHeader(table.endOffset);
}

Status setMemberDate(int fd, std::uint64_t headerOffset, std::int64_t date) {
  char f[kDateSize + 1];
  int n = std::snprintf(f, sizeof f, "%-12lld", static_cast<long long>(date));
  // snprintf returns the length the whole text needs, so a date too wide for the field is caught
  // before the write: 999999999999 fits, 1000000000000 takes 13 characters.
  if (n != static_cast<int>(kDateSize)) return Error("ar: date out of range");
  const std::uint64_t at = headerOffset + kDateOffset;
  if (!sys::pwriteFull(fd, f, kDateSize, at)) {
    return Error("ar: write date: " + sys::errnoText(errno));
  }
  return okStatus();
}

Result<bool> appendMember(int fd, const ArTable& table, const std::string& name, ByteSpan data) {
  constexpr std::size_t kNameSize = 16;
  auto members = listMembers(table);
  if (!members) return false;  // whatever ar makes of it
  const std::uint64_t fileSize = table.fileSize;
  const auto fits = [](const std::string& n) {
    // 15 characters and the closing "/" fill the field.
    return !n.empty() && n.size() < kNameSize && n.find_first_of("/ ") == std::string::npos;
  };
  if (!fits(name)) return false;
  std::uint64_t end = kMagicSize;
  for (const auto& m : *members) {
    if (!fits(m.name) || m.name == name) return false;
    end = m.headerOffset + kHeaderSize + m.size + (m.size & 1);
  }
  // When the last pad byte is missing, end is one more than fileSize and the archive is left to
  // ar.
  if (end != fileSize) return false;

  // The names as ar writes them back.
  for (const auto& m : *members) {
    // The checks that return false all lie above. From here on the file changes, so a failure has
    // to be an error. "data.tar.xz" is stored as "data.tar.xz/" and four blanks, without the NUL.
    char field[kNameSize + 1];
    std::snprintf(field, sizeof field, "%-16s", (m.name + "/").c_str());
    if (!sys::pwriteFull(fd, field, kNameSize, m.headerOffset)) {
      return Error("ar: write name: " + sys::errnoText(errno));
    }
  }
  char header[kHeaderSize + 1];
  // The field widths and the two closing characters add up to 60; the extra byte of the buffer
  // takes the NUL.
  std::snprintf(header, sizeof header, "%-16s%-12d%-6d%-6d%-8s%-10zu`\n", (name + "/").c_str(), 0,
                0, 0, "644", data.size());
  std::string tail(header, kHeaderSize);
  tail.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (data.size() & 1) tail += '\n';
  // fileSize is the padded end of the last member, so the new header starts at an even offset.
  if (!sys::pwriteFull(fd, tail.data(), tail.size(), fileSize)) {
    return Error("ar: write member: " + sys::errnoText(errno));
  }
  return true;
}

}  // namespace quorin::deb
