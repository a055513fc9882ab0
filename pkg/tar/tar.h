// Listing a tar archive as it streams past: each entry's name, type and
// modification time, contents skipped. The signing tool reads a package's
// file tree this way to give every unpacked path back the time the package
// records for it.
//
// Reads the forms package builders write: ustar and GNU headers, GNU long
// names, pax extended headers (path, mtime with a fraction of a second).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::tar {

enum class Type { kFile, kHardLink, kSymlink, kDirectory, kOther };

struct Entry {
  std::string name;  // as stored: "./usr/bin/x", "./usr/" for a directory
  Type type = Type::kOther;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
};

// Where the archive comes from: exact reads, and skips of contents.
class Source {
 public:
  // A stream on a descriptor (a pipe from a child, usually); not owned.
  static Source stream(int fd) { return Source(fd, {}); }
  // Bytes in memory (tests, the fuzz target); they must outlive the source.
  static Source bytes(ByteSpan data) { return Source(-1, data); }

  // Exactly n bytes. At a clean end before the first byte, *atEnd is true.
  Status read(void* buf, std::size_t n, bool* atEnd);
  Status skip(std::uint64_t n);

 private:
  Source(int fd, ByteSpan data) : fd_(fd), data_(data) {}
  int fd_;  // -1: the source is data_
  ByteSpan data_;
};

// Every entry up to the end-of-archive block (or the end of the stream).
// Metadata entries (long names, pax headers) are folded into the entry they
// describe. A header with a bad checksum, a number that cannot be read or a
// stream cut inside an entry is an error.
Result<std::vector<Entry>> list(Source& in);

}  // namespace quorin::tar
