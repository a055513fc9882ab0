// The signing tool's run: configuration, the package workflow around the ELF
// signing, and the package signature.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <string_view>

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

  PackageWorkflow(PackageWorkflow&&) noexcept;
  PackageWorkflow& operator=(PackageWorkflow&&) noexcept;
  ~PackageWorkflow();

 private:
  PackageWorkflow();
  struct State;
  std::unique_ptr<State> state_;
};

// Signs the rebuilt package: digest, request, "sign" file, attach.
Status debSign(const std::string& debFile, const SignConfig& cfg);


}  // namespace quorin::sign
