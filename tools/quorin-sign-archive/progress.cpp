#include "progress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "pkg/base/text.h"
#include "pkg/sys/sys.h"

namespace quorin::archive {
namespace {

// A JSON string as the job writes it (jsonString in job.cpp): the bytes as
// they are, with \\, \", \n, \t, \r and \u00XX escapes. pos is at the
// opening quote; returns the text and moves pos past the closing quote.
std::optional<std::string> stringAt(const std::string& line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++pos >= line.size()) return std::nullopt;
    switch (line[pos]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u':
        if (pos + 4 >= line.size()) return std::nullopt;
        out += static_cast<char>(std::strtol(line.substr(pos + 1, 4).c_str(), nullptr, 16));
        pos += 4;
        break;
      default:
        out += line[pos];
    }
  }
  return std::nullopt;
}

// The value of member key of a report line: a string's text, a number's
// digits, or nothing (null, absent). "key": cannot occur inside a string,
// whose quotes are all escaped.
std::optional<std::string> member(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  std::size_t pos = line.find(tag);
  if (pos == std::string::npos) return std::nullopt;
  pos += tag.size();
  if (pos < line.size() && line[pos] == '"') return stringAt(line, pos);
  const std::size_t end = line.find_first_of(",}", pos);
  std::string value = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (value.empty() || value == "null") return std::nullopt;
  return value;
}

std::string bytesText(std::uint64_t n) {
  char buf[32];
  if (n < 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(n) / 1e3);
  } else if (n < 1000ull * 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / 1e9);
  }
  return buf;
}

void writeErr(const std::string& text) {
  (void)sys::writeFull(STDERR_FILENO, text.data(), text.size());
}

class Follower {
 public:
  explicit Follower(const ProgressRun& run) : run_(run), start_(std::time(nullptr)) {
    // The sizes of the listed inputs, read once: a package removed while
    // the run goes on still counts what it weighed.
    auto list = sys::readFile(run.jobs);
    if (!list) return;
    std::string rel;
    for (auto b : *list) {
      if (b != 0) {
        rel += static_cast<char>(b);
        continue;
      }
      struct stat st {};
      const std::uint64_t size =
          ::stat((run.inputDir + "/" + rel).c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
      sizes_[rel] = size;
      totalBytes_ += size;
      rel.clear();
    }
  }

  // One finished package, as its report line says.
  void finished(const std::string& line) {
    const auto status = member(line, "status");
    if (!status) return;
    ++done_;
    const std::string input = member(line, "input").value_or("");
    const std::string prefix = run_.inputDir + "/";
    const std::string rel = input.starts_with(prefix) ? input.substr(prefix.size()) : input;
    if (auto it = sizes_.find(rel); it != sizes_.end()) doneBytes_ += it->second;
    const auto reason = member(line, "reason");
    // Built in steps: GCC 12 at -O3 takes '"[" + std::string&&' for an
    // overlapping copy (-Wrestrict).
    std::string text(1, '[');
    text += std::to_string(done_);
    text += '/';
    text += std::to_string(run_.total);
    text += "] ";
    text += text::printable(*status);
    text += ' ';
    text += text::printable(rel);
    if (*status == "signed") {
      char secs[32];
      std::snprintf(secs, sizeof secs, " (%.1f s)",
                    std::strtod(member(line, "seconds").value_or("0").c_str(), nullptr));
      text += secs;
    } else if (*status == "skipped") {
      if (reason) text += " (" + text::printable(*reason) + ")";
    } else {
      ++failed_;
      if (reason) text += ": " + text::printable(*reason);
    }
    if (run_.style == ProgressStyle::kLines) {
      writeErr(text + "\n");
      return;
    }
    // On a terminal the bar stays on the last line; what failed is kept
    // above it.
    if (*status != "signed" && *status != "skipped") writeErr("\r\033[K" + text + "\n");
    draw();
  }

  void draw() {
    if (run_.style != ProgressStyle::kBar) return;
    struct winsize ws {};
    int columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    const double share =
        totalBytes_ > 0  ? static_cast<double>(doneBytes_) / static_cast<double>(totalBytes_)
        : run_.total > 0 ? static_cast<double>(done_) / static_cast<double>(run_.total)
                         : 1.0;
    const long long secs = static_cast<long long>(std::time(nullptr) - start_);
    char tail[160];
    std::snprintf(tail, sizeof tail, " %3d%% %s of %s, %lld/%lld packages%s %lld:%02lld",
                  static_cast<int>(share * 100), bytesText(doneBytes_).c_str(),
                  bytesText(totalBytes_).c_str(), done_, run_.total,
                  failed_ ? (", " + std::to_string(failed_) + " failed,").c_str() : ",", secs / 60,
                  secs % 60);
    // The bar keeps its width while the text beside it grows.
    const int width = std::clamp(columns - 70, 10, 40);
    const int filled = static_cast<int>(share * width);
    std::string bar =
        "\r[" + std::string(filled, '#') + std::string(width - filled, '.') + "]" + tail + "\033[K";
    writeErr(bar);
    drawn_ = true;
  }

  void end() {
    if (drawn_) writeErr("\n");
  }

 private:
  const ProgressRun& run_;
  std::map<std::string, std::uint64_t> sizes_;
  std::uint64_t totalBytes_ = 0, doneBytes_ = 0;
  long long done_ = 0, failed_ = 0;
  std::time_t start_;
  bool drawn_ = false;
};

}  // namespace

int followProgress(const ProgressRun& run) {
  // A Ctrl-C reaches the whole process group; this one ends when the
  // script closes its standard input, after the summary so far is known.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_IGN);
  Follower follower(run);
  follower.draw();
  sys::UniqueFd report;
  std::string pending;
  bool last = false;
  std::time_t drawnAt = std::time(nullptr);
  for (;;) {
    if (!report) report = sys::UniqueFd(::open(run.report.c_str(), O_RDONLY | O_CLOEXEC));
    if (report) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(report.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      // Only whole lines: a job appends its line in one write.
      std::size_t from = 0;
      for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
        follower.finished(pending.substr(from, nl - from));
      }
      pending.erase(0, from);
    }
    if (last) break;
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 200) > 0) {
      char sink[256];
      if (::read(STDIN_FILENO, sink, sizeof sink) <= 0) last = true;
    }
    if (const std::time_t now = std::time(nullptr); now != drawnAt) {
      follower.draw();  // the clock moves while a large package signs
      drawnAt = now;
    }
  }
  follower.end();
  return 0;
}

}  // namespace quorin::archive
