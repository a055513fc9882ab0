// The verification tool's flows: the package list and the package flow, the
// ELF flow, the security properties record and the permission manager
// notification. Every line goes to standard output.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/deb/deb.h"
#include "pkg/elf/elf.h"

namespace quorin::verify {

// The security properties a signature carries.
struct signExtend {
  std::string Package;
  std::string Maintainer;
  std::string Section;
  std::string SafetyPriority;
};

// Reads a properties text as every program does (pkg/properties): names
// match after ASCII case folding and must not repeat, the package and the
// safety priority are strings without control characters.
Result<signExtend> decodeSignExtend(std::string_view text);

// Settings from the command line, set once before any flow runs.
struct VerifySettings {
  // Signatures that bind nothing to the content they describe (properties
  // without a content binding, a binding weaker than the placement needs,
  // the legacy sections) are accepted, as they were before every signature
  // was bound. For a migration period only: see --allow-unbound.
  bool allowUnbound = false;
};
void setVerifySettings(VerifySettings s);
const VerifySettings& verifySettings();

// Whether signed properties belong to the content they were verified with.
// The binding they carry must have the prefix `wanted` and equal
// expected(wanted) (computed only then). A binding of the prefix `weaker`
// (when given: it covers less than the placement needs) and properties
// without a binding are refused, unless the settings allow unbound
// signatures, which then take a weaker binding as expected(weaker) and
// properties without one as they come.
Status checkContentBinding(std::string_view properties, std::string_view wanted,
                           std::optional<std::string_view> weaker,
                           const std::function<Result<std::string>(std::string_view)>& expected);

// Start-up steps that run before the command line is read: the trust store
// from its fixed directory, then the time-stamp subsystem's entropy wait and
// media types.
void startUp();

// Exit statuses: every input verified; some input was refused, unsigned,
// missing or unreadable; the command line was wrong.
inline constexpr int kExitVerified = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// Parses the options and dispatches; returns the exit status.
int run(int argc, char** argv);

// Verifies each package of a ";"-separated list, in order, then each of
// extra; returns whether every one verified.
bool verifyPackageList(const std::string& list, const std::vector<std::string>& extra = {});

// What verifying one input found, before anything is reported to the
// permission manager.
struct Verdict {
  bool verified = false;
  // The error the flow ends with, as its line prints it; empty when it
  // ends without one of its own.
  std::string error;
  // Why the input did not verify when the flow has no error line of its
  // own: said on a line that names the input.
  std::string reason;
  // The input was not looked into, for the reason given: it is mostly
  // holes, and reading it would cost out of all proportion to what it
  // stores.
  bool skipped = false;
  // The verified properties text and its record (when the properties
  // verified), and whether they carry a content binding that matched.
  std::string properties;
  signExtend extend;
  bool bound = false;
  // Where the ELF file's signature was looked for; None for a package, or
  // when the file did not get that far or has none.
  elf::Placement placement = elf::Placement::None;
  // The DER signature the flow verified (the bytes of its PEM block), empty
  // when it found none; inspection describes these very bytes.
  Bytes signature;
};

// The security-extension check with its lines written to out; when it
// yields no properties, reason says why the input is not verified.
std::string verifiedProperties(ByteSpan der, std::ostream& out, std::string* reason);

// The package and ELF flows up to the permission manager: every line
// they print goes to out, in order; nothing is sent anywhere.
Verdict packageVerdict(const std::string& path, std::ostream& out);
Verdict elfVerdict(const std::string& path, std::ostream& out);

bool debVerify(const std::string& path);
// digestText, when given, receives the package digest text the signature
// was found to cover.
Status verifyV2DEB(const deb::DebController& controller, ByteSpan sign,
                   std::string* digestText = nullptr);
// The ELF flow with its report: the package line and the permission
// manager's test method. Returns the error the entry prints, if any;
// verified tells whether the file verified.
Status elfVerify(const std::string& path, bool* verified = nullptr);

// Hand the package name and safety priority to the permission manager.
Status requestElfSendPermission(const std::string& package, const std::string& priority);
void testRequestElfSendPermission(const std::string& package, const std::string& priority);

// One line on standard output; controls in text (text::printable) are
// escaped, so that a name from a file cannot start a line of its own.
void printLine(std::string_view text);
// The same on out.
void writeLine(std::ostream& out, std::string_view text);
// What the ELF reader's failures show on standard output, without a line
// end, before the flow's own line: the text of an open failure or of an
// unreadable section; nothing for other errors.
void showElfFailure(const Error& e);

}  // namespace quorin::verify
