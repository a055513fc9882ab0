#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/binding/binding.h"
#include "pkg/cert/pem.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/verify/checks.h"

namespace quorin::verify {
namespace {

constexpr char kNewElfError[] = "new elf error";
constexpr char kSignVersionError[] = "check elf sign version failed";
constexpr char kNoSignatureError[] = "no signature data";
constexpr char kExtractSignError[] = "extract sign file failed!";
constexpr char kVerifyPkcs7Error[] = "failed to verify pkcs7";
constexpr char kEntryError[] = "[ERR] elf: the entry point lies outside the signed code";
constexpr char kElfContent[] = "the file's code";
constexpr char kEntryCause[] = "the entry point lies outside the signed code";
constexpr char kLegacyUnbound[] =
    "[ERR] elf: the legacy signature sections bind no properties and leave everything but the "
    "code unsigned (re-sign the file)";

// Files up to this size are read whole when opened: the code digest, the
// loader image digest and every lookup then read memory, and each byte is
// read from the file once rather than once per digest.
constexpr std::uint64_t kReadWholeUpTo = 32 << 20;
// Below this size the two digests are taken in turn: starting a thread
// costs more than the second digest of a small file.
constexpr std::uint64_t kDigestsInParallelFrom = 2 << 20;

// What the ELF reader's failures show before the verification's own line:
// the text of an open failure or of an unreadable section; nothing for
// other errors.
std::string readerNoteOf(const Error& e) {
  if (e.is(elf::kOpenFailed) || e.is(elf::kNotElf)) return e.message();
  if (e.is(elf::kSectionUnreadable)) return std::string(elf::kSwitchBytesText);
  return {};
}

// The placement with the two legacy sections: a bare signature over the
// code data, made with the key of a certificate that must itself pass the
// certificate policy.
Status verifyLegacy(const elf::File& file, ByteSpan signature, const sha256::Content& codeData,
                    const Context& context, Verdict& v) {
  auto pem = file.sectionData(".quorin.cert");
  if (!pem) {
    v.readerNote = readerNoteOf(pem.error());
    detail::setCause(v, Cause::kMalformedSignature,
                     "the legacy certificate section cannot be read: " + pem.error().message());
    return pem.error();
  }
  auto info = cert::newCertInfoWithData(*pem);
  if (!info) {
    detail::setCause(
        v, Cause::kMalformedSignature,
        "the legacy certificate section holds no certificate: " + info.error().message());
    return info.error();
  }
  auto checked = pkcs7::signatureCovers(pkcs7::LegacySignature{signature, *info}, codeData,
                                        detail::certificatePolicy(context));
  if (!checked) {
    if (checked.error().message() == pkcs7::kErrLegacyCertificate) {
      detail::certificateCause(info->cert.get(), context, v);
    } else {
      detail::coverageCause(checked.error(), kElfContent, v);
    }
    return checked;
  }
  if (!file.entryInCodeData()) {
    detail::setCause(v, Cause::kEntryOutsideCode, kEntryCause);
    return Error(kEntryError);
  }
  return {};
}

// The binding value of the form prefix names, computed for this file.
Result<std::string> bindingFor(const elf::File& file, elf::Placement placement,
                               std::string_view prefix) {
  if (prefix == binding::kElfFilePrefix) {
    auto front = file.frontSha256();
    if (!front) return front.error();
    return binding::forElfFile(*front);
  }
  auto image = file.loaderImageSha256(placement);
  if (!image) return image.error();
  return binding::forElf(*image);
}

// Out of line: GCC 12 inlines this into the thread and then warns falsely
// about freeing the result it moves.
[[gnu::noinline]] void takeBinding(const elf::File& file, elf::Placement placement,
                                   std::string_view prefix,
                                   std::optional<Result<std::string>>& out) {
  out.emplace(bindingFor(file, placement, prefix));
}

}  // namespace

Verdict verifyElf(const std::string& path, const Context& context) {
  Verdict v;
  // The flow's error line; its cause is set where it is known.
  auto fail = [&](const Error& e) {
    v.reason = e.message();
    v.said = Verdict::Said::kOnItsOwnLine;
    return v;
  };
  auto failWith = [&](const Error& e, Cause cause, std::string text) {
    detail::setCause(v, cause, std::move(text));
    return fail(e);
  };
  // Nothing signed was found: the file has no placement, or is no ELF file
  // this reader opens.
  auto failUnsigned = [&](const Error& e, Cause cause, std::string text) {
    failWith(e, cause, std::move(text));
    v.outcome = Outcome::kUnsigned;
    return v;
  };
  // The file stays open until it goes, on every way out of this function.
  auto opened = elf::File::open(path, kReadWholeUpTo);
  if (!opened) {
    if (opened.error().is(elf::kMostlyHoles)) {
      v.reason = opened.error().message();
      detail::setCause(v, Cause::kSkipped, v.reason);
      v.skipped = true;
      return v;
    }
    v.readerNote = readerNoteOf(opened.error());
    const bool openFailed = opened.error().is(elf::kOpenFailed);
    v.lines.push_back("new elf error code :  " + std::string(openFailed ? "-1" : "-2"));
    std::string why = openFailed ? detail::unreadable(path) : "";
    if (openFailed && why.empty()) why = "cannot be opened";
    return failUnsigned(Error(kNewElfError), Cause::kUnreadable,
                        openFailed ? why : "not an ELF file this reader opens");
  }
  const elf::File& file = *opened;
  // Checked now, read only by the digests the signature asks for.
  auto codeData = file.codeDataContent();
  if (!codeData) {
    return failUnsigned(codeData.error(), Cause::kUnreadable,
                        "the ELF file's code cannot be read: " + codeData.error().message());
  }

  v.placement = file.placement();
  if (v.placement == elf::Placement::None) {
    return failUnsigned(Error(kSignVersionError), Cause::kUnsigned, "the ELF file is not signed");
  }
  auto found = file.signatureBytes(v.placement);
  if (!found) {
    v.readerNote = readerNoteOf(found.error());
    return failWith(found.error(), Cause::kMalformedSignature,
                    "the signature cannot be read: " + found.error().message());
  }
  // An appended trailer without its end line is no signature at all; one
  // without a begin line is a signature that fails to decode.
  if (!*found) {
    return failWith(Error(kNoSignatureError), Cause::kUnsigned,
                    "the ELF file is not signed (it has no signature section and nothing "
                    "appended)");
  }
  Bytes signature = std::move(**found);
  if (v.placement == elf::Placement::Legacy) {
    if (!context.allowUnbound) {
      return failWith(Error(kLegacyUnbound), Cause::kNotBound,
                      "the legacy signature sections bind no properties to the file (re-sign it)");
    }
    if (auto legacy = verifyLegacy(file, signature, *codeData, context, v); !legacy) {
      return fail(legacy.error());
    }
    v.outcome = Outcome::kVerified;
    return v;
  }

  auto pem = cert::pemDecode(signature);
  if (!pem) {
    return failWith(Error(kExtractSignError), Cause::kMalformedSignature,
                    "the signature holds no PEM block");
  }
  v.signature = pem->bytes;
  if (!detail::checkProperties(pem->bytes, context, v)) return v;
  auto read = properties::read(v.propertiesText);
  if (!read) {
    v.lines.push_back(read.error().message());
    return failWith(read.error(), Cause::kPropertiesUnreadable,
                    "the security properties cannot be read: " + read.error().message());
  }
  v.properties = std::move(*read);
  auto envelopes = pkcs7::splitEnvelopes(pem->bytes);
  if (!envelopes || envelopes->empty()) {
    return failWith(Error(kVerifyPkcs7Error), Cause::kMalformedSignature,
                    std::string("the signature cannot be checked: ") + kVerifyPkcs7Error);
  }
  // Properties bound to the file need a digest of it (the loader image, or
  // everything in front of an appended signature), which reads about as
  // much of the file as the code digest does: for a large file the two are
  // taken in parallel, so a large library costs one digest's time, not
  // two. The result is used only where the binding is checked; the thread
  // is declared after the file and the result, so it ends before either
  // goes.
  const bool appended = v.placement == elf::Placement::Appended;
  const std::string_view wanted = appended ? binding::kElfFilePrefix : binding::kElfPrefix;
  const std::optional<std::string_view> weaker =
      appended ? std::optional(binding::kElfPrefix) : std::nullopt;
  std::optional<Result<std::string>> early;
  std::string_view earlyPrefix;
  std::jthread digestThread;
  auto fileSize = file.size();
  if (const auto& carried = v.properties->contentBinding;
      carried && fileSize && *fileSize >= kDigestsInParallelFrom) {
    earlyPrefix = weaker && carried->starts_with(*weaker) ? *weaker : wanted;
    try {
      digestThread = std::jthread([&] { takeBinding(file, v.placement, earlyPrefix, early); });
    } catch (const std::system_error&) {
      // No thread to spare: the digest is taken in turn below.
    }
  }
  auto result =
      pkcs7::signatureCovers(envelopes->front(), *codeData, detail::certificatePolicy(context));
  if (!result) {
    detail::coverageCause(result.error(), kElfContent, v);
    return fail(result.error());
  }
  // The signed code must be what runs first, and the properties must be
  // the ones signed for this file.
  if (!file.entryInCodeData()) {
    return failWith(Error(kEntryError), Cause::kEntryOutsideCode, kEntryCause);
  }
  v.bindingChecked = true;
  auto bound = checkContentBinding(*v.properties, wanted, weaker, context.allowUnbound,
                                   [&](std::string_view prefix) -> Result<std::string> {
                                     if (digestThread.joinable()) digestThread.join();
                                     if (early && prefix == earlyPrefix) return std::move(*early);
                                     return bindingFor(file, v.placement, prefix);
                                   });
  if (!bound) {
    detail::bindingCause(bound.error(), "this file", v);
    return fail(bound.error());
  }
  // The properties were read once already; their binding matched.
  v.bound = v.properties->contentBinding.has_value();
  v.outcome = Outcome::kVerified;
  return v;
}

}  // namespace quorin::verify
