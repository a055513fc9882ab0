#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorin-security-verify/options.h"
#include "cmd/quorin-security-verify/verify.h"
#include "cmd/usage.h"
#include "pkg/base/text.h"
#include "pkg/cert/cert.h"
#include "pkg/sys/sys.h"
#include "pkg/time3161/entropy.h"

namespace quorin::verify {

void printLine(std::string_view line) {
  // Through stdio, like the texts the ELF reader writes without a line end.
  const std::string shown = text::printable(line);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
}

void printNote(std::string_view line) {
  // Standard output goes first: a reader of both streams on one terminal
  // sees the note after the lines it is about.
  std::fflush(stdout);
  const std::string shown = text::printable(line);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fputc('\n', stderr);
}

void noteVerdict(const std::string& path, const Verdict& v) {
  for (const auto& w : v.warnings) printNote(path + ": warning: " + w.text);
  if (v.verified()) return;
  printNote(path + ": " + (v.causeText.empty() ? v.reason : v.causeText));
}

void printVerdictLines(const Verdict& v) {
  // The reader's note is its own text, without a line end, as it always was.
  if (!v.readerNote.empty()) std::fwrite(v.readerNote.data(), 1, v.readerNote.size(), stdout);
  for (const auto& line : v.lines) printLine(line);
}

void startUp() {
  std::cout.flush();
  for (const auto& line : time3161::startUp()) std::cout << line << '\n';
  std::cout.flush();
}

bool verifyPackageList(const std::string& list, const std::vector<std::string>& extra,
                       const Context& context) {
  bool all = true;
  auto one = [&](const std::string& element) {
    // "a.deb;" and "a.deb;;b.deb" name no third package.
    if (element.empty()) return;
    auto path = sys::absPath(element);
    if (!path) {
      printLine(path.error().message());
      printNote(element + ": cannot be made absolute: " + path.error().message());
      all = false;
      return;
    }
    if (!debVerify(*path, context)) all = false;
  };
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(';', start);
    one(list.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const auto& e : extra) one(e);
  return all;
}

int run(int argc, char** argv) {
  flags::FlagSet fs;
  auto opts = defineOptions(fs);
  switch (cmd::parseArgs(fs, argc, argv, std::cout, std::cerr)) {
    case flags::Outcome::kError:
      return kExitUsage;
    case flags::Outcome::kHelp:
      return kExitVerified;
    case flags::Outcome::kOk:
      break;
  }
  if (*opts.allowUnbound && *opts.requireContentBinding) {
    cmd::usageError(fs, "--allow-unbound and --require-content-binding exclude each other",
                    std::cerr);
    return kExitUsage;
  }
  // The trust store is read only when there is something to verify.
  std::optional<cert::TrustStore> store;
  auto context = [&] {
    store.emplace(cert::TrustStore::load(cert::kTrustStoreDir, cert::kInternalAppStoreDir));
    return Context{.trustStore = *store, .allowUnbound = *opts.allowUnbound};
  };
  // Arguments behind the options are further packages (what a shell glob
  // gives after --packages).
  const auto& extra = fs.args();
  bool packages = !opts.packages->empty() || !extra.empty();
  bool file = !opts.f->empty();
  int status = kExitVerified;
  if (*opts.h) {
    cmd::printUsage(fs, std::cout);
  } else if (packages && !file) {
    if (!verifyPackageList(*opts.packages, extra, context())) status = kExitRefused;
  } else if (file && !packages) {
    if (!elfVerify(*opts.f, context())) status = kExitRefused;
  } else {
    // Packages given as arguments behind -f read as a stray argument.
    std::string complaint = !packages ? "--packages or -f is required"
                            : extra.empty() || !opts.packages->empty()
                                ? "--packages and -f exclude each other"
                                : "unexpected argument " + flags::quote(extra.front());
    cmd::usageError(fs, "quorin-security-properties: " + complaint, std::cerr);
    status = kExitUsage;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace quorin::verify
