// Where a run works and where its result appears: a working directory under
// TMPDIR, the output made under a hidden name beside its final place and
// renamed there once it is whole, and what a killed run left of either
// removed by the next one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/sys/sys.h"

namespace quorin::sign {
namespace {

constexpr const char* kOwnerFile = "owner";
constexpr std::size_t kRandomPart = 6;  // mkdtemp's and mkstemp's XXXXXX

// Whether name is prefix followed by the six characters mkdtemp and mkstemp
// put in place of XXXXXX.
bool madeFrom(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Takes the lock of the file at path when no living run holds it: the
// descriptor holding it, or an invalid one.
sys::UniqueFd lockIfFree(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

std::string ownerPid(int fd) {
  char buf[32] = {};
  auto n = sys::preadUpTo(fd, buf, sizeof buf - 1, 0);
  if (!n) return "";
  std::string text(buf, *n);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return text;
}

}  // namespace

Result<WorkingDir> WorkingDir::create() {
  WorkingDir w;
  auto dir = sys::TempDir::create(std::string(kWorkingDirPrefix));
  if (!dir) return dir.error();
  w.dir_ = std::move(*dir);
  // The owner file appears under its name already locked, so a run that
  // looks for leftovers never takes a directory being set up for one.
  const std::string fresh = w.dir_ / "owner.new";
  w.lock_.reset(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!w.lock_) return Error("create " + fresh + ": " + sys::errnoText(errno));
  if (::flock(w.lock_.get(), LOCK_EX) != 0) {
    return Error("lock " + fresh + ": " + sys::errnoText(errno));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  RETURN_IF_ERROR(sys::writeFull(w.lock_.get(), pid.data(), pid.size()));
  const std::string owner = w.dir_ / kOwnerFile;
  if (::rename(fresh.c_str(), owner.c_str()) != 0) {
    return Error("rename " + fresh + ": " + sys::errnoText(errno));
  }
  return w;
}

std::vector<std::string> removeLeftWorkingDirs(const std::string& base) {
  std::vector<std::string> notes;
  auto names = sys::listDir(base);
  if (!names) return notes;
  for (const auto& name : *names) {
    if (!madeFrom(name, std::string(kWorkingDirPrefix))) continue;
    const std::string dir = base + "/" + name;
    struct stat st {};
    // Only our own directories: another user's runs are theirs to clean.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    auto held = lockIfFree(dir + "/" + kOwnerFile);
    if (!held) continue;
    const std::string pid = ownerPid(held.get());
    if (!sys::removeAll(dir)) continue;
    notes.push_back("removed " + dir + ", the working directory of an earlier run" +
                    (pid.empty() ? "" : " (process " + pid + ")") + " that did not finish");
  }
  return notes;
}

Result<PartialOutput> PartialOutput::create(const std::string& final) {
  PartialOutput p;
  p.final_ = final;
  const std::string pattern = partialPrefix(final) + "XXXXXX";
  std::string name = pattern;
  p.fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!p.fd_) return Error("cannot create " + pattern + ": " + sys::errnoText(errno));
  p.path_ = std::move(name);
  if (::flock(p.fd_.get(), LOCK_EX) != 0) {
    return Error("lock " + p.path_ + ": " + sys::errnoText(errno));
  }
  return p;
}

std::string PartialOutput::partialPrefix(const std::string& final) {
  return sys::dirPart(final) + "." + sys::baseName(final) + ".";
}

PartialOutput& PartialOutput::operator=(PartialOutput&& o) noexcept {
  if (this != &o) {
    discard();
    final_ = std::move(o.final_);
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
  }
  return *this;
}

PartialOutput::~PartialOutput() { discard(); }

void PartialOutput::discard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  fd_.reset();
}

void PartialOutput::relock() {
  struct stat held {
  }, now{};
  if (fd_ && ::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &now) == 0 &&
      held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
    return;
  }
  fd_.reset();
  sys::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) fd_ = std::move(fd);
}

Status PartialOutput::place() {
  // The mode a package written under its final name would have had.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::chmod(path_.c_str(), 0666 & ~mask) != 0) {
    return Error("chmod " + path_ + ": " + sys::errnoText(errno));
  }
  if (::rename(path_.c_str(), final_.c_str()) != 0) {
    return Error("rename " + path_ + " to " + final_ + ": " + sys::errnoText(errno));
  }
  path_.clear();
  fd_.reset();
  return okStatus();
}

std::vector<std::string> removeLeftOutputs(const std::string& final) {
  std::vector<std::string> notes;
  const std::string dir = sys::dirPart(final);
  // Built in steps: GCC 12 at -O3 takes '"." + std::string&&' for an
  // overlapping copy (-Wrestrict).
  std::string prefix(1, '.');
  prefix += sys::baseName(final);
  prefix += '.';
  auto names = sys::listDir(dir.empty() ? "." : dir);
  if (!names) return notes;
  for (const auto& name : *names) {
    if (!madeFrom(name, prefix)) continue;
    const std::string path = dir + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    auto held = lockIfFree(path);
    if (!held || ::unlink(path.c_str()) != 0) continue;
    notes.push_back("removed " + path + ", a partial output of an earlier run that did not finish");
  }
  return notes;
}

}  // namespace quorin::sign
