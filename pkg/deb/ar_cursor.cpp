/*
 * Walks an ar archive header by header and records what it finds, without judging names, dates or
 * modes. sizeOf reads the size field, and that size alone leads from one header to the next. The
 * walk reports no error of its own: what stopped it goes into end, endOffset and stoppedAt, for
 * the readers of the table to weigh.
 */
#include "pkg/deb/ar_cursor.h"

#include "pkg/sys/sys.h"

namespace quorin::deb {
namespace {

// Decimal digits, then blanks; a "-" in front is allowed only before zeros.
std::optional<std::uint64_t> sizeOf(std::string_view field) {
  std::size_t i = field.starts_with('-') ? 1 : 0;
  const std::size_t first = i;
  std::uint64_t v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(field[i] - '0');
  }
  if (i == first || (first == 1 && v != 0)) return std::nullopt;
  for (; i < field.size(); ++i) {
    if (field[i] != ' ') return std::nullopt;
  }
  return v;
}

}  // namespace

ArTable readArTable(int fd, std::uint64_t fileSize) {
  ArTable t;
  t.fileSize = fileSize;
  char magic[kArMagic.size()];
  t.magic = fileSize >= kArMagic.size() && sys::preadFull(fd, magic, sizeof magic, 0).ok() &&
            std::string_view(magic, sizeof magic) == kArMagic;
  std::uint64_t pos = kArMagic.size();
  while (true) {
    if (pos >= fileSize) {
      t.end = ArEnd::kEnd;
      break;
    }
    if (fileSize - pos < kArHeaderSize) {
      t.end = ArEnd::kTrailingBytes;
      break;
    }
    ArHeader h;
    h.headerOffset = pos;
    if (!sys::preadFull(fd, h.raw.data(), h.raw.size(), static_cast<off_t>(pos)).ok()) {
      t.end = ArEnd::kUnreadableHeader;
      break;
    }
    auto size = sizeOf(h.sizeField());
    if (!size) {
      t.end = ArEnd::kBadSize;
      t.stoppedAt = h;
      break;
    }
    h.size = *size;
    // At least 60 bytes remain here, so the subtraction cannot wrap.
    if (h.size > fileSize - h.dataOffset()) {
      t.end = ArEnd::kPastEnd;
      t.stoppedAt = h;
      break;
    }
    // With 3 bytes of content at 68, pos becomes 72, so a file of 71 bytes still ends as kEnd.
    pos = h.next();
    t.members.push_back(h);
  }
  t.endOffset = pos;
  return t;
}

}  // namespace quorin::deb
