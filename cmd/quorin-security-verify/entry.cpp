#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorin-security-verify/options.h"
#include "cmd/quorin-security-verify/verify.h"
#include "cmd/usage.h"
#include "pkg/base/text.h"
#include "pkg/binding/binding.h"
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

void writeLine(std::ostream& out, std::string_view line) { out << text::printable(line) << '\n'; }

namespace {
VerifySettings& settingsSlot() {
  static VerifySettings s;
  return s;
}
}  // namespace

void setVerifySettings(VerifySettings s) { settingsSlot() = s; }
const VerifySettings& verifySettings() { return settingsSlot(); }

Status checkContentBinding(std::string_view properties, std::string_view wanted,
                           std::optional<std::string_view> weaker,
                           const std::function<Result<std::string>(std::string_view)>& expected) {
  const bool allowUnbound = verifySettings().allowUnbound;
  auto carried = binding::find(properties);
  if (!carried) return carried.error();
  if (!*carried) {
    if (!allowUnbound) return Error(binding::kMissing);
    return {};
  }
  std::string_view prefix = wanted;
  if (weaker && (*carried)->starts_with(*weaker)) {
    if (!allowUnbound) return Error(binding::kPartial);
    prefix = *weaker;
  }
  auto want = expected(prefix);
  if (!want) return want.error();
  if (**carried != *want) return Error(binding::kMismatch);
  return {};
}

void startUp() {
  cert::installTrustStore(cert::TrustStore::load(cert::kTrustStoreDir, cert::kInternalAppStoreDir));
  std::cout.flush();
  for (const auto& line : time3161::StartUp()) std::cout << line << '\n';
  std::cout.flush();
}

bool verifyPackageList(const std::string& list, const std::vector<std::string>& extra) {
  bool all = true;
  auto one = [&](const std::string& element) {
    // "a.deb;" and "a.deb;;b.deb" name no third package.
    if (element.empty()) return;
    auto path = sys::absPath(element);
    if (!path) {
      printLine(path.error().message());
      all = false;
      return;
    }
    if (!debVerify(*path)) all = false;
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
    std::cerr << "--allow-unbound and --require-content-binding exclude each other" << std::endl;
    usage(fs);
    return kExitUsage;
  }
  setVerifySettings({.allowUnbound = *opts.allowUnbound});
  // Arguments behind the options are further packages (what a shell glob
  // gives after --packages).
  const auto& extra = fs.args();
  bool packages = !opts.packages->empty() || !extra.empty();
  bool file = !opts.f->empty();
  int status = kExitVerified;
  if (*opts.h) {
    usage(fs);
  } else if (packages && !file) {
    if (!verifyPackageList(*opts.packages, extra)) status = kExitRefused;
  } else if (file && !packages) {
    bool verified = false;
    if (auto r = elfVerify(*opts.f, &verified); !r) printLine(r.error().message());
    if (!verified) status = kExitRefused;
  } else {
    usage(fs);
    status = kExitUsage;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace quorin::verify
