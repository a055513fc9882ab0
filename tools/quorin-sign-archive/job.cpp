// quorin-sign-archive-job: one package of a quorin-sign-archive run, the
// command every GNU parallel job slot runs, and the run's summary.
//
//   quorin-sign-archive-job --config FILE --config-hash HASH --signer PROGRAM
//       --input-dir DIR --output-dir DIR --state-dir DIR --report FILE
//       --run-tmp DIR --priority PRIORITY --seq N --rel PATH
//       [--max-service-failures N] [-- SIGNER_OPTION...]
//
// PRIORITY "-" means none. Appends one line to the report (itself, not
// through parallel, which drops what the jobs it stops have printed); exits
// 0 when the package is signed or skipped, 1 when it failed, and by the
// signal that stopped it when it was told to stop before the package was
// signed. When the signer says the signing service could not be used (its
// exit status 3) the reason is its line naming the service and the cause,
// the job exits 3, and --max-service-failures N such failures in a row
// (none signed in between) stop the run: no further job starts.
//
//   quorin-sign-archive-job --summary --report FILE --total N [--stopped SIG]
//
// Prints the run's summary from its report: the counts, each failure, the
// report's path and, for a run stopped by SIGSIG, what is left. Exits 0
// when nothing failed, 1 otherwise.
//
//   quorin-sign-archive-job --follow lines|bar --report FILE --jobs FILE
//       --input-dir DIR --total N
//
// Shows the run's progress on standard error from the report as it grows,
// until standard input ends (progress.h).
//
// A job is a handful of file operations around one signer run. Done by
// this one process rather than by a shell and a utility for each, they cost
// a few system calls instead of a dozen process starts, which matters when
// two jobs share a machine's cores.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pkg/flags/flags.h"
#include "pkg/properties/properties.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"
#include "progress.h"

namespace {

namespace sys = quorin::sys;
namespace properties = quorin::properties;

struct Job {
  std::string config, confhash, signer, indir, outdir, statedir, report, runtmp, priority, seq, rel;
  std::vector<std::string> extra;  // the signer options after "--"
  std::string in, out, stamp, name;
  long long startUs = 0;
  long long maxServiceFailures = 0;  // 0: never stop the run for them
};

// The signer's exit status when the signing service could not be used.
constexpr int kSignerServiceExit = 3;
// In the state directory (shared by every machine of a run): one byte per
// service failure since the last signed package, and the mark that the run
// stopped for them, holding the last failure's reason.
constexpr const char* kServiceFailures = "service-failures";
constexpr const char* kServiceStop = "service-stop";

long long nowUs() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// One JSON string: the bytes as they are, control characters escaped.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The report line, appended in one write so that lines of jobs that end
// together stay whole. reason empty: null.
void report(const Job& job, const char* status, const std::string& reason) {
  // Milliseconds since the start, rounded.
  const long long us = nowUs() - job.startUs + 500;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%lld.%03lld", us / 1000000, us % 1000000 / 1000);
  const std::string line = "{\"input\":" + jsonString(job.in) +
                           ",\"output\":" + jsonString(job.out) + ",\"status\":\"" + status +
                           "\",\"reason\":" + (reason.empty() ? "null" : jsonString(reason)) +
                           ",\"seconds\":" + secs + ",\"job\":" + job.seq + "}\n";
  sys::UniqueFd fd(::open(job.report.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd || !sys::writeFull(fd.get(), line.data(), line.size())) {
    std::fprintf(stderr, "quorin-sign-archive: cannot write the report %s\n", job.report.c_str());
  }
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file's text without its trailing newlines; empty when it cannot be read.
std::string textOf(const std::string& path) {
  auto bytes = sys::readFile(path, 4096);
  if (!bytes) return {};
  std::string s(bytes->begin(), bytes->end());
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The standard output of a child, read to its end.
quorin::Result<std::string> outputOf(const std::vector<std::string>& argv) {
  sys::SpawnOptions opts;
  opts.captureStdout = true;
  auto child = sys::Child::spawn(argv, opts);
  if (!child) return child.error();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->out(), buf, sizeof buf);
    if (n < 0 && errno == EINTR && !sys::interrupted()) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  child->closeOut();
  if (auto s = sys::checkExit(child->wait()); !s) return s.error();
  return text;
}

// The properties that name the package as its control file does (package,
// maintainer, section) with the priority given; empty when the control file
// names no package or cannot be read (the signer then says why). Fails when
// a field cannot be a property (a control character).
quorin::Result<std::string> packageProperties(const Job& job) {
  auto fields = outputOf({"dpkg-deb", "--field", job.in, "Package", "Maintainer", "Section"});
  if (!fields) return std::string();
  properties::Fields found;
  std::size_t pos = 0;
  const std::string& text = *fields;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const auto sep = line.find(": ");
    const std::string value = sep == std::string::npos ? line : line.substr(sep + 2);
    if (line.starts_with("Package:")) {
      found.package = value;
    } else if (line.starts_with("Maintainer:")) {
      found.maintainer = value;
    } else if (line.starts_with("Section:")) {
      found.section = value;
    }
  }
  if (!found.package) return std::string();
  if (job.priority != "-") found.safetyPriority = job.priority;
  return properties::compose(found);
}

constexpr std::string_view kSignerLine = "quorin-security-sign: ";

// The signer's last line, or, when it stopped after a progress line alone,
// what that step was.
std::string failureReason(const std::string& log, int status) {
  std::string last;
  auto bytes = sys::readFile(log);
  if (bytes) {
    std::string line;
    for (unsigned char c : *bytes) {
      if (c == '\n') {
        // The signer's own lines on standard error (notes, and the one
        // that names the job's temporary link) are not the reason given.
        if (!line.empty() && !line.starts_with(kSignerLine)) last = line;
        line.clear();
      } else if (c != '\0') {
        line += static_cast<char>(c);
      }
    }
    if (!line.empty() && !line.starts_with(kSignerLine)) last = line;
  }
  const std::string st = std::to_string(status);
  if (last.empty()) return "the signer ended with exit status " + st + " and printed nothing";
  if (last == "10%") return "the package could not be unpacked (exit status " + st + " after 10%)";
  if (last.back() == '%') return "the signer ended with exit status " + st + " after " + last;
  return last;
}

// The signer's own line about the service ("quorin-security-sign: INPUT:
// STEP: the signing service at URL ..."), from the service's name on.
std::string serviceReason(const std::string& log) {
  static constexpr std::string_view kProgram = "quorin-security-sign: ";
  static constexpr std::string_view kService = "the signing service at ";
  std::string found;
  if (auto bytes = sys::readFile(log)) {
    std::string_view text = quorin::asText(*bytes);
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (line.starts_with(kProgram)) {
        if (auto named = line.find(kService); named != std::string_view::npos)
          found = line.substr(named);
      }
      at = end + 1;
    }
  }
  return found.empty() ? "the signing service could not be used (the signer ended with exit "
                         "status 3)"
                       : found;
}

// Counts a failure of the service; at the run's limit, marks the run as
// stopped and tells the local GNU parallel (this job's parent) to start no
// further job. Jobs on other machines see the mark before they start.
void countServiceFailure(const Job& job, const std::string& reason) {
  const std::string counter = job.statedir + "/" + kServiceFailures;
  sys::UniqueFd fd(::open(counter.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  struct stat st {};
  if (!fd || ::write(fd.get(), "x", 1) != 1 || ::fstat(fd.get(), &st) != 0) return;
  if (job.maxServiceFailures <= 0 || st.st_size < job.maxServiceFailures) return;
  (void)sys::writeFile(job.statedir + "/" + kServiceStop, quorin::asBytes(reason + "\n"));
  const char* parallel = std::getenv("PARALLEL_PID");
  if (parallel && std::to_string(::getppid()) == parallel) ::kill(::getppid(), SIGHUP);
}

// A package signed: the failures of the service are no longer consecutive.
void resetServiceFailures(const Job& job) {
  ::truncate((job.statedir + "/" + kServiceFailures).c_str(), 0);
}

// Moves a file, across file systems too (copied with its mode and times,
// then removed).
bool moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  sys::UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!src || ::fstat(src.get(), &st) != 0) return false;
  sys::UniqueFd dst(::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!dst || !sys::copyRange(src.get(), 0, dst.get(), 0, static_cast<std::uint64_t>(st.st_size))) {
    return false;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(dst.get(), times);
  if (::close(dst.release()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

// Into the output tree under a hidden name first, then renamed: a reader
// of the tree sees the whole signed package or none.
bool placeSigned(const Job& job, const std::string& signedPath, const std::string& want) {
  const std::string dir = job.out.substr(0, job.out.find_last_of('/'));
  const std::string stampDir = job.stamp.substr(0, job.stamp.find_last_of('/'));
  std::error_code ec;
  for (const auto& d : {dir, stampDir}) {
    if (std::filesystem::create_directories(d, ec); ec) return false;
  }
  std::string partial = dir + "/." + job.name + ".XXXXXXXX";
  sys::UniqueFd fd(::mkostemp(partial.data(), O_CLOEXEC));
  if (!fd) return false;
  fd.reset();
  struct stat in {};
  const bool placed = moveFile(signedPath, partial) && ::stat(job.in.c_str(), &in) == 0 &&
                      ::chmod(partial.c_str(), in.st_mode & 07777) == 0 &&
                      ::rename(partial.c_str(), job.out.c_str()) == 0;
  if (!placed) {
    ::unlink(partial.c_str());
    return false;
  }
  const std::string line = want + "\n";
  return static_cast<bool>(sys::writeFile(job.stamp, quorin::asBytes(line)));
}

int runJob(Job& job) {
  job.in = job.indir + "/" + job.rel;
  job.out = job.outdir + "/" + job.rel;
  job.stamp = job.statedir + "/stamps/" + job.rel + ".stamp";
  job.name = sys::baseName(job.rel);

  // A listed path may name anything; only a regular file is read (a pipe
  // would hold the job forever).
  if (struct stat st{}; ::stat(job.in.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    report(job, "failed", "not a regular file");
    return 1;
  }
  auto insum = quorin::sha256::fileSha256Text(job.in);
  if (!insum || insum->empty()) {
    report(job, "failed", "cannot be read");
    return 1;
  }
  const std::string want = *insum + " " + job.confhash;
  if (isFile(job.out) && isFile(job.stamp) && textOf(job.stamp) == want) {
    report(job, "skipped", "already signed with this configuration");
    return 0;
  }

  // The run stopped for the signing service: this package is left for the
  // run that resumes (no report line; the job log shows it not done).
  if (::access((job.statedir + "/" + kServiceStop).c_str(), F_OK) == 0) return kSignerServiceExit;

  // The signer works beside the package it is given (its working directory,
  // then signed_NAME): a link to the input in a directory of this job's own.
  std::string base = job.runtmp;
  if (!isDir(base)) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  auto work = sys::TempDir::create("job.", base);
  if (!work) {
    report(job, "failed", "cannot create a temporary directory in " + base);
    return 1;
  }
  const std::string link = *work / job.name;
  if (::symlink(job.in.c_str(), link.c_str()) != 0) {
    report(job, "failed", "cannot link the input into " + work->path());
    return 1;
  }

  // A verifier refuses a signature without properties; each package's name
  // its own, unless the options give properties of their own.
  std::vector<std::string> argv = {job.signer, "-f", link, "--conf", job.config};
  bool own = false;
  for (const auto& a : job.extra) {
    if (a == "-extend" || a == "--extend" || a.starts_with("-extend=") ||
        a.starts_with("--extend=")) {
      own = true;
    }
  }
  if (!own) {
    auto props = packageProperties(job);
    if (!props) {
      report(job, "failed", props.error().message());
      return 1;
    }
    if (!props->empty()) argv.insert(argv.end(), {"--extend", *props});
  }
  argv.insert(argv.end(), job.extra.begin(), job.extra.end());

  const std::string log = *work / "log";
  int status = 127;
  if (!sys::interrupted()) {
    sys::UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    sys::SpawnOptions opts;
    opts.env = sys::environmentWith({"TMPDIR=" + work->path()});
    opts.outputFd = logFd.get();
    auto child = sys::Child::spawn(argv, opts);
    logFd.reset();
    if (child) {
      auto st = child->waitStatus();
      status = st ? *st : 1;
    } else {
      (void)sys::writeFile(log, quorin::asBytes(child.error().message() + "\n"));
    }
  }
  if (status != 0 &&
      (sys::interrupted() || ::access((job.runtmp + "/stopping").c_str(), F_OK) == 0 ||
       status == 129 || status == 130 || status == 143)) {
    // Told to stop before it was signed: no report line, and a resumed run
    // signs it afresh. One signed already is kept, whatever the signal.
    work->remove();
    const int sig = sys::interrupted() ? sys::interrupted() : SIGTERM;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 1;  // the signal is ignored (a parent made it so)
  }
  const std::string signedPath = *work / ("signed_" + job.name);
  if (status == 0 && isFile(signedPath)) {
    if (placeSigned(job, signedPath, want)) {
      resetServiceFailures(job);
      report(job, "signed", "");
      return 0;
    }
    report(job, "failed", "cannot write " + job.out);
    return 1;
  }
  if (status == kSignerServiceExit) {
    const std::string reason = serviceReason(log);
    report(job, "failed", reason);
    countServiceFailure(job, reason);
    return kSignerServiceExit;
  }
  report(job, "failed", failureReason(log, status));
  return 1;
}

// The summary of a run, read from its report: every complete line with a
// status counts, and a failure's input and reason are shown as the line
// carries them, escaped quotes unescaped.
int summarize(const std::string& report, long long total, const std::string& stopped) {
  static const std::regex kStatus("\"status\":\"([a-z]+)\"");
  static const std::regex kInput("^\\{\"input\":\"((\\\\.|[^\"\\\\])*)\"");
  static const std::regex kReason("\"reason\":\"((\\\\.|[^\"\\\\])*)\"");
  auto unquoted = [](std::string text) {
    for (std::size_t at = 0; (at = text.find("\\\"", at)) != std::string::npos; ++at) {
      text.erase(at, 1);
    }
    return text;
  };
  long long signedCount = 0, skipped = 0, failed = 0;
  std::vector<std::string> failures;
  std::string in, why;
  std::ifstream lines(report, std::ios::binary);
  std::string line;
  // A last line without its line end is not a whole report line.
  while (std::getline(lines, line) && !lines.eof()) {
    std::smatch m;
    if (!std::regex_search(line, m, kStatus)) continue;
    const std::string status = m[1];
    if (status == "signed") {
      ++signedCount;
    } else if (status == "skipped") {
      ++skipped;
    } else if (status == "failed") {
      ++failed;
      if (std::regex_search(line, m, kInput)) in = m[1];
      if (std::regex_search(line, m, kReason)) why = m[1];
      failures.push_back(unquoted(in) + ": " + unquoted(why));
    }
  }
  std::printf("signed %lld, skipped %lld, failed %lld of %lld\n", signedCount, skipped, failed,
              total);
  for (const auto& f : failures) std::printf("  failed: %s\n", f.c_str());
  std::printf("report: %s\n", report.c_str());
  if (!stopped.empty()) {
    std::printf("stopped by SIG%s with %lld not done; run the same command again to resume\n",
                stopped.c_str(), total - signedCount - skipped - failed);
  }
  return std::fflush(stdout) == 0 && failed == 0 ? 0 : 1;
}

int usage(const std::string& complaint) {
  if (!complaint.empty()) std::fprintf(stderr, "quorin-sign-archive-job: %s\n", complaint.c_str());
  std::fprintf(stderr,
               "Usage: quorin-sign-archive-job --config FILE --config-hash HASH --signer PROGRAM "
               "--input-dir DIR --output-dir DIR --state-dir DIR --report FILE --run-tmp DIR "
               "--priority PRIORITY --seq N --rel PATH [--max-service-failures N] "
               "[-- SIGNER_OPTION...]\n"
               "       quorin-sign-archive-job --summary --report FILE --total N [--stopped SIG]\n"
               "       quorin-sign-archive-job --follow lines|bar --report FILE --jobs FILE "
               "--input-dir DIR --total N\n"
               "One job of quorin-sign-archive, which runs it, or the run's summary.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorin::flags::FlagSet fs;
  const std::string* config = fs.stringOption("config", "", "the signer's configuration file");
  const std::string* confhash =
      fs.stringOption("config-hash", "", "what the run signs with, hashed");
  const std::string* signer = fs.stringOption("signer", "", "the signing program");
  const std::string* indir = fs.stringOption("input-dir", "", "the tree of packages to sign");
  const std::string* outdir = fs.stringOption("output-dir", "", "the tree of signed packages");
  const std::string* statedir = fs.stringOption("state-dir", "", "the run's state");
  const std::string* report =
      fs.stringOption("report", "", "the report, one JSON line per package");
  const std::string* runtmp = fs.stringOption("run-tmp", "", "the run's temporary directory");
  const std::string* priority = fs.stringOption("priority", "-", "the safety priority, - for none");
  const std::string* seq = fs.stringOption("seq", "", "the job's number");
  const std::string* rel =
      fs.stringOption("rel", "", "the package, relative to the input directory");
  const bool* summary = fs.boolOption("summary", false, "print the run's summary from its report");
  const std::int64_t* total = fs.intOption("total", -1, "the number of packages of the run");
  const std::string* stopped = fs.stringOption("stopped", "", "the signal that stopped the run");
  const std::int64_t* maxServiceFailures = fs.intOption(
      "max-service-failures", 0, "consecutive failures of the signing service that stop the run");
  const std::string* follow =
      fs.stringOption("follow", "", "show the progress from the report: lines or bar");
  const std::string* jobs = fs.stringOption("jobs", "", "the run's list of packages");
  if (fs.parse(argc, argv) != quorin::flags::Outcome::kOk) return usage(fs.complaint());
  if (!follow->empty()) {
    if ((*follow != "lines" && *follow != "bar") || report->empty() || jobs->empty() ||
        indir->empty() || *total < 0 || !fs.args().empty()) {
      return usage("");
    }
    return quorin::archive::followProgress({*report, *jobs, *indir, *total,
                                            *follow == "bar"
                                                ? quorin::archive::ProgressStyle::kBar
                                                : quorin::archive::ProgressStyle::kLines});
  }
  if (*summary) {
    if (report->empty() || *total < 0 || !fs.args().empty()) return usage("");
    return summarize(*report, *total, *stopped);
  }
  // SEQ goes into the report as a JSON number.
  for (const std::string* required :
       {config, confhash, signer, indir, outdir, statedir, report, runtmp, priority, rel}) {
    if (required->empty()) return usage("");
  }
  if (seq->empty() || std::strspn(seq->c_str(), "0123456789") != seq->size()) return usage("");
  Job job{*config, *confhash, *signer, *indir, *outdir, *statedir, *report, *runtmp, *priority,
          *seq,    *rel,      {},      {},     {},      {},        {},      nowUs()};
  for (const auto& a : fs.args()) job.extra.push_back(a);
  job.maxServiceFailures = *maxServiceFailures;
  // SIGINT, SIGTERM and SIGHUP are recorded and passed on to the signer;
  // the job then ends by the signal, once its temporary directory is gone.
  sys::InterruptScope interrupts;
  return runJob(job);
}
