#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "cmd/quorin-security-verify/options.h"
#include "cmd/quorin-security-verify/verify.h"
#include "pkg/binding/binding.h"
#include "pkg/cert/cert.h"
#include "pkg/sys/sys.h"
#include "pkg/time3161/entropy.h"

namespace quorin::verify {

void printLine(std::string_view text) {
  // Through stdio, like the texts the ELF reader writes without a line end.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

namespace {
VerifySettings& settingsSlot() {
  static VerifySettings s;
  return s;
}
}  // namespace

void setVerifySettings(VerifySettings s) { settingsSlot() = s; }
const VerifySettings& verifySettings() { return settingsSlot(); }

Status checkContentBinding(std::string_view properties,
                           const std::function<Result<std::string>()>& expected) {
  auto carried = binding::find(properties);
  if (!carried) return carried.error();
  if (!*carried) {
    if (verifySettings().requireContentBinding) return Error(binding::kMissing);
    return {};
  }
  auto want = expected();
  if (!want) return want.error();
  if (**carried != *want) return Error(binding::kMismatch);
  return {};
}

void startUp() {
  cert::installTrustStore(cert::TrustStore::load(cert::kTrustStoreDir, cert::kInternalAppStoreDir));
  std::cout.flush();
  time3161::StartUp(std::cout);
  std::cout.flush();
}

void verifyPackageList(const std::string& list) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(';', start);
    std::string element = list.substr(start, end == std::string::npos ? end : end - start);
    auto path = sys::absPath(element);
    if (!path) {
      printLine(path.error().message());
    } else {
      struct stat st;
      if (::stat(path->c_str(), &st) == 0 || errno != ENOENT) (void)debVerify(*path);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

int run(int argc, char** argv) {
  flags::FlagSet fs;
  auto opts = defineOptions(fs);
  switch (fs.parse(argc, argv)) {
    case flags::Outcome::kError: return 2;
    case flags::Outcome::kHelp: return 0;
    case flags::Outcome::kOk: break;
  }
  setVerifySettings({.requireContentBinding = *opts.requireContentBinding});
  bool packages = !opts.packages->empty();
  bool file = !opts.f->empty();
  if (*opts.h) {
    usage(fs);
  } else if (packages && !file) {
    verifyPackageList(*opts.packages);
  } else if (file && !packages) {
    if (auto verified = elfVerify(*opts.f); !verified) printLine(verified.error().message());
  } else {
    usage(fs);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace quorin::verify
