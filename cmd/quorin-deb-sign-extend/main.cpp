// quorin-security-sign: signs every ELF file of a Debian package and then the
// rebuilt package, through the remote signing service.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "cmd/quorin-deb-sign-extend/options.h"
#include "cmd/quorin-deb-sign-extend/sign.h"
#include "cmd/usage.h"
#include "pkg/sys/sys.h"
#include "quorin/version.h"

namespace quorin::sign {
namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

// A line of the run on standard error, under the program's name.
void note(const std::string& line) { std::cerr << "quorin-security-sign: " << line << std::endl; }

// The run's one line about a failure: the input as it was named, the step
// and the cause. A run told to stop ends silently.
// When the signing service as a whole could not be used, that is the cause
// given, whatever the step's own error said.
bool failureSaid = false;
void failed(const std::string& input, const std::string& stepAndCause) {
  if (sys::interrupted()) return;
  failureSaid = true;
  if (const auto& f = serviceFailure()) {
    const std::string step = stepAndCause.substr(0, stepAndCause.find(": "));
    note(input + ": " + step + ": " + f->text());
    return;
  }
  note(input + ": " + stepAndCause);
}

// Where the signed package goes, and how to name it to the user.
struct OutputPlace {
  std::string path;   // absolute
  std::string shown;  // as the command line named it
};

Result<OutputPlace> outputPlace(const SignOptions& opts, const std::string& deb) {
  const std::string name = "signed_" + sys::baseName(deb);
  if (!opts.o->empty()) {
    auto path = sys::absPath(*opts.o);
    if (!path) return path.error();
    return OutputPlace{*path, *opts.o};
  }
  if (!opts.outputDir->empty()) {
    auto dir = sys::absPath(*opts.outputDir);
    if (!dir) return dir.error();
    std::string shown = *opts.outputDir;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    return OutputPlace{(*dir == "/" ? "" : *dir) + "/" + name,
                       shown == "/" ? shown + name : shown + "/" + name};
  }
  return OutputPlace{sys::dirPart(deb) + name, sys::dirPart(*opts.f) + name};
}

int signPackage(const SignOptions& opts) {
  const std::string& input = *opts.f;
  auto deb = sys::absPath(input);
  if (!deb) {
    say("filepath abs: " + deb.error().message());
    failed(input, "reading the input: " + deb.error().message());
    return kExitFailed;
  }
  struct stat st {};
  if (::stat(deb->c_str(), &st) != 0) {
    const int err = errno;
    say("filepath Stat: stat " + *deb + ": " + sys::errnoText(err));
    failed(input, "reading the input: " + sys::errnoText(err));
    return kExitFailed;
  }
  auto cfg = loadSignConfig(*opts.conf);
  if (!cfg) {
    printConfigError(cfg.error(), *opts.conf, input);
    return kExitFailed;
  }
  say("0%");

  auto out = outputPlace(opts, *deb);
  if (!out) {
    failed(input, "writing the output: " + out.error().message());
    return kExitFailed;
  }
  struct stat outSt {};
  // Found out now rather than when everything is done.
  if (::stat(out->path.c_str(), &outSt) == 0 && S_ISDIR(outSt.st_mode)) {
    failed(input, "writing the output: " + out->shown + " is a directory");
    return kExitFailed;
  }
  say("10%");

  // What killed runs left: their working directories, and partial outputs
  // where this run puts its own.
  for (const auto& n : removeLeftWorkingDirs(sys::tempBase())) note(n);
  for (const auto& n : removeLeftOutputs(out->path)) note(n);
  std::optional<WorkingDir> work;
  {
    auto made = WorkingDir::create();
    if (!made) {
      failed(input, "making the working directory: " + made.error().message());
      return kExitFailed;
    }
    work.emplace(std::move(*made));
  }
  const std::string tree = work->tree();
  // Made before anything else, so a directory the output cannot go into
  // ends the run before the package is unpacked.
  auto partial = PartialOutput::create(out->path);
  if (!partial) {
    failed(input, "writing the output: " + partial.error().message());
    return kExitFailed;
  }

  auto workflow = PackageWorkflow::create();
  if (!workflow) {
    if (!sys::interrupted()) say(workflow.error().message());
    failed(input, "unpack: " + workflow.error().message());
    return kExitFailed;
  }
  if (auto unpacked = workflow->unpack(*deb, tree); !unpacked || sys::interrupted()) {
    if (!unpacked) {
      const std::string& said = workflow->childMessages();
      failed(input, "unpack: " + (said.empty() ? unpacked.error().message() : said));
    }
    return kExitFailed;
  }
  // The rebuilt package is a new archive: the old signature is not carried
  // over, the new one takes its place.
  if (workflow->inputSigned()) note(input + " is already signed; its signature is replaced");
  say("30%");

  auto signedFiles = elfSign(tree, *cfg);
  if (sys::interrupted()) return kExitFailed;
  if (!signedFiles) {
    if (signedFiles.error().is(kElfSignError)) {
      // Nothing of a half-signed tree may reach a package.
      work.reset();
      workflow->discard();
      say(kElfSignError.text);
      failed(input, signedFiles.error().message());
      return kElfSignExit;
    }
    say(signedFiles.error().message());
    failed(input, "signing the ELF files: " + signedFiles.error().message());
    return kExitFailed;
  }
  // The signed files no longer match the digests the package lists for
  // them; dpkg --verify and debsums would report each one as modified.
  if (auto s = updateMd5sums(tree, *signedFiles); !s) {
    say(s.error().message());
    failed(input, "updating DEBIAN/md5sums: " + s.error().message());
    return kExitFailed;
  }
  say("60%");

  auto rebuilt = workflow->rebuild(tree, partial->path());
  if (sys::interrupted()) return kExitFailed;
  if (!rebuilt) {
    say(rebuilt.error().message());
    const std::string& said = workflow->childMessages();
    failed(input, "rebuild: " + (said.empty() ? rebuilt.error().message() : said));
    return kExitFailed;
  }
  // The session is not needed past the rebuild.
  workflow->discard();
  say("90%");

  auto packageSigned = debSign(partial->path(), *cfg, work->path());
  if (sys::interrupted()) return kExitFailed;
  if (!packageSigned) {
    // The service that ran out of time has been named once on its own line.
    if (!packageSigned.error().is(client::kServiceTimedOut)) say(packageSigned.error().message());
    failed(input, "signing the package: " + packageSigned.error().message());
    return kExitFailed;
  }
  partial->relock();
  const bool replacing = ::lstat(out->path.c_str(), &outSt) == 0;
  if (auto placed = partial->place(); !placed) {
    failed(input, "writing the output: " + placed.error().message());
    return kExitFailed;
  }
  if (replacing) note("replacing existing " + out->shown);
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
  // Without --conf: the environment's configuration, else the system's.
  std::string conf = *opts.conf;
  if (conf.empty()) conf = quorin::sign::defaultConfigPath();
  opts.conf = &conf;
  if (auto complaint = quorin::sign::usageComplaint(opts, fs.args()); !complaint.empty()) {
    quorin::cmd::usageError(fs, "quorin-security-sign: " + complaint, std::cerr);
    return quorin::sign::kExitUsage;
  }
  // Properties no verifier could read would make a package that never
  // verifies: refused before anything is unpacked or sent.
  std::vector<std::string> warnings;
  if (auto extend = quorin::sign::checkExtend(*opts.extend, &warnings); !extend) {
    quorin::cmd::usageError(fs, "quorin-security-sign: " + extend.error().message(), std::cerr);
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
  // Whatever step met it has printed its lines, the run's failure line
  // naming the service among them.
  if (const auto& f = quorin::sign::serviceFailure(); f && status != 0) {
    if (!quorin::sign::failureSaid) std::cerr << quorin::sign::serviceFailureLine(*f) << std::endl;
    status = quorin::sign::kExitService;
  }
  // Everything the run made is gone by now.
  quorin::sys::raiseInterrupt();
  return status;
}
