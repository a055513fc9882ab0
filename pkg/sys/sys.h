// Child processes, private temporary directories and small file helpers.
//
// Children are started with posix_spawnp and an argument vector (never a
// shell), read /dev/null, write into /dev/null, and are judged by their exit
// status alone. Temporary directories are mkdtemp-made and owned by a guard
// that removes them with their contents on every way out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::sys {

// Runs argv (argv[0] looked up on PATH) with the process's environment, in
// cwd when it is not empty, and waits for it. The result is the exit status;
// a child that could not be started, or that was killed by a signal, is an
// error saying so.
Result<int> spawnWait(const std::vector<std::string>& argv, const std::string& cwd = "");

// spawnWait, with a non-zero exit status turned into the error
// "exit status N".
Status runChecked(const std::vector<std::string>& argv, const std::string& cwd = "");

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a child is started.
struct SpawnOptions {
  std::string cwd;                              // empty: the caller's
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: the caller's
  bool captureStdout = false;  // standard output into a pipe the caller reads (Child::out)
  int stdinFd = -1;            // standard input from this descriptor; -1: /dev/null
  int outputFd = -1;           // standard output and error into this descriptor; -1: /dev/null
  int errorFd = -1;            // standard error alone into this descriptor (beats outputFd)
  // Passes SIGINT, SIGTERM and SIGHUP that an InterruptScope catches on to
  // the child, so a stopped run does not wait for a long child to finish.
  bool forwardInterrupts = true;
};

// A started child process. One that is never waited for is sent SIGTERM
// and reaped when the handle goes, so no child outlives its owner.
class Child {
 public:
  static Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

  Child() = default;
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output (captureStdout), else -1.
  int out() const { return out_.get(); }
  void closeOut() { out_.reset(); }
  // Waits for the child: its exit status, or an error when it could not be
  // waited for or was killed by a signal.
  Result<int> wait();
  // Waits for the child: its exit status, or 128 plus the signal that
  // killed it, as a shell reports them.
  Result<int> waitStatus();
  // SIGTERM, then waits; nothing when the child was already waited for.
  void terminate();

 private:
  Child(pid_t pid, UniqueFd out, bool forwarded);
  void forget();
  // waitpid until the child ends: its exit status or 128 + its signal.
  Result<int> reap(bool* signaled);
  pid_t pid_ = -1;
  UniqueFd out_;
  bool forwarded_ = false;
};

// A non-zero exit status as the error "exit status N".
Status checkExit(const Result<int>& status);

// Where children write their complaints (SpawnOptions::errorFd): an
// anonymous file, so a child that writes much never blocks on it, read back
// when the child has failed.
class ChildMessages {
 public:
  static Result<ChildMessages> create();
  int fd() const { return fd_.get(); }
  // What was written, as one line: its lines without blank ones joined by
  // "; ", control characters as blanks; of a long text its end, after
  // "...; ".
  std::string oneLine() const;

 private:
  UniqueFd fd_;
};

// The process's environment with the given "NAME=value" entries put in
// place of (or beside) the ones of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// The full path of a program found on PATH, or nullopt.
std::optional<std::string> findOnPath(const std::string& name);

// While an InterruptScope lives, SIGINT, SIGTERM and SIGHUP do not end the
// process: the signal is recorded (interrupted()) and passed on to the
// children started with forwardInterrupts, so that the program can stop at
// its next step, remove what it made, and then end as the signal would have
// ended it (raiseInterrupt).
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};
// The signal caught, or 0.
int interrupted();
// Ends the process with the caught signal's default action; returns when no
// signal was caught.
void raiseInterrupt();

// A private directory (mode 0700) made by mkdtemp, removed with everything in
// it when the guard goes away, unless released.
class TempDir {
 public:
  // Makes base/prefixXXXXXX; an empty base means $TMPDIR, else /tmp.
  static Result<TempDir> create(const std::string& prefix, const std::string& base = "");

  TempDir() = default;
  ~TempDir();
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Removes the directory now; later calls do nothing.
  void remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The system's temporary directory: $TMPDIR when set and not empty, else /tmp.
std::string tempBase();

// Removes path and, for a directory, everything below it, without following
// symbolic links. A path that does not exist is not an error.
Status removeAll(const std::string& path);

// Lexical clean-up of a path: doubled "/" and "." elements removed, ".."
// elements resolved against what precedes them; "" becomes ".".
std::string cleanPath(const std::string& path);
// The absolute, cleaned form of path (relative paths against the current
// directory). Fails only when the current directory cannot be read.
Result<std::string> absPath(const std::string& path);
// Everything up to and including the last "/" ("" when there is none).
std::string dirPart(const std::string& path);
// Everything after the last "/".
std::string baseName(const std::string& path);

// "strerror(errno)" text of an errno value.
std::string errnoText(int err);

// Whole-file helpers. readFile refuses files larger than maxSize.
Result<Bytes> readFile(const std::string& path, std::size_t maxSize = std::size_t(1) << 30);
// Creates or truncates path (O_CREAT|O_TRUNC, mode before the umask) and
// writes data.
Status writeFile(const std::string& path, ByteSpan data, mode_t mode = 0666);

// The one pread loop: up to n bytes at offset, short reads retried, so
// fewer than n only where the file ends. The count read, or "read: ERRNO".
Result<std::size_t> preadUpTo(int fd, void* buf, std::size_t n, std::uint64_t offset);
// Reads exactly n bytes at offset; a short file is an error.
Status preadFull(int fd, void* buf, std::size_t n, off_t offset);
// Writes all n bytes at offset ("write: ERRNO" on failure).
Status pwriteFull(int fd, const void* buf, std::size_t n, std::uint64_t offset);
// Writes all n bytes.
Status writeFull(int fd, const void* buf, std::size_t n);

// Copies len bytes of inFd at inOff to outFd at outOff. The kernel moves
// the bytes between the two files where it can (copy_file_range, across
// file systems too); otherwise they go through a bounded buffer. A file
// that ends first is an error.
Status copyRange(int inFd, std::uint64_t inOff, int outFd, std::uint64_t outOff, std::uint64_t len);

// What a file stores of a range, as lseek's SEEK_DATA and SEEK_HOLE see it:
// the rest of the range is holes, which read as zeros and take no room. A
// file system that cannot tell holes reports none, and zeros that a
// compressing one squeezes into little room still count as stored: what a
// file holds is measured, not its room on the disk.
struct StoredCount {
  std::uint64_t stored = 0;   // bytes stored in the part counted
  std::uint64_t counted = 0;  // how much of the range, from its start, was counted
};
// Counts the stored bytes of [offset, offset + length) of fd, a stretch of
// data and the hole behind it (two lseeks) at a time, until the range ends
// or the answer to "are at least `enough` bytes stored?" is known (stored
// reaches enough, or the holes counted leave too little to reach it; an
// `enough` beyond the range asks nothing), or after maxRuns stretches of
// data. An lseek that fails counts the rest as stored. Leaves the
// descriptor's file offset anywhere.
StoredCount storedBytes(int fd, std::uint64_t offset, std::uint64_t length,
                        std::uint64_t enough = std::numeric_limits<std::uint64_t>::max(),
                        std::size_t maxRuns = std::numeric_limits<std::size_t>::max());

// Holes a file may claim whatever its length (a copy made with `cp
// --sparse=always`, a file system that makes runs of zeros into holes).
inline constexpr std::uint64_t kHoleAllowance = std::uint64_t(64) << 20;
// Stretches of data counted before the rest of a file is taken for holes.
inline constexpr std::size_t kMaxStoredRuns = 4096;
// Fails when the regular file fd claims far more than it stores, so that
// reading it all would cost time out of all proportion to its room on the
// disk: its holes exceed both kHoleAllowance and half its length. The
// message: "the file is mostly holes: L bytes long, S stored", or "..., at
// most S stored" when the count stopped as soon as the holes were too
// many; "the file has too many holes to count: L bytes long, S stored in
// 4096 stretches of its first N bytes" when kMaxStoredRuns ran out before
// the answer was known. Costs no system call for a file of up to
// kHoleAllowance bytes and two for a file without holes. Leaves the file
// offset anywhere.
Status checkStored(int fd);

// Reads exactly n bytes; the end of the stream before n bytes is an error
// (at the very start it gives false in *atEnd, when atEnd is given).
Status readFull(int fd, void* buf, std::size_t n, bool* atEnd = nullptr);
// Reads and drops n bytes of a stream (a pipe is drained without copying).
Status skipBytes(int fd, std::uint64_t n);

// Names in dir, without "." and "..", in ascending byte order.
Result<std::vector<std::string>> listDir(const std::string& dir);

}  // namespace quorin::sys
