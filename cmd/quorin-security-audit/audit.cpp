/*
 * Runs the inspection command and turns each input's verdict into a JSON object, from which both
 * report forms are made. run parses the options, loads the trust store, then hands the roots to
 * runRecursive or calls inspectInput path by path. inspectInput picks a verifier by the input's
 * first bytes and adds what the signature holds. textReport renders that object, so the two must
 * agree on member names, with null standing for an absent value. summary counts the collected
 * objects, and its counts decide the exit status of a run without --recursive.
 */
#include "cmd/quorin-security-audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "cmd/usage.h"
#include "pkg/base/text.h"
#include "pkg/cert/cert.h"
#include "pkg/elf/elf.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/properties/properties.h"
#include "pkg/sys/sys.h"
#include "pkg/time3161/entropy.h"

namespace quorin::inspect {
namespace {

// Only regular files are read: a device or a FIFO could stall the run.
Kind sniff(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target. A directory or a missing path
  // ends here, before any open.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Kind::kUnreadable;
  return kindByHead(path);
}

// The lines the verifier prints for the input before its end, each as
// printed (controls escaped).
json reportedLines(const verify::Verdict& v) {
  json out = json::array();
  for (const auto& line : v.lines) out.push_back(text::printable(line));
  return out;
}

json causeOf(const verify::Verdict& v) {
  // Null rather than an empty object: textReport takes an object here as the sign that there is a
  // cause to print.
  if (v.verified()) return nullptr;
  // Every way a verification ends sets its cause; one that did not is
  // said in the verifier's own words.
  const bool known = v.cause != verify::Cause::kNone && !v.causeText.empty();
  // Both members switch on the same test, so a specific code is not paired with the fallback
  // reason, nor kOther with a specific text.
  return {{"code", verify::causeName(known ? v.cause : verify::Cause::kOther)},
          {"text", known ? v.causeText : v.reason}};
}

json warningsOf(const verify::Verdict& v) {
  json out = json::array();
  for (const auto& w : v.warnings) {
    out.push_back({{"code", verify::warningName(w.kind)}, {"text", w.text}});
  }
  return out;
}

const char* placementName(elf::Placement placement) {
  switch (placement) {
    case elf::Placement::Section:
      return "section";
    case elf::Placement::Legacy:
      return "legacy-sections";
    case elf::Placement::Appended:
      return "appended";
    case elf::Placement::None:
      break;
  }
  // Reached for Placement::None; inspectInput turns the null pointer into a JSON null.
  return nullptr;
}

// The properties text the outer envelope's first signer stores (the first
// properties attribute that reads), whether or not it verified.
std::optional<std::string> storedProperties(ByteSpan der) {
  auto envelopes = pkcs7::splitEnvelopes(der);
  // The emptiness tests must come before the front() calls, which are undefined on an empty list.
  if (!envelopes || envelopes->empty() || envelopes->front().signerInfos.empty())
    return std::nullopt;
  auto signer = pkcs7::parseSignerInfo(envelopes->front().signerInfos.front().fullBytes());
  if (!signer) return std::nullopt;
  for (const auto& a : signer->unauthenticatedAttributes) {
    if (a.type != pkcs7::kOidProperties) continue;
    // An attribute of the right type that does not parse is passed over and the search goes on to
    // the next one.
    if (auto e = pkcs7::parseExtendSignInfo(a.value.fullBytes())) return e->propertiesText;
  }
  return std::nullopt;
}

json properties(const verify::Verdict& v) {
  // The verdict holds the text only when its signature verified.
  std::optional<std::string> text;
  if (!v.propertiesText.empty()) {
    text = v.propertiesText;
  } else {
    // Text found this way is shown although nothing vouches for it, which is why
    // signature_verified is taken from the verdict and not from the presence of text.
    text = storedProperties(v.signature);
  }
  if (!text) return nullptr;
  json p;
  p["text"] = *text;
  p["signature_verified"] = !v.propertiesText.empty();
  // Read once more only where the verification did not read them.
  auto decoded =
      v.properties ? Result<properties::Properties>(*v.properties) : properties::read(*text);
  // Null covers two cases: the text could not be decoded, or it decoded and holds no content
  // binding. The decoded member tells them apart, being null only in the first.
  p["content_binding"] =
      decoded && decoded->contentBinding ? json(*decoded->contentBinding) : json(nullptr);
  p["bound"] = v.bound;
  p["binding_checked"] = v.bindingChecked;
  if (decoded) {
    p["decoded"] = {{"package", decoded->package},
                    {"maintainer", decoded->maintainer},
                    {"section", decoded->section},
                    {"safety_priority", decoded->safetyPriority}};
  } else {
    p["decoded"] = nullptr;
  }
  return p;
}

// The legacy placement has no envelope: a bare signature and the signer
// certificate in a section of its own.
json legacyEnvelopes(const std::string& path, const cert::TrustStore& store) {
  // Each failure below returns this empty array, so the envelopes member stays an array that
  // textReport can loop over.
  json list = json::array();
  auto file = elf::File::open(path);
  if (!file) return list;
  auto pem = file->sectionData(".quorin.cert");
  if (!pem) return list;
  auto info = cert::newCertInfoWithData(*pem);
  if (!info) return list;
  json e;
  e["role"] = "legacy";
  e["depth"] = 0;
  // Written as a constant; no algorithm identifier is read from the file here.
  e["digest_algorithm"] = {{"oid", pkcs7::kOidSha256.toString()}, {"name", "sha256"}};
  e["certificate"] = describeCertificate(info->cert.get(), store);
  e["signing_time"] = nullptr;
  e["timestamp"] = nullptr;
  list.push_back(std::move(e));
  return list;
}

}  // namespace

// The descriptor is owned by UniqueFd, so each return below releases it. Callers can add open
// flags through flags, but the access mode stays read-only.
Kind kindByHead(const std::string& path, int flags) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) return Kind::kUnreadable;
  char head[8] = {};
  auto n = sys::preadUpTo(fd.get(), head, sizeof head, 0);
  if (!n) return Kind::kUnreadable;
  // The view covers only the bytes that were read, so a short file is not matched against the zero
  // padding of head. An empty file gives kOther, and a file of just the four ELF magic bytes gives
  // kElf.
  std::string_view got(head, *n);
  if (got.starts_with("!<arch>\n")) return Kind::kPackage;
  // The literal is split because a hex escape takes as many hex digits as follow: joined, the E of
  // ELF would become part of the escape.
  if (got.starts_with("\x7f"
                      "ELF"))
    return Kind::kElf;
  return Kind::kOther;
}

// Builds the object that textReport and summary read. Its members are set on every path, with null
// or an empty array where there is nothing to tell; skipped is the exception and appears only when
// true.
json inspectInput(const std::string& path, const verify::Context& context) {
  json in;
  in["path"] = path;
  const Kind kind = sniff(path);
  verify::Verdict v;
  switch (kind) {
    case Kind::kElf:
      v = verify::verifyElf(path, context);
      break;
    // The package verification names what is wrong with a path it cannot
    // read.
    case Kind::kPackage:
    case Kind::kUnreadable:
      v = verify::verifyPackage(path, context);
      break;
    case Kind::kOther:
      // No verifier runs for this kind, so the reason and cause are filled in by hand. Both cause
      // fields are needed, or causeOf would report kOther.
      v.reason = "neither a Debian package nor an ELF file";
      v.cause = verify::Cause::kUnreadable;
      v.causeText = v.reason;
      break;
  }
  // Indexed by the value of Kind, so the order here must follow the enum: 0 is kUnreadable and has
  // no name, 1 package, 2 elf, 3 other. Reordering Kind without this table would mislabel inputs.
  static constexpr const char* kKinds[] = {nullptr, "package", "elf", "other"};
  const char* kindName = kKinds[static_cast<int>(kind)];
  in["kind"] = kindName ? json(kindName) : json(nullptr);
  in["verdict"] = verify::outcomeName(v.outcome);
  in["reason"] = v.verified() ? json(nullptr) : json(v.reason);
  in["cause"] = causeOf(v);
  in["warnings"] = warningsOf(v);
  in["lines"] = reportedLines(v);
  // For a package the placement is inferred from the verdict carrying signature bytes; the other
  // kinds use the placement recorded by the verdict.
  const char* placement = kind == Kind::kPackage ? (v.signature.empty() ? nullptr : "sign-member")
                                                 : placementName(v.placement);
  in["placement"] = placement ? json(placement) : json(nullptr);
  in["envelopes"] = v.placement == elf::Placement::Legacy
                        ? legacyEnvelopes(path, context.trustStore)
                        : describeEnvelopes(v.signature, context.trustStore);
  in["properties"] = properties(v);
  // Present only when true, because summary tests for the key and not for its value. Writing false
  // here would count the input as skipped.
  if (v.skipped) in["skipped"] = true;
  return in;
}

// Each input falls into one of four groups, and refused is what remains after the other three.
// With 5 inputs, 2 verified, 1 unsigned and 1 skipped, refused is 1.
json summary(const json& inputs) {
  std::size_t verified = 0, unsignedCount = 0, skipped = 0;
  for (const auto& i : inputs) {
    // Tested before the verdict, so that a skipped input is not also counted as verified or
    // unsigned, which would make the refused count too small.
    if (i.contains("skipped")) {
      ++skipped;
    } else if (i["verdict"] == "verified") {
      ++verified;
    } else if (i["verdict"] == "unsigned") {
      ++unsignedCount;
    }
  }
  // The members of the walk's summary. Inputs named on the command line are
  // all inspected and counted by their verdict: none is left aside as
  // neither a package nor an ELF file, a link, a special file or
  // unreadable (those are refused).
  return {{"inputs", inputs.size()},
          {"verified", verified},
          {"refused", inputs.size() - verified - unsignedCount - skipped},
          {"unsigned", unsignedCount},
          {"skipped", skipped},
          {"other", 0},
          {"links", 0},
          {"special", 0},
          {"unreadable", 0}};
}

namespace {

// Every text of the report comes from the input (paths, names, properties,
// certificate fields): shown with its controls escaped, so that none of it
// can start a line of its own or rewrite the terminal.
std::string textOr(const json& j, const std::string& none = "none") {
  return j.is_string() ? text::printable(j.get_ref<const std::string&>()) : none;
}

// The object is const, so indexing does not create a missing member: every key read here has to be
// set by describeCertificate, as null if need be.
void certificateText(std::ostringstream& o, const json& c, const std::string& indent) {
  o << indent << "subject: " << textOr(c["subject"]) << '\n';
  o << indent << "issuer: " << textOr(c["issuer"]) << '\n';
  o << indent << "serial: " << textOr(c["serial"]) << '\n';
  o << indent << "SHA-256 fingerprint: " << textOr(c["sha256_fingerprint"]) << '\n';
  o << indent << "valid: " << textOr(c["not_before"], "?") << " to " << textOr(c["not_after"], "?")
    << '\n';
  o << indent << "key: " << textOr(c["key"]) << '\n';
  // The type is a number, which textOr would replace by "none", so it is dumped directly.
  o << indent << "policy: " << textOr(c["policy_oid"]) << " (type " << c["certificate_type"].dump()
    << ", " << textOr(c["type_rule"]) << ")\n";
  const json& m = c["machine_binding"];
  o << indent << "machine binding: ";
  if (m.is_object()) {
    o << textOr(m["machine"])
      << (m["matches_this_machine"] == true ? " (this machine)" : " (not this machine)");
  } else {
    o << "none";
  }
  o << '\n' << indent << "trusted: " << (c["trusted"] == true ? "yes" : "no") << '\n';
}

}  // namespace

// Expects the complete object from inspectInput, since members are indexed without checking that
// they exist. The cause's text is preferred to the reason; both are null for a verified input,
// whose first line then ends at the verdict.
std::string textReport(const json& in) {
  std::ostringstream o;
  o << textOr(in["path"]) << ": " << textOr(in["verdict"]);
  if (in["cause"].is_object()) {
    o << ": " << textOr(in["cause"]["text"]);
  } else if (in["reason"].is_string()) {
    o << ": " << textOr(in["reason"]);
  }
  o << '\n';
  for (const auto& w : in["warnings"]) o << "  warning: " << textOr(w["text"]) << '\n';
  o << "  kind: " << textOr(in["kind"], "unknown") << "; placement: " << textOr(in["placement"])
    << '\n';
  for (const auto& line : in["lines"]) o << "  | " << textOr(line) << '\n';
  const json& p = in["properties"];
  if (p.is_object()) {
    o << "  properties: " << textOr(p["text"]) << '\n';
    // An unchecked binding is tested first, so that it reads "not checked" and is not mistaken for
    // a failed check.
    o << "    signature verified: " << (p["signature_verified"] == true ? "yes" : "no")
      << "; bound to this content: "
      << (p["binding_checked"] != true ? "not checked"
          : p["bound"] == true         ? "yes"
                                       : "no")
      << '\n';
  } else {
    o << "  properties: none\n";
  }
  int n = 0;
  for (const auto& e : in["envelopes"]) {
    // Details are indented by 4 spaces plus 2 per level and the heading by 2 fewer: depth 0 gives
    // 4 and 2, depth 1 gives 6 and 4.
    std::string indent(4 + 2 * e["depth"].get<int>(), ' ');
    // The number runs through the whole list, nested and chunked entries included, and does not
    // restart at each level.
    o << std::string(indent.size() - 2, ' ') << "envelope " << ++n << ": " << textOr(e["role"])
      << ", digest "
      << (e["digest_algorithm"].is_object()
              ? textOr(e["digest_algorithm"]["name"], textOr(e["digest_algorithm"]["oid"]))
              : "unknown")
      << '\n';
    if (e["certificate"].is_object()) {
      certificateText(o, e["certificate"], indent);
    } else {
      o << indent << "certificate: none\n";
    }
    o << indent << "signing time: " << textOr(e["signing_time"]) << '\n';
    const json& t = e["timestamp"];
    if (t.is_object()) {
      o << indent << "time-stamp: " << textOr(t["time"], "?") << " by "
        << textOr(t["authority"], "an unknown authority")
        << (t["verified"] == true ? ", verified" : ", not verified: " + textOr(t["error"], "?"))
        << '\n';
    } else {
      o << indent << "time-stamp: none\n";
    }
  }
  return o.str();
}

namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Usage mistakes are caught before the trust store is loaded or an input is read, and give
// kExitUsage. The option pointers hold the parsed values only after parseArgs has returned.
int run(int argc, char** argv) {
  flags::FlagSet fs;
  // Options may follow the paths (`quorin-security-inspect x.deb --json`);
  // a path that starts with a dash goes after "--".
  fs.setOptionsAnywhere(true);
  const bool* h = fs.boolOption("h", false, "this help");
  const bool* asJson =
      fs.boolOption("json", false,
                    "print one JSON document (layout: "
                    "/usr/share/doc/quorin-security-properties/audit.schema.json)");
  const std::string* store =
      fs.stringOption("trust-store", "",
                      "--trust-store DIR\nuse DIR/certs and DIR/internal_appstore "
                      "instead of the fixed trust store");
  const bool* recursive = fs.boolOption(
      "recursive", false,
      "inspect every package and ELF file under the directories named, one report line each");
  const std::int64_t* jobs = fs.intOption(
      "jobs", 0, "--jobs N\nwith --recursive, inspect N files at a time (0: one per core)");
  const bool* allowUnbound = fs.boolOption(
      "allow-unbound", false,
      "also accept signatures that bind nothing to the package or file they describe\n"
      "(older signatures, the legacy sections), as the verifier's option of that name does");
  fs.setUsageHeader(
      "Usage: \n\tquorin-security-inspect [--json] [--trust-store DIR] [--recursive "
      "[--jobs N]] PATH...\n"
      "option:\n");
  switch (cmd::parseArgs(fs, argc, argv, std::cout, std::cerr)) {
    case flags::Outcome::kError:
      return kExitUsage;
    case flags::Outcome::kHelp:
      return kExitVerified;
    case flags::Outcome::kOk:
      break;
  }
  if (*h) {
    cmd::printUsage(fs, std::cout);
    return kExitVerified;
  }
  const auto& paths = fs.args();
  if (paths.empty()) {
    cmd::usageError(fs, "quorin-security-inspect: a PATH is required", std::cerr);
    return kExitUsage;
  }
  // The upper bound also makes the later cast of this 64-bit value to int lossless.
  if (*jobs < 0 || *jobs > 256) {
    cmd::usageError(
        fs, "quorin-security-inspect: --jobs " + std::to_string(*jobs) + ": not between 0 and 256",
        std::cerr);
    return kExitUsage;
  }
  if (!store->empty() && !isDirectory(*store)) {
    cmd::usageError(fs, "quorin-security-inspect: --trust-store " + *store + ": not a directory",
                    std::cerr);
    return kExitUsage;
  }
  const cert::TrustStore trustStore =
      store->empty() ? cert::TrustStore::load(cert::kTrustStoreDir, cert::kInternalAppStoreDir)
                     : cert::TrustStore::load(*store + "/certs", *store + "/internal_appstore");
  const verify::Context context{.trustStore = trustStore, .allowUnbound = *allowUnbound};
  // These lines go to standard error so that a JSON document on standard output stays parseable.
  for (const auto& line : time3161::startUp()) std::cerr << line << '\n';

  // The report is all that goes to standard output.
  std::fflush(stdout);
  std::FILE* report = stdout;

  if (*recursive) {
    // sysconf returns -1 when it cannot tell the number of cores; one worker is used then.
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    int n = *jobs > 0 ? static_cast<int>(*jobs) : static_cast<int>(cores > 0 ? cores : 1);
    int status = runRecursive(paths, n, *asJson, context, report);
    // The flush result is taken before the stream is closed. A report that could not be written
    // out, for instance to a full disk, gives kExitRefused even if every input verified.
    bool ok = std::fflush(report) == 0;
    std::fclose(report);
    return ok ? status : kExitRefused;
  }
  json inputs = json::array();
  for (const auto& p : paths) {
    json in = inspectInput(p, context);
    if (!*asJson) {
      // inputs does not yet hold the current entry, so it is empty for the first path only. That
      // puts a blank line between reports and none before the first; the push must stay below.
      std::string text = (inputs.empty() ? "" : "\n") + textReport(in);
      std::fwrite(text.data(), 1, text.size(), report);
    }
    inputs.push_back(std::move(in));
  }
  // Must be computed before inputs is moved into the document below.
  json sum = summary(inputs);
  if (*asJson) {
    json doc;
    doc["version"] = kLayoutVersion;
    doc["inputs"] = std::move(inputs);
    doc["summary"] = sum;
    // Paths and certificate fields may hold bytes that are not valid UTF-8. With the replace
    // handler these become replacement characters, where the default handler would throw and lose
    // the report.
    std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), report);
  }
  bool ok = std::fflush(report) == 0;
  std::fclose(report);
  if (!ok) return kExitRefused;
  // At least one path is guaranteed by the check above, so two zero counts cannot pass as success.
  // An unsigned or skipped input also leads to kExitRefused.
  return sum["verified"] == sum["inputs"] ? kExitVerified : kExitRefused;
}

}  // namespace quorin::inspect
