// The signing tool's run: configuration, the package workflow around the ELF
// signing, and the package signature.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::sign {

// The YAML configuration.
struct SignConfig {
  std::string Host;    // "host": base URL of the signing service
  std::string Cert;    // "cert": certificate number, sent as "cert_number"
  std::string Appid;   // "appid"
  std::string Secret;  // "secret": only mixed into each request's signature
};

// One YAML mapping; the four keys match exactly, other keys are ignored, a
// missing or null key leaves its field empty, scalars keep their literal
// text. A syntax error gives the YAML reader's message.
Result<SignConfig> parseSignConfig(std::string_view yaml);

// The option values every signing request reads, set once at start.
struct RequestOptions {
  std::int64_t tsa = 0;
  std::string extend;
};
void setRequestOptions(RequestOptions o);
const RequestOptions& requestOptions();
// Exit statuses beyond 0 (signed), 2 (command line) and 255 (an ELF file
// could not be signed): every other failure of the run.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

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
int tsaType(std::int64_t tsa);

// The package workflow. One fakeroot session spans the unpack and the
// rebuild, its state kept in a private directory, so the owners, groups and
// modes recorded in the input package reach the output package.
class PackageWorkflow {
 public:
  static Result<PackageWorkflow> create();
  // "dpkg-deb -R DEB WORKDIR" under "fakeroot -s STATE".
  Status unpack(const std::string& deb, const std::string& workdir) const;
  // "dpkg-deb -b WORKDIR OUT" under "fakeroot -i STATE".
  Status rebuild(const std::string& workdir, const std::string& out) const;
  // Removes the session's state now (it is also removed when the workflow goes).
  void discard();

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

// Walks root depth first (a directory before its entries, entries in byte
// order, symbolic links not followed) and signs every regular ELF file.
// Returns the paths of the files it changed, relative to root, in walk
// order; the first file that cannot be signed stops the walk with
// kElfSignError.
Result<std::vector<std::string>> elfSign(const std::string& root, const SignConfig& cfg);
// Signs one ELF file in place: appended signature or ".sig" section.
Status clientSign(const std::string& path, const std::string& host, const std::string& cert,
                  const std::string& appid, const std::string& secret);
// Brings the package's DEBIAN/md5sums (when there is one) up to date for
// the given files (paths relative to root), keeping its order and format.
Status updateMd5sums(const std::string& root, const std::vector<std::string>& changed);

// Signs the rebuilt package: digest, request, "sign" file, attach.
Status debSign(const std::string& debFile, const SignConfig& cfg);


}  // namespace quorin::sign
