/*
 * Starts and reaps child processes, passes interrupts on to them, and wraps descriptor, path and
 * temporary directory work so that failures come back as Result or Status values. A spawned Child
 * owns its pid and the read end of its pipe until reap() collects it; the other ways of waiting
 * all go through reap(). The signal handler and the Child code share two globals, the table of
 * pids to signal and the first signal caught, so a pid must enter the table after the spawn and
 * leave it after the reap. The positioned reads are layered: preadFull() and oneLine() rest on
 * preadUpTo(), and readFile() and the buffered half of copyRange() rest on preadFull().
 */
#include "pkg/sys/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

extern char** environ;

namespace quorin::sys {

std::string errnoText(int err) { return std::strerror(err); }

namespace {

// Children that get the signals an InterruptScope catches. Written by the
// owning thread, read by the handler: a fixed table of atomics, since a
// handler may not take locks or allocate.
constexpr int kForwardSlots = 16;
// Zero marks a free slot, which is also how static storage starts out.
std::atomic<pid_t> forwardTo[kForwardSlots];
// Holds the signal number itself, not just a flag. It outlives the InterruptScope and is cleared
// only when the next one is constructed, so raiseInterrupt() can still run after the scope has
// ended.
volatile std::sig_atomic_t caught = 0;

// Claims the first free slot by swapping 0 for pid in one atomic step, so the handler sees either
// no child or a whole pid. When all 16 slots are taken the pid is not recorded, and the handler
// will not signal that child.
void addForward(pid_t pid) {
  for (auto& slot : forwardTo) {
    // Set afresh for each slot because a failed exchange overwrites it with the slot's current
    // value.
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

void dropForward(pid_t pid) {
  for (auto& slot : forwardTo) {
    pid_t p = pid;
    if (slot.compare_exchange_strong(p, 0)) return;
  }
}

extern "C" void onInterrupt(int sig) {
  // kill() may change errno, and the interrupted code may be about to read the value its own call
  // left there.
  const int saved = errno;
  // The first signal wins: SIGINT followed by SIGTERM is remembered as SIGINT, though both are
  // passed on to the children.
  if (!caught) caught = sig;
  for (auto& slot : forwardTo) {
    if (pid_t p = slot.load(); p > 0) ::kill(p, sig);
  }
  errno = saved;
}

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

Child::Child(pid_t pid, UniqueFd out, bool forwarded)
    : pid_(pid), out_(std::move(out)), forwarded_(forwarded) {}

// The source is left with pid -1, so its destructor neither signals nor waits for the child that
// moved.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), forwarded_(o.forwarded_) {}

// A child already held is terminated and reaped first, so the assignment can block until that
// child ends.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    terminate();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::move(o.out_);
    forwarded_ = o.forwarded_;
  }
  return *this;
}

Child::~Child() { terminate(); }

// Called once waitpid() has finished with the pid. The kernel may give the number to another
// process afterwards, so neither the handler's table nor this handle may go on using it.
void Child::forget() {
  if (forwarded_) dropForward(pid_);
  pid_ = -1;
}

// Builds a list of file actions that the child carries out in order before it executes the
// program, so later actions override earlier ones on the same descriptor. Both pipe ends are held
// by guards here: every error return closes them, and a successful return closes the parent's
// write end, without which a reader of out() would never see the end of the stream.
Result<Child> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return Error(errnoText(rc));
  struct FaGuard {
    posix_spawn_file_actions_t* fa;
    ~FaGuard() { posix_spawn_file_actions_destroy(fa); }
  } faGuard{&fa};
  UniqueFd readEnd, writeEnd;
  if (opts.captureStdout) {
    int p[2];
    // Close-on-exec keeps the pipe out of other children started meanwhile. The copy that dup2
    // makes on descriptor 1 does not carry the flag, so it stays open in this child.
    if (::pipe2(p, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
    readEnd.reset(p[0]);
    writeEnd.reset(p[1]);
  }
  if (opts.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opts.stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // Capturing takes precedence over outputFd, which is then ignored; standard error goes to
  // /dev/null unless errorFd is set.
  if (opts.captureStdout) {
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (opts.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opts.outputFd, 1);
    posix_spawn_file_actions_adddup2(&fa, opts.outputFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Relies on the action above having already opened descriptor 1.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Must come after the branches above, so that it replaces whatever they put on descriptor 2.
  if (opts.errorFd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.errorFd, 2);
  // Takes effect before the program is executed, so a relative argv[0] containing a slash is
  // looked up from cwd, not from the caller's directory.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // Makes the null-terminated pointer array that exec expects. The pointers borrow from the
  // strings in v, which must stay unchanged until posix_spawnp() returns.
  auto cstrings = [](const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& a : v) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
  };
  auto args = cstrings(argv);
  std::vector<char*> envp;
  if (opts.env) envp = cstrings(*opts.env);

  // A handler the caller installed must not run in the child before exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kInterruptSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without this flag the set of default signals given above is ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), opts.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp() returns the error number instead of setting errno.
  if (rc != 0) return Error("exec: \"" + argv[0] + "\": " + errnoText(rc));
  if (opts.forwardInterrupts) {
    // Registration comes before the check of caught; in the opposite order a signal landing
    // between the two would miss the child. The price is that a signal arriving right after
    // registration may be sent twice.
    addForward(pid);
    // A signal caught between the start and the line above has not reached it.
    if (int sig = caught) ::kill(pid, sig);
  }
  return Child(pid, std::move(readEnd), opts.forwardInterrupts);
}

Result<int> Child::wait() {
  bool signaled = false;
  auto st = reap(&signaled);
  // reap() reports a killed child as 128 plus the signal, so 143 becomes 15, the text for SIGTERM.
  if (st && signaled) return Error(std::string("signal: ") + strsignal(*st - 128));
  return st;
}

Result<int> Child::waitStatus() {
  bool signaled = false;
  return reap(&signaled);
}

// Collects the child once; a second call finds pid -1 and returns "wait: no child". A child that
// exits with 143 and one killed by signal 15 both give 143, and only *signaled tells them apart.
// EINTR restarts the wait, so a caught interrupt does not abandon the child.
Result<int> Child::reap(bool* signaled) {
  if (pid_ <= 0) return Error("wait: no child");
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      int err = errno;
      forget();
      return Error("wait: " + errnoText(err));
    }
  }
  forget();
  *signaled = WIFSIGNALED(st);
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return Error("wait: unexpected child state");
}

void Child::terminate() {
  // Closing the read end first keeps a child blocked on a full pipe from staying stuck while it is
  // waited for: its write fails once no reader is left.
  out_.reset();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  (void)wait();
}

// An error already in status, such as a failed start or a death by signal, passes through
// unchanged.
Status checkExit(const Result<int>& status) {
  if (!status) return status.error();
  if (*status != 0) return Error("exit status " + std::to_string(*status));
  return okStatus();
}

Result<ChildMessages> ChildMessages::create() {
  ChildMessages m;
  m.fd_.reset(::memfd_create("child-messages", MFD_CLOEXEC));
  if (!m.fd_) return Error("memfd_create: " + errnoText(errno));
  return m;
}

std::string ChildMessages::oneLine() const {
  // Enough for the last complaints of a tool; a child that printed a
  // listing before it failed keeps its beginning and its end.
  constexpr std::size_t kKeep = 2048;
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || st.st_size <= 0) return "";
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Reads the last 2048 bytes at most: for 5000 bytes written, from is 2952 and the first line may
  // be cut in the middle. A positioned read leaves alone the file offset that the children's
  // writes share.
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(size, kKeep)), '\0');
  const std::uint64_t from = size - text.size();
  auto n = preadUpTo(fd_.get(), text.data(), text.size(), from);
  if (!n) return "";
  text.resize(*n);
  std::string out;
  std::string line;
  // Ends the current line: trims its spaces and appends it unless nothing is left. For example,
  // "a", an empty line and "  b " give "a; b".
  auto flush = [&] {
    auto first = line.find_first_not_of(' ');
    if (first != std::string::npos) {
      auto last = line.find_last_not_of(' ');
      if (!out.empty()) out += "; ";
      out += line.substr(first, last - first + 1);
    }
    line.clear();
  };
  for (char c : text) {
    if (c == '\n') {
      flush();
    } else {
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would compare
      // as negative and be blanked.
      line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
  }
  // The last line may have no newline to flush it.
  flush();
  if (from > 0) out = "...; " + out;
  return out;
}

Result<int> spawnWait(const std::vector<std::string>& argv, const std::string& cwd) {
  SpawnOptions opts;
  opts.cwd = cwd;
  auto child = Child::spawn(argv, opts);
  if (!child) return child.error();
  return child->wait();
}

Status runChecked(const std::vector<std::string>& argv, const std::string& cwd) {
  return checkExit(spawnWait(argv, cwd));
}

// Inherited entries whose name matches an override are left out, then all overrides are appended
// in the order given. Names are compared up to the first "=", so overriding "A=2" removes "A=1"
// but keeps "AB=1".
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const std::string& o) { return nameOf(o) == nameOf(entry); });
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::optional<std::string> findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element, as in "/bin::/usr/bin", stands for the current directory.
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test as well, hence the check for a regular file.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest = rest.substr(colon + 1);
  }
}

InterruptScope::InterruptScope() {
  // Cleared before the handlers go in, so a signal arriving during the set-up is not wiped out.
  caught = 0;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking call returns EINTR so the caller sees the stop.
  for (int sig : kInterruptSignals) ::sigaction(sig, &sa, nullptr);
}

// Puts back the default actions, not whatever was installed before the scope. Scopes should
// therefore not be nested: the end of the inner one would also end the outer one's protection.
InterruptScope::~InterruptScope() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kInterruptSignals) ::sigaction(sig, &sa, nullptr);
}

int interrupted() { return caught; }

// Raising the signal under its default action lets the parent process see a death by that signal
// rather than a normal exit. Destructors do not run, so clean-up has to be finished before the
// call.
void raiseInterrupt() {
  const int sig = caught;
  if (!sig) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  // A blocked signal would only stay pending, and raise() would return without ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

// Closes the descriptor held before taking the new one, so fd must not be the one already held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string tempBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

Result<TempDir> TempDir::create(const std::string& prefix, const std::string& base) {
  std::string tmpl = (base.empty() ? tempBase() : base) + "/" + prefix + "XXXXXX";
  // mkdtemp() replaces the X characters in place, so on success tmpl is the real path of the
  // directory.
  if (!::mkdtemp(tmpl.data())) return Error("mkdtemp " + tmpl + ": " + errnoText(errno));
  return TempDir(std::move(tmpl));
}

TempDir::~TempDir() { remove(); }

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    // The source is explicitly emptied, since an empty path is what makes its remove() do nothing.
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  (void)removeAll(path_);
  path_.clear();
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return okStatus();
}

// Works on the text alone and never looks at the file system, so symbolic links are not
// considered. "/a/./b/../c" becomes "/a/c", "/../x" becomes "/x", and "a/.." becomes ".".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept cannot be cancelled by another, so "../../a" stays as it is. At the
      // root there is nothing above, and the element is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::string cwd(4096, '\0');
  while (!::getcwd(cwd.data(), cwd.size())) {
    // The buffer doubles only on ERANGE, from 4096 bytes up to 2 MiB, after which the error is
    // returned.
    if (errno != ERANGE || cwd.size() > (1u << 20)) return Error("getwd: " + errnoText(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cleanPath(cwd + "/" + path);
}

// Together with baseName() this splits a path without loss: "a/b" gives "a/" and "b", and "a/b/"
// gives "a/b/" and an empty name.
std::string dirPart(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::size_t> preadUpTo(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t at = offset + done;
    // Checked before the cast, which would turn a larger value into a negative offset. An
    // oversized offset fails on the first pass, so the sum above cannot wrap around.
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return Error("read: " + errnoText(EOVERFLOW));
    }
    ssize_t got = ::pread(fd, p + done, n - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("read: " + errnoText(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Status preadFull(int fd, void* buf, std::size_t n, off_t offset) {
  // A negative offset must be caught here, before the conversion to unsigned turns it into a huge
  // one.
  if (offset < 0) return Error("read: " + errnoText(EINVAL));
  auto got = preadUpTo(fd, buf, n, static_cast<std::uint64_t>(offset));
  if (!got) return got.error();
  if (*got < n) return Error("read: unexpected end of file");
  return okStatus();
}

Status pwriteFull(int fd, const void* buf, std::size_t n, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(buf);
  for (std::size_t done = 0; done < n;) {
    const std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return Error("write: " + errnoText(EOVERFLOW));
    }
    ssize_t put = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error("write: " + errnoText(errno));
    }
    done += static_cast<std::size_t>(put);
  }
  return okStatus();
}

// Both phases use explicit offsets, so neither descriptor's own position moves. The kernel call
// advances in and out as it copies, and the buffered loop picks up exactly where it stopped, even
// after a partial copy.
Status copyRange(int inFd, std::uint64_t inOff, int outFd, std::uint64_t outOff,
                 std::uint64_t len) {
  auto in = static_cast<loff_t>(inOff);
  auto out = static_cast<loff_t>(outOff);
  bool kernelCopy = true;
  while (len > 0 && kernelCopy) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30));
    ssize_t n = ::copy_file_range(inFd, &in, outFd, &out, chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors are taken to mean that the kernel will not copy between this pair of files,
      // so plain reads and writes are tried; other errors end the copy.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF || errno == EPERM) {
        kernelCopy = false;
        break;
      }
      return Error("copy: " + errnoText(errno));
    }
    if (n == 0) return Error("unexpected EOF");
    len -= static_cast<std::uint64_t>(n);
  }
  if (len == 0) return okStatus();
  // The buffer is at most 1 MiB: 2.5 MiB left over goes in steps of 1, 1 and 0.5 MiB.
  Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 20)));
  while (len > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
    if (auto st = preadFull(inFd, buf.data(), chunk, in); !st) return st;
    if (auto st = pwriteFull(outFd, buf.data(), chunk, static_cast<std::uint64_t>(out)); !st)
      return st;
    in += static_cast<loff_t>(chunk);
    out += static_cast<loff_t>(chunk);
    len -= chunk;
  }
  return okStatus();
}

Status writeFull(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error("write: " + errnoText(errno));
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return okStatus();
}

Status readFull(int fd, void* buf, std::size_t n, bool* atEnd) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  if (atEnd) *atEnd = false;
  while (done < n) {
    ssize_t got = ::read(fd, p + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("read: " + errnoText(errno));
    }
    if (got == 0) {
      // Lets a caller tell a stream that ended cleanly between records from one cut off inside a
      // record; the returned error is the same for both.
      if (done == 0 && atEnd) *atEnd = true;
      return Error("read: unexpected end of file");
    }
    done += static_cast<std::size_t>(got);
  }
  return okStatus();
}

Status skipBytes(int fd, std::uint64_t n) {
  // Opened on the first call and then shared by all later ones, so it is never closed here.
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 20));
    ssize_t got = devNull >= 0 ? ::splice(fd, nullptr, devNull, nullptr, chunk, SPLICE_F_MOVE) : -1;
    if (got < 0 && errno != EINTR) {
      // Not a pipe: read and drop.
      char buf[65536];
      // When splice() fails because fd is not a pipe, this pass reads at most 64 KiB into a
      // scratch buffer. The count feeds the same accounting below, whichever call produced it.
      got = ::read(fd, buf, std::min(chunk, sizeof buf));
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("read: " + errnoText(errno));
    }
    if (got == 0) return Error("read: unexpected end of file");
    n -= static_cast<std::uint64_t>(got);
  }
  return okStatus();
}

Result<Bytes> readFile(const std::string& path, std::size_t maxSize) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
    return Error("read " + path + ": file too large");
  }
  // The size is fixed by fstat(): a file that shrinks before the read gives an error, and bytes
  // added later are not read.
  Bytes out(static_cast<std::size_t>(st.st_size));
  if (!out.empty()) {
    if (auto s = preadFull(fd.get(), out.data(), out.size(), 0); !s) {
      return Error("read " + path + ": " + s.error().message());
    }
  }
  return out;
}

Status writeFile(const std::string& path, ByteSpan data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Error("open " + path + ": " + errnoText(errno));
  if (auto s = writeFull(fd.get(), data.data(), data.size()); !s) {
    // Drops the 7 characters of "write: " that writeFull() puts in front, so the prefix is not
    // repeated after the path.
    return Error("write " + path + ": " + s.error().message().substr(7));
  }
  // Closed by hand because the guard's destructor would discard an error that close() reports.
  // release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return Error("close " + path + ": " + errnoText(errno));
  return okStatus();
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error("open " + dir + ": " + errnoText(errno));
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure; only errno tells them apart, so it has
  // to start at zero.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved before closedir(), which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error("readdir " + dir + ": " + errnoText(err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorin::sys
