/*
 * Registers the tool's options and usage header on the caller's FlagSet and hands back pointers to
 * the option values. run() calls this before parsing and reads through the pointers afterwards.
 */
#include "cmd/quorin-security-verify/options.h"

namespace quorin::verify {

VerifyOptions defineOptions(flags::FlagSet& fs) {
  VerifyOptions o;
  o.h = fs.boolOption("h", false, "this help");
  // verifyPackageList splits the value at each ";" and skips empty pieces, so "a.deb;;b.deb" gives
  // two packages.
  o.packages = fs.stringOption("packages", "",
                               "--packages DEB_PATH\nverify the debs\n eg:a.deb;b.deb;c.deb");
  o.f = fs.stringOption("f", "", "-f FILE_PATH\nverify the ELF");
  // Alone this changes nothing in the Context that run() builds; together with --allow-unbound it
  // ends the run with kExitUsage.
  o.requireContentBinding = fs.boolOption(
      "require-content-binding", false,
      "refuse signed properties that are not bound to the package or file they describe\n"
      "(the default; kept for scripts that ask for it)");
  o.allowUnbound =
      fs.boolOption("allow-unbound", false,
                    "also accept signatures that bind nothing to the package or file they\n"
                    "describe (older signatures, the legacy sections): only while an archive\n"
                    "is being re-signed, since their properties can be moved onto other\n"
                    "content");
  fs.setUsageHeader(
      "Usage: \n\tverify security properties: quorin-security-properties [--packages "
      "DEB_PATH] [-f FILE_PATH]\noption:\n");
  return o;
}

}  // namespace quorin::verify
