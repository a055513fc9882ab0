#include <string>

#include "pkg/binding/binding.h"
#include "pkg/cert/pem.h"
#include "pkg/deb/deb.h"
#include "pkg/pkcs7/security_extend.h"
#include "pkg/sys/sys.h"
#include "pkg/verify/checks.h"

namespace quorin::verify {
namespace {

constexpr char kParseSignError[] = "parse deb sign file failure";
constexpr char kVerifyPkcs7Error[] = "failed to verify pkcs7";

constexpr char kPackageContent[] = "the package's control and data members";

// Whether the signature covers the package's digest; the digest text it
// was found to cover goes to digestText. A refusal's cause goes to v.
Status signatureCoversPackage(const deb::Package& package, ByteSpan sign, const Context& context,
                              std::string& digestText, Verdict& v) {
  auto malformed = [&](const char* text) {
    detail::setCause(v, Cause::kMalformedSignature,
                     std::string("the signature cannot be checked: ") + text);
    return Error(text);
  };
  auto other = [&](const Error& e, const char* step) {
    detail::setCause(v, Cause::kOther, std::string(step) + ": " + e.message());
    return e;
  };
  auto block = cert::pemDecode(sign);
  if (!block) return malformed(kParseSignError);
  auto envelopes = pkcs7::splitEnvelopes(block->bytes);
  if (!envelopes || envelopes->empty()) return malformed(kVerifyPkcs7Error);
  auto dir = sys::TempDir::create("arDeb_");
  if (!dir) return other(dir.error(), "the package digest cannot be computed");
  auto digest = package.packageDigest(dir->path());
  if (!digest) return other(digest.error(), "the package digest cannot be computed");
  // The digest covers one control and one data member; the installer must
  // read those and no others, or a signed package could install what was
  // never signed.
  if (auto layout = package.checkInstallerLayout(); !layout) {
    return other(layout.error(), "the package's members are not laid out as signed packages are");
  }
  auto result =
      pkcs7::signatureCovers(envelopes->front(), *digest, detail::certificatePolicy(context));
  if (!result) {
    detail::coverageCause(result.error(), kPackageContent, v);
    return result.error();
  }
  digestText.assign(asText(*digest));
  return {};
}

}  // namespace

Verdict verifyPackage(const std::string& path, const Context& context) {
  Verdict v;
  // Ends the verification where the verdict names the input with its cause.
  auto named = [&](Outcome outcome, Cause cause, std::string text) {
    v.outcome = outcome;
    v.reason = text;
    detail::setCause(v, cause, std::move(text));
    return v;
  };
  if (auto why = detail::unreadable(path); !why.empty()) {
    return named(Outcome::kRefused, Cause::kUnreadable, why);
  }
  auto package = deb::Package::open(path);
  if (!package) {
    // Looked at above but gone or changed since: nothing signed to read.
    return named(Outcome::kUnsigned, Cause::kUnsigned, "the package is not signed");
  }
  if (auto stored = package->checkStored(); !stored) {
    v.skipped = true;
    return named(Outcome::kRefused, Cause::kSkipped, stored.error().message());
  }
  auto members = package->signMembers();
  if (!members.sign) {
    return named(Outcome::kUnsigned, Cause::kUnsigned,
                 members.legacy
                     ? "the package carries only a legacy signature, which is not verified"
                     : "the package is not signed");
  }
  auto block = cert::pemDecode(*members.sign);
  if (!block) {
    return named(Outcome::kUnsigned, Cause::kUnsigned,
                 "the package's signature member holds no signature");
  }
  v.signature = block->bytes;
  if (!detail::checkProperties(block->bytes, context, v)) return v;
  // The error is the flow's own line; the cause has been set by the check
  // that failed.
  auto fail = [&](const Error& e) {
    v.reason = e.message();
    v.said = Verdict::Said::kAmongTheLines;
    v.lines.push_back(v.reason);
    return v;
  };
  auto read = properties::read(v.propertiesText);
  if (!read) {
    detail::setCause(v, Cause::kPropertiesUnreadable,
                     "the security properties cannot be read: " + read.error().message());
    return fail(read.error());
  }
  v.properties = std::move(*read);
  std::string digestText;
  if (auto covered = signatureCoversPackage(*package, *members.sign, context, digestText, v);
      !covered) {
    return fail(covered.error());
  }
  v.bindingChecked = true;
  auto bound = checkContentBinding(
      *v.properties, binding::kPackagePrefix, std::nullopt, context.allowUnbound,
      [&](std::string_view) -> Result<std::string> { return binding::forPackage(digestText); });
  if (!bound) {
    detail::bindingCause(bound.error(), "this package", v);
    return fail(bound.error());
  }
  // The properties were read once already; their binding matched.
  v.bound = v.properties->contentBinding.has_value();
  v.outcome = Outcome::kVerified;
  return v;
}

}  // namespace quorin::verify
