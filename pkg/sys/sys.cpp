#include "pkg/sys/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace quorin::sys {

std::string errnoText(int err) { return std::strerror(err); }

Result<int> spawnWait(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return Error(errnoText(rc));
  struct FaGuard {
    posix_spawn_file_actions_t* fa;
    ~FaGuard() { posix_spawn_file_actions_destroy(fa); }
  } faGuard{&fa};
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  if (rc != 0) return Error("exec: \"" + argv[0] + "\": " + errnoText(rc));
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + errnoText(errno));
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return Error(std::string("signal: ") + strsignal(WTERMSIG(st)));
  return Error("wait: unexpected child state");
}

Status runChecked(const std::vector<std::string>& argv, const std::string& cwd) {
  auto st = spawnWait(argv, cwd);
  if (!st) return st.error();
  if (*st != 0) return Error("exit status " + std::to_string(*st));
  return okStatus();
}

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
  if (!::mkdtemp(tmpl.data())) return Error("mkdtemp " + tmpl + ": " + errnoText(errno));
  return TempDir(std::move(tmpl));
}

TempDir::~TempDir() { remove(); }

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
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
    if (errno != ERANGE || cwd.size() > (1u << 20)) return Error("getwd: " + errnoText(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cleanPath(cwd + "/" + path);
}

std::string dirPart(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status preadFull(int fd, void* buf, std::size_t n, off_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("read: " + errnoText(errno));
    }
    if (got == 0) return Error("read: unexpected end of file");
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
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

Result<Bytes> readFile(const std::string& path, std::size_t maxSize) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
    return Error("read " + path + ": file too large");
  }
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
    return Error("write " + path + ": " + s.error().message().substr(7));
  }
  if (::close(fd.release()) != 0) return Error("close " + path + ": " + errnoText(errno));
  return okStatus();
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error("open " + dir + ": " + errnoText(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error("readdir " + dir + ": " + errnoText(err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorin::sys
