#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/binding/binding.h"
#include "pkg/cert/pem.h"
#include "pkg/deb/deb.h"
#include "pkg/pkcs7/security_extend.h"
#include "pkg/sys/sys.h"
#include "pkg/verify/checks.h"

namespace quorin::verify {

namespace detail {

pkcs7::CertificatePolicy certificatePolicy(const Context& context) {
  return [&store = context.trustStore](X509* certificate) {
    if (!certificate) return false;
    cert::CertInfo info = cert::newCert(certificate);
    return info.checkType() && info.verify(store);
  };
}

bool checkProperties(ByteSpan der, const Context& context, Verdict& v) {
  using Found = pkcs7::SecurityExtension::Verdict;
  auto found = pkcs7::verifySecurityExtension(der, context.trustStore);
  for (auto& line : found.lines) v.lines.push_back(std::move(line));
  // A signature that verified but carries no properties is never held
  // against the content, so it does not make the input verified.
  if (found.verdict == Found::kNoProperties) {
    v.reason = "the signature carries no security properties";
  } else if (found.verdict == Found::kRefused) {
    v.reason = "the signature did not verify";
  }
  v.propertiesText = std::move(found.properties);
  return !v.propertiesText.empty();
}

}  // namespace detail

namespace {

constexpr char kParseSignError[] = "parse deb sign file failure";
constexpr char kVerifyPkcs7Error[] = "failed to verify pkcs7";

// Why a package path cannot even be looked at, or empty.
std::string unreadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "no such file" : "cannot be read: " + sys::errnoText(errno);
  }
  if (S_ISDIR(st.st_mode)) return "is a directory, not a package";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return "cannot be read: " + sys::errnoText(errno);
  return "";
}

// Whether the signature covers the package's digest; the digest text it
// was found to cover goes to digestText.
Status signatureCoversPackage(const deb::Package& package, ByteSpan sign, const Context& context,
                              std::string& digestText) {
  auto block = cert::pemDecode(sign);
  if (!block) return Error(kParseSignError);
  auto envelopes = pkcs7::splitEnvelopes(block->bytes);
  if (!envelopes || envelopes->empty()) return Error(kVerifyPkcs7Error);
  auto dir = sys::TempDir::create("arDeb_");
  if (!dir) return dir.error();
  auto digest = package.packageDigest(dir->path());
  if (!digest) return digest.error();
  // The digest covers one control and one data member; the installer must
  // read those and no others, or a signed package could install what was
  // never signed.
  if (auto layout = package.checkInstallerLayout(); !layout) return layout;
  auto result =
      pkcs7::signatureCovers(envelopes->front(), *digest, detail::certificatePolicy(context));
  if (!result) return result.error();
  digestText.assign(asText(*digest));
  return {};
}

}  // namespace

Verdict verifyPackage(const std::string& path, const Context& context) {
  Verdict v;
  if (v.reason = unreadable(path); !v.reason.empty()) return v;
  auto package = deb::Package::open(path);
  if (!package) {
    // Looked at above but gone or changed since: nothing signed to read.
    v.outcome = Outcome::kUnsigned;
    v.reason = "the package is not signed";
    return v;
  }
  if (auto stored = package->checkStored(); !stored) {
    v.reason = stored.error().message();
    v.skipped = true;
    return v;
  }
  auto members = package->signMembers();
  if (!members.sign) {
    v.outcome = Outcome::kUnsigned;
    v.reason = members.legacy ? "the package carries only a legacy signature, which is not verified"
                              : "the package is not signed";
    return v;
  }
  auto block = cert::pemDecode(*members.sign);
  if (!block) {
    v.outcome = Outcome::kUnsigned;
    v.reason = "the package's signature member holds no signature";
    return v;
  }
  v.signature = block->bytes;
  if (!detail::checkProperties(block->bytes, context, v)) return v;
  auto fail = [&](const Error& e) {
    v.reason = e.message();
    v.said = Verdict::Said::kAmongTheLines;
    v.lines.push_back(v.reason);
    return v;
  };
  auto read = properties::read(v.propertiesText);
  if (!read) return fail(read.error());
  v.properties = std::move(*read);
  std::string digestText;
  if (auto covered = signatureCoversPackage(*package, *members.sign, context, digestText);
      !covered) {
    return fail(covered.error());
  }
  auto bound = checkContentBinding(
      *v.properties, binding::kPackagePrefix, std::nullopt, context.allowUnbound,
      [&](std::string_view) -> Result<std::string> { return binding::forPackage(digestText); });
  if (!bound) return fail(bound.error());
  // The properties were read once already; their binding matched.
  v.bound = v.properties->contentBinding.has_value();
  v.outcome = Outcome::kVerified;
  return v;
}

}  // namespace quorin::verify
