#include <string>

#include "cmd/quorin-security-verify/verify.h"
#include "pkg/cert/pem.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/pkcs7/security_extend.h"
#include "pkg/sys/sys.h"

namespace quorin::verify {

constexpr char kParseSignError[] = "parse deb sign file failure";
constexpr char kVerifyPkcs7Error[] = "failed to verify pkcs7";

Status verifyV2DEB(const deb::DebController& controller, ByteSpan sign) {
  auto block = cert::pemDecode(sign);
  if (!block) return Error(kParseSignError);
  auto envelopes = pkcs7::splitEnvelopes(block->bytes);
  if (!envelopes || envelopes->empty()) return Error(kVerifyPkcs7Error);
  auto dir = sys::TempDir::create("arDeb_");
  if (!dir) return dir.error();
  auto digest = controller.CalcHashByAr(0, dir->path());
  if (!digest) return digest.error();
  auto result = pkcs7::Pkcs7SignVerifyWithP7(envelopes->front(), *digest);
  if (!result.verified) return Error(result.message);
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
  if (auto covered = verifyV2DEB(controller, *members.sign); !covered) {
    printLine(covered.error().message());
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
