/*
 * Decodes DER time-stamp responses into plain structures and checks the signature and the signer's
 * certificate. The parse functions nest as the data does: response, token, signed data, signer
 * info, attributes; raw elements are kept where a later step needs the exact bytes. tstInfo,
 * signerId and certificates then decode those kept parts on demand. verifySignature ties the
 * content to the key of the given certificate, and verifyCertificate ties that certificate to the
 * anchors at the token's own time; neither calls the other, so a caller needs both. Errors travel
 * back as results through TS_TRY and TS_CHECK.
 */
#include "pkg/time3161/timestamp.h"

#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "pkg/time3161/cryptohashoid.h"

namespace quorin::time3161 {

const ErrorTag kErrUnrecognizedData{"timesign: Got unrecognized data and end of DER"};
const ErrorTag kErrNoTSTInfo{"timesign: response: Response does not contain TSTInfo"};
const ErrorTag kErrMultipleSigners{
    "timesign: response: package only supports responses with a single SignerInfo"};
const ErrorTag kErrSidUnparsable{"timesign: response: Unable to parse SignerInfo.sid"};
const ErrorTag kErrNoCertificates{"timesign: response: No certificates provided"};
const ErrorTag kErrKeyUsage{"timesign: response: certificate: Invalid KeyUsage field"};
const ErrorTag kErrExtKeyUsage{"timesign: response: certificate: Invalid ExtKeyUsage field"};
const ErrorTag kErrVerification{"timesign: response: Verfication error"};
const ErrorTag kErrDigestUnavailable{
    "timesign: response: the signer's digest algorithm is not supported"};
const ErrorTag kErrUnsupportedKey{
    "timesign: response: the TSA certificate's key is not an RSA key"};

// ---- Status texts ----

std::string PKIStatus::text() const {
  switch (value) {
    case 0:
      return "A TimeStampToken exists";
    case 1:
      return "A TimestampToken is modified";
    case 2:
      return "Invalid or rejected request";
    case 3:
      return "Request processing";
    case 4:
      return "Revoke immediately";
    case 5:
      return "The revocation was withdrawn";
    default:
      return "Invalid PKI Status";
  }
}

std::string PKIFailedStatus::text() const {
  switch (value) {
    case 0:
      return "Unrecognized or unsupported Algorithm Identifier";
    case 2:
      return "Transaction not permitted or supported";
    case 5:
      return "The data submitted has the wrong format";
    case 14:
      return "The TSA's time source is not available";
    case 15:
      return "The requested TSA policy is not supported by the TSA";
    case 16:
      return "The requested extension is not supported by the TSA";
    case 17:
      return "The additional information requested could not be understood or is not available";
    case 25:
      return "The request cannot be handled due to system failure";
    default:
      return "Invalid PKIFailureInfo";
  }
}

std::string PKIStatusInfo::text() const {
  std::string msg = status.text();
  // Statuses 0, 1 and 3 get no failure reason in the text. Status 2 with failInfo 5 and status
  // text "x" gives "Invalid or rejected request: The data submitted has the wrong format: x".
  if (status.value != 0 && status.value != 1 && status.value != 3) {
    msg += ": " + failInfo.value_or(PKIFailedStatus{}).text();
  }
  if (!statusString.empty()) msg += ": " + statusString;
  return msg;
}

namespace {

// Evaluates expr once, then either returns its error from the enclosing function or declares var
// with the value moved out. It expands to several statements and two names, so it needs braces of
// its own under an if and a fresh var in each scope.
#define TS_TRY(var, expr)                       \
  auto var##Result = (expr);                    \
  if (!var##Result) return var##Result.error(); \
  auto var = std::move(*var##Result)

#define TS_CHECK(expr)                            \
  do {                                            \
    auto checkStatus = (expr);                    \
    if (!checkStatus) return checkStatus.error(); \
  } while (0)

using der::Class;
namespace tag = der::tag;

const der::Oid& oidContentType() {
  static const der::Oid o = der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 3});
  return o;
}
const der::Oid& oidMessageDigest() {
  static const der::Oid o = der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 4});
  return o;
}
const der::Oid& oidTSTInfo() {
  static const der::Oid o = der::Oid::fromArcs({1, 2, 840, 113549, 1, 9, 16, 1, 4});
  return o;
}
const der::Oid& oidTimeStamping() {
  static const der::Oid o = der::Oid::fromArcs({1, 3, 6, 1, 5, 5, 7, 3, 8});
  return o;
}

// An INTEGER's content octets, minimal and within 64 bits.
Result<std::int64_t> int64Content(ByteSpan c) {
  if (c.empty() || c.size() > 8) return Error(der::kErrInteger);
  // Nine equal leading bits mean a needless first octet: 00 7f is refused because 7f alone says
  // the same, while 00 80 is 128 and must keep its zero.
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) {
    return Error(der::kErrInteger);
  }
  // Starts with all bits set for a negative number so that short contents are sign-extended: the
  // single octet ff gives -1, and ff 7f gives -129.
  std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts January and February as months of the previous year, so the leap day falls at the end
  // of a year and needs no special case. 1970-01-01 becomes year 1969, era 4, yoe 369.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years; an era is 400 years or
  // 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and the 153/5 slope yields the lengths of the months in turn. For
  // January the month is 10, so on the 1st doy is (1530 + 2) / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01: 4 * 146097 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr const char* kErrTime = "timesign: malformed GeneralizedTime";

// YYYYMMDDHHMMSS, an optional fraction, then Z or an offset +hhmm / -hhmm.
Result<GeneralizedTime> parseGeneralizedTime(ByteSpan c) {
  std::string_view s = asText(c);
  // Reads exactly n digits at pos and fails when the text is too short, so the fixed positions
  // below need no length check of their own.
  auto num = [&](std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned year, mon, day, hour, min, sec;
  if (!num(0, 4, year) || !num(4, 2, mon) || !num(6, 2, day) || !num(8, 2, hour) ||
      !num(10, 2, min) || !num(12, 2, sec)) {
    return Error(kErrTime);
  }
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes kDays. February has 29 in the table and the leap test
  // then refuses the 29th in ordinary years; second 60 is refused too.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap) ||
      hour > 23 || min > 59 || sec > 59) {
    return Error(kErrTime);
  }
  std::size_t pos = 14;
  std::uint32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are accepted but dropped, so the fraction is truncated, not rounded;
      // nanos stays below 10^9 and fits 32 bits.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return Error(kErrTime);
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and multiplied by ten eight
    // times to 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 3, 2, om) || oh > 23 || om > 59) return Error(kErrTime);
    // The offset is local time minus UTC, so it is subtracted at the end: 12:00 with +0200 gives
    // 7200 here and 10:00 UTC.
    offset = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 5;
  } else {
    return Error(kErrTime);
  }
  if (pos != s.size()) return Error(kErrTime);
  GeneralizedTime t;
  t.seconds = daysFromCivil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  t.nanos = nanos;
  return t;
}

Result<AlgorithmIdentifier> parseAlgorithmIdentifier(der::Reader& outer) {
  TS_TRY(r, outer.sequence());
  AlgorithmIdentifier a;
  TS_TRY(oid, r.oid());
  a.algorithm = std::move(oid);
  if (!r.empty()) {
    TS_TRY(p, r.next());
    a.parameters = der::RawValue::from(p);
  }
  TS_CHECK(r.finish());
  return a;
}

Result<Accuracy> parseAccuracy(der::Reader& outer) {
  TS_TRY(r, outer.sequence());
  Accuracy a;
  if (r.peekIs(Class::kUniversal, tag::kInteger, false)) {
    TS_TRY(v, r.smallInteger());
    a.seconds = v;
  }
  // This element carries a context tag in place of the INTEGER tag, so its content octets go
  // through int64Content instead of smallInteger.
  TS_TRY(millis, r.optional(Class::kContextSpecific, 0, false));
  if (millis) {
    TS_TRY(v, int64Content(millis->content));
    a.millis = v;
  }
  TS_TRY(micros, r.optional(Class::kContextSpecific, 1, false));
  if (micros) {
    TS_TRY(v, int64Content(micros->content));
    a.micros = v;
  }
  TS_CHECK(r.finish());
  return a;
}

Result<std::vector<Extension>> parseExtensions(der::Reader& list) {
  std::vector<Extension> out;
  while (!list.empty()) {
    TS_TRY(r, list.sequence());
    Extension e;
    TS_TRY(id, r.oid());
    e.id = std::move(id);
    if (r.peekIs(Class::kUniversal, tag::kBoolean, false)) {
      TS_TRY(crit, r.boolean());
      e.critical = crit;
    }
    TS_TRY(value, r.octetString());
    e.value.assign(value.begin(), value.end());
    TS_CHECK(r.finish());
    out.push_back(std::move(e));
  }
  return out;
}

// set is a reader already inside the wrapper. The order of the attributes is kept, and the value
// is stored with its tag and length, because verifySignature rebuilds the signed bytes from both.
Result<std::vector<Attribute>> parseAttributes(der::Reader& set) {
  std::vector<Attribute> out;
  while (!set.empty()) {
    TS_TRY(r, set.sequence());
    Attribute a;
    TS_TRY(type, r.oid());
    a.type = std::move(type);
    TS_TRY(value, r.next());
    a.value = der::RawValue::from(value);
    TS_CHECK(r.finish());
    out.push_back(std::move(a));
  }
  return out;
}

Result<SignerInfo> parseSignerInfo(der::Reader& outer) {
  TS_TRY(r, outer.sequence());
  SignerInfo si;
  TS_TRY(version, r.smallInteger());
  si.version = version;
  // The identifier's form depends on the version, so it is stored raw and left to signerId.
  TS_TRY(sid, r.next());
  si.sid = der::RawValue::from(sid);
  TS_TRY(digestAlg, parseAlgorithmIdentifier(r));
  si.digestAlgorithm = std::move(digestAlg);
  TS_TRY(signedAttrs, r.enter(Class::kContextSpecific, 0));
  TS_TRY(attrs, parseAttributes(signedAttrs));
  si.signedAttrs = std::move(attrs);
  TS_TRY(sigAlg, parseAlgorithmIdentifier(r));
  si.signatureAlgorithm = std::move(sigAlg);
  TS_TRY(sig, r.octetString());
  si.signature.assign(sig.begin(), sig.end());
  TS_TRY(unsignedElem, r.optional(Class::kContextSpecific, 1, true));
  if (unsignedElem) {
    TS_TRY(ur, r.into(*unsignedElem));
    TS_TRY(uattrs, parseAttributes(ur));
    si.unsignedAttributes = std::move(uattrs);
  }
  TS_CHECK(r.finish());
  return si;
}

Result<SignedData> parseSignedDataAt(der::Reader& outer) {
  TS_TRY(r, outer.sequence());
  SignedData sd;
  TS_TRY(version, r.smallInteger());
  sd.version = version;
  TS_TRY(algs, r.set());
  while (!algs.empty()) {
    TS_TRY(a, parseAlgorithmIdentifier(algs));
    sd.digestAlgorithms.push_back(std::move(a));
  }
  {
    TS_TRY(eci, r.sequence());
    TS_TRY(type, eci.oid());
    sd.encapsulatedContentInfo.eContentType = std::move(type);
    TS_TRY(wrapped, eci.optional(Class::kContextSpecific, 0, true));
    if (wrapped) {
      TS_TRY(inner, eci.into(*wrapped));
      TS_TRY(content, inner.octetString());
      TS_CHECK(inner.finish());
      sd.encapsulatedContentInfo.eContent.assign(content.begin(), content.end());
    }
    TS_CHECK(eci.finish());
  }
  TS_TRY(certs, r.optional(Class::kContextSpecific, 0, true));
  // Kept undecoded, so a malformed certificate inside does not fail the parse here but later in
  // certificates.
  if (certs) sd.certificates = der::RawValue::from(*certs);
  TS_TRY(crls, r.optional(Class::kContextSpecific, 1, true));
  if (crls) sd.crls = der::RawValue::from(*crls);
  TS_TRY(signers, r.set());
  // Accepts a set of any size, even an empty one; the rule of a single signer is enforced in
  // verifySignature.
  while (!signers.empty()) {
    TS_TRY(si, parseSignerInfo(signers));
    sd.signerInfos.push_back(std::move(si));
  }
  TS_CHECK(r.finish());
  return sd;
}

Result<TimeStampToken> parseTimeStampTokenAt(der::Reader& outer) {
  TS_TRY(r, outer.sequence());
  TimeStampToken t;
  TS_TRY(type, r.oid());
  t.contentType = std::move(type);
  TS_TRY(wrapped, r.optional(Class::kContextSpecific, 0, true));
  if (wrapped) {
    TS_TRY(inner, r.into(*wrapped));
    TS_TRY(sd, parseSignedDataAt(inner));
    TS_CHECK(inner.finish());
    t.signedData = std::move(sd);
  }
  TS_CHECK(r.finish());
  return t;
}

// Runs parse over a reader on `in` and requires it to use every byte.
template <class F>
auto parseWhole(ByteSpan in, F parse) -> decltype(parse(std::declval<der::Reader&>())) {
  der::Reader r(in);
  auto v = parse(r);
  if (!v) return v.error();
  if (auto s = r.finish(); !s) return s.error();
  return v;
}

}  // namespace

// Reads one structure and leaves bytes after it in outer, so that tstInfo can tell trailing data
// from a malformed structure.
Result<TSTInfo> parseTSTInfo(der::Reader& outer) {
  TS_TRY(r, outer.sequence());
  TSTInfo t;
  TS_TRY(version, r.smallInteger());
  t.version = version;
  TS_TRY(policy, r.oid());
  t.policy = std::move(policy);
  {
    TS_TRY(mi, r.sequence());
    TS_TRY(alg, parseAlgorithmIdentifier(mi));
    t.msHash.hashAlgorithm = std::move(alg);
    TS_TRY(hashed, mi.octetString());
    t.msHash.hashedMessage.assign(hashed.begin(), hashed.end());
    TS_CHECK(mi.finish());
  }
  TS_TRY(serial, r.integer());
  t.serialNumber.assign(serial.begin(), serial.end());
  TS_TRY(genTime, r.expect(Class::kUniversal, tag::kGeneralizedTime, false));
  TS_TRY(when, parseGeneralizedTime(genTime.content));
  t.genTime = when;
  // The optional fields that follow are told apart by tag and must come in this order: one that is
  // out of place is left unread and makes finish fail.
  if (r.peekIs(Class::kUniversal, tag::kSequence, true)) {
    TS_TRY(acc, parseAccuracy(r));
    t.accuracy = acc;
  }
  if (r.peekIs(Class::kUniversal, tag::kBoolean, false)) {
    TS_TRY(ordering, r.boolean());
    t.ordering = ordering;
  }
  if (r.peekIs(Class::kUniversal, tag::kInteger, false)) {
    TS_TRY(nonce, r.integer());
    t.nonce = Bytes(nonce.begin(), nonce.end());
  }
  if (auto p = r.peek(); p && p->cls == Class::kContextSpecific && p->tag == 0) {
    TS_TRY(tsa, r.next());
    t.tsa = der::RawValue::from(tsa);
  }
  TS_TRY(exts, r.optional(Class::kContextSpecific, 1, true));
  if (exts) {
    TS_TRY(er, r.into(*exts));
    TS_TRY(list, parseExtensions(er));
    t.extensions = std::move(list);
  }
  TS_CHECK(r.finish());
  return t;
}

Result<SignedData> parseSignedData(ByteSpan in) { return parseWhole(in, parseSignedDataAt); }

Result<TimeStampToken> parseTimeStampToken(ByteSpan in) {
  return parseWhole(in, parseTimeStampTokenAt);
}

Result<TsResponse> parseTsResponse(ByteSpan in) {
  return parseWhole(in, [](der::Reader& outer) -> Result<TsResponse> {
    TS_TRY(r, outer.sequence());
    TsResponse resp;
    {
      TS_TRY(st, r.sequence());
      TS_TRY(status, st.smallInteger());
      resp.status.status.value = status;
      if (!st.empty() && !st.peekIs(Class::kUniversal, tag::kInteger, false)) {
        TS_TRY(text, st.string());
        resp.status.statusString = std::move(text);
      }
      if (!st.empty()) {
        TS_TRY(fail, st.smallInteger());
        resp.status.failInfo = PKIFailedStatus{fail};
      }
      TS_CHECK(st.finish());
    }
    // A response that reports a failure may end after the status, so a missing token is not an
    // error here.
    if (!r.empty()) {
      TS_TRY(token, parseTimeStampTokenAt(r));
      resp.timeStampToken = std::move(token);
    }
    TS_CHECK(r.finish());
    return resp;
  });
}

Result<IssuerAndSerialNumber> parseIssuerAndSerialNumber(ByteSpan in) {
  return parseWhole(in, [](der::Reader& outer) -> Result<IssuerAndSerialNumber> {
    TS_TRY(r, outer.sequence());
    IssuerAndSerialNumber ias;
    TS_TRY(name, r.expect(Class::kUniversal, tag::kSequence, true));
    ias.issuerName = der::RawValue::from(name);
    TS_TRY(serial, r.integer());
    ias.serialNumber.assign(serial.begin(), serial.end());
    TS_CHECK(r.finish());
    return ias;
  });
}

// ---- Operations ----

TSTInfoResult tstInfo(const EncapsulatedContentInfo& eci) {
  TSTInfoResult out;
  if (eci.eContent.empty()) {
    out.error = Error(kErrNoTSTInfo);
    return out;
  }
  der::Reader r(eci.eContent);
  auto info = parseTSTInfo(r);
  if (!info) {
    out.error = info.error();
    return out;
  }
  // info is filled before the check for trailing bytes, so a caller may find both a decoded info
  // and an error, and must look at the error first.
  out.info = std::move(*info);
  if (!r.empty()) out.error = Error(kErrUnrecognizedData);
  return out;
}

Result<SignerIdentifier> signerId(const SignerInfo& si) {
  switch (si.version) {
    case 1: {
      auto ias = parseIssuerAndSerialNumber(si.sid.fullBytes());
      if (!ias) return ias.error();
      return SignerIdentifier(std::move(*ias));
    }
    case 3: {
      // Version 3 holds a tagged key identifier, of which the content octets are returned without
      // tag and length. Version 1 above needs the whole element, because its SEQUENCE header is
      // parsed again.
      ByteSpan c = si.sid.content();
      return SignerIdentifier(Bytes(c.begin(), c.end()));
    }
    default:
      return Error(kErrInvalidSid);
  }
}

Result<std::vector<ossl::X509Ptr>> certificates(const SignedData& sd) {
  if (sd.certificates.empty() || sd.certificates.content().empty()) return kErrNoCertificates;
  std::vector<ossl::X509Ptr> out;
  der::Reader r(sd.certificates.content());
  while (!r.empty()) {
    TS_TRY(e, r.next());
    const unsigned char* p = e.encoding.data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(e.encoding.size())));
    // d2i_X509 moves p past what it read, so p must land exactly on the end of the element. One
    // bad element fails the whole list.
    if (!cert || p != e.encoding.data() + e.encoding.size()) {
      return Error("x509: " + ossl::lastError("malformed certificate"));
    }
    out.push_back(std::move(cert));
  }
  return out;
}

Status verifySignature(const SignedData& sd, X509* tsaCert) {
  if (sd.signerInfos.size() != 1) return kErrMultipleSigners;
  const SignerInfo& si = sd.signerInfos.front();
  auto alg = hashAlgorithmByOid(si.digestAlgorithm.algorithm.toString());
  if (!alg) return alg.error();
  if (!alg->hash.available() || !alg->hash.md()) return kErrDigestUnavailable;
  if (!tsaCert) return kErrNoCertificates;

  // The CMS input is the DER of the attributes as a SET OF, in the order
  // received: re-encode as a SEQUENCE OF and swap the tag, so that the
  // length octets stay exactly as they are.
  std::vector<Bytes> parts;
  parts.reserve(si.signedAttrs.size());
  for (const auto& a : si.signedAttrs)
    parts.push_back(der::sequence({der::oid(a.type), a.value.fullBytes()}));
  Bytes signedBytes = der::sequenceOf(parts);
  // 0x31 is the tag of a SET and 0x30 that of a SEQUENCE. In the message the attributes carry the
  // context tag 0 instead, and a digest over that form would not match the signature.
  signedBytes[0] = 0x31;
  TS_TRY(digest, alg->hash.sum(signedBytes));

  EVP_PKEY* key = X509_get0_pubkey(tsaCert);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return kErrUnsupportedKey;
  // Only these digests have a DigestInfo encoding here; any other never
  // verifies.
  static constexpr const char* kDigestInfoKnown[] = {"MD5",    "SHA1",   "SHA224",
                                                     "SHA256", "SHA384", "SHA512"};
  const bool known =
      std::any_of(std::begin(kDigestInfoKnown), std::end(kDigestInfoKnown),
                  [&](const char* n) { return std::strcmp(n, alg->hash.name) == 0; });
  if (!known) return kErrVerification;
  // OpenSSL is given the finished digest, not the data; setting the signature digest makes it
  // expect the DigestInfo for that algorithm inside the PKCS #1 padding.
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), alg->hash.md()) != 1 ||
      EVP_PKEY_verify(ctx.get(), si.signature.data(), si.signature.size(), digest.data(),
                      digest.size()) != 1) {
    ossl::lastError();
    return kErrVerification;
  }

  // The signature covers the attributes, not the content, so the content is bound to it through
  // these two attributes. count makes sure that each appears exactly once: a repeated message
  // digest gives 3 and fails, even when both match.
  int count = 0;
  bool contentTypeOk = false;
  bool digestOk = false;
  const Bytes tstInfoOid = der::oid(oidTSTInfo());
  for (const auto& a : si.signedAttrs) {
    if (a.type == oidContentType()) {
      ++count;
      // The value is a SET, whose content is the complete identifier element; it is compared with
      // tag and length, so a second value in the set also fails.
      ByteSpan v = a.value.content();
      if (std::equal(v.begin(), v.end(), tstInfoOid.begin(), tstInfoOid.end()))
        contentTypeOk = true;
    } else if (a.type == oidMessageDigest()) {
      ++count;
      TS_TRY(contentDigest, alg->hash.sum(sd.encapsulatedContentInfo.eContent));
      ByteSpan v = a.value.content();
      // The two extra octets are the tag and the one-octet length before the digest, so a SHA256
      // value takes 34 octets.
      if (v.size() == contentDigest.size() + 2 &&
          std::equal(v.begin() + 2, v.end(), contentDigest.begin())) {
        digestOk = true;
      }
    }
  }
  if (!contentTypeOk || !digestOk || count != 2) return kErrVerification;
  return okStatus();
}

namespace {

// The validator counts a certificate as expired from its notAfter second on,
// but the validity period includes that second: accept a time that is
// exactly the notAfter instant (no fraction past it).
int includeLastSecond(int ok, X509_STORE_CTX* ctx) {
  // Verdicts other than expiry pass through unchanged. The callback runs for certificates along
  // the whole path, not just the signer's.
  if (ok || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_CERT_HAS_EXPIRED) return ok;
  const auto* at = static_cast<const GeneralizedTime*>(X509_STORE_CTX_get_app_data(ctx));
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (!at || !cert || at->nanos != 0) return ok;
  // Zero means equal; a later time and a failed comparison both give nonzero values and keep the
  // expiry error. With notAfter at 12:00:00, a time of 12:00:00 passes and 12:00:00.5 does not.
  if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), static_cast<time_t>(at->seconds)) != 0) {
    return ok;
  }
  // Returning 1 lets validation go on but does not clear the recorded error, so that is done here.
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace

Status verifyCertificate(const TsResponse&, const SignedData& sd, X509* tsaCert,
                         const std::vector<X509*>& anchors) {
  if (!tsaCert) return kErrNoCertificates;

  const std::uint32_t flags = X509_get_extension_flags(tsaCert);
  const std::uint32_t ku = X509_get_key_usage(tsaCert);
  // The comparison is exact: digitalSignature, with or without nonRepudiation, and no further
  // bits. A certificate without the extension fails on the flag.
  if (!(flags & EXFLAG_KUSAGE) ||
      (ku != KU_DIGITAL_SIGNATURE && ku != (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION))) {
    return kErrKeyUsage;
  }
  if (!(flags & EXFLAG_XKUSAGE) || X509_get_extended_key_usage(tsaCert) != XKU_TIMESTAMP) {
    return kErrExtKeyUsage;
  }
  // The bit mask above has no place for purposes OpenSSL does not know, so the extension is read
  // again from its DER to require exactly one identifier, and to require that it is marked
  // critical.
  const int n = X509_get_ext_count(tsaCert);
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(tsaCert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_ext_key_usage) continue;
    if (!X509_EXTENSION_get_critical(ext)) return kErrExtKeyUsage;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    der::Reader outer(ByteSpan(ASN1_STRING_get0_data(value),
                               static_cast<std::size_t>(ASN1_STRING_length(value))));
    TS_TRY(seq, outer.sequence());
    TS_CHECK(outer.finish());
    std::vector<der::Oid> purposes;
    while (!seq.empty()) {
      TS_TRY(oid, seq.oid());
      purposes.push_back(std::move(oid));
    }
    if (purposes.size() != 1 || !(purposes.front() == oidTimeStamping())) return kErrExtKeyUsage;
  }

  // The path is judged at the token's own time, so the content must decode first. info must
  // outlive ctx, which keeps a pointer to its genTime.
  auto info = tstInfo(sd.encapsulatedContentInfo);
  if (!info.ok()) return *info.error;

  ossl::X509Store store(X509_STORE_new());
  ossl::X509StoreCtx ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return Error(ossl::lastError("x509: out of memory"));
  // A certificate that is itself an anchor forms its path alone; letting
  // the validator extend it through other anchors would judge certificates
  // the path does not need.
  std::vector<X509*> useAnchors = anchors;
  for (X509* anchor : anchors) {
    if (anchor && X509_cmp(anchor, tsaCert) == 0) {
      useAnchors = {anchor};
      break;
    }
  }
  for (X509* anchor : useAnchors) {
    // Null anchors are skipped. The store takes its own reference, so the caller keeps ownership
    // of the anchors.
    if (anchor && X509_STORE_add_cert(store.get(), anchor) != 1) {
      return Error("x509: " + ossl::lastError("cannot add trust anchor"));
    }
  }
  // No untrusted intermediates are passed, so the issuers on the path have to be among the
  // anchors.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), tsaCert, nullptr) != 1) {
    return Error("x509: " + ossl::lastError("cannot start path validation"));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Uses genTime instead of the current time, so a token can still be verified after the
  // certificate has expired.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(info.info.genTime.seconds));
  X509_STORE_CTX_set_app_data(ctx.get(), &info.info.genTime);
  X509_STORE_CTX_set_verify_cb(ctx.get(), includeLastSecond);
  // An anchor need not be self-signed: the TSA certificate itself may be one.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ossl::lastError();
    return Error(X509_verify_cert_error_string(err));
  }
  return okStatus();
}

}  // namespace quorin::time3161
