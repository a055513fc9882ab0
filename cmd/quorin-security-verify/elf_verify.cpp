#include <string>

#include "cmd/quorin-security-verify/verify.h"
#include "pkg/binding/binding.h"
#include "pkg/cert/cert.h"
#include "pkg/cert/pem.h"
#include "pkg/elf/elf.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/pkcs7/security_extend.h"

namespace quorin::verify {

constexpr char kNewElfError[] = "new elf error";
constexpr char kSignVersionError[] = "check elf sign version failed";
constexpr char kNoSignatureError[] = "no signature data";
constexpr char kExtractSignError[] = "extract sign file failed!";
constexpr char kVerifyPkcs7Error[] = "failed to verify pkcs7";
constexpr char kLegacyCertError[] = "the legacy signing certificate is not trusted";
constexpr char kEntryError[] = "[ERR] elf: the entry point lies outside the signed code";

namespace {

// The placement with the two legacy sections: a bare signature over the
// code data, made with the key of a certificate that must itself pass the
// certificate policy. Prints nothing and notifies nobody.
Status verifyLegacy(const elf::ELFBlock& block, ByteSpan codeData) {
  auto signature = block.ExtractSectionData(".quorin.sig");
  if (!signature) return signature.error();
  auto pem = block.ExtractSectionData(".quorin.cert");
  if (!pem) return pem.error();
  auto info = cert::NewCertInfoWithData(*pem);
  if (!info) return info.error();
  if (!info->CheckCertType() || !info->CertVerify()) return Error(kLegacyCertError);
  auto checked = pkcs7::VerifyFinalUsedSign(codeData, *signature, *info);
  if (!checked.error) return checked.error;
  if (!block.EntryInCodeData()) return Error(kEntryError);
  return {};
}

}  // namespace

Status elfVerify(const std::string& path) {
  // The block owns the open file; it is closed when the block goes, on
  // every way out of this function.
  auto [block, status] = elf::NewELFObject(path);
  if (status != 0 || !block) {
    printLine("new elf error code :  " + std::to_string(status));
    return Error(kNewElfError);
  }
  auto codeData = block->ExtractCodeData();
  if (!codeData) return codeData.error();

  Bytes signature;
  const int version = block->CheckSignVersion();
  switch (version) {
    case 1:
      return verifyLegacy(*block, *codeData);
    case 0: {
      auto section = block->ExtractSectionData(".sig");
      if (!section) return section.error();
      signature = std::move(*section);
      break;
    }
    case 2: {
      auto [bytes, found] = block->ExtraSignatureV2();
      if (bytes.empty() && !found) return Error(kNoSignatureError);
      signature = std::move(bytes);
      break;
    }
    default:
      return Error(kSignVersionError);
  }

  auto pem = cert::pemDecode(signature);
  if (!pem) return Error(kExtractSignError);
  std::string properties = pkcs7::Pkcs7VerifySecurityExtend(pem->bytes);
  if (properties.empty()) return {};
  auto extend = decodeSignExtend(properties);
  if (!extend) {
    printLine(extend.error().message());
    return extend.error();
  }
  auto envelopes = pkcs7::splitEnvelopes(pem->bytes);
  if (!envelopes || envelopes->empty()) return Error(kVerifyPkcs7Error);
  auto result = pkcs7::Pkcs7SignVerifyWithP7(envelopes->front(), *codeData);
  if (!result.verified) return Error(result.message);
  // The signed code must be what runs first, and the properties must be
  // the ones signed for this file.
  if (!block->EntryInCodeData()) return Error(kEntryError);
  auto bound = checkContentBinding(properties, [&]() -> Result<std::string> {
    auto image = block->LoaderImageSha256(version == 0 ? elf::SignaturePlacement::kSection
                                                       : elf::SignaturePlacement::kAppended);
    if (!image) return image.error();
    return binding::forElf(*image);
  });
  if (!bound) return bound.error();
  printLine(extend->Package + " " + extend->SafetyPriority);
  testRequestElfSendPermission(extend->Package, extend->SafetyPriority);
  return {};
}

}  // namespace quorin::verify
