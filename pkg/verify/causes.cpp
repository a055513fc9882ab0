// Why an input did not verify, in words that name what is wrong: the
// verification finds that it failed, these say why. They run only once
// something failed (or, for the validity warning, once per signature), so
// that a verification that succeeds pays nothing for them.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "pkg/binding/binding.h"
#include "pkg/cert/cert.h"
#include "pkg/pkcs7/security_extend.h"
#include "pkg/sys/sys.h"
#include "pkg/verify/checks.h"

namespace quorin::verify {

// Gives each cause its fixed short name. The switch has no default, so a compiler with switch
// warnings on can point out an enumerator that was added without a name; kOther leaves the switch
// and shares the final return with any value outside the enumeration.
std::string_view causeName(Cause cause) {
  switch (cause) {
    case Cause::kNone:
      return "none";
    case Cause::kUnreadable:
      return "unreadable";
    case Cause::kSkipped:
      return "skipped";
    case Cause::kUnsigned:
      return "unsigned";
    case Cause::kMalformedSignature:
      return "malformed-signature";
    case Cause::kTrustStoreMissing:
      return "trust-store-missing";
    case Cause::kTrustStoreEmpty:
      return "trust-store-empty";
    case Cause::kUntrustedSigner:
      return "untrusted-signer";
    case Cause::kCertificateRefused:
      return "certificate-refused";
    case Cause::kTimeStampRefused:
      return "time-stamp-refused";
    case Cause::kCertificateExpired:
      return "certificate-expired";
    case Cause::kCertificateNotYetValid:
      return "certificate-not-yet-valid";
    case Cause::kSignatureMismatch:
      return "signature-mismatch";
    case Cause::kBindingMismatch:
      return "binding-mismatch";
    case Cause::kNotBound:
      return "not-bound";
    case Cause::kNoProperties:
      return "no-properties";
    case Cause::kPropertiesUnreadable:
      return "properties-unreadable";
    case Cause::kEntryOutsideCode:
      return "entry-outside-code";
    case Cause::kOther:
      break;
  }
  return "other";
}

// Works like causeName, except that the last kind takes the final return, so a kind added without
// its own case would be reported as not yet valid.
std::string_view warningName(Warning::Kind kind) {
  switch (kind) {
    case Warning::Kind::kExpiredWithoutTimeStamp:
      return "expired-without-time-stamp";
    case Warning::Kind::kNotYetValidWithoutTimeStamp:
      break;
  }
  return "not-yet-valid-without-time-stamp";
}

namespace detail {
namespace {

// A moment as people read it: the day alone when it is midnight (as
// certificate validity usually is), else with the time of day, in UTC.
std::string momentText(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r yields null when the year does not fit in an int; tm would then hold no date, so a
  // phrase that still reads well inside the callers' sentences is returned instead.
  if (!gmtime_r(&t, &tm)) return "an unreadable time";
  char buf[64];
  // For example, 1704067200 is exactly midnight and gives "2024-01-01", while one second less
  // gives "2023-12-31 23:59:59 UTC". tm counts years from 1900 and months from 0, hence the
  // additions.
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

// Converts a certificate time to seconds since 1970 so that it can be compared with a stamped time
// and passed to momentText. Null is tested first because ASN1_TIME_to_tm takes a null time to mean
// the current time, which would pass for a real date. A failed conversion leaves nothing in
// OpenSSL's error queue.
std::optional<std::int64_t> epochOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

// Returns the first obstacle found, or an empty string when the path is a regular file that
// access() reports readable. stat follows symbolic links, so a link is judged by its target and a
// dangling one gives "no such file".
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

// Replaces any earlier cause and its text together, so the last call wins. v.reason is left alone
// here; checkProperties copies the text into it afterwards.
void setCause(Verdict& v, Cause cause, std::string text) {
  v.cause = cause;
  v.causeText = std::move(text);
}

// Repeats the steps of certificate acceptance to find the one that fails. The order matters: each
// message presumes that the earlier tests passed. A store that could not be listed has to be
// reported before an empty one, and an empty one before an untrusted signer, or the reader would
// be sent after the wrong problem.
void certificateCause(X509* certificate, const Context& context, Verdict& v) {
  const cert::TrustStore& store = context.trustStore;
  if (!certificate) {
    setCause(v, Cause::kMalformedSignature, "the signer's certificate cannot be read");
  } else if (!store.unlistable().empty()) {
    setCause(v, Cause::kTrustStoreMissing,
             "the trust store " + store.dir() + " cannot be read: " + store.unlistable());
  } else if (store.certs().empty()) {
    setCause(v, Cause::kTrustStoreEmpty,
             "the trust store " + store.dir() + " holds no certificates (*.crt)");
  } else if (!store.chains(certificate)) {
    setCause(v, Cause::kUntrustedSigner,
             "the signer's certificate is not trusted by the trust store " + store.dir());
  } else {
    // The certificate chains to the store, so what remains is a refusal based on its type or
    // policy, and the text is chosen by type.
    cert::CertInfo info = cert::newCert(certificate);
    switch (info.type()) {
      case 1:
        setCause(
            v, Cause::kCertificateRefused,
            "the signer's certificate is bound to another machine (" + info.machineName() + ")");
        break;
      case 3:
        setCause(v, Cause::kCertificateRefused,
                 "the signer's certificate is not in the internal application store " +
                     store.internalAppStoreDir());
        break;
      default: {
        std::string policy = info.firstPolicy();
        setCause(v, Cause::kCertificateRefused,
                 "the signer's certificate is of a type the certificate policy refuses (policy " +
                     (policy.empty() ? std::string("none") : policy) + ")");
      }
    }
  }
  // Building the chain can leave entries in OpenSSL's per-thread error queue; clearing it keeps
  // later code from reading them as its own failure.
  ERR_clear_error();
}

// Sorts a failure by its message text, since the error is matched here on nothing else. Rewording
// a message at its source without its constant moves that failure to kOther. `content` is a phrase
// naming what was signed, and is put into the sentence as it stands.
void coverageCause(const Error& e, std::string_view content, Verdict& v) {
  const std::string& m = e.message();
  if (m == pkcs7::kMsgCompareDigest || m == pkcs7::kErrCompareSignature ||
      m == pkcs7::kErrRsaVerify || m == pkcs7::kErrSm2Verify || m == pkcs7::kErrLegacyRsaVerify) {
    setCause(v, Cause::kSignatureMismatch,
             "the signature does not match " + std::string(content) + " (" + m + ")");
  } else if (m == pkcs7::kMsgNestedPolicy) {
    setCause(v, Cause::kCertificateRefused,
             "a nested signature's certificate is refused by the certificate policy");
  } else if (m.starts_with("[ERR] pkcs#7: failed to parse") || m == pkcs7::kMsgChunkDigest ||
             m == pkcs7::kErrAttrValue || m == pkcs7::kErrUnsupportedAlgorithm ||
             m == pkcs7::kErrLegacySm2Key || m == pkcs7::kErrAddMsgHashSum) {
    setCause(v, Cause::kMalformedSignature, "the signature cannot be checked: " + m);
  } else {
    setCause(v, Cause::kOther, m);
  }
}

// Uses the same text matching as coverageCause. A missing, partial or malformed binding all become
// kNotBound and differ only in wording; kBindingMismatch is kept for a binding whose digest
// disagrees with the content.
void bindingCause(const Error& e, std::string_view content, Verdict& v) {
  const std::string& m = e.message();
  if (m == binding::kMismatch) {
    setCause(v, Cause::kBindingMismatch,
             "the security properties are bound to other content: their binding digest does not "
             "match " +
                 std::string(content));
  } else if (m == binding::kMissing) {
    setCause(v, Cause::kNotBound,
             "the security properties are not bound to the signed content (re-sign it)");
  } else if (m == binding::kPartial) {
    setCause(v, Cause::kNotBound,
             "the security properties are bound to less than the whole file, which carries an "
             "appended signature (re-sign it)");
  } else if (m == binding::kMalformed) {
    setCause(v, Cause::kNotBound, "the security properties' binding cannot be read: " + m);
  } else {
    setCause(v, Cause::kOther, m);
  }
}

// The time-stamp refused the signature: the token does not verify, or
// dates it outside the certificate's validity.
void timeStampCause(const pkcs7::SecurityExtension& found, Verdict& v) {
  // The dated explanations need the stamped time and the signer, so this test also guards the
  // dereferences below. Any other time-stamp failure gets the general text.
  if (found.signTime != pkcs7::SignTime::kOutsideValidity || !found.stampedAt || !found.signer) {
    setCause(v, Cause::kTimeStampRefused, "the signature's time-stamp does not verify");
    return;
  }
  const auto notBefore = epochOf(X509_get0_notBefore(found.signer.get()));
  const auto notAfter = epochOf(X509_get0_notAfter(found.signer.get()));
  const std::string at = momentText(*found.stampedAt);
  // With an end of 2024-01-01 and a stamp of 2024-03-05, the certificate had expired. A stamp
  // equal to the end does not count as expired. The other branch does not compare the start,
  // relying on kOutsideValidity having already placed the stamp outside the period.
  if (notAfter && *found.stampedAt > *notAfter) {
    setCause(v, Cause::kCertificateExpired,
             "the signing certificate expired on " + momentText(*notAfter) +
                 ", before the time-stamped signing time " + at);
  } else {
    setCause(v, Cause::kCertificateNotYetValid,
             "the signing certificate is valid only from " +
                 (notBefore ? momentText(*notBefore) : std::string("later")) +
                 ", after the time-stamped signing time " + at);
  }
}

// Nothing dates a signature without a time-stamp, so its certificate's
// validity is not checked (a signature outlives its certificate); one whose
// certificate is out of its validity now is still worth a word.
void validityWarning(X509* certificate, Verdict& v) {
  // X509_cmp_current_time returns a negative value for a time at or before now, a positive one for
  // a later time and 0 on error. A validity date that cannot be read therefore raises no warning.
  // The certificate must not be null.
  const int afterEnd = X509_cmp_current_time(X509_get0_notAfter(certificate));
  const int beforeStart = X509_cmp_current_time(X509_get0_notBefore(certificate));
  ERR_clear_error();
  if (afterEnd < 0) {
    auto end = epochOf(X509_get0_notAfter(certificate));
    v.warnings.push_back({Warning::Kind::kExpiredWithoutTimeStamp,
                          "the signing certificate expired on " +
                              (end ? momentText(*end) : std::string("an unreadable date")) +
                              "; no time-stamp vouches for the signing time"});
  } else if (beforeStart > 0) {
    auto start = epochOf(X509_get0_notBefore(certificate));
    v.warnings.push_back({Warning::Kind::kNotYetValidWithoutTimeStamp,
                          "the signing certificate is valid only from " +
                              (start ? momentText(*start) : std::string("an unreadable date")) +
                              "; no time-stamp vouches for the signing time"});
  }
}

// Builds the accept-or-refuse test for a certificate; certificateCause puts a refusal into words.
// The returned function holds a reference to the trust store, which must outlive it. A null
// certificate is refused, and verify runs only once checkType has passed.
pkcs7::CertificatePolicy certificatePolicy(const Context& context) {
  return [&store = context.trustStore](X509* certificate) {
    if (!certificate) return false;
    cert::CertInfo info = cert::newCert(certificate);
    return info.checkType() && info.verify(store);
  };
}

// Verifies the security extension in `der` and records its lines, warnings, cause and properties
// in `v`. The result says only whether there is properties text; why something failed is in
// v.cause.
bool checkProperties(ByteSpan der, const Context& context, Verdict& v) {
  using Found = pkcs7::SecurityExtension::Verdict;
  using Refusal = pkcs7::SecurityExtension::Refusal;
  auto found = pkcs7::verifySecurityExtension(der, context.trustStore);
  for (auto& line : found.lines) v.lines.push_back(std::move(line));
  // This runs before the verdict is examined, so a refused signature can carry the warning too.
  // The signer is tested because validityWarning does not accept null.
  if (found.signer && found.signTime == pkcs7::SignTime::kNoToken) {
    validityWarning(found.signer.get(), v);
  }
  // A signature that verified but carries no properties is never held
  // against the content, so it does not make the input verified.
  if (found.verdict == Found::kNoProperties) {
    setCause(v, Cause::kNoProperties, "the signature carries no security properties");
  } else if (found.verdict == Found::kRefused) {
    switch (found.refusal) {
      case Refusal::kTimeStamp:
        timeStampCause(found, v);
        break;
      case Refusal::kSeveralProperties:
        setCause(v, Cause::kMalformedSignature,
                 "the signature carries more than one properties attribute");
        break;
      case Refusal::kCertificate:
        // The signer may be null here; certificateCause then reports a malformed signature.
        certificateCause(found.signer.get(), context, v);
        break;
      case Refusal::kUnreadable:
      // A refusal that gives no kind is reported like an unreadable envelope, so a refused verdict
      // does not leave here without a cause.
      case Refusal::kNone:
        setCause(v, Cause::kMalformedSignature,
                 "the signature does not read as a signature envelope with a signer and its "
                 "certificate");
        break;
    }
  }
  // When no branch above set a cause, this copies whatever text `v` already held.
  v.reason = v.causeText;
  v.propertiesText = std::move(found.properties);
  // Tests the destination, because the string in `found` has just been moved from.
  return !v.propertiesText.empty();
}

}  // namespace detail
}  // namespace quorin::verify
