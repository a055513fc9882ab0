// The signing tool's run: configuration, the package workflow around the ELF
// signing, and the package signature.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/client/sign.h"
#include "pkg/sys/sys.h"

namespace quorin::sign {

// How long one exchange with the signing service (one file's signature, or
// the package's) may take, in seconds. A service that takes a connection
// and then says nothing, or answers a byte at a time, ends the run within
// the deadline instead of holding it for ever.
struct ServiceTimeouts {
  int connect = 30;    // "connect_timeout": TCP and TLS set-up, per attempt
  int stall = 60;      // "stall_timeout": nothing moving on a connection
  int deadline = 300;  // "deadline": all attempts and waits of one exchange
};
inline constexpr int kMaxTimeoutSeconds = 86400;

// The YAML configuration.
struct SignConfig {
  std::string host;        // "host": base URL of the signing service
  std::string certNumber;  // "cert": certificate number, sent as "cert_number"
  std::string appId;       // "appid"
  std::string secret;      // "secret": only mixed into each request's signature
  ServiceTimeouts timeouts;
};

// One YAML mapping; the four text keys match exactly, other keys are
// ignored, a missing or null key leaves its field empty, scalars keep their
// literal text. The time-out keys take a whole number of seconds from 1 to
// kMaxTimeoutSeconds; missing or null, the default applies. A syntax error
// gives the YAML reader's message; a bad time-out names file and key.
Result<SignConfig> parseSignConfig(std::string_view yaml,
                                   std::string_view file = "the configuration");

// Reads the configuration file at path (made absolute) and checks it
// before anything is sent: a host that is an http(s) URL, and an appid, a
// cert and a secret that are there and not empty. Errors keep the texts the
// reader gives; a missing key is kConfigIncomplete, naming file and keys.
Result<SignConfig> loadSignConfig(const std::string& path);

// Whether a signing reply's decoded sign_data holds anything at all: a
// success with nothing in it is no signature.
bool holdsSignature(ByteSpan signature);
inline constexpr const char* kNoSignature = "the signing service's reply carries no signature";
inline constexpr ErrorTag kConfigIncomplete{"the configuration lacks a key"};
// A configuration error as the run prints it: the reader's texts on standard
// output, where they have always been; a missing key on standard error.
void printConfigError(const Error& e, const std::string& path, const std::string& input = "");

// Where the configuration is when --conf does not say (kConfigEnv, else
// kDefaultConfig if it exists); empty when neither.
std::string defaultConfigPath();

// The warning for a configuration that holds the secret where every user
// can read it, if it does.
std::optional<std::string> exposedSecretWarning(const std::string& absPath, const SignConfig& cfg);

// The client settings of one exchange with the service.
client::Config serviceConfig(const SignConfig& cfg, int retry);

// The option values every signing request reads, set once at start.
struct RequestOptions {
  std::int64_t tsa = 0;
  std::string extend;
};
// Also reads the extend option's properties, once for the whole run.
void setRequestOptions(RequestOptions o);
const RequestOptions& requestOptions();
// Exit statuses beyond 0 (signed), 2 (command line) and 255 (an ELF file
// could not be signed): every other failure of the run.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// The signing service could not be used (see client::ServiceFailure).
inline constexpr int kExitService = 3;

// The run's first failure of the signing service as a whole, noted where
// the exchange failed (the step prints its own lines as before); the run
// then ends with kExitService and this one line on standard error. Not
// noted for a run that is told to stop.
void noteServiceFailure(const client::SignService& service);
const std::optional<client::ServiceFailure>& serviceFailure();
// "quorin-security-sign: " and the failure's text.
std::string serviceFailureLine(const client::ServiceFailure& f);

// --check-service: one trial exchange with the service of the configuration
// at confPath. Prints "the signing service at URL accepted a trial
// signature" and returns 0, or prints why not and returns the exit status
// (kExitService, or kExitFailed for the configuration).
int checkService(const std::string& confPath);

// The --extend text before anything runs: empty, or a JSON object whose
// values are all strings and without the content binding. Members a
// verifier reports that are missing add a warning.
Status checkExtend(std::string_view extend, std::vector<std::string>* warnings);
// The configuration's host must be an http or https URL; the error names
// the file and the key.
Status checkHost(const SignConfig& cfg, const std::string& file);

// The properties sent with a signing request: the extend option's text with
// the content binding (value as given) added when it carries properties.
Result<std::string> boundProperties(std::string_view bindingValue);
// The time-stamp choice sent: -1, 0 or 1 as given, anything else as 0.
client::TsaKind tsaType(std::int64_t tsa);

// The run was told to stop (SIGINT, SIGTERM, SIGHUP): every step gives up
// at once, silently, and the run ends as the signal would have ended it.
inline constexpr ErrorTag kInterrupted{"interrupted"};
// The signing service's client environment: abandons an exchange when the
// run is told to stop.
client::Environment serviceEnvironment();

// The package workflow: unpack, rebuild, and everything the output must
// keep of the input.
//
// One fakeroot session spans the whole workflow, so the owners, groups,
// modes and special bits that unpacking records reach the rebuilt package;
// it is the caller's session when the tool already runs under fakeroot
// (FAKEROOTKEY set), else a faked daemon of this workflow's own, stopped
// and reaped when the workflow goes. The ELF signing in between rewrites
// files in place, so the session's records (kept per inode) stay valid.
class PackageWorkflow {
 public:
  // Fails with one line naming the Debian package to install when dpkg-deb
  // or fakeroot is missing, or with the reason the daemon did not start.
  static Result<PackageWorkflow> create();
  // Unpacks DEB into WORKDIR in the session, as "dpkg-deb -R" does but
  // with the archive's time on every path, directories included. Also
  // notes what the rebuild must give back: the members' names, dates and
  // compressors.
  Status unpack(const std::string& deb, const std::string& workdir);
  // "dpkg-deb -b" in the session with the input's compressors, then gives
  // the rebuilt members the input's dates (unless SOURCE_DATE_EPOCH is
  // set, which dpkg-deb itself applies). Whatever changed the tree in
  // between gave every path its time back.
  Status rebuild(const std::string& workdir, const std::string& out);
  // When unpack or rebuild failed: what the tools said on their standard
  // error, as one line ("" when they said nothing).
  const std::string& childMessages() const;
  // Ends the session now (it also ends when the workflow goes).
  void discard();
  // Whether the unpacked input carried a package signature (a "sign"
  // member); the rebuilt package never carries it over.
  bool inputSigned() const;

  PackageWorkflow(PackageWorkflow&&) noexcept;
  PackageWorkflow& operator=(PackageWorkflow&&) noexcept;
  ~PackageWorkflow();

 private:
  PackageWorkflow();
  struct State;
  std::unique_ptr<State> state_;
};

// The ELF signing of the unpacked tree. A file that cannot be signed has
// printed its reason; the run then ends with "elf sign error" and exit
// status 255.
inline constexpr ErrorTag kElfSignError{"elf sign error"};
inline constexpr int kElfSignExit = 255;

// A file the walk changed: its path relative to the tree's root and, when
// the signing already read the new contents whole, their MD5 in hex.
struct SignedFile {
  std::string path;
  std::string md5;
};

// Walks root depth first (a directory before its entries, entries in byte
// order, symbolic links not followed) and signs every regular ELF file (a
// file with several names once). Returns the files it changed, every name,
// in walk order; the first file that cannot be signed stops the walk with
// kElfSignError.
Result<std::vector<SignedFile>> elfSign(const std::string& root, const SignConfig& cfg);
// Signs one ELF file in place: appended signature or ".sig" section. For
// the section placement, *md5 (when given) receives the new contents' MD5.
// The signed file is read back as the verifier reads it; a file that would
// not verify is given its old bytes back and fails with one line,
// kUnverifiablePrefix, the name it is shown by (shown, else path), ": "
// and the reason.
Status clientSign(const std::string& path, const SignConfig& cfg, std::string* md5 = nullptr,
                  std::string_view shown = {});
inline constexpr std::string_view kUnverifiablePrefix =
    "[ERR] sign: would not verify once signed: ";
// Brings the package's DEBIAN/md5sums (when there is one) up to date for
// the given files, keeping its order, format and time.
Status updateMd5sums(const std::string& root, const std::vector<SignedFile>& changed);

// Signs the rebuilt package: digest, request, "sign" file, attach. Its
// scratch directory is made in scratchBase (empty: TMPDIR).
Status debSign(const std::string& debFile, const SignConfig& cfg,
               const std::string& scratchBase = "");

// The run's working directory: TMPDIR/quorin-sign-XXXXXX, holding "owner"
// (the run's process id, the file locked while the run lives) and "tree",
// into which the package is unpacked. Removed with everything in it when
// it goes.
inline constexpr std::string_view kWorkingDirPrefix = "quorin-sign-";
class WorkingDir {
 public:
  static Result<WorkingDir> create();
  const std::string& path() const { return dir_.path(); }
  std::string tree() const { return dir_ / "tree"; }

 private:
  WorkingDir() = default;
  sys::TempDir dir_;
  sys::UniqueFd lock_;
};
// Removes the working directories in base that belong to runs that ended
// without removing them (killed): those whose owner file no run holds. One
// note per directory removed.
std::vector<std::string> removeLeftWorkingDirs(const std::string& base);

// The output package while it is made: ".NAME.XXXXXX" beside its final
// place (so the rename is atomic), locked while the run lives, removed on
// every way out unless placed.
class PartialOutput {
 public:
  static Result<PartialOutput> create(const std::string& final);
  const std::string& path() const { return path_; }
  // After a step that may have replaced the file under its name: the lock
  // is taken on what is there now.
  void relock();
  // Gives it the mode a new file gets (0666 less the umask) and renames it
  // to the final name, replacing what is there.
  Status place();

  PartialOutput(PartialOutput&& o) noexcept { *this = std::move(o); }
  PartialOutput& operator=(PartialOutput&& o) noexcept;
  ~PartialOutput();

 private:
  PartialOutput() = default;
  static std::string partialPrefix(const std::string& final);
  void discard();
  std::string final_;
  std::string path_;
  sys::UniqueFd fd_;
};
// Removes the partial outputs for final that no living run holds. One note
// per file removed.
std::vector<std::string> removeLeftOutputs(const std::string& final);

}  // namespace quorin::sign
