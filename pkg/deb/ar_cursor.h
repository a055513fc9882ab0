// The one walk over an ar archive's member headers. Every reader of a
// package (the digest plan, the lookup by name, the installer-layout check,
// the member list the signer rewrites) takes its headers from this table
// and keeps only its own rules for names and for what it refuses.
// Internal to pkg/deb; exposed for the fuzz targets and tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorin::deb {

inline constexpr std::string_view kArMagic = "!<arch>\n";
inline constexpr std::uint64_t kArHeaderSize = 60;

// One member header as it is stored, where it lies and the size it declares.
struct ArHeader {
  std::array<char, kArHeaderSize> raw{};
  std::uint64_t headerOffset = 0;
  std::uint64_t size = 0;  // the size field's value

  std::uint64_t dataOffset() const { return headerOffset + kArHeaderSize; }
  // Where the next header starts: behind the content and its pad byte.
  std::uint64_t next() const { return dataOffset() + size + size % 2; }

  std::string_view nameField() const { return field(0, 16); }
  std::string_view dateField() const { return field(16, 12); }
  std::string_view uidField() const { return field(28, 6); }
  std::string_view gidField() const { return field(34, 6); }
  std::string_view modeField() const { return field(40, 8); }
  std::string_view sizeField() const { return field(48, 10); }
  // The header ends in "`\n", as every archiver writes it.
  bool terminated() const { return raw[58] == '`' && raw[59] == '\n'; }

 private:
  std::string_view field(std::size_t at, std::size_t n) const { return {raw.data() + at, n}; }
};

// Why the walk ended.
enum class ArEnd {
  kEnd,               // no bytes behind the last member (its pad byte may be missing)
  kTrailingBytes,     // behind the last member, fewer bytes than a header takes
  kUnreadableHeader,  // a header could not be read
  kBadSize,           // a header's size field is not a number (stoppedAt)
  kPastEnd,           // a member's content runs past the end of the file (stoppedAt)
};

struct ArTable {
  std::uint64_t fileSize = 0;
  bool magic = false;             // the file begins with "!<arch>\n"
  std::vector<ArHeader> members;  // in order; each one's content lies inside the file
  ArEnd end = ArEnd::kEnd;
  std::uint64_t endOffset = 0;        // where the walk stopped
  std::optional<ArHeader> stoppedAt;  // the header that ended it (kBadSize, kPastEnd)
};

// Walks the member headers of the file behind its first eight bytes, whether
// or not they are the ar magic; fd is read with pread only and fileSize is
// its size. A size field is taken as a number in the most lenient reading
// any reader gives it (decimal digits, then blanks; "-" before zeros reads
// as 0), so that each reader meets every header it reads and stops where
// its own rules say.
ArTable readArTable(int fd, std::uint64_t fileSize);

}  // namespace quorin::deb
