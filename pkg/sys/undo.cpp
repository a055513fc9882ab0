/*
 * Keeps the old bytes of file ranges in memory so they can be written back, with reset called
 * first because save clips against the length it sets and restore truncates to it.
 */
#include "pkg/sys/undo.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/sys/sys.h"

namespace quorin::sys {

void UndoLog::reset(std::uint64_t length) {
  armed_ = true;
  length_ = length;
  saved_.clear();
}

Status UndoLog::save(int fd, std::uint64_t offset, std::uint64_t len) {
  if (offset >= length_ || len == 0) return okStatus();
  const std::uint64_t n = std::min(len, length_ - offset);
  Bytes old(static_cast<std::size_t>(n));
  RETURN_IF_ERROR(preadFull(fd, old.data(), old.size(), static_cast<off_t>(offset)));
  saved_.emplace_back(offset, std::move(old));
  return okStatus();
}

Status UndoLog::restore(int fd) const {
  // Ranges may overlap, and the earliest save holds the oldest bytes, so it must be written last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    RETURN_IF_ERROR(pwriteFull(fd, it->second.data(), it->second.size(), it->first));
  }
  if (::ftruncate(fd, static_cast<off_t>(length_)) != 0)
    return Error("truncate: " + errnoText(errno));
  return okStatus();
}

}  // namespace quorin::sys
