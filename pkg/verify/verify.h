// Whether a package or an ELF file verifies, as a value: what was found,
// why it did not verify, and the lines the verification has to say, in
// order. Nothing here prints, notifies anyone or reads process-wide state:
// the trust store (with its machine-identity lookup) and the settings come
// in the context, and the programs print and report what they get back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/cert/cert.h"
#include "pkg/elf/elf.h"
#include "pkg/properties/properties.h"

namespace quorin::verify {

// Verified; unsigned (no signature was found at all: a package without a
// signature member, or with only a legacy one, an ELF file without a
// placement or that does not read as one); refused (a signature was found
// and did not verify, or the input could not be looked into).
enum class Outcome { kVerified, kUnsigned, kRefused };
// "verified", "unsigned", "refused".
std::string_view outcomeName(Outcome outcome);

// What made an input fail, as a kind a script can act on. The verdict's
// causeText says it in a sentence that names what it is about (the trust
// store, the dates, the content).
enum class Cause {
  kNone,                    // verified
  kUnreadable,              // the path is missing, not a file, or does not read as its kind
  kSkipped,                 // mostly holes: not looked into
  kUnsigned,                // no signature was found
  kMalformedSignature,      // a signature was found but does not read as one
  kTrustStoreMissing,       // the trust store's directory cannot be listed
  kTrustStoreEmpty,         // it holds no certificates
  kUntrustedSigner,         // the signer's certificate chains to none of the store's
  kCertificateRefused,      // it chains, but its type's rule refuses it
  kTimeStampRefused,        // the time-stamp token does not verify
  kCertificateExpired,      // the time-stamp dates the signature after the certificate's validity
  kCertificateNotYetValid,  // ... or before it
  kSignatureMismatch,       // the signature does not match the content
  kBindingMismatch,         // the properties are bound to other content
  kNotBound,                // the properties are not bound (or bound to less than needed)
  kNoProperties,            // the signature verified but carries no properties
  kPropertiesUnreadable,    // the properties text is not a properties record
  kEntryOutsideCode,        // the ELF entry point lies outside the signed code
  kOther,                   // anything else; the text says what
};
// The kind as scripts see it: "untrusted-signer", "binding-mismatch", ...
std::string_view causeName(Cause cause);

// What is worth knowing about an input that does not stop it verifying.
struct Warning {
  enum class Kind {
    kExpiredWithoutTimeStamp,  // the signing certificate has expired; nothing dates the signature
    kNotYetValidWithoutTimeStamp,  // it is not valid yet; nothing dates the signature
  };
  Kind kind;
  std::string text;
};
// "expired-without-time-stamp", "not-yet-valid-without-time-stamp".
std::string_view warningName(Warning::Kind kind);

struct Context {
  // The certificates signatures must chain to, and the machine identity
  // machine-bound certificates must name.
  const cert::TrustStore& trustStore;
  // Signatures that bind nothing to the content they describe (properties
  // without a content binding, a binding weaker than the placement needs,
  // the legacy sections) are accepted, as they were before every signature
  // was bound. For a migration period only.
  bool allowUnbound = false;
};

struct Verdict {
  Outcome outcome = Outcome::kRefused;
  bool verified() const { return outcome == Outcome::kVerified; }
  // Why the input did not verify, and how a report says it.
  std::string reason;
  enum class Said {
    kNamingTheInput,  // on a line "PATH: REASON"
    kOnItsOwnLine,    // the error the verification ends with, after the lines
    kAmongTheLines,   // the last of the lines already says it
  };
  Said said = Said::kNamingTheInput;
  // The cause, as a kind and as a sentence (kNone and empty when verified).
  // For an input said kNamingTheInput the sentence is the reason.
  Cause cause = Cause::kNone;
  std::string causeText;
  // Found whether the input verified or not.
  std::vector<Warning> warnings;
  // The input was not looked into: it is mostly holes, and reading it would
  // cost out of all proportion to what it stores.
  bool skipped = false;
  // What the ELF reader's failure shows before the lines, without a line
  // end: the text of an open failure or of an unreadable section.
  std::string readerNote;
  // The lines the verification has to say, in order, without line ends
  // (the security-extension check's, and the error of a package that ends
  // with one).
  std::vector<std::string> lines;
  // The verified properties text, and what it holds once read (when it
  // verified and reads), and whether it carries a content binding that
  // matched.
  std::string propertiesText;
  std::optional<properties::Properties> properties;
  bool bound = false;
  // Whether the binding was checked at all: not when the verification
  // ended before (the signature refused).
  bool bindingChecked = false;
  // Where the ELF file's signature was looked for; None for a package, or
  // when the file did not get that far or has none.
  elf::Placement placement = elf::Placement::None;
  // The DER signature that was verified (the bytes of its PEM block), empty
  // when none was found.
  Bytes signature;
};

// The package at path (any file: one that cannot be read is refused with
// the reason).
Verdict verifyPackage(const std::string& path, const Context& context);
// The ELF file at path.
Verdict verifyElf(const std::string& path, const Context& context);

// Whether signed properties (as read) belong to the content they were
// verified with. The binding they carry must have the prefix `wanted` and equal
// expected(wanted) (computed only then). A binding of the prefix `weaker`
// (when given: it covers less than the placement needs) and properties
// without a binding are refused, unless allowUnbound, which then takes a
// weaker binding as expected(weaker) and properties without one as they
// come.
Status checkContentBinding(const properties::Properties& properties, std::string_view wanted,
                           std::optional<std::string_view> weaker, bool allowUnbound,
                           const std::function<Result<std::string>(std::string_view)>& expected);

}  // namespace quorin::verify
