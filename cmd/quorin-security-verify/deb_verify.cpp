#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>

#include "cmd/quorin-security-verify/verify.h"
#include "pkg/binding/binding.h"
#include "pkg/cert/cert.h"
#include "pkg/cert/pem.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/pkcs7/security_extend.h"
#include "pkg/sys/sys.h"

namespace quorin::verify {

constexpr char kParseSignError[] = "parse deb sign file failure";
constexpr char kVerifyPkcs7Error[] = "failed to verify pkcs7";

Status verifyV2DEB(const deb::DebController& controller, ByteSpan sign, std::string* digestText) {
  auto block = cert::pemDecode(sign);
  if (!block) return Error(kParseSignError);
  auto envelopes = pkcs7::splitEnvelopes(block->bytes);
  if (!envelopes || envelopes->empty()) return Error(kVerifyPkcs7Error);
  auto dir = sys::TempDir::create("arDeb_");
  if (!dir) return dir.error();
  auto digest = controller.CalcHashByAr(0, dir->path());
  if (!digest) return digest.error();
  // The digest covers one control and one data member; the installer must
  // read those and no others, or a signed package could install what was
  // never signed.
  if (auto layout = controller.CheckInstallerLayout(); !layout) return layout;
  auto result = pkcs7::Pkcs7SignVerifyWithP7(envelopes->front(), *digest);
  if (!result) return result.error();
  if (digestText) digestText->assign(asText(*digest));
  return {};
}

std::string verifiedProperties(ByteSpan der, std::ostream& out, std::string* reason) {
  using Verdict = pkcs7::SecurityExtension::Verdict;
  auto found = pkcs7::Pkcs7VerifySecurityExtend(der, cert::trustStore());
  for (const auto& line : found.lines) writeLine(out, line);
  // A signature that verified but carries no properties is never held
  // against the content, so it does not make the input verified.
  if (found.verdict == Verdict::kNoProperties) {
    *reason = "the signature carries no security properties";
  } else if (found.verdict == Verdict::kRefused) {
    *reason = "the signature did not verify";
  }
  return found.properties;
}

namespace {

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

}  // namespace

Verdict packageVerdict(const std::string& path, std::ostream& out) {
  Verdict v;
  if (v.reason = unreadable(path); !v.reason.empty()) return v;
  auto controller = deb::NewDebController(path);
  if (auto stored = controller.CheckStored(); !stored) {
    v.reason = stored.error().message();
    v.skipped = true;
    return v;
  }
  auto members = controller.CheckSignVersion();
  if (members.version != deb::kSignFound || !members.sign) {
    v.reason = members.legacy ? "the package carries only a legacy signature, which is not verified"
                              : "the package is not signed";
    return v;
  }
  auto block = cert::pemDecode(*members.sign);
  if (!block) {
    v.reason = "the package's signature member holds no signature";
    return v;
  }
  v.signature = block->bytes;
  v.properties = verifiedProperties(block->bytes, out, &v.reason);
  if (v.properties.empty()) return v;
  auto extend = decodeSignExtend(v.properties);
  if (!extend) {
    v.error = extend.error().message();
    writeLine(out, v.error);
    return v;
  }
  v.extend = std::move(*extend);
  std::string digestText;
  auto fail = [&](const Error& e) {
    v.error = e.message();
    writeLine(out, v.error);
    return v;
  };
  if (auto covered = verifyV2DEB(controller, *members.sign, &digestText); !covered) {
    return fail(covered.error());
  }
  auto bound = checkContentBinding(
      v.properties, binding::kPackagePrefix, std::nullopt,
      [&](std::string_view) -> Result<std::string> { return binding::forPackage(digestText); });
  if (!bound) return fail(bound.error());
  auto carried = binding::find(v.properties);
  v.bound = carried && carried->has_value();
  v.verified = true;
  return v;
}

bool debVerify(const std::string& path) {
  Verdict v = packageVerdict(path, std::cout);
  if (!v.verified) {
    if (v.error.empty()) printLine(path + ": " + v.reason);
    return false;
  }
  auto notified = requestElfSendPermission(v.extend.Package, v.extend.SafetyPriority);
  printLine(v.extend.Package + " " + v.extend.SafetyPriority);
  if (!notified) {
    printLine(notified.error().message());
    return false;
  }
  return true;
}

}  // namespace quorin::verify
