// A file in memory with a path the code under test can open by name, for
// targets that drive file-based readers and writers.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quorin::fuzz {

struct MemFile {
  int fd;
  std::string path;
  explicit MemFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  // Replaces the contents with data; false when the file cannot take them.
  bool fill(const std::uint8_t* data, std::size_t size) const {
    return fd >= 0 && ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
  }
};

}  // namespace quorin::fuzz
