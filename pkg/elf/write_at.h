// Positioned writes for the two writers of this package (the appended
// signature and the section insertion).
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdint>

#include "pkg/base/result.h"
#include "pkg/sys/sys.h"

namespace quorin::elf {

// Writes all of data at off, leaving the file position behind it.
inline Status writeAt(int fd, ByteSpan data, std::uint64_t off) {
  if (::lseek(fd, static_cast<off_t>(off), SEEK_SET) < 0)
    return Error("seek: " + sys::errnoText(errno));
  return sys::writeFull(fd, data.data(), data.size());
}

}  // namespace quorin::elf
