// quorin-security-sign: signs every ELF file of a Debian package and then the
// rebuilt package, through the remote signing service.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cmd/quorin-deb-sign-extend/options.h"
#include "cmd/quorin-deb-sign-extend/sign.h"
#include "cmd/usage.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"
#include "quorin/version.h"

namespace quorin::sign {
namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

// Removes the working directory on every way out of the run.
class WorkdirGuard {
 public:
  explicit WorkdirGuard(std::string path) : path_(std::move(path)) {}
  ~WorkdirGuard() { (void)sys::removeAll(path_); }
  WorkdirGuard(const WorkdirGuard&) = delete;
  WorkdirGuard& operator=(const WorkdirGuard&) = delete;

 private:
  std::string path_;
};

// A run that is told to stop leaves no output package: one cut short in the
// rebuild or before its signature is attached is no signed package.
class OutputGuard {
 public:
  explicit OutputGuard(std::string path) : path_(std::move(path)) {}
  ~OutputGuard() {
    if (sys::interrupted()) ::unlink(path_.c_str());
  }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

 private:
  std::string path_;
};

int signPackage(const SignOptions& opts) {
  auto deb = sys::absPath(*opts.f);
  if (!deb) {
    say("filepath abs: " + deb.error().message());
    return kExitFailed;
  }
  struct stat st {};
  if (::stat(deb->c_str(), &st) != 0) {
    say("filepath Stat: stat " + *deb + ": " + sys::errnoText(errno));
    return kExitFailed;
  }
  auto cfg = loadSignConfig(*opts.conf);
  if (!cfg) {
    printConfigError(cfg.error());
    return kExitFailed;
  }
  say("0%");

  // Named by the package's absolute path, beside the package.
  auto pathDigest = sha256::sha256Text(asBytes(*deb));
  if (!pathDigest) {
    say(pathDigest.error().message());
    return kExitFailed;
  }
  const std::string workdir = sys::dirPart(*deb) + *pathDigest;
  say("10%");

  (void)sys::removeAll(workdir);
  WorkdirGuard removeWorkdir(workdir);

  auto workflow = PackageWorkflow::create();
  if (!workflow) {
    if (!sys::interrupted()) say(workflow.error().message());
    return kExitFailed;
  }
  if (!workflow->unpack(*deb, workdir) || sys::interrupted()) return kExitFailed;
  say("30%");

  auto signedFiles = elfSign(workdir, *cfg);
  if (sys::interrupted()) return kExitFailed;
  if (!signedFiles) {
    if (signedFiles.error().is(kElfSignError)) {
      // Nothing of a half-signed tree may reach a package.
      (void)sys::removeAll(workdir);
      workflow->discard();
      say(signedFiles.error().message());
      return kElfSignExit;
    }
    say(signedFiles.error().message());
    return kExitFailed;
  }
  // The signed files no longer match the digests the package lists for
  // them; dpkg --verify and debsums would report each one as modified.
  if (auto s = updateMd5sums(workdir, *signedFiles); !s) {
    say(s.error().message());
    return kExitFailed;
  }

  const std::string out = sys::dirPart(*deb) + "signed_" + sys::baseName(*deb);
  say("60%");

  OutputGuard dropWhenStopped(out);
  auto rebuilt = workflow->rebuild(workdir, out);
  if (sys::interrupted()) return kExitFailed;
  if (!rebuilt) {
    say(rebuilt.error().message());
    return kExitFailed;
  }
  // The session is not needed past the rebuild.
  workflow->discard();
  say("90%");

  auto packageSigned = debSign(out, *cfg);
  if (sys::interrupted()) return kExitFailed;
  if (!packageSigned) {
    // The service that ran out of time is named once, and the rebuilt
    // package, which has no signature, is not left looking like a signed one.
    if (packageSigned.error().is(client::kServiceTimedOut)) {
      ::unlink(out.c_str());
      return kExitFailed;
    }
    say(packageSigned.error().message());
    return kExitFailed;
  }
  say("100%");
  say("success to sign the package");
  return 0;
}

}  // namespace
}  // namespace quorin::sign

int main(int argc, char** argv) {
  if (quorin::printVersionIfAsked(argc, argv, "quorin-security-sign")) return 0;
  quorin::flags::FlagSet fs;
  auto opts = quorin::sign::defineOptions(fs);
  switch (quorin::cmd::parseArgs(fs, argc, argv, std::cout, std::cerr)) {
    case quorin::flags::Outcome::kError:
      return 2;
    case quorin::flags::Outcome::kHelp:
      return 0;
    case quorin::flags::Outcome::kOk:
      break;
  }
  if (*opts.h) {
    quorin::cmd::printUsage(fs, std::cout);
    return 0;
  }
  if (auto complaint = quorin::sign::usageComplaint(opts, fs.args()); !complaint.empty()) {
    quorin::cmd::usageError(fs, "quorin-security-sign: " + complaint, std::cerr);
    return quorin::sign::kExitUsage;
  }
  // Properties no verifier could read would make a package that never
  // verifies: refused before anything is unpacked or sent.
  std::vector<std::string> warnings;
  if (auto extend = quorin::sign::checkExtend(*opts.extend, &warnings); !extend) {
    std::cout << extend.error().message() << std::endl;
    return quorin::sign::kExitUsage;
  }
  for (const auto& w : warnings) std::cerr << w << std::endl;
  quorin::sign::setRequestOptions({*opts.tsa, *opts.extend});
  if (*opts.checkService) return quorin::sign::checkService(*opts.conf);
  int status = 0;
  {
    quorin::sys::InterruptScope stopCleanly;
    status = quorin::sign::signPackage(opts);
  }
  // Whatever step met it has printed its lines; the service is named once.
  if (const auto& f = quorin::sign::serviceFailure(); f && status != 0) {
    std::cerr << quorin::sign::serviceFailureLine(*f) << std::endl;
    status = quorin::sign::kExitService;
  }
  // Everything the run made is gone by now.
  quorin::sys::raiseInterrupt();
  return status;
}
