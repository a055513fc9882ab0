#include <string>

#include "cmd/quorin-security-verify/verify.h"
#include "pkg/binding/binding.h"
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
  if (!result.verified) return Error(result.message);
  if (digestText) digestText->assign(asText(*digest));
  return {};
}

bool debVerify(const std::string& path) {
  auto controller = deb::NewDebController(path);
  auto members = controller.CheckSignVersion();
  if (members.version != deb::kSignFound || !members.sign) return false;
  auto block = cert::pemDecode(*members.sign);
  if (!block) return false;
  std::string properties = pkcs7::Pkcs7VerifySecurityExtend(block->bytes);
  if (properties.empty()) return false;
  auto extend = decodeSignExtend(properties);
  if (!extend) {
    printLine(extend.error().message());
    return false;
  }
  std::string digestText;
  if (auto covered = verifyV2DEB(controller, *members.sign, &digestText); !covered) {
    printLine(covered.error().message());
    return false;
  }
  auto bound = checkContentBinding(
      properties, [&]() -> Result<std::string> { return binding::forPackage(digestText); });
  if (!bound) {
    printLine(bound.error().message());
    return false;
  }
  auto notified = requestElfSendPermission(extend->Package, extend->SafetyPriority);
  printLine(extend->Package + " " + extend->SafetyPriority);
  if (!notified) {
    printLine(notified.error().message());
    return false;
  }
  return true;
}

}  // namespace quorin::verify
