// The whole chain as users run it: packages signed by the real signing tool
// against the development signing service, then verified by the shipped
// verifier in a private mount namespace whose trust store is the
// development root, with a private bus and a test permission manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "dev_service.h"
#include "elf_samples.h"
#include "pkg/binding/binding.h"
#include "pkg/cert/pem.h"
#include "pkg/client/sign.h"
#include "pkg/deb/deb.h"
#include "pkg/der/der.h"
#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"
#include "pkg/verify/verify.h"
#include "private_bus.h"
#include "sign_fixture.h"
#include "test_util.h"
#include "verifier_run.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAre;

constexpr char kOk[] = "signature verify success!\n";

class SignedByTheTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = namespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(store_ / "certs");
    fs::create_directories(store_ / "app");
    fs::create_directories(store_ / "tmp");
    fs::copy_file(svc_.rsaRootCert(), store_ / "certs/root-rsa.crt");
    fs::copy_file(svc_.sm2RootCert(), store_ / "certs/root-sm2.crt");
    manager_ =
        std::make_unique<TestService>(bus_.address(), "org.quorin.PermissionManager",
                                      "/org/quorin/PermissionManager/DBusProtect", replyEmpty);
  }

  std::string config(devsign::KeyType type, int certType) {
    std::string p = fx_.dir() + "/sign-" + std::to_string(static_cast<int>(type)) + "-" +
                    std::to_string(certType) + ".yaml";
    writeFile(p, "host: " + svc_.url() + "\ncert: \"" + svc_.certNumber(type, certType) +
                     "\"\nappid: " + svc_.appid() + "\nsecret: " + svc_.secret() + "\n");
    return p;
  }

  // Builds NAME.deb with a copy of a program and signs it; returns the signed package.
  std::string signedPackage(const std::string& name, const std::string& properties,
                            devsign::KeyType type, int tsa,
                            const std::string& program = "/bin/true") {
    std::string deb = fx_.path(name + ".deb");
    buildDeb(fx_.path("root-" + name), deb, name,
             {{.path = "usr/bin/" + name, .content = readFile(program), .mode = 0755}});
    auto r = fx_.sign({"-f", deb, "--conf", config(type, 2), "--extend", properties, "--tsa",
                       std::to_string(tsa)});
    EXPECT_EQ(r.status, 0) << r.out << r.err << svc_.log();
    EXPECT_THAT(r.out, ::testing::HasSubstr("success to sign the package"));
    return fx_.path("signed_" + name + ".deb");
  }

  // Signs an existing package's digest the way a signer without the
  // content binding does, replacing its signature.
  void resignWithoutBinding(const std::string& deb, const std::string& properties) {
    auto work = sys::TempDir::create("arDeb_");
    ASSERT_TRUE(work.ok());
    auto package = deb::Package::open(deb);
    ASSERT_TRUE(package.ok()) << package.error().message();
    auto text = package->packageDigest(work->path());
    ASSERT_TRUE(text.ok());
    writeFile(*work / "sign", asText(serviceSignature(*sha256::digest(*text), properties)));
    ASSERT_TRUE(package->attach(*work / "sign"));
  }

  // The PEM signature the service makes for a digest with the properties
  // exactly as given (the signing tool would bind them).
  Bytes serviceSignature(ByteSpan digest, const std::string& properties) {
    auto service = client::newSignService(svc_.clientConfig());
    client::PKCS7Req req{.packageInfo = properties,
                         .certNumber = svc_.certNumber(devsign::KeyType::kRsa, 2),
                         .data = ossl::base64Encode(digest),
                         .tsaType = client::TsaKind::kNone};
    auto reply = service.pkcs7Sign("", {}, req);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    if (!reply) return {};
    auto pem = ossl::base64Decode(*reply);
    EXPECT_TRUE(pem);
    return pem ? *pem : Bytes{};
  }

  RunResult verify(const std::vector<std::string>& args) {
    auto r = runVerifier({store_ / "certs", store_ / "app", bus_.address(), store_ / "tmp"}, args);
    EXPECT_TRUE(fs::is_empty(store_ / "tmp"));
    return r;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : manager_->calls()) {
      std::string line = c.member;
      for (const auto& a : c.args) line += "|" + a;
      out.push_back(line);
    }
    return out;
  }

  DevSigningService svc_;
  SignFixture fx_;
  TempDir store_;
  PrivateBus bus_;
  std::unique_ptr<TestService> manager_;
};

TEST_F(SignedByTheTool, PackagesAndTheirElfFilesVerify) {
  auto rsa = signedPackage("alpha", R"({"package":"alpha","safety_priority":"high"})",
                           devsign::KeyType::kRsa, -1);
  auto sm2 = signedPackage("beta", R"({"package":"beta","safety_priority":"low"})",
                           devsign::KeyType::kSm2, 0);
  auto rsaTsa = signedPackage("gamma", R"({"package":"gamma","safetyPriority":"x"})",
                              devsign::KeyType::kRsa, 0);
  auto r = verify({"--packages", sm2 + ";" + rsa + ";" + rsaTsa});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kOk) + "beta low\n" + kOk + "alpha high\n" + kOk + "gamma \n");
  EXPECT_THAT(calls(), ElementsAre("RequestElfSendPermission|beta|low",
                                   "RequestElfSendPermission|alpha|high",
                                   "RequestElfSendPermission|gamma|"));

  // The ELF file inside the signed package carries its own signature.
  TempDir x;
  ASSERT_EQ(run({"dpkg-deb", "-x", sm2, x.path()}).status, 0);
  r = verify({"-f", x / "usr/bin/beta"});
  EXPECT_EQ(r.out, std::string(kOk) + "beta low\n");
  EXPECT_EQ(calls().back(), "TestRequestElfSendPermission|beta|low");
}

TEST_F(SignedByTheTool, TamperedPackageIsRefused) {
  auto deb = signedPackage("delta", R"({"package":"delta","safety_priority":"1"})",
                           devsign::KeyType::kRsa, -1);
  TempDir t;
  std::string data;
  for (const auto& m : arMembers(deb)) {
    if (m.starts_with("data.tar")) data = m;
  }
  ASSERT_EQ(run({"ar", "x", deb, data}, t.path()).status, 0);
  ASSERT_EQ(sh("printf x >> '" + data + "' && ar r '" + deb + "' '" + data + "'", t.path()).status,
            0);
  auto r = verify({"--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] pkcs#7: failed to compare code digest\n");
  EXPECT_TRUE(calls().empty());
}

// The members of a package, extracted one by one.
struct Members {
  TempDir dir;
  explicit Members(const std::string& deb) {
    EXPECT_EQ(run({"ar", "x", deb}, dir.path()).status, 0);
  }
  std::string operator/(const std::string& name) const { return dir / name; }
};

// An archive of the given files, in order, each under its base name, the
// way an attacker with `ar` would put it together.
std::string assemble(const std::string& out, const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"ar", "qc", out};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::string copyAs(const std::string& from, const std::string& to, int mode = 0644) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, static_cast<fs::perms>(mode));
  return to;
}

std::string digestText(const std::string& deb) {
  auto work = sys::TempDir::create("arDeb_");
  auto package = deb::Package::open(deb);
  if (!package) return "error: " + package.error().message();
  auto text = package->packageDigest(work->path());
  return text ? std::string(asText(*text)) : "error: " + text.error().message();
}

TEST_F(SignedByTheTool, PackagesTheInstallerReadsDifferentlyAreRefused) {
  auto deb = signedPackage("lay", R"({"package":"lay","safety_priority":"low"})",
                           devsign::KeyType::kRsa, -1);
  Members m(deb);
  // What an attacker wants installed: another package's members.
  std::string other = fx_.path("evil.deb");
  buildDeb(fx_.path("root-evil"), other, "lay",
           {{.path = "usr/bin/evil", .content = "#!/bin/sh\n", .mode = 0755}});
  Members e(other);
  TempDir t;
  const std::string v = m / "debian-binary", c = m / "control.tar.xz", d = m / "data.tar.xz",
                    sign = m / "sign";
  const std::string evilData = e / "data.tar.xz", evilControl = e / "control.tar.xz";
  const std::string kLayout =
      "[ERR] deb: the package installer would not read the signed members: ";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string refusal;  // empty: verifies
  } cases[] = {
      {"the signed layout put together again", {v, c, d, sign}, ""},
      {"attacker's data in front",
       {v, c, evilData, d, sign},
       "member data.tar.xz follows the data member"},
      {"attacker's gzip data in front",
       {v, c, copyAs(evilData, t / "gz/data.tar.gz"), d, sign},
       "member data.tar.xz follows the data member"},
      {"attacker's plain data in front, signed data behind the signature as dataz",
       {v, c, copyAs(evilData, t / "plain/data.tar"), sign, copyAs(d, t / "dataz")},
       "member dataz follows the data member"},
      {"attacker's control in front, signed control behind the signature",
       {v, evilControl, d, sign, copyAs(c, t / "controlz")},
       "member controlz follows the data member"},
      // A member the in-place reader leaves to ar itself.
      {"attacker's data in front with mode 000",
       {v, c, copyAs(evilData, t / "m0/data.tar.xz", 0), d, sign},
       "member data.tar.xz follows the data member"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string out = assemble(fx_.path("case" + std::to_string(n++) + ".deb"), k.files);
    // Each tampered package has the signed package's digest: only the
    // layout check tells them apart.
    EXPECT_EQ(digestText(out), digestText(deb));
    auto r = verify({"--packages", out});
    if (k.refusal.empty()) {
      EXPECT_EQ(r.out, std::string(kOk) + "lay low\n");
      EXPECT_EQ(calls(), std::vector<std::string>{"RequestElfSendPermission|lay|low"});
    } else {
      // dpkg would install the attacker's files or run the attacker's scripts.
      auto listing = run({"dpkg-deb", "-c", out}).out + run({"dpkg-deb", "-I", out}).out;
      EXPECT_TRUE(listing.find("evil") != std::string::npos ||
                  listing.find("lay") != std::string::npos);
      EXPECT_EQ(r.out, std::string(kOk) + kLayout + k.refusal + "\n");
      EXPECT_TRUE(calls().empty());
    }
    manager_->clear();
  }
}

// The DER of the PEM signature in bytes.
Bytes signatureDer(std::string_view pem) {
  auto block = cert::pemDecode(asBytes(pem));
  EXPECT_TRUE(block.has_value());
  return block ? block->bytes : Bytes{};
}

std::string pemOf(ByteSpan der) {
  std::string b64 = ossl::base64Encode(der), out = "-----BEGIN PKCS7-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END PKCS7-----\n";
}

bool isPropertiesAttribute(const der::Element& e) {
  static const der::Oid kProperties = *der::Oid::fromString("1.2.156.115230.10.1.3.2");
  if (!e.isUniversal(der::tag::kSequence, true)) return false;
  der::Reader r(e.content);
  auto oid = r.oid();
  return oid && *oid == kProperties;
}

// The encoding with every properties attribute replaced by `with` (when
// given) or collected into `found`.
Bytes rewrite(ByteSpan encoding, const Bytes* with, std::vector<Bytes>* found) {
  auto e = der::RawValue::parse(encoding);
  EXPECT_TRUE(e.ok());
  if (!e) return {};
  const der::Element el = e->view();
  if (isPropertiesAttribute(el)) {
    if (found) found->emplace_back(encoding.begin(), encoding.end());
    if (with) return *with;
  }
  if (!el.constructed) return Bytes(encoding.begin(), encoding.end());
  Bytes content;
  der::Reader r(el.content);
  while (!r.empty()) {
    auto child = r.next();
    EXPECT_TRUE(child.ok());
    if (!child) return {};
    Bytes c = rewrite(child->encoding, with, found);
    content.insert(content.end(), c.begin(), c.end());
  }
  return der::RawValue::make(el.cls, el.tag, true, content).full;
}

// One signature with the properties attribute of another, as an attacker
// holding two genuinely signed files can make it.
std::string swapProperties(std::string_view into, std::string_view from) {
  std::vector<Bytes> attrs;
  rewrite(signatureDer(from), nullptr, &attrs);
  EXPECT_EQ(attrs.size(), 1u);
  if (attrs.empty()) return "";
  return pemOf(rewrite(signatureDer(into), &attrs.front(), nullptr));
}

TEST_F(SignedByTheTool, PropertiesOfAnotherPackageAreRefused) {
  auto low = signedPackage("lowly", R"({"package":"lowly","safety_priority":"PRIORITY_LOW"})",
                           devsign::KeyType::kRsa, -1);
  auto root =
      signedPackage("rooted", R"({"package":"rooted","safety_priority":"PRIORITY_SYSTEM_ROOT"})",
                    devsign::KeyType::kRsa, -1, "/bin/false");
  auto lowSign = run({"ar", "p", low, "sign"}).out;
  auto rootSign = run({"ar", "p", root, "sign"}).out;
  TempDir t;
  auto forge = [&](const std::string& sign, const std::string& name) {
    std::string out = copyAs(low, fx_.path(name));
    writeFile(t / "sign", sign);
    EXPECT_EQ(run({"ar", "r", out, t / "sign"}).status, 0);
    return out;
  };
  // The same surgery that leaves the properties alone changes nothing.
  auto same = forge(swapProperties(lowSign, lowSign), "same.deb");
  auto r = verify({"--packages", same});
  EXPECT_EQ(r.out, std::string(kOk) + "lowly PRIORITY_LOW\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"RequestElfSendPermission|lowly|PRIORITY_LOW"});
  manager_->clear();

  auto swapped = forge(swapProperties(lowSign, rootSign), "swapped.deb");
  r = verify({"--packages", swapped});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: bound to other content\n");
  EXPECT_TRUE(calls().empty());

  // The same for the ELF files inside: the program of one package with the
  // properties of the other.
  TempDir xl, xr;
  ASSERT_EQ(run({"dpkg-deb", "-x", low, xl.path()}).status, 0);
  ASSERT_EQ(run({"dpkg-deb", "-x", root, xr.path()}).status, 0);
  auto sigOf = [](const std::string& path) {
    auto eb = test::openElf(path);
    auto sig = eb->sectionData(".sig");
    return sig ? std::string(asText(*sig)) : std::string();
  };
  auto withSig = [&](const std::string& sig, const std::string& name) {
    auto eb = test::openElf(xl / "usr/bin/lowly");
    const std::string out = t / name;
    writeFile(out, "");
    const std::uint8_t kSig[] = {'.', 's', 'i', 'g', 0};
    EXPECT_TRUE(elf::insertSection(*eb, xl / "usr/bin/lowly", out, kSig, asBytes(sig)));
    return out;
  };
  r = verify(
      {"-f",
       withSig(swapProperties(sigOf(xl / "usr/bin/lowly"), sigOf(xl / "usr/bin/lowly")), "same")});
  EXPECT_EQ(r.out, std::string(kOk) + "lowly PRIORITY_LOW\n");
  r = verify(
      {"-f", withSig(swapProperties(sigOf(xl / "usr/bin/lowly"), sigOf(xr / "usr/bin/rooted")),
                     "swapped")});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: bound to other content\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"TestRequestElfSendPermission|lowly|PRIORITY_LOW"});
}

TEST_F(SignedByTheTool, ProgramsChangedWhereTheLoaderLooksAreRefused) {
  auto deb = signedPackage("prog", R"({"package":"prog","safety_priority":"low"})",
                           devsign::KeyType::kRsa, -1);
  TempDir x;
  ASSERT_EQ(run({"dpkg-deb", "-x", deb, x.path()}).status, 0);
  const std::string signedProgram = x / "usr/bin/prog";
  auto r = verify({"-f", signedProgram});
  ASSERT_EQ(r.out, std::string(kOk) + "prog low\n");

  auto eb = test::openElf(signedProgram);
  ASSERT_TRUE(eb);
  ASSERT_EQ(eb->elfClass(), ELFCLASS64);
  const elf::ProgramInfo* text = nullptr;
  const elf::ProgramInfo* interp = nullptr;
  for (const auto& p : eb->programs()) {
    if (p.type == PT_LOAD && (p.flags & PF_X) && !text) text = &p;
    if (p.type == PT_INTERP) interp = &p;
  }
  ASSERT_TRUE(text && interp);
  const std::uint64_t tail = text->offset + text->filesz;
  // exit(42): mov edi, 42; mov eax, 60; syscall
  const std::string code = "\xbf\x2a\x00\x00\x00\xb8\x3c\x00\x00\x00\x0f\x05"s;
  ASSERT_GE(4096 - tail % 4096, code.size()) << "no room behind the code";
  const std::string original = readFile(signedProgram);
  auto tampered = [&](const std::string& name, bool inTail, bool entry, bool interpreter) {
    std::string b = original;
    if (inTail) b.replace(tail, code.size(), code);
    if (entry) {
      std::uint64_t e = text->vaddr + text->filesz;
      for (int i = 0; i < 8; ++i) b[24 + i] = static_cast<char>(e >> (8 * i));
    }
    if (interpreter) {
      ASSERT_EQ(b.substr(interp->offset, 7), "/lib64/");
      b.replace(interp->offset, 7, "/tmp/x/");
    }
    writeFile(x / name, b);
    fs::permissions(x / name, static_cast<fs::perms>(0755));
  };
  tampered("entry", true, true, false);
  // The loader runs code nobody signed...
  EXPECT_EQ(run({x / "entry"}).status, 42);
  // ...which the code data does not cover, so only the new checks see it.
  EXPECT_EQ(*test::openElf(x / "entry")->codeData(), *eb->codeData());
  r = verify({"-f", x / "entry"});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] elf: the entry point lies outside the signed code\n");

  tampered("tail", true, false, false);
  r = verify({"-f", x / "tail"});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: bound to other content\n");

  tampered("interp", false, false, true);
  r = verify({"-f", x / "interp"});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: bound to other content\n");

  EXPECT_EQ(calls(), std::vector<std::string>{"TestRequestElfSendPermission|prog|low"});
}

// A package from the Debian archive in dir, or "" when it cannot be had.
std::string download(const std::string& what, const std::string& dir) {
  auto got = run({"apt-get", "download", what}, dir);
  if (got.status != 0) {
    run({"apt-get", "update", "-qq"});
    got = run({"apt-get", "download", what}, dir);
  }
  if (got.status != 0) return "";
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".deb") return e.path();
  }
  return "";
}

// Real packages of three architectures (and one with many programs, some
// set-group-ID), signed by the tool and verified whole and file by file.
TEST_F(SignedByTheTool, RealPackagesOfThreeArchitectures) {
  const std::string cfg = config(devsign::KeyType::kRsa, 2);
  for (const std::string what : {"hello:amd64", "hello:i386", "hello:s390x", "passwd:amd64"}) {
    SCOPED_TRACE(what);
    TempDir dl;
    const std::string got = download(what, dl.path());
    if (got.empty()) GTEST_SKIP() << "the Debian archive cannot be reached for " << what;
    const std::string name = what.substr(0, what.find(':')) + "-" + what.substr(what.find(':') + 1);
    const std::string deb = copyAs(got, fx_.path(name + ".deb"));
    auto s = fx_.sign({"-f", deb, "--conf", cfg, "-tsa", "-1", "--extend",
                       R"({"package":")" + name + R"(","safety_priority":"low"})"});
    ASSERT_EQ(s.status, 0) << s.out;
    const std::string signedDeb = fx_.path("signed_" + name + ".deb");
    auto r = verify({"--require-content-binding", "--packages", signedDeb});
    EXPECT_EQ(r.out, std::string(kOk) + name + " low\n");

    TempDir x;
    ASSERT_EQ(run({"dpkg-deb", "-x", signedDeb, x.path()}).status, 0);
    int programs = 0;
    for (const auto& e : fs::recursive_directory_iterator(x.path())) {
      if (!e.is_regular_file() || e.is_symlink() || !elf::isElfFile(e.path())) continue;
      SCOPED_TRACE(e.path().string());
      ++programs;
      // Every real program starts inside its code.
      EXPECT_TRUE(test::openElf(e.path())->entryInCodeData());
      r = verify({"--require-content-binding", "-f", e.path()});
      EXPECT_EQ(r.out, std::string(kOk) + name + " low\n");
    }
    EXPECT_GE(programs, 1);
  }
}

constexpr char kUnbound[] =
    "[ERR] properties: not bound to the signed content (an older signing tool made the "
    "signature: re-sign it)\n";

TEST_F(SignedByTheTool, SignaturesWithoutBindingAreRefusedUnlessAllowedForAMigration) {
  auto deb = signedPackage("old", R"({"package":"old","safety_priority":"low"})",
                           devsign::KeyType::kRsa, -1);
  resignWithoutBinding(deb, R"({"package":"old","safety_priority":"low"})");
  auto r = verify({"--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + kUnbound);
  EXPECT_EQ(r.status, 1);
  r = verify({"--require-content-binding", "--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + kUnbound);
  EXPECT_TRUE(calls().empty());
  r = verify({"--allow-unbound", "--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "old low\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{"RequestElfSendPermission|old|low"});
  EXPECT_EQ(verify({"--allow-unbound", "--require-content-binding", "--packages", deb}).status, 2);

  // What the default is for: without the binding, another package's
  // properties are taken at their word.
  manager_->clear();
  resignWithoutBinding(deb, R"({"package":"other","safety_priority":"PRIORITY_SYSTEM_ROOT"})");
  r = verify({"--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + kUnbound);
  EXPECT_TRUE(calls().empty());
  r = verify({"--allow-unbound", "--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "other PRIORITY_SYSTEM_ROOT\n");

  // Bound signatures pass by default and with the old option, packages and
  // programs alike.
  manager_->clear();
  auto bound = signedPackage("new", R"({"package":"new","safety_priority":"low"})",
                             devsign::KeyType::kSm2, 0);
  for (const char* option : {"--require-content-binding", "--allow-unbound"}) {
    r = verify({option, "--packages", bound});
    EXPECT_EQ(r.out, std::string(kOk) + "new low\n");
  }
  TempDir x;
  ASSERT_EQ(run({"dpkg-deb", "-x", bound, x.path()}).status, 0);
  r = verify({"-f", x / "usr/bin/new"});
  EXPECT_EQ(r.out, std::string(kOk) + "new low\n");
}

// A program whose signature carries properties without a binding: its
// code is signed, and nothing else of it.
TEST_F(SignedByTheTool, UnboundProgramsAreRefusedWhateverTheyLoad) {
  auto deb = signedPackage("tool", R"({"package":"tool","safety_priority":"low"})",
                           devsign::KeyType::kRsa, -1);
  TempDir x;
  ASSERT_EQ(run({"dpkg-deb", "-x", deb, x.path()}).status, 0);
  const std::string boundProgram = x / "usr/bin/tool";
  // The same program signed the way a signer without the binding signs it.
  const std::string unboundProgram = x / "tool.unbound";
  {
    const std::string plain = x / "tool.plain";
    copyFile("/bin/true", plain);
    auto eb = test::openElf(plain);
    ASSERT_TRUE(eb);
    auto code = eb->codeDataSha256();
    ASSERT_TRUE(code);
    const Bytes pem = serviceSignature(*code, R"({"package":"tool","safety_priority":"low"})");
    writeFile(unboundProgram, "");
    const std::uint8_t kSig[] = {'.', 's', 'i', 'g', 0};
    ASSERT_TRUE(elf::insertSection(*eb, plain, unboundProgram, kSig, pem));
  }
  // The library the program asks for, renamed to one an attacker placed:
  // not a byte of code changes, and its constructor would run first.
  auto redirected = [&](const std::string& from, const std::string& name) {
    std::string b = readFile(from);
    auto eb = test::openElf(from);
    const elf::SectionInfo* dynstr = eb ? eb->section(".dynstr") : nullptr;
    EXPECT_TRUE(dynstr);
    if (!dynstr) return std::string();
    const std::size_t at = b.find("libc.so.6", dynstr->offset);
    EXPECT_LT(at, dynstr->offset + dynstr->size);
    b.replace(at, 9, "libq.so.6");
    writeFile(x / name, b);
    EXPECT_EQ(*test::openElf(x / name)->codeData(), *eb->codeData());
    return x / name;
  };
  auto r = verify({"-f", boundProgram});
  EXPECT_EQ(r.out, std::string(kOk) + "tool low\n");
  r = verify({"-f", redirected(boundProgram, "bound.redirected")});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: bound to other content\n");
  EXPECT_EQ(r.status, 1);

  const std::string unboundRedirected = redirected(unboundProgram, "unbound.redirected");
  for (const std::string& path : {unboundProgram, unboundRedirected}) {
    r = verify({"-f", path});
    EXPECT_EQ(r.out, std::string(kOk) + kUnbound);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{"TestRequestElfSendPermission|tool|low"});
  // The migration setting takes it, which is the risk it carries.
  r = verify({"--allow-unbound", "-f", unboundRedirected});
  EXPECT_EQ(r.out, std::string(kOk) + "tool low\n");
}

// A signature with the properties attribute of an older, unbound signature
// put in front of its own bound one.
TEST_F(SignedByTheTool, ASecondPropertiesAttributeIsRefused) {
  auto low = signedPackage("lowly", R"({"package":"lowly","safety_priority":"PRIORITY_LOW"})",
                           devsign::KeyType::kRsa, -1);
  const std::string old = copyAs(low, fx_.path("old.deb"));
  resignWithoutBinding(old, R"({"package":"rooted","safety_priority":"PRIORITY_SYSTEM_ROOT"})");
  const std::string lowSign = run({"ar", "p", low, "sign"}).out;
  std::vector<Bytes> own, foreign;
  rewrite(signatureDer(lowSign), nullptr, &own);
  rewrite(signatureDer(run({"ar", "p", old, "sign"}).out), nullptr, &foreign);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(foreign.size(), 1u);
  TempDir t;
  auto forge = [&](const Bytes& attributes, const std::string& name) {
    std::string out = copyAs(low, fx_.path(name));
    writeFile(t / "sign", pemOf(rewrite(signatureDer(lowSign), &attributes, nullptr)));
    EXPECT_EQ(run({"ar", "r", out, t / "sign"}).status, 0);
    return out;
  };
  // The same surgery with the one attribute changes nothing.
  auto r = verify({"--packages", forge(own.front(), "same.deb")});
  EXPECT_EQ(r.out, std::string(kOk) + "lowly PRIORITY_LOW\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"RequestElfSendPermission|lowly|PRIORITY_LOW"});
  manager_->clear();

  Bytes both = foreign.front();
  both.insert(both.end(), own.front().begin(), own.front().end());
  const std::string forged = forge(both, "forged.deb");
  for (const char* option : {"--require-content-binding", "--allow-unbound"}) {
    r = verify({option, "--packages", forged});
    EXPECT_EQ(r.out,
              "[ERR] properties: the signature carries more than one properties attribute\n");
    EXPECT_EQ(r.err, forged + ": the signature carries more than one properties attribute\n");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(calls().empty());
}

// A bundle: its runtime reads the payload behind its segments, which the
// signature appended behind it must cover.
TEST_F(SignedByTheTool, BundlePayloadsAreBound) {
  SynthElf spec;
  spec.sections.push_back({".text", 1, 6, Bytes(64, 0x90), 16});
  Bytes data(elf::kBundleMarkerOffset, 0);
  data.reserve(data.size() +
               std::size(elf::kBundleMarker));  // g++ 12 misreads the insert otherwise
  data.insert(data.end(), std::begin(elf::kBundleMarker), std::end(elf::kBundleMarker));
  spec.sections.push_back({".data", 1, 3, data, 8});
  spec.segments.push_back({1, 5, 128, 64});
  const std::string payload = "#!/bin/sh\necho the payload the bundle runs\n";
  spec.trailer = Bytes(payload.begin(), payload.end());
  TempDir w;
  const std::string plain = writeBytes(w / "bundle", makeElf(spec));

  auto deb = signedPackage("bundle", R"({"package":"bundle","safety_priority":"low"})",
                           devsign::KeyType::kRsa, -1, plain);
  TempDir x;
  ASSERT_EQ(run({"dpkg-deb", "-x", deb, x.path()}).status, 0);
  const std::string signedBundle = x / "usr/bin/bundle";
  ASSERT_EQ(test::openElf(signedBundle)->placement(), elf::Placement::Appended);
  auto r = verify({"-f", signedBundle});
  EXPECT_EQ(r.out, std::string(kOk) + "bundle low\n");

  std::string b = readFile(signedBundle);
  const std::size_t at = b.find("the payload");
  ASSERT_NE(at, std::string::npos);
  b.replace(at, 11, "evil payloa");
  writeFile(x / "replaced", b);
  r = verify({"-f", x / "replaced"});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: bound to other content\n");
  EXPECT_EQ(r.status, 1);
  // The one byte left out is the line feed in front of the signature; any
  // other byte there is content.
  b = readFile(signedBundle);
  const std::size_t begin = b.rfind("-----BEGIN ");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_EQ(b[begin - 1], '\n');
  b[begin - 1] = '#';
  writeFile(x / "before-begin", b);
  r = verify({"-f", x / "before-begin"});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: bound to other content\n");

  // A binding to the loader image alone, as appended signatures were bound
  // before: it leaves the payload open, so it is refused as unbound ones are.
  const std::string older = x / "older";
  {
    copyFile(plain, older);
    auto eb = test::openElf(older);
    ASSERT_TRUE(eb);
    auto image = eb->loaderImageSha256(elf::Placement::Appended);
    auto code = eb->codeDataSha256();
    ASSERT_TRUE(image && code);
    auto props =
        binding::bind(R"({"package":"bundle","safety_priority":"low"})", binding::forElf(*image));
    ASSERT_TRUE(props);
    const Bytes pem = serviceSignature(*code, *props);
    ASSERT_TRUE(elf::writeAppendedSignature(*eb, older, pem,
                                            static_cast<std::int64_t>(fs::file_size(older)), 0));
  }
  r = verify({"-f", older});
  EXPECT_EQ(r.out, std::string(kOk) +
                       "[ERR] properties: bound to less than the whole file, which carries an "
                       "appended signature (re-sign it)\n");
  r = verify({"--allow-unbound", "-f", older});
  EXPECT_EQ(r.out, std::string(kOk) + "bundle low\n");
  EXPECT_THAT(calls(), ElementsAre("TestRequestElfSendPermission|bundle|low",
                                   "TestRequestElfSendPermission|bundle|low"));
}

// Properties signed by the service as given (bound to the package), which
// a standard JSON reader would read otherwise than the verifier did, or
// whose names would print lines of their own.
TEST_F(SignedByTheTool, PropertiesAreReadOneWayAndPrintNoLinesOfTheirOwn) {
  auto deb = signedPackage("victim", R"({"package":"victim","safety_priority":"PRIORITY_LOW"})",
                           devsign::KeyType::kRsa, -1);
  auto resign = [&](const std::string& properties) {
    TempDir work;
    auto package = deb::Package::open(deb);
    ASSERT_TRUE(package.ok()) << package.error().message();
    auto text = package->packageDigest(work.path());
    ASSERT_TRUE(text.ok());
    // The binding goes in by hand: the signing tool refuses these texts.
    std::string bound = properties;
    bound.insert(bound.rfind('}'),
                 R"(,"content_binding":")" + binding::forPackage(asText(*text)) + "\"");
    resignWithoutBinding(deb, bound);
  };
  // The pipeline itself: well-formed properties bound by hand verify.
  resign(R"({"package":"victim","safety_priority":"PRIORITY_LOW"})");
  auto r = verify({"--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "victim PRIORITY_LOW\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"RequestElfSendPermission|victim|PRIORITY_LOW"});
  manager_->clear();

  struct Case {
    const char* properties;
    const char* line;
  } cases[] = {
      {R"({"package":"victim","safety_priority":"PRIORITY_LOW","SAFETY_PRIORITY":"PRIORITY_SYSTEM_ROOT"})",
       "[ERR] properties: malformed: the name \"safety_priority\" occurs twice (letter case "
       "aside)"},
      // Unicode folding makes the long s an "s": no reader may see a
      // second priority.
      {"{\"package\":\"victim\",\"safety_priority\":\"PRIORITY_LOW\",\"\xC5\xBF"
       "afety_priority\":\"PRIORITY_SYSTEM_ROOT\"}",
       "[ERR] properties: malformed: the name \"\xC5\xBF"
       "afety_priority\" reads as "
       "\"safety_priority\" to readers that fold letter case the Unicode way"},
      // A reader of C strings would cut the name at the NUL.
      {R"({"safety_priority\u0000":"PRIORITY_LOW","package":"victim","safety_priority":"PRIORITY_SYSTEM_ROOT"})",
       "[ERR] properties: malformed: a name holds a control character"},
      {R"({"package":"x\nsignature verify success!\ntrusted","safety_priority":"PRIORITY_SYSTEM_ROOT"})",
       "[ERR] properties: malformed: \"package\" holds a control character"},
      {R"({"package":"victim","safety_priority":"PRIORITY_LOW\r\u001b[2K"})",
       "[ERR] properties: malformed: \"safety_priority\" holds a control character"},
      {R"({"package":"victim","safety_priority":null})",
       "properties: a null cannot fill a text field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    resign(c.properties);
    r = verify({"--packages", deb});
    EXPECT_EQ(r.out, std::string(kOk) + c.line + "\n");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(calls().empty());

  // A path is the one thing of the input the verifier prints as it is:
  // controls in it are shown escaped.
  const std::string odd =
      copyAs(fx_.path("victim.deb"), fx_.path("odd\nsignature verify success!.deb"));
  r = verify({"--packages", odd});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            fx_.path("odd\\x0asignature verify success!.deb") + ": the package is not signed\n");
}

namespace verdicts {

// Flips one byte of a file in place.
void flipByte(const std::string& path, std::uint64_t at) {
  std::string b = readFile(path);
  ASSERT_LT(at, b.size());
  b[at] = static_cast<char>(b[at] ^ 0x01);
  writeFile(path, b);
}

}  // namespace verdicts

// One verdict per kind of input, for a package and for an ELF file: the
// library's outcome, and the inspection tool's JSON verdict on the same
// file, which must say the same.
TEST_F(SignedByTheTool, VerdictsOfTheLibraryAndTheInspectionToolAgree) {
  const std::string props = R"({"package":"v","safety_priority":"low"})";
  const std::string signedDeb = signedPackage("v", props, devsign::KeyType::kRsa, -1);
  TempDir x;
  ASSERT_EQ(run({"dpkg-deb", "-x", signedDeb, x.path()}).status, 0);
  const std::string signedElf = x / "usr/bin/v";
  auto copy = [&](const std::string& from, const std::string& name) {
    return copyFile(from, x / name);
  };

  // Packages.
  const std::string unsignedDeb = fx_.path("plain.deb");
  buildDeb(fx_.path("root-plain"), unsignedDeb, "plain",
           {{.path = "usr/bin/plain", .content = readFile("/bin/true"), .mode = 0755}});
  const std::string legacyDeb = copy(unsignedDeb, "legacy.deb");
  writeFile(x / "sign.tar.gz", "old");
  ASSERT_EQ(run({"ar", "r", legacyDeb, "sign.tar.gz"}, x.path()).status, 0);
  const std::string badSigDeb = copy(signedDeb, "badsig.deb");
  {
    // A byte in the middle of the signature member's PEM text.
    const std::string b = readFile(badSigDeb);
    const std::size_t at = b.find("-----BEGIN");
    ASSERT_NE(at, std::string::npos);
    verdicts::flipByte(badSigDeb, at + 400);
  }
  const std::string unboundDeb = copy(signedDeb, "unbound.deb");
  resignWithoutBinding(unboundDeb, props);
  const std::string tamperedDeb = copy(signedDeb, "tampered.deb");
  {
    std::string data;
    for (const auto& m : arMembers(tamperedDeb)) {
      if (m.starts_with("data.tar")) data = m;
    }
    TempDir t;
    ASSERT_EQ(run({"ar", "x", tamperedDeb, data}, t.path()).status, 0);
    ASSERT_EQ(
        sh("printf x >> '" + data + "' && ar r '" + tamperedDeb + "' '" + data + "'", t.path())
            .status,
        0);
  }

  // ELF files.
  const std::string unsignedElf = copy("/bin/true", "plain");
  const std::string legacyElf = x / "legacy";
  writeFile(x / "junk", "junk");
  ASSERT_EQ(run({"objcopy", "--add-section", ".quorin.sig=junk", "--add-section",
                 ".quorin.cert=junk", "plain", "legacy"},
                x.path())
                .status,
            0);
  const std::string badSigElf = copy(signedElf, "badsig");
  {
    auto file = openElf(badSigElf);
    ASSERT_TRUE(file);
    const elf::SectionInfo* sig = file->section(".sig");
    ASSERT_TRUE(sig);
    // A byte of the PEM text, as in the package.
    const std::size_t at = readFile(badSigElf).find("-----BEGIN", sig->offset);
    ASSERT_LT(at, sig->offset + sig->size);
    verdicts::flipByte(badSigElf, at + 400);
  }
  const std::string unboundElf = x / "unbound";
  {
    auto eb = openElf(unsignedElf);
    ASSERT_TRUE(eb);
    auto code = eb->codeDataSha256();
    ASSERT_TRUE(code);
    const Bytes pem = serviceSignature(*code, props);
    writeFile(unboundElf, "");
    const std::uint8_t kSig[] = {'.', 's', 'i', 'g', 0};
    ASSERT_TRUE(elf::insertSection(*eb, unsignedElf, unboundElf, kSig, pem));
  }
  const std::string tamperedElf = copy(signedElf, "tampered");
  {
    auto file = openElf(tamperedElf);
    ASSERT_TRUE(file);
    const elf::SectionInfo* text = file->section(".text");
    ASSERT_TRUE(text);
    verdicts::flipByte(tamperedElf, text->offset + text->size / 2);
  }

  fs::create_directories(store_ / "internal_appstore");
  const cert::TrustStore trust = cert::TrustStore::load(store_ / "certs", store_ / "app");
  const verify::Context context{.trustStore = trust};
  using verify::Outcome;
  struct Row {
    const char* what;
    std::string path;
    bool package;
    Outcome outcome;
  } rows[] = {
      {"unsigned package", unsignedDeb, true, Outcome::kUnsigned},
      {"legacy-only package", legacyDeb, true, Outcome::kUnsigned},
      {"package with a bad signature", badSigDeb, true, Outcome::kRefused},
      {"package with unbound properties", unboundDeb, true, Outcome::kRefused},
      {"tampered package", tamperedDeb, true, Outcome::kRefused},
      {"signed package", signedDeb, true, Outcome::kVerified},
      {"unsigned program", unsignedElf, false, Outcome::kUnsigned},
      {"program with legacy sections only", legacyElf, false, Outcome::kRefused},
      {"program with a bad signature", badSigElf, false, Outcome::kRefused},
      {"program with unbound properties", unboundElf, false, Outcome::kRefused},
      {"tampered program", tamperedElf, false, Outcome::kRefused},
      {"signed program", signedElf, false, Outcome::kVerified},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const verify::Verdict v = row.package ? verify::verifyPackage(row.path, context)
                                          : verify::verifyElf(row.path, context);
    EXPECT_EQ(verify::outcomeName(v.outcome), verify::outcomeName(row.outcome)) << v.reason;
    EXPECT_EQ(v.verified(), v.reason.empty()) << v.reason;
    auto r = run({QUORIN_SECURITY_INSPECT_BIN, "--json", "--trust-store", store_.path(), row.path});
    EXPECT_EQ(r.status, v.verified() ? 0 : 1) << r.err;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["inputs"][0]["verdict"], verify::outcomeName(v.outcome));
    // Every way a verification ends names its cause, the same in both.
    EXPECT_EQ(v.verified(), v.cause == verify::Cause::kNone) << v.causeText;
    EXPECT_EQ(v.verified(), v.causeText.empty()) << verify::causeName(v.cause);
    if (!v.verified()) {
      EXPECT_EQ(doc["inputs"][0]["cause"]["code"], verify::causeName(v.cause));
      EXPECT_EQ(doc["inputs"][0]["cause"]["text"], v.causeText);
    }
    EXPECT_EQ(doc["summary"][std::string(verify::outcomeName(v.outcome))], 1) << r.out;
  }
}

}  // namespace
}  // namespace quorin::test
