// --recursive: every package and ELF file under the roots, inspected by a
// few worker processes, one input at a time each. Processes rather than
// threads: the verifier's flows share a system-bus connection and were
// written for one thread, and a crash on one odd file then costs only that
// file (its worker is replaced).
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>

#include "cmd/quorin-security-audit/audit.h"
#include "pkg/base/text.h"
#include "pkg/sys/sys.h"

namespace quorin::inspect {
namespace {

namespace fs = std::filesystem;

// One that cannot be read is kept: the inspection names why.
bool packageOrElf(const std::string& path) { return kindByHead(path, O_NOFOLLOW) != Kind::kOther; }

// The class of a file that is neither a package nor an ELF file: counted,
// not reported.
constexpr const char* kOtherClass = "other";
// The class of an entry the walk could not read: named by the main
// process, never by a worker (its first letter is taken).
constexpr const char* kUnreadableClass = "unreadable";

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The verdict, except that an input not looked into is skipped.
const char* classify(const json& in) {
  if (in.contains("skipped")) return "skipped";
  if (in["verdict"] == "verified") return "verified";
  if (in["verdict"] == "unsigned") return "unsigned";
  return "refused";
}

// What a report of one input says: its class and its line in the form the
// run prints (text or JSON), with its line end.
struct ReportLine {
  const char* cls;
  std::string line;
};

// A text as the JSON line carries it: bytes that are not UTF-8 replaced.
std::string asCarried(const std::string& text) {
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

// A worker's report reaches the text line as its JSON line carries it
// (carried); one the main process makes itself, as it is. Either way with
// its controls escaped: a file name under the tree must not print a report
// line of its own.
ReportLine reportLine(const json& in, bool asJson, bool carried) {
  ReportLine r;
  r.cls = classify(in);
  if (asJson) {
    r.line = in.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return r;
  }
  auto shown = [&](const json& j) {
    const std::string& s = j.get_ref<const std::string&>();
    return text::printable(carried ? asCarried(s) : s);
  };
  r.line = shown(in["path"]) + ": " + r.cls;
  if (in["cause"].is_object()) {
    r.line += ": " + shown(in["cause"]["text"]);
  } else if (in["reason"].is_string()) {
    r.line += ": " + shown(in["reason"]);
  }
  // A verified input's warnings, on its one line.
  for (const auto& w : in["warnings"]) r.line += ": warning: " + shown(w["text"]);
  r.line += "\n";
  return r;
}

// The line naming an entry the walk could not read, in the form of the
// other report lines (its texts as a JSON line carries them).
ReportLine unreadableLine(const std::string& path, const std::string& why, bool asJson) {
  if (asJson) {
    json j = {{"unreadable", {{"path", path}, {"reason", why}}}};
    return {kUnreadableClass, j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"};
  }
  return {kUnreadableClass, text::printable(asCarried(path)) + ": " + kUnreadableClass + ": " +
                                text::printable(asCarried(why)) + "\n"};
}

// A worker sends the line the run prints, made once, so that the main
// process neither parses nor prints again what a worker made (that cost the
// main process, which also walks and sorts out the files, as much as a
// worker's share): the class's first letter, the line's length in decimal,
// a space, then the line. A JSON line is one line (a path's line feed stands
// escaped in it), and so is the text line (controls escaped); its length
// frames it all the same.
std::string framed(const ReportLine& r) {
  return r.cls[0] + std::to_string(r.line.size()) + " " + r.line;
}

// The first whole report at the front of buffer, taken off it; none while
// it is incomplete; an error when what is there is no report.
Result<std::optional<ReportLine>> unframe(std::string& buffer) {
  if (buffer.empty()) return std::optional<ReportLine>();
  static constexpr const char* kClasses[] = {"verified", "unsigned", "refused", "skipped",
                                             kOtherClass};
  const char* cls = nullptr;
  for (const char* c : kClasses) {
    if (buffer[0] == c[0]) cls = c;
  }
  if (!cls) return Error("not a report");
  std::size_t at = 1, len = 0;
  for (; at < buffer.size() && buffer[at] >= '0' && buffer[at] <= '9'; ++at) {
    if (at > 12) return Error("not a report");
    len = len * 10 + static_cast<std::size_t>(buffer[at] - '0');
  }
  if (at == buffer.size()) return std::optional<ReportLine>();
  if (at == 1 || buffer[at] != ' ') return Error("not a report");
  const std::size_t lineAt = at + 1;
  if (buffer.size() - lineAt < len) return std::optional<ReportLine>();
  ReportLine r{cls, buffer.substr(lineAt, len)};
  buffer.erase(0, lineAt + len);
  if (cls == kOtherClass ? !r.line.empty() : r.line.size() < 2 || r.line.back() != '\n')
    return Error("not a report");
  return std::optional<ReportLine>(std::move(r));
}

// A worker process: takes the paths of the regular files the walk meets
// (each ended by a NUL) on one pipe and answers each on another: with its
// report, framed as above, or, for a file that is neither a package nor an
// ELF file, with an empty "other" frame. The workers rather than the main
// process look at each file's first bytes, so that the main process, which
// every worker waits on, only walks and prints. A worker serves many
// inputs: a process of its own per input paid, on every input, the start-up
// of the libraries the flows use, several times the inspection itself.
// A file to inspect and its place in the walk, where its report is printed.
struct Job {
  std::size_t seq;
  std::string path;
};

struct Worker {
  pid_t pid = -1;
  sys::UniqueFd paths, reports;
  // The inputs sent and not yet answered, the one being inspected first;
  // empty when idle.
  std::deque<Job> sent;
  std::string text;
};

// Files sent to a worker ahead of its answers: most are other files,
// answered at once, and the worker should find the next package or ELF
// file waiting rather than wait for the main process. Few enough that the
// workers' shares stay even at the end of the walk.
constexpr std::size_t kSentAhead = 16;

// Reports are printed in walk order, so those done while an earlier input
// is still being inspected wait. No input is handed out more than this many
// places past the first one not yet printed: a large file holds the other
// workers back only after they have done this many behind it, and the
// reports waiting stay a few megabytes.
constexpr std::size_t kReorderWindow = 4096;

[[noreturn]] void serve(int paths, int reports, bool asJson, const verify::Context& context) {
  std::string pending;
  // Answers not yet written: written before the worker waits for more and
  // before each inspection, so that when an inspection kills the worker,
  // the file it was inspecting is the first one left unanswered.
  std::string answers;
  auto answer = [&]() {
    if (!writeAll(reports, answers)) ::_exit(3);
    answers.clear();
  };
  char buf[4096];
  for (;;) {
    auto end = pending.find('\0');
    if (end == std::string::npos) {
      answer();
      ssize_t n = ::read(paths, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::string path = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (!packageOrElf(path)) {
      answers += kOtherClass[0];
      answers += "0 ";
      continue;
    }
    answer();
    json report = inspectInput(path, context);
    std::fflush(nullptr);
    answers += framed(reportLine(report, asJson, true));
  }
}

Result<Worker> startWorker(const std::list<Worker>& others, bool asJson,
                           const verify::Context& context) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error("pipe: " + sys::errnoText(errno));
  sys::UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Error("pipe: " + sys::errnoText(errno));
  sys::UniqueFd outRead(out[0]), outWrite(out[1]);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Error("fork: " + sys::errnoText(errno));
  if (pid == 0) {
    // The other workers' pipes were inherited too; a worker holding
    // another's path pipe open would keep that one from ever seeing its end.
    for (const auto& o : others) {
      ::close(o.paths.get());
      ::close(o.reports.get());
    }
    ::close(inWrite.get());
    ::close(outRead.get());
    serve(inRead.get(), outWrite.get(), asJson, context);
  }
  Worker w;
  w.pid = pid;
  w.paths = std::move(inWrite);
  w.reports = std::move(outRead);
  return w;
}

}  // namespace

// The kernel's own views (processes, devices, control files) hold no file
// of the system, and some of their files are not what they seem:
// /proc/kcore reads as an ELF core image the size of the address space.
bool kernelView(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

Walker::Walker(std::vector<std::string> roots) : roots_(std::move(roots)) {}

std::optional<WalkEntry> Walker::next() {
  for (;;) {
    if (frames_.empty()) {
      if (nextRoot_ == roots_.size()) return std::nullopt;
      const std::string& root = roots_[nextRoot_++];
      std::error_code ec;
      // A root named on the command line is taken as given, link or not.
      auto st = fs::status(root, ec);
      if (ec || !fs::is_directory(st)) return WalkEntry{root, std::nullopt};
      if (auto bad = enter(root)) return bad;
      continue;
    }
    Frame& frame = frames_.back();
    if (frame.at == frame.entries.size()) {
      frames_.pop_back();
      continue;
    }
    Listed& e = frame.entries[frame.at++];
    switch (e.is) {
      case Listed::Is::kFile:
        return WalkEntry{std::move(e.path), std::nullopt};
      case Listed::Is::kUnreadable:
        ++counts_.unreadable;
        return WalkEntry{std::move(e.path), std::move(e.why)};
      case Listed::Is::kDirectory: {
        // enter() adds a frame: nothing of this one is used after it.
        std::string dir = std::move(e.path);
        if (auto bad = enter(dir)) return bad;
        continue;
      }
    }
  }
}

// One directory at a time, so that one that cannot be read is named and
// the walk goes on with the rest. Links are never followed: one that points
// inside the root names what the walk reaches anyway, one that points
// outside leads off the root.
std::optional<WalkEntry> Walker::enter(const std::string& dir) {
  if (kernelView(dir)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    ++counts_.unreadable;
    return WalkEntry{dir, "cannot list the directory: " + ec.message()};
  }
  Frame frame;
  // The type the directory listing gives is taken as it is once one entry
  // could be looked up: what makes a lookup fail (a directory that may be
  // listed but not searched, a path too long) fails it for every entry
  // alike, and a lookup per entry cost more than the rest of the walk.
  // Until then, and for very long paths, each entry is looked up.
  bool searchable = false;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    fs::file_type type;
    if (searchable && it->path().native().size() < PATH_MAX) {
      // Without a type from the listing these look the entry up.
      type = it->is_symlink(ec)        ? fs::file_type::symlink
             : it->is_regular_file(ec) ? fs::file_type::regular
             : it->is_directory(ec)    ? fs::file_type::directory
                                       : fs::file_type::unknown;
    } else {
      type = it->symlink_status(ec).type();
      searchable = !ec;
    }
    if (ec) {
      frame.entries.push_back({it->path().string(), Listed::Is::kUnreadable,
                               "cannot tell what it is: " + ec.message()});
      ec.clear();
      continue;
    }
    if (type == fs::file_type::symlink) {
      ++counts_.links;
    } else if (type == fs::file_type::regular) {
      frame.entries.push_back({it->path().string(), Listed::Is::kFile, {}});
    } else if (type == fs::file_type::directory) {
      frame.entries.push_back({it->path().string(), Listed::Is::kDirectory, {}});
    } else {
      ++counts_.special;
    }
  }
  // The listing's order is the file system's; the walk's is the names' in
  // bytes (all entries share the directory's prefix), so that two runs, or
  // two copies of a tree, report alike.
  std::sort(frame.entries.begin(), frame.entries.end(),
            [](const Listed& x, const Listed& y) { return x.path < y.path; });
  frames_.push_back(std::move(frame));
  if (ec) {
    // Listed in part: named before what could be listed of it.
    ++counts_.unreadable;
    return WalkEntry{dir, "listed in part: " + ec.message()};
  }
  return std::nullopt;
}

WalkResult walk(const std::string& root) {
  Walker walker({root});
  WalkResult w;
  while (auto entry = walker.next()) {
    if (!entry->unreadable) w.files.push_back(std::move(entry->path));
  }
  w.links = walker.counts().links;
  w.special = walker.counts().special;
  w.unreadable = walker.counts().unreadable;
  return w;
}

int runRecursive(const std::vector<std::string>& roots, int jobs, bool asJson,
                 const verify::Context& context, std::FILE* report) {
  // Files are handed out as the walk finds them, so that the workers start
  // at once rather than after the whole walk.
  Walker walker(roots);
  bool walkerDone = false;  // the walk is over
  bool walked = false;      // nothing left to hand out
  std::size_t verified = 0, refused = 0, unsignedCount = 0, skipped = 0, other = 0;
  auto emit = [&](const ReportLine& r) {
    if (r.cls == kOtherClass) {
      ++other;
      return;
    }
    // The walk counts the unreadable entries itself.
    if (r.cls == kUnreadableClass) {
    } else if (std::strcmp(r.cls, "verified") == 0)
      ++verified;
    else if (std::strcmp(r.cls, "unsigned") == 0)
      ++unsignedCount;
    else if (std::strcmp(r.cls, "skipped") == 0)
      ++skipped;
    else
      ++refused;
    std::fwrite(r.line.data(), 1, r.line.size(), report);
  };

  // Reports of workers that die are lost with them, not the walk: no
  // SIGPIPE for a path sent to a worker just gone.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);

  // The reports not yet printed, from the first one on (seq printed), each
  // empty until its input is done; walk order is sequence order.
  std::deque<std::optional<ReportLine>> waiting;
  std::size_t printed = 0, nextSeq = 0;
  auto settle = [&](std::size_t seq, ReportLine r) {
    waiting[seq - printed] = std::move(r);
    while (!waiting.empty() && waiting.front()) {
      emit(*waiting.front());
      waiting.pop_front();
      ++printed;
    }
  };
  auto place = [&]() {
    waiting.emplace_back();
    return nextSeq++;
  };

  std::list<Worker> workers;
  bool failed = false;
  auto abnormal = [&](const Job& job) {
    // The worker died on this file: report it refused rather than lose it.
    json in = json::object();
    in["path"] = job.path;
    in["kind"] = nullptr;
    in["verdict"] = "refused";
    in["reason"] = "the inspection ended abnormally";
    in["cause"] = {{"code", verify::causeName(verify::Cause::kOther)}, {"text", in["reason"]}};
    in["warnings"] = json::array();
    in["lines"] = json::array();
    in["placement"] = nullptr;
    in["envelopes"] = json::array();
    in["properties"] = nullptr;
    settle(job.seq, reportLine(in, asJson, false));
  };
  // Inputs a dead worker had been sent but not begun: the next to hand out.
  std::deque<Job> again;
  // The next file; none when there is none left (walked), or none for now
  // while the reports waiting fill the window.
  auto nextInput = [&]() -> std::optional<Job> {
    if (!again.empty()) {
      Job job = std::move(again.front());
      again.pop_front();
      walked = walkerDone && again.empty();
      return job;
    }
    while (!walkerDone && waiting.size() < kReorderWindow) {
      auto entry = walker.next();
      if (!entry) break;
      if (entry->unreadable) {
        settle(place(), unreadableLine(entry->path, *entry->unreadable, asJson));
        continue;
      }
      return Job{place(), std::move(entry->path)};
    }
    if (waiting.size() < kReorderWindow) {
      walkerDone = true;
      walked = true;
    }
    return std::nullopt;
  };
  auto send = [&](Worker& w, Job job) {
    if (!writeAll(w.paths.get(), std::string_view(job.path.data(), job.path.size() + 1))) {
      w.paths.reset();  // it is gone; its end of the report pipe says so
    }
    w.sent.push_back(std::move(job));
  };
  for (;;) {
    // Hand out work: to the workers with room first, then to new ones up
    // to jobs.
    for (auto it = workers.begin(); it != workers.end() && !walked; ++it) {
      while (it->paths && it->sent.size() < kSentAhead) {
        auto job = nextInput();
        if (!job) break;
        send(*it, std::move(*job));
      }
    }
    while (!failed && workers.size() < static_cast<std::size_t>(jobs) && !walked) {
      auto job = nextInput();
      if (!job) break;
      auto w = startWorker(workers, asJson, context);
      if (!w) {
        std::fprintf(stderr, "quorin-security-inspect: %s\n", w.error().message().c_str());
        failed = true;
        walked = true;
        break;
      }
      send(*w, std::move(*job));
      workers.push_back(std::move(*w));
    }
    // Idle workers get no more: their path pipe closed, they end.
    if (walked) {
      for (auto& w : workers) {
        if (w.sent.empty()) w.paths.reset();
      }
    }
    bool busy = false;
    for (const auto& w : workers) busy = busy || !w.sent.empty();
    if (!busy && (walked || workers.empty())) break;

    // Reports reach the reader before the wait for more, not one write each.
    std::fflush(report);
    std::vector<pollfd> fds;
    for (const auto& w : workers) fds.push_back({w.reports.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    std::size_t i = 0;
    for (auto it = workers.begin(); it != workers.end(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ++it;
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(it->reports.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        ++it;
        continue;
      }
      if (n > 0) {
        it->text.append(buf, static_cast<std::size_t>(n));
        for (;;) {
          auto got = unframe(it->text);
          if (got && !*got) break;
          if (!got) it->text.clear();  // nothing more of it can be read
          if (got && !it->sent.empty()) {
            settle(it->sent.front().seq, std::move(**got));
          } else if (!it->sent.empty()) {
            abnormal(it->sent.front());
          }
          if (!it->sent.empty()) it->sent.pop_front();
        }
        ++it;
        continue;
      }
      // The worker ended: done, or died on the file it had; what it had
      // not begun goes to another.
      ::waitpid(it->pid, nullptr, 0);
      if (!it->sent.empty()) {
        abnormal(it->sent.front());
        it->sent.pop_front();
        again.insert(again.end(), it->sent.begin(), it->sent.end());
        if (!again.empty()) walked = false;
      }
      it = workers.erase(it);
    }
  }
  for (auto& w : workers) {
    w.paths.reset();
    ::waitpid(w.pid, nullptr, 0);
  }
  ::sigaction(SIGPIPE, &before, nullptr);
  // Only when the run failed are some left unanswered; what was done is
  // printed all the same.
  for (auto& r : waiting) {
    if (r) emit(*r);
  }
  // The summary counts what the whole walk meets, even when no more could
  // be inspected.
  while (walker.next()) {
  }

  json sum = {{"inputs", verified + refused + unsignedCount + skipped},
              {"verified", verified},
              {"refused", refused},
              {"unsigned", unsignedCount},
              {"skipped", skipped},
              {"other", other},
              {"links", walker.counts().links},
              {"special", walker.counts().special},
              {"unreadable", walker.counts().unreadable}};
  std::string line;
  if (asJson) {
    line = json{{"summary", sum}}.dump() + "\n";
  } else {
    line = "summary: " + std::to_string(verified) + " verified, " + std::to_string(refused) +
           " refused, " + std::to_string(unsignedCount) + " unsigned, " +
           (skipped ? std::to_string(skipped) + " skipped, " : "") + std::to_string(other) +
           " neither packages nor ELF files, " + std::to_string(walker.counts().links) +
           " links and " + std::to_string(walker.counts().special) + " special files skipped" +
           (walker.counts().unreadable
                ? ", " + std::to_string(walker.counts().unreadable) + " unreadable"
                : "") +
           "\n";
  }
  std::fwrite(line.data(), 1, line.size(), report);
  if (failed) return 1;
  // A directory or file the walk could not read is one not verified.
  return refused + unsignedCount + skipped + walker.counts().unreadable == 0 ? 0 : 1;
}

}  // namespace quorin::inspect
