// Taking back a change to a file: the old bytes of every range about to be
// overwritten and the file's old length, saved before the first write, so
// that a result found wrong afterwards can be undone byte for byte.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::sys {

class UndoLog {
 public:
  // Starts over for a file of length bytes.
  void reset(std::uint64_t length);
  // Saves what lies at [offset, offset + len) of the file open as fd, as
  // far as it lies inside the old length; call it before writing there.
  Status save(int fd, std::uint64_t offset, std::uint64_t len);
  // Writes the saved bytes back, the last saved first, and cuts the file
  // to its old length.
  Status restore(int fd) const;
  // Whether anything is known to take back (reset was called).
  bool armed() const { return armed_; }

 private:
  bool armed_ = false;
  std::uint64_t length_ = 0;
  std::vector<std::pair<std::uint64_t, Bytes>> saved_;
};

}  // namespace quorin::sys
