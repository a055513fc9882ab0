// --recursive: every package and ELF file under the roots, inspected by a
// few worker processes at a time. Processes rather than threads: the
// verifier's flows share a system-bus connection and were written for one
// thread, and a crash on one odd file then costs only that file.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>

#include "cmd/quorin-security-examine/examine.h"
#include "pkg/sys/sys.h"

namespace quorin::inspect {
namespace {

namespace fs = std::filesystem;

// One that cannot be read is kept: the inspection names why.
bool packageOrElf(const std::string& path) { return kindByHead(path, O_NOFOLLOW) != Kind::kOther; }

struct Job {
  std::string path;
  pid_t pid = -1;
  sys::UniqueFd out;
  std::string text;
};

// Runs one inspection in a child; its report comes back as one line on a pipe.
Result<Job> start(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + sys::errnoText(errno));
  Job job;
  job.path = path;
  job.out = sys::UniqueFd(fds[0]);
  sys::UniqueFd in(fds[1]);
  std::fflush(nullptr);
  job.pid = ::fork();
  if (job.pid < 0) return Error("fork: " + sys::errnoText(errno));
  if (job.pid == 0) {
    json report = inspectInput(path);
    std::string line = report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(in.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  return job;
}

// A refused input without any signature found is unsigned rather than refused.
const char* classify(const json& in) {
  if (in["verdict"] == "verified") return "verified";
  if (in["placement"].is_null() && in["envelopes"].empty() && in["kind"].is_string()) {
    return "unsigned";
  }
  return "refused";
}

}  // namespace

WalkResult walk(const std::string& root) {
  WalkResult w;
  std::error_code ec;
  // A root named on the command line is taken as given, link or not.
  auto st = fs::status(root, ec);
  if (ec || !fs::is_directory(st)) {
    w.files.push_back(root);
    return w;
  }
  // Links are never followed: one that points inside the root names what the
  // walk reaches anyway, one that points outside leads off the root.
  auto it =
      fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    w.files.push_back(root);  // the inspection names why it cannot be read
    return w;
  }
  for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) {
      ++w.unreadable;
      ec.clear();
      continue;
    }
    auto s = it->symlink_status(ec);
    if (ec) {
      ++w.unreadable;
      ec.clear();
      continue;
    }
    if (fs::is_symlink(s)) {
      ++w.links;
    } else if (fs::is_regular_file(s)) {
      w.files.push_back(it->path().string());
    } else if (!fs::is_directory(s)) {
      ++w.special;
    }
  }
  return w;
}

int runRecursive(const std::vector<std::string>& roots, int jobs, bool asJson, std::FILE* report) {
  WalkResult all;
  for (const auto& r : roots) {
    WalkResult w = walk(r);
    all.files.insert(all.files.end(), w.files.begin(), w.files.end());
    all.links += w.links;
    all.special += w.special;
    all.unreadable += w.unreadable;
  }
  std::size_t verified = 0, refused = 0, unsignedCount = 0, other = 0;
  auto emit = [&](const json& in) {
    const char* cls = classify(in);
    if (std::strcmp(cls, "verified") == 0)
      ++verified;
    else if (std::strcmp(cls, "unsigned") == 0)
      ++unsignedCount;
    else
      ++refused;
    std::string line;
    if (asJson) {
      line = in.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    } else {
      line = in["path"].get<std::string>() + ": " + cls;
      if (in["reason"].is_string()) line += ": " + in["reason"].get<std::string>();
      line += "\n";
    }
    std::fwrite(line.data(), 1, line.size(), report);
    std::fflush(report);
  };

  std::list<Job> running;
  std::size_t next = 0;
  bool failed = false;
  while (next < all.files.size() || !running.empty()) {
    while (running.size() < static_cast<std::size_t>(jobs) && next < all.files.size()) {
      const std::string& path = all.files[next++];
      if (!packageOrElf(path)) {
        ++other;
        continue;
      }
      auto job = start(path);
      if (!job) {
        std::fprintf(stderr, "quorin-security-inspect: %s\n", job.error().message().c_str());
        failed = true;
        next = all.files.size();
        break;
      }
      running.push_back(std::move(*job));
    }
    if (running.empty()) continue;
    std::vector<pollfd> fds;
    for (const auto& j : running) fds.push_back({j.out.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    std::size_t i = 0;
    for (auto it = running.begin(); it != running.end(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ++it;
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(it->out.get(), buf, sizeof buf);
      if (n > 0) {
        it->text.append(buf, static_cast<std::size_t>(n));
        ++it;
        continue;
      }
      if (n < 0 && errno == EINTR) {
        ++it;
        continue;
      }
      int status = 0;
      ::waitpid(it->pid, &status, 0);
      json in = json::parse(it->text, nullptr, false);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !in.is_object()) {
        // The child died on this file: report it refused rather than lose it.
        in = json::object();
        in["path"] = it->path;
        in["kind"] = nullptr;
        in["verdict"] = "refused";
        in["reason"] = "the inspection ended abnormally";
        in["lines"] = json::array();
        in["placement"] = nullptr;
        in["envelopes"] = json::array();
        in["properties"] = nullptr;
      }
      emit(in);
      it = running.erase(it);
    }
  }
  json sum = {{"inputs", verified + refused + unsignedCount},
              {"verified", verified},
              {"refused", refused},
              {"unsigned", unsignedCount},
              {"other", other},
              {"links", all.links},
              {"special", all.special},
              {"unreadable", all.unreadable}};
  std::string line;
  if (asJson) {
    line = json{{"summary", sum}}.dump() + "\n";
  } else {
    line = "summary: " + std::to_string(verified) + " verified, " + std::to_string(refused) +
           " refused, " + std::to_string(unsignedCount) + " unsigned, " + std::to_string(other) +
           " neither packages nor ELF files, " + std::to_string(all.links) + " links and " +
           std::to_string(all.special) + " special files skipped\n";
  }
  std::fwrite(line.data(), 1, line.size(), report);
  if (failed) return 1;
  return refused + unsignedCount == 0 ? 0 : 1;
}

}  // namespace quorin::inspect
