// The records of the signature profile: writing the encodings the signer
// signs, and reading what a signature carries.
#include <algorithm>

#include "pkg/pkcs7/pkcs7.h"

namespace quorin::pkcs7 {
namespace {

using der::Class;
namespace tag = der::tag;

constexpr const char* kErrUnmarshalAttributes = "failed to unmarshal attributes";
constexpr const char* kErrAttributeLists = "pkcs7: attribute types and values differ";

// A new alternative in AttributeValue needs its own branch here: std::get<Bytes> throws
// std::bad_variant_access for anything that is not a byte string.
Bytes encodeValue(const AttributeValue& v) {
  if (const auto* id = std::get_if<der::Oid>(&v)) return der::oid(*id);
  return der::octetString(std::get<Bytes>(v));
}

// Joins the members in the order given, without sorting and without an outer tag;
// marshalSignerInfo puts the [0] or [1] around them.
Bytes encodeAttributeList(const std::vector<Attribute>& list) {
  Bytes out;
  for (const auto& a : list) {
    Bytes one = marshalAttribute(a);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// INTEGER whose value is not consulted: any size is accepted, the value is
// kept when it fits.
Result<std::int64_t> readLooseVersion(der::Reader& r) {
  auto c = r.integer();
  if (!c) return c.error();
  // A wider integer is accepted but comes back as 0, the same as a real zero, so no decision may
  // rest on the result.
  if (c->size() > 8) return std::int64_t{0};
  // Starting from all ones when the top bit is set extends the sign: 80 gives -128, while 00 80
  // gives 128. Reading the first octet relies on integer() handing back at least one.
  std::uint64_t v = ((*c)[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : *c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

Result<Attribute> readAttribute(der::Reader& outer) {
  auto seq = outer.sequence();
  if (!seq) return seq.error();
  auto type = seq->oid();
  if (!type) return type.error();
  // Takes one element of any tag, so both the SET form and the bare SEQUENCE form are read;
  // finish() then refuses a second value.
  auto value = seq->next();
  if (!value) return value.error();
  if (auto s = seq->finish(); !s) return s.error();
  return Attribute{std::move(*type), der::RawValue::from(*value)};
}

// The reader is taken by value, so the caller's copy does not move. An empty list gives an empty
// vector, which makes an empty [0] or [1] look the same as an absent one to users of SignerInfo.
Result<std::vector<Attribute>> readAttributeList(der::Reader list) {
  std::vector<Attribute> out;
  while (!list.empty()) {
    auto a = readAttribute(list);
    if (!a) return a.error();
    out.push_back(std::move(*a));
  }
  return out;
}

// Checks just that the element is a constructed SEQUENCE and keeps it raw; the algorithm inside is
// not interpreted.
Result<der::RawValue> readAlgorithm(der::Reader& r) {
  auto e = r.expect(Class::kUniversal, tag::kSequence, true);
  if (!e) return e.error();
  return der::RawValue::from(*e);
}

Result<SignerInfo> readSignerInfo(der::Reader& outer) {
  auto seq = outer.sequence();
  if (!seq) return seq.error();
  SignerInfo s;
  auto version = readLooseVersion(*seq);
  if (!version) return version.error();
  s.version = *version;

  auto ias = seq->sequence();
  if (!ias) return ias.error();
  auto issuer = ias->next();
  if (!issuer) return issuer.error();
  auto serial = ias->integer();
  if (!serial) return serial.error();
  if (auto st = ias->finish(); !st) return st.error();
  s.issuerAndSerialNumber.issuerName = der::RawValue::from(*issuer);
  // The octets are kept exactly as read, leading zero included, so marshalIssuerAndSerial can
  // write the same INTEGER back.
  s.issuerAndSerialNumber.serialNumber.assign(serial->begin(), serial->end());

  auto digestAlg = readAlgorithm(*seq);
  if (!digestAlg) return digestAlg.error();
  s.digestAlgorithm = std::move(*digestAlg);

  // The fields are read in their encoded order: [0] can stand only between the two algorithm
  // identifiers, and [1] only after the signature value. An absent one leaves its list empty and
  // is no error.
  auto auth = seq->optional(Class::kContextSpecific, 0, true);
  if (!auth) return auth.error();
  if (*auth) {
    auto inner = seq->into(**auth);
    if (!inner) return inner.error();
    auto list = readAttributeList(*inner);
    if (!list) return list.error();
    s.authenticatedAttributes = std::move(*list);
  }

  auto encAlg = readAlgorithm(*seq);
  if (!encAlg) return encAlg.error();
  s.digestEncryptionAlgorithm = std::move(*encAlg);

  auto sig = seq->octetString();
  if (!sig) return sig.error();
  s.encryptedDigest.assign(sig->begin(), sig->end());

  auto unauth = seq->optional(Class::kContextSpecific, 1, true);
  if (!unauth) return unauth.error();
  if (*unauth) {
    auto inner = seq->into(**unauth);
    if (!inner) return inner.error();
    auto list = readAttributeList(*inner);
    if (!list) return list.error();
    s.unauthenticatedAttributes = std::move(*list);
  }
  if (auto st = seq->finish(); !st) return st.error();
  return s;
}

// Runs `fn` on a Reader over `encoding` and requires it to consume all.
template <class Fn>
auto readWhole(ByteSpan encoding, Fn fn) -> decltype(fn(std::declval<der::Reader&>())) {
  // fn must advance this very reader, so it takes it by reference; with a copy, r would still hold
  // all its input and finish() would fail. Bytes left behind the element turn a good read into an
  // error.
  der::Reader r(encoding);
  auto v = fn(r);
  if (!v) return v.error();
  if (auto s = r.finish(); !s) return s.error();
  return v;
}

}  // namespace

// ---- Attribute block ----

std::vector<Attribute> AttributeSet::attributes() const {
  std::vector<Attribute> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.attribute);
  return out;
}

void AttributeBuilder::add(const der::Oid& type, AttributeValue value) {
  types.push_back(type);
  values.push_back(std::move(value));
}

Result<std::vector<Attribute>> AttributeBuilder::marshal() const {
  // Both lists are public and can be changed without add(), so their lengths are compared before
  // values[i] is used.
  if (types.size() != values.size()) return Error(kErrAttributeLists);
  AttributeSet set;
  for (std::size_t i = 0; i < types.size(); ++i) {
    Attribute a = makeSetAttribute(types[i], encodeValue(values[i]));
    // The key is the encoding of the finished attribute, so it has to be built before a is moved
    // into the set on the next line.
    Bytes key = marshalAttribute(a);
    set.items.push_back({std::move(key), std::move(a)});
  }
  // A SET OF is in ascending order of its members' encodings.
  std::vector<std::size_t> order(set.len());
  // Indexes are sorted, not the items, because less() looks items up by position: moving them
  // during the sort would change what an index means. Equal encodings are both kept.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) { return set.less(i, j); });
  AttributeSet sorted;
  for (std::size_t i : order) sorted.items.push_back(std::move(set.items[i]));
  return sorted.attributes();
}

Result<Bytes> AttributeList::marshalAttributes() const {
  std::vector<Bytes> members;
  members.reserve(list.size());
  for (const auto& a : list) members.push_back(marshalAttribute(a));
  // This form, with tag 0x31, is the one the signature covers. In the signer information the same
  // attributes stand under the [0] tag, so bytes cut from there are not the signed bytes.
  Bytes block = der::setOf(std::move(members));
  // The block goes out only as a well-formed element.
  if (!der::parseOne(block)) return Error(kErrUnmarshalAttributes);
  return block;
}

// Returns the list for the signer information and the block to be signed, both made from one
// sorted list. With a 32-byte digest and the signature-description type, content-type takes 26
// bytes (30 18 ...) and message-digest 49 (30 2F ...). The second octet puts content-type first,
// and 26 + 49 plus the two-byte header 31 4B make 77.
Result<std::pair<std::vector<Attribute>, Bytes>> ContentInfo::addAttribute(ByteSpan digest) const {
  AttributeBuilder attrs;
  attrs.add(kOidContentType, contentType);
  attrs.add(kOidMessageDigest, Bytes(digest.begin(), digest.end()));
  auto list = attrs.marshal();
  if (!list) return list.error();
  // The list is copied into AttributeList because the original is still needed for the return
  // value.
  auto block = AttributeList{*list}.marshalAttributes();
  if (!block) return block.error();
  return std::make_pair(std::move(*list), std::move(*block));
}

// ---- Description and content info ----

ElfSignDescription setElfSignDescription(ByteSpan data) {
  ElfSignDescription d;
  d.version = 1;
  // The bytes are stored as they are and not hashed, so the caller passes the finished digest.
  d.codeDigest = der::RawValue::make(Class::kUniversal, tag::kOctetString, false, data);
  return d;
}

Result<Bytes> marshalElfSignDescription(ByteSpan data) {
  // Version is written although it equals its default: the signer's
  // encoding has it, and the signature covers these bytes.
  const ElfSignDescription d = setElfSignDescription(data);
  // For a 32-byte digest this is 3 bytes of INTEGER and 34 of OCTET STRING behind 30 25, 39 bytes
  // in all.
  return der::sequence({der::integer(d.version), d.codeDigest.fullBytes()});
}

std::pair<Bytes, ContentInfo> setContentInfo(ByteSpan encodedDescription) {
  ContentInfo ci;
  ci.contentType = kOidElfSignDescription;
  // The description goes in unparsed, so it must already be one complete element. A 39-byte
  // description becomes 41 bytes under [0] and, with the 11-byte identifier, a content info of 54.
  ci.content = der::RawValue::make(Class::kContextSpecific, 0, true, encodedDescription);
  Bytes encoding = der::sequence({der::oid(ci.contentType), ci.content.fullBytes()});
  return {std::move(encoding), std::move(ci)};
}

// ---- Writing structures ----

Bytes marshalAttribute(const Attribute& a) {
  return der::sequence({der::oid(a.type), a.value.fullBytes()});
}

Attribute makeSetAttribute(const der::Oid& type, ByteSpan valueEncoding) {
  // valueEncoding becomes the content of the SET without being parsed, so the caller must pass a
  // complete encoding, tag and length included.
  return {type, der::RawValue::make(Class::kUniversal, tag::kSet, true, valueEncoding)};
}

Result<Attribute> makeBareAttribute(const der::Oid& type, ByteSpan valueEncoding) {
  // Here the element's own tag becomes the tag of the attribute value, so the bytes must parse; if
  // they do not, the error is returned and no attribute is made.
  auto v = der::RawValue::parse(valueEncoding);
  if (!v) return v.error();
  return Attribute{type, std::move(*v)};
}

Bytes algorithmIdentifier(const der::Oid& algorithm, bool nullParameters) {
  // NULL parameters and absent parameters are different encodings: for kOidSha256, 15 bytes with
  // the NULL and 13 without.
  if (nullParameters) return der::sequence({der::oid(algorithm), der::null()});
  return der::sequence({der::oid(algorithm)});
}

Bytes marshalIssuerAndSerial(const IssuerAndSerial& is) {
  // The octets are written without normalising, so they must be a valid two's-complement form:
  // serial 128 has to be 00 80, since 80 alone reads as -128.
  Bytes serial = der::encode(Class::kUniversal, tag::kInteger, false, is.serialNumber);
  return der::sequence({is.issuerName.fullBytes(), serial});
}

Bytes marshalSignerInfo(const SignerInfo& s) {
  Bytes content = der::integer(s.version);
  auto append = [&](ByteSpan b) { content.insert(content.end(), b.begin(), b.end()); };
  append(marshalIssuerAndSerial(s.issuerAndSerialNumber));
  append(s.digestAlgorithm.fullBytes());
  // An empty list is left out altogether, not written as an empty [0], and reads back as the same
  // empty list. Since the order is kept, a caller wanting DER order passes a sorted list, such as
  // the one from addAttribute.
  if (!s.authenticatedAttributes.empty()) {
    append(der::implicitConstructed(0, encodeAttributeList(s.authenticatedAttributes)));
  }
  append(s.digestEncryptionAlgorithm.fullBytes());
  append(der::octetString(s.encryptedDigest));
  if (!s.unauthenticatedAttributes.empty()) {
    append(der::implicitConstructed(1, encodeAttributeList(s.unauthenticatedAttributes)));
  }
  return der::encode(Class::kUniversal, tag::kSequence, true, content);
}

Bytes marshalExtendSignInfo(const ExtendSignInfo& e) {
  // All three fields are written even when the flag is false or the text is empty, because
  // parseExtendSignInfo requires each of them.
  return der::sequence(
      {der::boolean(e.trustedPid), der::utf8String(e.propertiesText), marshalSignerInfo(e.signer)});
}

// ---- Reading ----

Result<Attribute> parseAttribute(ByteSpan encoding) {
  return readWhole(encoding, [](der::Reader& r) { return readAttribute(r); });
}

Result<SignerInfo> parseSignerInfo(ByteSpan encoding) {
  return readWhole(encoding, [](der::Reader& r) { return readSignerInfo(r); });
}

Result<ExtendSignInfo> parseExtendSignInfo(ByteSpan encoding) {
  return readWhole(encoding, [](der::Reader& r) -> Result<ExtendSignInfo> {
    auto seq = r.sequence();
    if (!seq) return seq.error();
    ExtendSignInfo e;
    auto flag = seq->boolean();
    if (!flag) return flag.error();
    e.trustedPid = *flag;
    auto text = seq->string();
    if (!text) return text.error();
    e.propertiesText = std::move(*text);
    // The nested signer is only read here. Whether it signs the flag or the text depends on the
    // attribute type, which the caller knows.
    auto signer = readSignerInfo(*seq);
    if (!signer) return signer.error();
    e.signer = std::move(*signer);
    if (auto s = seq->finish(); !s) return s.error();
    return e;
  });
}

Result<TimeStampToken> parseTimeStampToken(ByteSpan encoding) {
  return readWhole(encoding, [&](der::Reader& r) -> Result<TimeStampToken> {
    auto seq = r.sequence();
    if (!seq) return seq.error();
    TimeStampToken t;
    // Copies the whole input, which is exactly the token: readWhole fails if anything follows it,
    // and then t is discarded.
    t.encoding.assign(encoding.begin(), encoding.end());
    auto type = seq->oid();
    if (!type) return type.error();
    t.type = std::move(*type);
    auto content = seq->optional(Class::kContextSpecific, 0, true);
    if (!content) return content.error();
    if (*content) {
      auto inner = seq->into(**content);
      if (!inner) return inner.error();
      auto sd = inner->next();
      if (!sd) return sd.error();
      if (auto s = inner->finish(); !s) return s.error();
      t.signedData = der::RawValue::from(*sd);
    }
    if (auto s = seq->finish(); !s) return s.error();
    return t;
  });
}

Result<ContentInfo> parseContentInfo(ByteSpan encoding) {
  return readWhole(encoding, [](der::Reader& r) -> Result<ContentInfo> {
    auto seq = r.sequence();
    if (!seq) return seq.error();
    ContentInfo ci;
    auto type = seq->oid();
    if (!type) return type.error();
    ci.contentType = std::move(*type);
    auto content = seq->optional(Class::kContextSpecific, 0, true);
    if (!content) return content.error();
    // The [0] wrapper is kept, as in setContentInfo, so the encoded description is
    // content.content(), not content.fullBytes(). Without a [0] the read still succeeds and
    // content stays empty.
    if (*content) ci.content = der::RawValue::from(**content);
    if (auto s = seq->finish(); !s) return s.error();
    return ci;
  });
}

Result<ElfSignDescription> parseElfSignDescription(ByteSpan encoding) {
  return readWhole(encoding, [](der::Reader& r) -> Result<ElfSignDescription> {
    auto seq = r.sequence();
    if (!seq) return seq.error();
    ElfSignDescription d;
    // The version is read loosely and not compared with 1; a caller that cares has to test it.
    auto version = readLooseVersion(*seq);
    if (!version) return version.error();
    d.version = *version;
    auto digest = seq->next();
    if (!digest) return digest.error();
    d.codeDigest = der::RawValue::from(*digest);
    if (auto s = seq->finish(); !s) return s.error();
    return d;
  });
}

// ---- Envelopes ----

Result<SignedData> parseEnvelope(ByteSpan encoding, bool checkType) {
  return readWhole(encoding, [&](der::Reader& r) -> Result<SignedData> {
    auto ci = r.sequence();
    if (!ci) return ci.error();
    auto type = ci->oid();
    if (!type) return type.error();
    if (checkType && *type != kOidSignedData) return Error(kErrNotSignedData);
    // Unlike in parseContentInfo, the [0] is required: an envelope without content is an error.
    // The two finish() calls that follow refuse a second element beside it or inside it.
    auto explicit0 = ci->enter(Class::kContextSpecific, 0);
    if (!explicit0) return explicit0.error();
    if (auto s = ci->finish(); !s) return s.error();
    auto sd = explicit0->sequence();
    if (!sd) return sd.error();
    if (auto s = explicit0->finish(); !s) return s.error();

    SignedData out;
    // This version is strict, in contrast to the loosely read one of a signer information: any
    // value but 1 ends the read.
    auto version = sd->smallInteger();
    if (!version) return version.error();
    if (*version != 1) return Error(kErrVersion);
    out.version = *version;

    auto algs = sd->set();
    if (!algs) return algs.error();
    while (!algs->empty()) {
      auto a = readAlgorithm(*algs);
      if (!a) return a.error();
      out.digestAlgorithms.push_back(std::move(*a));
    }
    auto content = sd->expect(Class::kUniversal, tag::kSequence, true);
    if (!content) return content.error();
    out.contentInfo = der::RawValue::from(*content);

    // Tells an absent list (nullopt) from one that is present but empty (an empty vector), so that
    // marshalEnvelope can write back what was read. Items stay raw, and whether one is a real
    // certificate shows only when it is parsed later.
    auto rawList = [&](std::uint32_t n) -> Result<std::optional<std::vector<der::RawValue>>> {
      auto e = sd->optional(Class::kContextSpecific, n, true);
      if (!e) return e.error();
      if (!*e) return std::optional<std::vector<der::RawValue>>();
      auto inner = sd->into(**e);
      if (!inner) return inner.error();
      std::vector<der::RawValue> list;
      while (!inner->empty()) {
        auto item = inner->next();
        if (!item) return item.error();
        list.push_back(der::RawValue::from(*item));
      }
      return std::optional(std::move(list));
    };
    // The reader moves only forward, so [0] must be asked for before [1].
    auto certs = rawList(0);
    if (!certs) return certs.error();
    out.certificates = std::move(*certs);
    auto crls = rawList(1);
    if (!crls) return crls.error();
    out.crls = std::move(*crls);

    auto signers = sd->set();
    if (!signers) return signers.error();
    // The set may be empty, and its order is kept because the first signer information has a
    // special role; callers check that there is one.
    while (!signers->empty()) {
      auto s = signers->next();
      if (!s) return s.error();
      out.signerInfos.push_back(der::RawValue::from(*s));
    }
    if (auto s = sd->finish(); !s) return s.error();
    return out;
  });
}

Result<std::vector<SignedData>> splitEnvelopes(ByteSpan input) {
  der::Reader r(input);
  // Empty input is an error, so a successful result holds at least one envelope.
  if (r.empty()) return Error(kErrNoEnvelope);
  std::vector<SignedData> out;
  while (!r.empty()) {
    auto e = r.next();
    if (!e) return e.error();
    // Passes the element's full encoding, header included. One envelope that does not read fails
    // the whole split, and the ones already read are dropped.
    auto sd = parseEnvelope(e->encoding, true);
    if (!sd) return sd.error();
    out.push_back(std::move(*sd));
  }
  return out;
}

Bytes marshalEnvelope(const SignedData& sd) {
  std::vector<Bytes> algs;
  for (const auto& a : sd.digestAlgorithms) algs.emplace_back(a.full);
  auto concatRaw = [](const std::vector<der::RawValue>& list) {
    Bytes out;
    for (const auto& v : list) out.insert(out.end(), v.full.begin(), v.full.end());
    return out;
  };
  // Written as given, though parseEnvelope reads back nothing but version 1.
  Bytes content = der::integer(sd.version);
  auto append = [&](ByteSpan b) { content.insert(content.end(), b.begin(), b.end()); };
  append(der::setOf(std::move(algs)));
  append(sd.contentInfo.fullBytes());
  // Certificates and signer informations keep their order: the first of
  // each is the one the verifier uses.
  if (sd.certificates) append(der::implicitConstructed(0, concatRaw(*sd.certificates)));
  if (sd.crls) append(der::implicitConstructed(1, concatRaw(*sd.crls)));
  append(der::encode(Class::kUniversal, tag::kSet, true, concatRaw(sd.signerInfos)));
  Bytes signedData = der::encode(Class::kUniversal, tag::kSequence, true, content);
  return der::sequence({der::oid(kOidSignedData), der::explicitTag(0, signedData)});
}

}  // namespace quorin::pkcs7
