// What a file stores against what it claims: its holes.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "pkg/sys/sys.h"

namespace quorin::sys {

StoredCount storedBytes(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t enough,
                        std::size_t maxRuns) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  StoredCount c;
  if (offset > kMaxOffset) return {length, length};
  length = std::min(length, kMaxOffset - offset);
  // Beyond the range, no answer comes before its end.
  const bool asked = enough <= length;
  std::uint64_t pos = 0;  // from offset
  const auto storedToEnd = [&] {
    c.stored += length - pos;
    pos = length;
  };
  for (std::size_t runs = 0; pos < length; ++runs) {
    const std::uint64_t holes = pos - c.stored;
    if (asked && (c.stored >= enough || holes > length - enough)) break;
    if (runs == maxRuns) break;
    const off_t data = ::lseek(fd, static_cast<off_t>(offset + pos), SEEK_DATA);
    if (data < 0) {
      // ENXIO: nothing stored from here to the file's end.
      if (errno == ENXIO) {
        pos = length;
      } else {
        storedToEnd();
      }
      break;
    }
    // An answer behind the place asked about is not believed.
    if (static_cast<std::uint64_t>(data) < offset + pos) {
      storedToEnd();
      break;
    }
    const std::uint64_t dataAt = static_cast<std::uint64_t>(data) - offset;
    if (dataAt >= length) {
      pos = length;
      break;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) {
      pos = dataAt;
      storedToEnd();
      break;
    }
    const std::uint64_t holeAt = std::min(static_cast<std::uint64_t>(hole) - offset, length);
    c.stored += holeAt - dataAt;
    pos = holeAt;
  }
  c.counted = pos;
  return c;
}

Status checkStored(int fd) {
  struct stat st {};
  // A file that cannot be looked at fails where it is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return okStatus();
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t holesAllowed = std::max(kHoleAllowance, length / 2);
  if (length <= holesAllowed) return okStatus();
  const std::uint64_t enough = length - holesAllowed;
  const StoredCount c = storedBytes(fd, 0, length, enough, kMaxStoredRuns);
  if (c.stored >= enough) return okStatus();
  const std::string claim = std::to_string(length) + " bytes long, ";
  if (c.counted == length) {
    return Error("the file is mostly holes: " + claim + std::to_string(c.stored) + " stored");
  }
  const std::uint64_t holes = c.counted - c.stored;
  if (holes > holesAllowed) {
    return Error("the file is mostly holes: " + claim + "at most " +
                 std::to_string(length - holes) + " stored");
  }
  // Out of stretches before the verdict was known: the rest is taken for
  // holes, since no file the programs are meant for is cut this finely.
  return Error("the file has too many holes to count: " + claim + std::to_string(c.stored) +
               " stored in " + std::to_string(kMaxStoredRuns) + " stretches of its first " +
               std::to_string(c.counted) + " bytes");
}

}  // namespace quorin::sys
