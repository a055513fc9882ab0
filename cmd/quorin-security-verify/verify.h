// The verification tool's flows: the package list and the package flow, the
// ELF flow, the security properties record and the permission manager
// notification. Every line goes to standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/deb/deb.h"

namespace quorin::verify {

// The security properties a signature carries.
struct signExtend {
  std::string Package;
  std::string Maintainer;
  std::string Section;
  std::string SafetyPriority;
};

// Decodes a JSON object: members fill the fields whose keys match their
// names without regard to case ("package", "maintainer", "section",
// "safety_priority"), the later of two wins, null changes nothing, other
// members are ignored; a matching member that is not a string, or a top
// level that is not an object, fails the decoding.
Result<signExtend> decodeSignExtend(std::string_view text);

// Settings from the command line, set once before any flow runs.
struct VerifySettings {
  // Signed properties without a content binding are refused instead of
  // accepted as older signatures carry them.
  bool requireContentBinding = false;
};
void setVerifySettings(VerifySettings s);
const VerifySettings& verifySettings();

// Whether signed properties belong to the content they were verified with:
// a binding they carry must equal expected() (computed only then); without
// one they pass unless the settings require it.
Status checkContentBinding(std::string_view properties,
                           const std::function<Result<std::string>()>& expected);

// Start-up steps that run before the command line is read: the trust store
// from its fixed directory, then the time-stamp subsystem's entropy wait and
// media types.
void startUp();

// Parses the options and dispatches; returns the exit status.
int run(int argc, char** argv);

// Verifies each existing package of a ";"-separated list, in order.
void verifyPackageList(const std::string& list);

bool debVerify(const std::string& path);
// digestText, when given, receives the package digest text the signature
// was found to cover.
Status verifyV2DEB(const deb::DebController& controller, ByteSpan sign,
                   std::string* digestText = nullptr);
Status elfVerify(const std::string& path);

// Hand the package name and safety priority to the permission manager.
Status requestElfSendPermission(const std::string& package, const std::string& priority);
void testRequestElfSendPermission(const std::string& package, const std::string& priority);

// One line on standard output.
void printLine(std::string_view text);

}  // namespace quorin::verify
