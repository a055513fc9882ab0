/*
 * Gives tests temporary directories, a way to run commands and small file helpers. Each TempDir
 * enters its path in a process-wide set and takes it out on destruction; an exit handler removes
 * the directories still listed. run() spawns a child with a merged environment, collects both
 * output streams until they close and then reaps it, and sh() is the same for a shell script.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quorin::test {

namespace {

// Fixtures shared by a whole test program are made once and never
// destroyed; their directories (test keys among them) are removed when the
// program exits. Only by the process that made them: a forked child that
// exits must not take its parent's directories along.
struct LiveDirs {
  std::mutex mu;
  std::set<std::string> paths;
  // Taken when the set is first used; a forked child inherits the value, which then differs from
  // its own pid.
  pid_t owner = ::getpid();
};

LiveDirs& liveDirs() {
  static LiveDirs* dirs = new LiveDirs;  // outlives every static destructor
  return *dirs;
}

void removeLiveDirs() {
  LiveDirs& dirs = liveDirs();
  std::lock_guard lock(dirs.mu);
  if (::getpid() != dirs.owner) return;
  for (const auto& p : dirs.paths) (void)sys::removeAll(p);
  dirs.paths.clear();
}

sys::TempDir mustCreate() {
  auto dir = sys::TempDir::create("quorin-test-");
  // A constructor cannot return an error, so the failed result becomes an exception here.
  if (!dir) throw std::runtime_error(dir.error().message());
  return std::move(*dir);
}

}  // namespace

TempDir::TempDir() : sys::TempDir(mustCreate()) {
  static std::once_flag atExit;
  // One handler serves all directories, however many TempDir objects are made.
  std::call_once(atExit, [] { std::atexit(removeLiveDirs); });
  LiveDirs& dirs = liveDirs();
  std::lock_guard lock(dirs.mu);
  dirs.paths.insert(path());
}

TempDir::~TempDir() {
  LiveDirs& dirs = liveDirs();
  std::lock_guard lock(dirs.mu);
  // This body runs before the base class destructor, so path() can still be used.
  dirs.paths.erase(path());
}

RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::map<std::string, std::string>& env) {
  RunResult r;
  int outp[2], errp[2];
  // Without close-on-exec, a child spawned by another thread could inherit a write end and delay
  // end of file here.
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    // Inherited variables that env overrides are left out, so each overridden name appears once,
    // with the new value.
    if (!env.count(name)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  // Pointers are taken only once envs is complete, since a growing vector may move its strings.
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);

  pid_t pid;
  // argv needs at least one element, as the first names the program and is looked up in PATH.
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outp[1]);
  ::close(errp[1]);
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    // The same status a shell gives for a command it cannot find.
    r.status = 127;
    return r;
  }
  // Both pipes are read in one loop. Reading one to its end first could deadlock with a child that
  // has filled the other.
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // POLLHUP alone must also lead to a read, because the read that returns 0 is what closes the
      // pipe and ends the loop.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[k].fd);
        // poll ignores negative descriptors, so the finished pipe can keep its place in the array.
        fds[k].fd = -1;
        --open;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as a shell does: signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult sh(const std::string& script, const std::string& cwd) {
  return run({"/bin/sh", "-c", script}, cwd);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes readBytes(const std::string& path) {
  std::string s = readFile(path);
  return Bytes(s.begin(), s.end());
}

void writeFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Writing by size keeps NUL bytes in contents intact.
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string sourcePath(const std::string& rel) {
  return std::string(QUORIN_SOURCE_DIR) + "/" + rel;
}

}  // namespace quorin::test
