// quorin-security-inspect end to end: signatures of every shape it must
// describe, checked field by field against what the openssl command says of
// the same bytes; its JSON against the schema in docs/; its exit statuses;
// and that it never calls the permission manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "devsign.h"
#include "elf_samples.h"
#include "pkg/binding/binding.h"
#include "pkg/cert/pem.h"
#include "pkg/deb/deb.h"
#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"
#include "pkg/pkcs7/pkcs7.h"
#include "private_bus.h"
#include "sign_fixture.h"
#include "test_util.h"
#include "verifier_run.h"

// Certificate descriptions and signing options are written with
// designated initializers that leave out what a case does not need; GCC 12
// warns about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kMachine[] = "inspect-test-machine";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "key=value" and "Key: value" lines of an openssl report.
std::map<std::string, std::string> fields(const std::string& text, const std::string& sep) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines(text)) {
    auto at = line.find(sep);
    if (at != std::string::npos && !out.contains(line.substr(0, at))) {
      out[line.substr(0, at)] = line.substr(at + sep.size());
    }
  }
  return out;
}

// What `openssl x509` says of a DER certificate, in the forms the report uses.
std::map<std::string, std::string> opensslCert(const std::string& derPath) {
  auto r = run({"openssl", "x509", "-inform", "DER", "-in", derPath, "-noout", "-subject",
                "-issuer", "-serial", "-fingerprint", "-sha256", "-dates", "-dateopt", "iso_8601"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto f = fields(r.out, "=");
  std::string fp;
  for (char c : f["sha256 Fingerprint"]) {
    if (c != ':') fp += c;
  }
  auto iso = [](std::string t) {  // "2026-12-15 23:01:28Z"
    if (t.size() > 10) t[10] = 'T';
    return t;
  };
  return {{"subject", f["subject"]},           {"issuer", f["issuer"]},
          {"serial", lower(f["serial"])},      {"sha256_fingerprint", lower(fp)},
          {"not_before", iso(f["notBefore"])}, {"not_after", iso(f["notAfter"])}};
}

// The first certificate of a DER envelope, as `openssl asn1parse` finds it:
// the first element inside the SignedData's [0] certificates. (`openssl
// pkcs7` cannot be used: its reader refuses the attribute values this
// profile writes without a SET around them.)
std::string firstCertificate(const std::string& dir, ByteSpan envelope) {
  std::string in = dir + "/envelope.der", out = dir + "/cert.der";
  writeFile(in, asText(envelope));
  auto r = run({"openssl", "asn1parse", "-inform", "DER", "-in", in});
  EXPECT_EQ(r.status, 0) << r.err;
  bool inCertificates = false;
  for (const auto& line : lines(r.out)) {
    long offset = 0, depth = 0, header = 0, length = 0;
    if (std::sscanf(line.c_str(), "%ld:d=%ld hl=%ld l=%ld", &offset, &depth, &header, &length) !=
        4) {
      continue;
    }
    if (!inCertificates) {
      inCertificates = depth == 3 && line.find("cont [ 0 ]") != std::string::npos;
      continue;
    }
    EXPECT_EQ(depth, 4) << line;
    auto cert = envelope.subspan(static_cast<std::size_t>(offset),
                                 static_cast<std::size_t>(header + length));
    writeFile(out, asText(cert));
    return out;
  }
  ADD_FAILURE() << "no certificate in\n" << r.out;
  return out;
}

// The certificate fields of a report agree with openssl on the first
// certificate of the envelope.
void expectCertificateAgrees(const json& reported, const std::string& dir, ByteSpan envelope) {
  for (const auto& [key, value] : opensslCert(firstCertificate(dir, envelope))) {
    EXPECT_EQ(reported[key], value) << key;
  }
}

// What `openssl ts -reply -token_in -text` says of a time-stamp token.
void expectTimeStampAgrees(const json& reported, const std::string& dir, ByteSpan token) {
  std::string in = dir + "/token.der";
  writeFile(in, asText(token));
  auto r = run({"openssl", "ts", "-reply", "-in", in, "-token_in", "-text", "-token_out"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = fields(r.out, ": ");
  std::tm tm{};
  ASSERT_TRUE(strptime(f["Time stamp"].c_str(), "%b %d %H:%M:%S %Y", &tm)) << r.out;
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  // openssl shows a fraction before the year when there is one; the
  // report puts it behind the seconds.
  EXPECT_TRUE(reported["time"].get<std::string>().starts_with(when))
      << reported["time"] << " " << when;
  // openssl writes "0x" and an even number of digits, the report two a byte.
  auto digits = [](std::string hex) {
    hex = lower(hex);
    if (hex.starts_with("0x")) hex = hex.substr(2);
    while (hex.size() > 1 && hex[0] == '0') hex = hex.substr(1);
    return hex;
  };
  EXPECT_EQ(digits(reported["serial"]), digits(f["Serial number"]));
  EXPECT_EQ(reported["policy"], f["Policy OID"]);
  EXPECT_EQ(reported["hash_algorithm"]["name"], f["Hash Algorithm"]);
  if (f["TSA"] == "unspecified") {
    EXPECT_TRUE(reported["tsa_name"].is_null());
  } else {
    EXPECT_EQ(reported["tsa_name"], f["TSA"]);
  }
}

class InspectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    using devsign::KeyType;
    rsaRoot_ = identity(KeyType::kRsa, {.commonName = "Inspect RSA Root", .ca = true});
    sm2Root_ = identity(KeyType::kSm2, {.commonName = "Inspect SM2 Root", .ca = true});
    rsaLeaf_ = identity(KeyType::kRsa,
                        {.commonName = "Inspect RSA Signer", .policies = {devsign::kPolicyType2}},
                        &rsaRoot_);
    sm2Leaf_ = identity(KeyType::kSm2,
                        {.commonName = "Inspect SM2 Signer", .policies = {devsign::kPolicyType5}},
                        &sm2Root_);
    machineLeaf_ = identity(KeyType::kRsa,
                            {.commonName = "Inspect Machine Signer",
                             .policies = {devsign::kPolicyType1},
                             .machines = {kMachine}},
                            &rsaRoot_);
    tsa_.id = identity(KeyType::kRsa,
                       {.commonName = "Inspect TSA",
                        .keyUsage = "critical,digitalSignature",
                        .extKeyUsage = "critical,timeStamping"},
                       &rsaRoot_);
    fs::create_directories(store_ / "certs");
    fs::create_directories(store_ / "internal_appstore");
    writeFile(store_ / "certs/rsa.crt", *devsign::certPem(rsaRoot_.cert.get()));
    writeFile(store_ / "certs/sm2.crt", *devsign::certPem(sm2Root_.cert.get()));
    manager_ =
        std::make_unique<TestService>(bus_.address(), "org.quorin.PermissionManager",
                                      "/org/quorin/PermissionManager/DBusProtect", replyEmpty);
    helper_ = std::make_unique<TestService>(
        bus_.address(), "com.quorin.sync.Helper", "/com/quorin/sync/Helper",
        [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "(s)", kMachine); });
  }

  void TearDown() override {
    // Whatever was inspected, the permission manager heard nothing.
    if (manager_) {
      EXPECT_THAT(manager_->calls(), IsEmpty());
    }
  }

  devsign::Identity identity(devsign::KeyType type, devsign::CertSpec spec,
                             const devsign::Identity* issuer = nullptr) {
    auto id = devsign::newIdentity(type, spec, issuer);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return std::move(*id);
  }

  std::string package(const std::string& name) {
    std::string out = work_ / (name + ".deb");
    buildDeb(work_ / ("root-" + name), out, name,
             {{.path = "usr/share/" + name + "/file", .content = name + "\n"}});
    return out;
  }

  std::string digestText(const std::string& deb) {
    TempDir t;
    auto package = deb::Package::open(deb);
    EXPECT_TRUE(package);
    if (!package) return "";
    auto text = package->packageDigest(t / "ar");
    EXPECT_TRUE(text);
    return text ? std::string(asText(*text)) : "";
  }

  // Puts a DER signature into the package's "sign" member, as PEM.
  void attach(const std::string& deb, ByteSpan der) {
    TempDir t;
    writeFile(t / "sign", devsign::toPem(der));
    ASSERT_EQ(run({"ar", "r", deb, "sign"}, t.path()).status, 0);
  }

  // Signs the package with leaf, its properties bound to its digest, and
  // puts the signature in; the DER signature, for reuse.
  Bytes signBound(const std::string& deb, const devsign::Identity& leaf,
                  const std::string& properties) {
    const std::string digest = digestText(deb);
    auto der =
        devsign::signData(leaf, asBytes(digest),
                          {.properties = *binding::bind(properties, binding::forPackage(digest))});
    EXPECT_TRUE(der);
    if (!der) return {};
    attach(deb, *der);
    return *der;
  }

  // Signs a copy of an ELF file the way the signing tool does, into a ".sig"
  // section, with bound properties and a time-stamp.
  void signElf(const std::string& src, const std::string& dst) {
    auto block = test::openElf(src);
    ASSERT_TRUE(block);
    auto code = block->codeData();
    ASSERT_TRUE(code);
    auto image = block->loaderImageSha256(elf::Placement::Section);
    ASSERT_TRUE(image);
    auto props = binding::bind(R"({"package":"coreutils","safety_priority":"low"})",
                               binding::forElf(*image));
    auto der = devsign::signData(sm2Leaf_, *code, {.properties = *props, .tsa = &tsa_});
    ASSERT_TRUE(der);
    std::string pem = devsign::toPem(*der);
    ASSERT_TRUE(
        elf::insertSection(*block, src, dst, asBytes(std::string_view(".sig\0", 5)), asBytes(pem)));
  }

  RunResult inspect(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUORIN_SECURITY_INSPECT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, "", {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}});
  }

  // The document, checked against the schema in docs/ with python3-jsonschema.
  json document(const RunResult& r) {
    std::string doc = work_ / "report.json";
    writeFile(doc, r.out);
    auto v = run({"python3", "-c",
                  "import json, sys, jsonschema\n"
                  "schema = json.load(open(sys.argv[1]))\n"
                  "jsonschema.validators.validator_for(schema).check_schema(schema)\n"
                  "jsonschema.validate(json.load(open(sys.argv[2])), schema)\n",
                  sourcePath("docs/audit.schema.json"), doc});
    EXPECT_EQ(v.status, 0) << v.err << r.out;
    return json::parse(r.out, nullptr, false);
  }

  devsign::Identity rsaRoot_, sm2Root_, rsaLeaf_, sm2Leaf_, machineLeaf_;
  devsign::Tsa tsa_;
  TempDir store_, work_;
  PrivateBus bus_;
  std::unique_ptr<TestService> manager_, helper_;
};

// The outer envelope of a package's "sign" member, read with our own
// splitter only to hand its parts to openssl.
pkcs7::SignedData outerOf(ByteSpan der) {
  auto envelopes = pkcs7::splitEnvelopes(der);
  EXPECT_TRUE(envelopes && !envelopes->empty());
  return envelopes->front();
}

std::optional<pkcs7::Attribute> attributeOf(const pkcs7::SignedData& sd, const der::Oid& type) {
  auto signer = pkcs7::parseSignerInfo(sd.signerInfos.front().fullBytes());
  EXPECT_TRUE(signer);
  for (const auto& a : signer->unauthenticatedAttributes) {
    if (a.type == type) return a;
  }
  return std::nullopt;
}

TEST_F(InspectE2E, FieldsAgreeWithOpenssl) {
  struct Case {
    std::string name;
    const devsign::Identity* signer;
    bool tsa = false;
    bool chunked = false;
    bool nested = false;  // the outer signature covers other data; a nested one this package
    bool bind = false;
    std::string role;  // the envelope role that must appear besides "outer"
  };
  const std::vector<Case> cases = {
      {"rsa", &rsaLeaf_, false, false, false, true, ""},
      {"sm2", &sm2Leaf_, false, false, false, false, ""},
      {"stamped", &rsaLeaf_, true, false, false, true, ""},
      {"chunked", &rsaLeaf_, false, true, false, false, "chunked"},
      {"nested", &rsaLeaf_, false, false, true, false, "nested"},
      {"machine", &machineLeaf_, false, false, false, false, ""},
  };
  std::vector<std::string> paths;
  std::vector<Bytes> signatures;
  for (const auto& c : cases) {
    std::string deb = package(c.name);
    std::string text = digestText(deb);
    std::string props = R"({"package":")" + c.name + R"(","safety_priority":"high"})";
    if (c.bind) props = *binding::bind(props, binding::forPackage(text));
    devsign::SignOptions opts{.properties = props, .tsa = c.tsa ? &tsa_ : nullptr};
    Result<Bytes> der = Error("unset");
    if (c.nested) {
      auto inner = devsign::signData(sm2Leaf_, asBytes(text));
      ASSERT_TRUE(inner);
      opts.nestedEnvelopes = {*inner};
      der = devsign::signData(*c.signer, asBytes("not this package"), opts);
    } else {
      der = devsign::signData(*c.signer, asBytes(text), opts, c.chunked);
    }
    ASSERT_TRUE(der) << der.error().message();
    attach(deb, *der);
    paths.push_back(deb);
    signatures.push_back(*der);
  }

  std::vector<std::string> args = {"--json", "--trust-store", store_.path()};
  args.insert(args.end(), paths.begin(), paths.end());
  // The unbound signatures are refused as the verifier refuses them...
  auto r = inspect(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(document(r)["summary"], (json{{"inputs", 6},
                                          {"verified", 2},
                                          {"refused", 4},
                                          {"unsigned", 0},
                                          {"skipped", 0},
                                          {"other", 0},
                                          {"links", 0},
                                          {"special", 0},
                                          {"unreadable", 0}}));
  // ...and described alike when a migration allows them.
  args.insert(args.begin(), "--allow-unbound");
  r = inspect(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  json doc = document(r);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["summary"], (json{{"inputs", 6},
                                  {"verified", 6},
                                  {"refused", 0},
                                  {"unsigned", 0},
                                  {"skipped", 0},
                                  {"other", 0},
                                  {"links", 0},
                                  {"special", 0},
                                  {"unreadable", 0}}));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json& in = doc["inputs"][i];
    EXPECT_EQ(in["path"], paths[i]);
    EXPECT_EQ(in["kind"], "package");
    EXPECT_EQ(in["verdict"], "verified");
    EXPECT_TRUE(in["reason"].is_null());
    EXPECT_EQ(in["lines"], json::array({"signature verify success!"}));
    EXPECT_EQ(in["placement"], "sign-member");
    const json& envs = in["envelopes"];
    ASSERT_GE(envs.size(), 1u);
    const json& outer = envs[0];
    EXPECT_EQ(outer["role"], "outer");
    TempDir t;
    auto sd = outerOf(signatures[i]);
    expectCertificateAgrees(outer["certificate"], t.path(), signatures[i]);
    EXPECT_EQ(outer["certificate"]["trusted"], true);
    EXPECT_EQ(outer["digest_algorithm"]["name"],
              c.signer->type == devsign::KeyType::kSm2 ? "sm3" : "sha256");
    EXPECT_EQ(outer["certificate"]["key"],
              c.signer->type == devsign::KeyType::kSm2 ? "sm2" : "rsa");
    EXPECT_TRUE(outer["signing_time"].is_null());

    const json& props = in["properties"];
    EXPECT_THAT(props["text"].get<std::string>(), HasSubstr(R"({"package":")" + c.name));
    EXPECT_EQ(props["signature_verified"], true);
    EXPECT_EQ(props["bound"], c.bind);
    EXPECT_EQ(props["content_binding"].is_string(), c.bind);
    EXPECT_EQ(props["decoded"]["package"], c.name);

    if (c.tsa) {
      auto token = attributeOf(sd, pkcs7::kOidTimeStampToken);
      ASSERT_TRUE(token);
      expectTimeStampAgrees(outer["timestamp"], t.path(), token->value.content());
      EXPECT_EQ(outer["timestamp"]["verified"], true);
      EXPECT_THAT(outer["timestamp"]["authority"].get<std::string>(),
                  ::testing::EndsWith("CN = Inspect TSA"));
    } else {
      EXPECT_TRUE(outer["timestamp"].is_null());
    }
    if (c.name == "machine") {
      EXPECT_EQ(outer["certificate"]["certificate_type"], 1);
      EXPECT_EQ(outer["certificate"]["type_rule"], "machine-bound");
      EXPECT_EQ(outer["certificate"]["machine_binding"],
                (json{{"machine", kMachine}, {"matches_this_machine", true}}));
    } else {
      EXPECT_TRUE(outer["certificate"]["machine_binding"].is_null());
    }
    EXPECT_EQ(outer["certificate"]["policy_oid"], c.signer == &sm2Leaf_ ? devsign::kPolicyType5
                                                  : c.signer == &machineLeaf_
                                                      ? devsign::kPolicyType1
                                                      : devsign::kPolicyType2);

    std::vector<std::string> roles;
    for (const auto& e : envs) roles.push_back(e["role"]);
    if (c.role.empty()) {
      EXPECT_EQ(roles, std::vector<std::string>{"outer"});
    } else {
      ASSERT_EQ(roles, (std::vector<std::string>{"outer", c.role}));
      EXPECT_EQ(envs[1]["depth"], 1);
    }
    if (c.chunked) {
      // The chunk-digest signer is checked with the outer certificate.
      EXPECT_EQ(envs[1]["certificate"], outer["certificate"]);
      EXPECT_EQ(envs[1]["digest_algorithm"]["name"], "sha256");
    }
    if (c.nested) {
      auto attr = attributeOf(sd, devsign::kOidNestedEnvelope);
      ASSERT_TRUE(attr);
      TempDir n;
      expectCertificateAgrees(envs[1]["certificate"], n.path(), attr->value.content());
      EXPECT_EQ(envs[1]["certificate"]["key"], "sm2");
    }
  }
}

// A signed ELF file: the signature in its ".sig" section, taken out with
// objcopy for openssl.
TEST_F(InspectE2E, SignedElfFile) {
  std::string src = work_ / "true", dst = work_ / "signed-true";
  fs::copy_file("/bin/true", src);
  signElf(src, dst);
  auto r = inspect({"--json", "--trust-store", store_.path(), dst});
  EXPECT_EQ(r.status, 0) << r.out;
  json doc = document(r);
  const json& in = doc["inputs"][0];
  EXPECT_EQ(in["kind"], "elf");
  EXPECT_EQ(in["verdict"], "verified");
  EXPECT_EQ(in["placement"], "section");
  EXPECT_EQ(in["properties"]["bound"], true);

  ASSERT_EQ(run({"objcopy", "--dump-section", ".sig=" + work_ / "sig.pem", dst, work_ / "scratch"})
                .status,
            0);
  auto block = cert::pemDecode(readBytes(work_ / "sig.pem"));
  ASSERT_TRUE(block);
  TempDir t;
  expectCertificateAgrees(in["envelopes"][0]["certificate"], t.path(), block->bytes);
  auto token = attributeOf(outerOf(block->bytes), pkcs7::kOidTimeStampToken);
  ASSERT_TRUE(token);
  expectTimeStampAgrees(in["envelopes"][0]["timestamp"], t.path(), token->value.content());
}

TEST_F(InspectE2E, VerdictsAndExitStatuses) {
  std::string good = package("good");
  const Bytes der = signBound(good, rsaLeaf_, R"({"package":"good","safety_priority":"high"})");
  ASSERT_FALSE(der.empty());
  // The same signature on a package whose data differs.
  std::string tampered = package("tampered");
  attach(tampered, der);
  std::string unsignedDeb = package("unsigned");
  fs::copy_file("/bin/true", work_ / "true");
  writeFile(work_ / "text", "just text\n");
  writeFile(work_ / "broken-elf", std::string("\x7f"
                                              "ELF\x02\x01\x01",
                                              7));
  fs::create_directories(work_ / "dir");

  struct Row {
    std::string what, path;
    int status;
    json kind, verdict, reason;
  } rows[] = {
      {"verified", good, 0, "package", "verified", nullptr},
      {"tampered", tampered, 1, "package", "refused",
       "[ERR] pkcs#7: failed to compare code digest"},
      {"unsigned package", unsignedDeb, 1, "package", "unsigned", "the package is not signed"},
      {"missing", work_ / "missing.deb", 1, nullptr, "refused", "no such file"},
      {"directory", work_ / "dir", 1, nullptr, "refused", "is a directory, not a package"},
      {"neither kind", work_ / "text", 1, "other", "refused",
       "neither a Debian package nor an ELF file"},
      {"unsigned ELF", work_ / "true", 1, "elf", "unsigned", "check elf sign version failed"},
      // The ELF reader's own complaint goes nowhere near the JSON.
      {"broken ELF", work_ / "broken-elf", 1, "elf", "unsigned", "new elf error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = inspect({"--json", "--trust-store", store_.path(), row.path});
    EXPECT_EQ(r.status, row.status);
    json doc = document(r);
    ASSERT_TRUE(doc.is_object()) << r.out;
    const json& in = doc["inputs"][0];
    EXPECT_EQ(in["kind"], row.kind);
    EXPECT_EQ(in["verdict"], row.verdict);
    EXPECT_EQ(in["reason"], row.reason);
  }

  // One refused input among several refuses the run; each gets its report.
  auto both = inspect({"--trust-store", store_.path(), good, work_ / "missing.deb"});
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.out, HasSubstr(good + ": verified\n"));
  EXPECT_THAT(both.out, HasSubstr(work_ / "missing.deb" + ": refused: no such file\n"));
  EXPECT_THAT(both.out, HasSubstr(", CN = Inspect RSA Signer\n"));

  // Options may follow the paths; after "--" every argument is a path.
  struct Order {
    std::vector<std::string> args;
    std::vector<std::string> paths;
    int status;
  } orders[] = {
      {{good, "--json", "--trust-store", store_.path()}, {good}, 0},
      {{"--trust-store", store_.path(), good, "--json", work_ / "missing.deb"},
       {good, work_ / "missing.deb"},
       1},
      {{"--json", "--trust-store", store_.path(), "--", good, "--json"}, {good, "--json"}, 1},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(::testing::PrintToString(o.args));
    auto r = inspect(o.args);
    EXPECT_EQ(r.status, o.status) << r.err;
    json doc = document(r);
    ASSERT_TRUE(doc.is_object()) << r.out;
    std::vector<std::string> paths;
    for (const auto& in : doc["inputs"]) paths.push_back(in["path"]);
    EXPECT_EQ(paths, o.paths);
  }

  // A trust store without the root refuses what it verified before.
  TempDir empty;
  auto untrusted = inspect({"--json", "--trust-store", empty.path(), good});
  EXPECT_EQ(untrusted.status, 1);
  json doc = document(untrusted);
  EXPECT_EQ(doc["inputs"][0]["reason"],
            "the trust store " + empty / "certs" + " cannot be read: No such file or directory");
  EXPECT_EQ(doc["inputs"][0]["envelopes"][0]["certificate"]["trusted"], false);

  // Help goes whole to standard output; an option error is one line saying
  // what is wrong, then (from the parser's checks) the usage, on standard error.
  const auto help = inspect({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("Usage: \n\tquorin-security-inspect [--json]"));
  EXPECT_THAT(help.out, HasSubstr("  -trust-store string\n"));
  EXPECT_EQ(help.err, "");
  struct Usage {
    std::vector<std::string> args;
    std::string complaint;
    bool usage;  // the usage text follows the complaint
  } usage[] = {
      {{}, "quorin-security-inspect: a PATH is required", true},
      {{"--nope", good}, "flag provided but not defined: --nope", true},
      {{"--trust-store"}, "flag needs an argument: --trust-store", true},
      {{"--trust-store", work_ / "nowhere", good},
       "quorin-security-inspect: --trust-store " + work_ / "nowhere" + ": not a directory",
       true},
      {{"--recursive", "--jobs", "300", good},
       "quorin-security-inspect: --jobs 300: not between 0 and 256",
       true},
  };
  for (const auto& u : usage) {
    SCOPED_TRACE(::testing::PrintToString(u.args));
    auto r = inspect(u.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, u.complaint + "\n" + (u.usage ? help.out : ""));
  }
}

// The headline names what made an input fail (which store, which dates,
// which content) in the text and in the JSON; a binding never looked at is
// shown as such; an expired certificate without a time-stamp is warned
// about and still verifies.
TEST_F(InspectE2E, HeadlinesNameTheCause) {
  auto expired = identity(devsign::KeyType::kRsa,
                          {.commonName = "Expired Signer",
                           .notBefore = 1577836800,  // 2020-01-01
                           .notAfter = 1609459200,   // 2021-01-01
                           .policies = {devsign::kPolicyType2}},
                          &rsaRoot_);
  const std::string props = R"({"package":"p","safety_priority":"low"})";
  // Signs deb with its properties bound to the digest of boundTo.
  auto sign = [&](const std::string& deb, const devsign::Identity& id, bool stamp,
                  const std::string& boundTo = "") {
    const std::string digest = digestText(deb);
    auto bound =
        binding::bind(props, binding::forPackage(digestText(boundTo.empty() ? deb : boundTo)));
    ASSERT_TRUE(bound);
    auto der = devsign::signData(id, asBytes(digest),
                                 {.properties = *bound, .tsa = stamp ? &tsa_ : nullptr});
    ASSERT_TRUE(der);
    attach(deb, *der);
  };
  const std::string good = package("good"), old = package("old"), stamped = package("stamped"),
                    misbound = package("misbound"), plain = package("plain");
  sign(good, rsaLeaf_, false);
  sign(old, expired, false);
  sign(stamped, expired, true);
  sign(misbound, rsaLeaf_, false, good);
  fs::copy_file("/bin/true", work_ / "true");
  // Another store: a root that issued none of the signers.
  TempDir other;
  fs::create_directories(other / "certs");
  auto otherRoot = identity(devsign::KeyType::kRsa, {.commonName = "Other Root", .ca = true});
  writeFile(other / "certs/other.crt", *devsign::certPem(otherRoot.cert.get()));
  TempDir missing;  // no certs directory at all

  const std::string expiredWarning =
      "the signing certificate expired on 2021-01-01; no time-stamp vouches for the signing time";
  struct Row {
    const char* what;
    std::string path, store;
    int status;
    std::string headline;  // a regular expression: the report's first line, after "PATH: "
    json cause;            // the code, or null
    std::string bound;     // "bound to this content: ..."; empty: no properties
    bool warned;
  } rows[] = {
      {"verified", good, store_.path(), 0, "verified", nullptr, "yes", false},
      {"signer from another root", good, other.path(), 1,
       "refused: the signer's certificate is not trusted by the trust store " + other / "certs",
       "untrusted-signer", "not checked", false},
      {"trust store missing", good, missing.path(), 1,
       "refused: the trust store " + missing / "certs" +
           " cannot be read: No such file or directory",
       "trust-store-missing", "not checked", false},
      {"expired, no time-stamp", old, store_.path(), 0, "verified", nullptr, "yes", true},
      {"expired, time-stamped now", stamped, store_.path(), 1,
       "refused: the signing certificate expired on 2021-01-01, before the time-stamped signing "
       "time 20[0-9-]+ [0-9:]+ UTC",
       "certificate-expired", "not checked", false},
      {"bound to another package", misbound, store_.path(), 1,
       "refused: the security properties are bound to other content: their binding digest does "
       "not match this package",
       "binding-mismatch", "no", false},
      {"unsigned package", plain, store_.path(), 1, "unsigned: the package is not signed",
       "unsigned", "", false},
      {"unsigned ELF file", work_ / "true", store_.path(), 1,
       "unsigned: the ELF file is not signed", "unsigned", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto text = inspect({"--trust-store", row.store, row.path});
    EXPECT_EQ(text.status, row.status) << text.err;
    auto report = lines(text.out);
    ASSERT_FALSE(report.empty());
    EXPECT_THAT(report[0], ::testing::MatchesRegex(row.path + ": " + row.headline));
    EXPECT_EQ(report.size() > 1 && report[1] == "  warning: " + expiredWarning, row.warned)
        << text.out;
    if (!row.bound.empty()) {
      EXPECT_THAT(text.out, HasSubstr("; bound to this content: " + row.bound + "\n"));
    }

    auto j = inspect({"--json", "--trust-store", row.store, row.path});
    EXPECT_EQ(j.status, row.status);
    json doc = document(j);
    ASSERT_TRUE(doc.is_object()) << j.out;
    EXPECT_EQ(doc["version"], 4);
    const json& in = doc["inputs"][0];
    if (row.cause.is_null()) {
      EXPECT_EQ(in["cause"], nullptr);
    } else {
      EXPECT_EQ(in["cause"]["code"], row.cause);
      // The headline is the cause's text.
      EXPECT_EQ(row.path + ": " + in["verdict"].get<std::string>() + ": " +
                    in["cause"]["text"].get<std::string>(),
                report[0]);
    }
    EXPECT_EQ(in["warnings"], row.warned ? json::array({{{"code", "expired-without-time-stamp"},
                                                         {"text", expiredWarning}}})
                                         : json::array());
    if (!row.bound.empty()) {
      EXPECT_EQ(in["properties"]["binding_checked"], row.bound != "not checked");
    }
  }

  // A walk says the same on each input's one line.
  TempDir tree;
  copyFile(old, tree / "old.deb");
  copyFile(good, tree / "zz.deb");
  auto walked = inspect({"--recursive", "--trust-store", other.path(), tree.path()});
  EXPECT_EQ(walked.status, 1);
  EXPECT_THAT(walked.out,
              HasSubstr(tree / "old.deb: refused: the signer's certificate is not trusted by the "
                               "trust store " +
                        other / "certs: warning: " + expiredWarning + "\n"));
  auto fine = inspect({"--recursive", "--trust-store", store_.path(), tree.path()});
  EXPECT_THAT(fine.out, HasSubstr(tree / "old.deb: verified: warning: " + expiredWarning + "\n"));
}

// An unpacked tree as an audit finds it: each package and ELF file gets its
// line, everything else is counted, links are not followed off the root.
TEST_F(InspectE2E, RecursiveWalk) {
  TempDir root;
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "pool");
  fs::copy_file("/bin/true", work_ / "true");
  signElf(work_ / "true", root / "usr/bin/signed");
  fs::copy_file(root / "usr/bin/signed", root / "usr/bin/tampered");
  // One byte in the middle of the executable segment's file image.
  ASSERT_EQ(
      sh("python3 - usr/bin/tampered <<'EOF'\n"
         "import struct, sys\n"
         "b = bytearray(open(sys.argv[1], 'rb').read())\n"
         "phoff, = struct.unpack_from('<Q', b, 0x20)\n"
         "phentsize, phnum = struct.unpack_from('<HH', b, 0x36)\n"
         "for i in range(phnum):\n"
         "    t, f, off, va, pa, fsz = struct.unpack_from('<IIQQQQ', b, phoff + i * phentsize)\n"
         "    if t == 1 and f & 1:\n"
         "        b[off + fsz // 2] ^= 0xff\n"
         "        break\n"
         "open(sys.argv[1], 'wb').write(b)\nEOF",
         root.path())
          .status,
      0);
  fs::copy_file("/bin/true", root / "usr/bin/unsigned");
  std::string deb = package("pooled");
  const Bytes der = signBound(deb, rsaLeaf_, R"({"package":"pooled","safety_priority":"low"})");
  ASSERT_FALSE(der.empty());
  fs::copy_file(deb, root / "pool/pooled.deb");
  writeFile(root / "usr/bin/script", "#!/bin/sh\n");
  fs::create_directory_symlink("/usr/bin", root / "usr/outside");
  fs::create_symlink("signed", root / "usr/bin/inside");
  ASSERT_EQ(run({"mkfifo", root / "fifo"}).status, 0);

  auto r = inspect(
      {"--recursive", "--jobs", "2", "--json", "--trust-store", store_.path(), root.path()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto got = lines(r.out);
  ASSERT_EQ(got.size(), 5u) << r.out;
  std::map<std::string, std::string> verdicts;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    RunResult one{0, got[i], ""};
    json in = document(one);
    verdicts[in["path"]] = in["verdict"].get<std::string>() + " " +
                           (in["reason"].is_string() ? in["reason"].get<std::string>() : "");
  }
  EXPECT_EQ(verdicts,
            (std::map<std::string, std::string>{
                {root / "usr/bin/signed", "verified "},
                {root / "usr/bin/tampered", "refused [ERR] pkcs#7: failed to compare code digest"},
                {root / "usr/bin/unsigned", "unsigned check elf sign version failed"},
                {root / "pool/pooled.deb", "verified "},
            }));
  RunResult last{0, got.back(), ""};
  EXPECT_EQ(document(last), (json{{"summary",
                                   {{"inputs", 4},
                                    {"verified", 2},
                                    {"refused", 1},
                                    {"unsigned", 1},
                                    {"skipped", 0},
                                    {"other", 1},
                                    {"links", 2},
                                    {"special", 1},
                                    {"unreadable", 0}}}}));
}

// Paths are any bytes: a line feed or a tab in one, or bytes that are not
// UTF-8. The JSON line carries them escaped or replaced; the text line
// shows the path as the JSON line carries it, its controls escaped.
TEST_F(InspectE2E, RecursiveReportsOfOddPaths) {
  TempDir root;
  const std::string dir = root / "line\nfeed";
  fs::create_directories(dir);
  fs::copy_file("/bin/true", dir + "/tab\there");
  writeFile(root / "bad\xff",
            "\x7f"
            "ELF but no more");
  auto text = inspect({"--recursive", "--trust-store", store_.path(), root.path()});
  EXPECT_EQ(text.status, 1) << text.err;
  // A line feed in a name would start a report line of the name's own.
  EXPECT_THAT(
      text.out,
      HasSubstr(root / "line\\x0afeed/tab\\x09here: unsigned: the ELF file is not signed\n"));
  EXPECT_THAT(text.out,
              HasSubstr(root / "bad\xef\xbf\xbd: unsigned: not an ELF file this reader opens\n"));
  EXPECT_THAT(text.out, HasSubstr("summary: 0 verified, 0 refused, 2 unsigned,"));
  auto j = inspect({"--recursive", "--json", "--trust-store", store_.path(), root.path()});
  EXPECT_EQ(j.status, 1) << j.err;
  auto got = lines(j.out);
  ASSERT_EQ(got.size(), 3u) << j.out;
  std::set<std::string> paths;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    RunResult one{0, got[i], ""};
    paths.insert(document(one)["path"].get<std::string>());
  }
  EXPECT_EQ(paths, (std::set<std::string>{dir + "/tab\there", root / "bad\xef\xbf\xbd"}));
}

// A file that claims gigabytes it does not store is not read: it is named
// skipped, with how much it claims and stores, and the run ends at once.
// A real file copied with its runs of zeros made into holes is inspected
// as before.
TEST_F(InspectE2E, RecursiveSkipsFilesThatAreMostlyHoles) {
  TempDir root;
  copyFile("/bin/true", root / "huge");
  claimHugeCodeSegment(root / "huge", std::uint64_t(16) << 30);
  ASSERT_EQ(run({"cp", "--sparse=always", "/bin/true", root / "sparse"}).status, 0);
  const auto start = std::chrono::steady_clock::now();
  auto text = inspect({"--recursive", "--trust-store", store_.path(), root.path()});
  auto j = inspect({"--recursive", "--json", "--trust-store", store_.path(), root.path()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_THAT(text.out, ::testing::ContainsRegex(
                            root / "huge: skipped: the file is mostly holes: 17179869184 bytes "
                                   "long, [0-9]+ stored\n"));
  EXPECT_THAT(text.out, HasSubstr(root / "sparse: unsigned: the ELF file is not signed\n"));
  EXPECT_THAT(text.out, HasSubstr("summary: 0 verified, 0 refused, 1 unsigned, 1 skipped, 0 "));

  EXPECT_EQ(j.status, 1) << j.err;
  auto got = lines(j.out);
  ASSERT_EQ(got.size(), 3u) << j.out;
  std::map<std::string, json> inputs;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    RunResult one{0, got[i], ""};
    json in = document(one);
    inputs[in["path"]] = in;
  }
  const json& huge = inputs[root / "huge"];
  EXPECT_EQ(huge["skipped"], true);
  EXPECT_EQ(huge["kind"], "elf");
  EXPECT_EQ(huge["verdict"], "refused");
  EXPECT_THAT(huge["reason"].get<std::string>(),
              ::testing::StartsWith("the file is mostly holes: 17179869184 bytes long, "));
  EXPECT_FALSE(inputs[root / "sparse"].contains("skipped"));
  RunResult last{0, got.back(), ""};
  json sum = document(last)["summary"];
  EXPECT_EQ(sum["inputs"], 2);
  EXPECT_EQ(sum["skipped"], 1);
  EXPECT_EQ(sum["unsigned"], 1);
}

// Workers are sent inputs ahead of their answers. One killed mid-run
// loses none of them and reports none twice: the input it was inspecting
// is reported refused, those it had not begun go to another worker. (The
// kill may come too late to hit anything; the counts hold either way.)
TEST_F(InspectE2E, RecursiveWorkerKilledMidRun) {
  TempDir root;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    fs::copy_file("/bin/true", root / std::string("f").append(std::to_string(i)));
  }
  auto r =
      run({"sh", "-c",
           "\"$1\" --recursive --json --trust-store \"$2\" \"$3\" >\"$4\" & p=$!\n"
           "i=0\n"
           "while [ \"$(wc -l <\"$4\")\" -lt 10 ] && [ $i -lt 3000 ]; do\n"
           "  sleep 0.01; i=$((i + 1))\n"
           "done\n"
           "for c in $(cat /proc/$p/task/$p/children 2>/dev/null); do\n"
           "  kill -KILL $c; break\n"
           "done\n"
           "wait $p\n"
           "cat \"$4\"",
           "sh", QUORIN_SECURITY_INSPECT_BIN, store_.path(), root.path(), work_ / "killed.jsonl"},
          "", {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}});
  auto got = lines(r.out);
  ASSERT_EQ(got.size(), kFiles + 1u) << r.out << r.err;
  std::map<std::string, int> seen;
  int abnormal = 0;
  for (int i = 0; i < kFiles; ++i) {
    json in = json::parse(got[i], nullptr, false);
    ASSERT_TRUE(in.is_object()) << got[i];
    ++seen[in["path"].get<std::string>()];
    abnormal += in["reason"] == "the inspection ended abnormally";
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [path, n] : seen) EXPECT_EQ(n, 1) << path;
  EXPECT_LE(abnormal, 1);
  json sum = json::parse(got.back(), nullptr, false);
  EXPECT_EQ(sum["summary"]["inputs"], kFiles);
  EXPECT_EQ(sum["summary"]["refused"], abnormal);
  EXPECT_EQ(sum["summary"]["unsigned"], kFiles - abnormal);
}

// What the walk must not or cannot read: a kernel file system mounted
// inside the root (proc, whose kcore reads as an ELF image the size of the
// address space) is not entered; a directory the caller may not list is
// named, counted and refuses the run, and the walk goes on past it; in one
// it may list but not search, every entry is named, not only the first.
TEST_F(InspectE2E, RecursiveWalkPastWhatItMayNotRead) {
  if (auto why = namespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir root;
  fs::create_directories(root / "a/locked");
  fs::create_directories(root / "proc");
  fs::create_directories(root / "z");
  fs::copy_file("/bin/true", work_ / "true");
  signElf(work_ / "true", root / "z/signed");
  fs::copy_file("/bin/true", root / "a/locked/unseen");
  fs::create_directories(root / "b/listed");
  fs::copy_file("/bin/true", root / "b/listed/one");
  writeFile(root / "b/listed/two", "text");
  // An unprivileged caller (nobody) reads the tree and the store, but not
  // the locked directory.
  for (const auto& d : {root.path(), store_.path()}) {
    ASSERT_EQ(run({"chmod", "-R", "a+rX", d}).status, 0);
  }
  fs::permissions(root / "a/locked", fs::perms::none);
  fs::permissions(root / "b/listed", fs::perms::owner_all | fs::perms::others_read);
  auto r = run({"unshare", "-m", "sh", "-c",
                "mount -t proc proc \"$1/proc\" && shift && exec setpriv --reuid=65534 "
                "--regid=65534 --clear-groups \"$@\"",
                "sh", root.path(), QUORIN_SECURITY_INSPECT_BIN, "--recursive", "--json",
                "--trust-store", store_.path(), root.path()},
               "", {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto got = lines(r.out);
  ASSERT_EQ(got.size(), 5u) << r.out << r.err;
  auto unreadable = [](const std::string& path, const std::string& why) {
    return json{{"unreadable", {{"path", path}, {"reason", why}}}}.dump();
  };
  EXPECT_EQ(got[0], unreadable(root / "a/locked", "cannot list the directory: Permission denied"));
  EXPECT_EQ(got[1], unreadable(root / "b/listed/one", "cannot tell what it is: Permission denied"));
  EXPECT_EQ(got[2], unreadable(root / "b/listed/two", "cannot tell what it is: Permission denied"));
  for (int i = 0; i < 3; ++i) document(RunResult{0, got[i], ""});
  EXPECT_THAT(got[3], HasSubstr("\"path\":\"" + root / "z/signed" + "\""));
  EXPECT_THAT(got[3], HasSubstr("\"verdict\":\"verified\""));
  RunResult last{0, got.back(), ""};
  EXPECT_EQ(document(last), (json{{"summary",
                                   {{"inputs", 1},
                                    {"verified", 1},
                                    {"refused", 0},
                                    {"unsigned", 0},
                                    {"skipped", 0},
                                    {"other", 0},
                                    {"links", 0},
                                    {"special", 0},
                                    {"unreadable", 3}}}}));
}

// The walk's order is fixed: each directory's entries in byte order of
// their names, a subdirectory's contents where it sorts ("a/x" before
// "a-b"). The reports come in that order though two workers finish their
// inputs out of it (the first is sent many ahead, the second one), and
// options may follow the root.
TEST_F(InspectE2E, RecursiveReportsInWalkOrder) {
  TempDir root;
  std::vector<std::string> order = {"B", "a/x", "a/y/z", "a-b", "a.c", "b"};
  for (int i = 0; i < 30; ++i) order.push_back("b2/f" + std::to_string(10 + i));
  order.push_back("\xc3\xa9");
  for (const auto& name : order) {
    fs::create_directories(fs::path(root / name).parent_path());
    fs::copy_file("/bin/true", root / name);
  }
  writeFile(root / "c", "text\n");
  std::string expected;
  for (const auto& name : order)
    expected += root / name + ": unsigned: the ELF file is not signed\n";
  expected +=
      "summary: 0 verified, 0 refused, 37 unsigned, 1 neither packages nor ELF files, 0 "
      "links and 0 special files skipped\n";

  auto first = inspect({"--recursive", "--jobs", "2", "--trust-store", store_.path(), root.path()});
  auto second =
      inspect({root.path(), "--recursive", "--jobs", "2", "--trust-store", store_.path()});
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_EQ(first.out, expected);
  EXPECT_EQ(second.out, first.out);
}

// A path longer than the system allows cannot be read, even by root: the
// entry where the walk meets it is named, as text and as JSON, and counted.
TEST_F(InspectE2E, RecursiveNamesWhatItCannotRead) {
  TempDir root;
  // rm walks such a tree one directory at a time; the temporary directory's
  // own removal would not.
  struct RemoveDeep {
    std::string dir;
    ~RemoveDeep() { run({"rm", "-rf", dir}); }
  } removeDeep{root / "deep"};
  const std::string name(250, 'n');
  // Made one directory down at a time: no call may be given the whole path.
  ASSERT_EQ(run({"python3", "-c",
                 "import os, sys\n"
                 "os.chdir(sys.argv[1])\n"
                 "for n in ['deep'] + [sys.argv[2]] * 20:\n"
                 "    os.mkdir(n)\n"
                 "    os.chdir(n)\n",
                 root.path(), name})
                .status,
            0);
  std::string tooLong = root / "deep";
  while (tooLong.size() < PATH_MAX) tooLong += "/" + name;
  fs::copy_file("/bin/true", root / "ok");
  const std::string why = "cannot tell what it is: File name too long";

  auto text = inspect({"--recursive", "--trust-store", store_.path(), root.path()});
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_EQ(text.out, tooLong + ": unreadable: " + why + "\n" + root / "ok" +
                          ": unsigned: the ELF file is not signed\n"
                          "summary: 0 verified, 0 refused, 1 unsigned, 0 neither packages nor "
                          "ELF files, 0 links and 0 special files skipped, 1 unreadable\n");

  auto j = inspect({"--recursive", "--json", "--trust-store", store_.path(), root.path()});
  EXPECT_EQ(j.status, 1) << j.err;
  auto got = lines(j.out);
  ASSERT_EQ(got.size(), 3u) << j.out;
  EXPECT_EQ(document(RunResult{0, got[0], ""}),
            (json{{"unreadable", {{"path", tooLong}, {"reason", why}}}}));
  EXPECT_EQ(document(RunResult{0, got[2], ""})["summary"]["unreadable"], 1);
}

// As shipped, without --trust-store: the fixed directories, here bind
// mounts in a private mount namespace.
TEST_F(InspectE2E, FixedTrustStore) {
  if (auto why = namespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string deb = package("fixed");
  const Bytes der = signBound(deb, sm2Leaf_, R"({"package":"fixed","safety_priority":"low"})");
  ASSERT_FALSE(der.empty());
  TempDir empty;
  fs::create_directories(empty / "certs");
  fs::create_directories(empty / "app");
  struct Row {
    std::string certs, app;
    int status;
  } rows[] = {
      {store_ / "certs", store_ / "internal_appstore", 0},
      {empty / "certs", empty / "app", 1},
  };
  for (const auto& row : rows) {
    auto r = runVerifier({row.certs, row.app, bus_.address(), ""}, {"--json", deb}, "",
                         QUORIN_SECURITY_INSPECT_BIN);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    json doc = document(r);
    EXPECT_EQ(doc["summary"]["verified"], row.status == 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace quorin::test
