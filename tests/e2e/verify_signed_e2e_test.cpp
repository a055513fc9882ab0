// The whole chain as users run it: packages signed by the real signing tool
// against the development signing service, then verified by the shipped
// verifier in a private mount namespace whose trust store is the
// development root, with a private bus and a test permission manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "dev_service.h"
#include "elf_samples.h"
#include "pkg/cert/pem.h"
#include "pkg/client/sign.h"
#include "pkg/deb/deb.h"
#include "pkg/der/der.h"
#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"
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
    manager_ = std::make_unique<TestService>(
        bus_.address(), "org.quorin.PermissionManager",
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
                            devsign::KeyType type, int tsa, const std::string& program = "/bin/true") {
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
    auto controller = deb::NewDebController(deb);
    auto text = controller.CalcHashByAr(0, work->path());
    ASSERT_TRUE(text.ok());
    auto service = client::NewSignService(svc_.clientConfig());
    client::PKCS7Req req{.PackageInfo = properties,
                         .CertNumber = svc_.certNumber(devsign::KeyType::kRsa, 2),
                         .Data = ossl::base64Encode(*sha256::Sha256(*text)),
                         .TsaType = -1};
    auto reply = service.APIPKCS7Sign("", {}, req);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    writeFile(*work / "sign", asText(*ossl::base64Decode(*reply)));
    ASSERT_TRUE(controller.Attach(*work / "sign"));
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
  ASSERT_EQ(sh("printf x >> '" + data + "' && ar r '" + deb + "' '" + data + "'", t.path()).status, 0);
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
  auto text = deb::NewDebController(deb).CalcHashByAr(0, work->path());
  return text ? std::string(asText(*text)) : "error: " + text.error().message();
}

TEST_F(SignedByTheTool, PackagesTheInstallerReadsDifferentlyAreRefused) {
  auto deb = signedPackage("lay", R"({"package":"lay","safety_priority":"low"})",
                           devsign::KeyType::kRsa, -1);
  Members m(deb);
  // What an attacker wants installed: another package's members.
  std::string other = fx_.path("evil.deb");
  buildDeb(fx_.path("root-evil"), other, "lay", {{.path = "usr/bin/evil", .content = "#!/bin/sh\n", .mode = 0755}});
  Members e(other);
  TempDir t;
  const std::string v = m / "debian-binary", c = m / "control.tar.xz", d = m / "data.tar.xz",
                    sign = m / "sign";
  const std::string evilData = e / "data.tar.xz", evilControl = e / "control.tar.xz";
  const std::string kLayout = "[ERR] deb: the package installer would not read the signed members: ";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string refusal;  // empty: verifies
  } cases[] = {
      {"the signed layout put together again", {v, c, d, sign}, ""},
      {"attacker's data in front", {v, c, evilData, d, sign}, "member data.tar.xz follows the data member"},
      {"attacker's gzip data in front",
       {v, c, copyAs(evilData, t / "gz/data.tar.gz"), d, sign}, "member data.tar.xz follows the data member"},
      {"attacker's plain data in front, signed data behind the signature as dataz",
       {v, c, copyAs(evilData, t / "plain/data.tar"), sign, copyAs(d, t / "dataz")},
       "member dataz follows the data member"},
      {"attacker's control in front, signed control behind the signature",
       {v, evilControl, d, sign, copyAs(c, t / "controlz")}, "member controlz follows the data member"},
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
      EXPECT_TRUE(listing.find("evil") != std::string::npos || listing.find("lay") != std::string::npos);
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
  auto root = signedPackage("rooted", R"({"package":"rooted","safety_priority":"PRIORITY_SYSTEM_ROOT"})",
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
    EXPECT_TRUE(elf::ELFUpdateSection(*eb, xl / "usr/bin/lowly", out, kSig, asBytes(sig)));
    return out;
  };
  r = verify({"-f", withSig(swapProperties(sigOf(xl / "usr/bin/lowly"), sigOf(xl / "usr/bin/lowly")), "same")});
  EXPECT_EQ(r.out, std::string(kOk) + "lowly PRIORITY_LOW\n");
  r = verify({"-f", withSig(swapProperties(sigOf(xl / "usr/bin/lowly"), sigOf(xr / "usr/bin/rooted")), "swapped")});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: bound to other content\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"TestRequestElfSendPermission|lowly|PRIORITY_LOW"});
}

TEST_F(SignedByTheTool, ProgramsChangedWhereTheLoaderLooksAreRefused) {
  auto deb = signedPackage("prog", R"({"package":"prog","safety_priority":"low"})", devsign::KeyType::kRsa, -1);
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
      if (!e.is_regular_file() || e.is_symlink() || !elf::IsELFFile(e.path())) continue;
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

TEST_F(SignedByTheTool, SignaturesWithoutBindingVerifyUnlessTheSettingRefusesThem) {
  auto deb = signedPackage("old", R"({"package":"old","safety_priority":"low"})", devsign::KeyType::kRsa, -1);
  resignWithoutBinding(deb, R"({"package":"old","safety_priority":"low"})");
  auto r = verify({"--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "old low\n");
  r = verify({"--require-content-binding", "--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: not bound to the signed content\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"RequestElfSendPermission|old|low"});

  // What the setting is for: without the binding, another package's
  // properties are taken at their word.
  manager_->clear();
  resignWithoutBinding(deb, R"({"package":"other","safety_priority":"PRIORITY_SYSTEM_ROOT"})");
  r = verify({"--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "other PRIORITY_SYSTEM_ROOT\n");
  r = verify({"--require-content-binding", "--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] properties: not bound to the signed content\n");

  // Bound signatures pass with the setting on, packages and programs alike.
  auto bound = signedPackage("new", R"({"package":"new","safety_priority":"low"})", devsign::KeyType::kSm2, 0);
  r = verify({"--require-content-binding", "--packages", bound});
  EXPECT_EQ(r.out, std::string(kOk) + "new low\n");
  TempDir x;
  ASSERT_EQ(run({"dpkg-deb", "-x", bound, x.path()}).status, 0);
  r = verify({"--require-content-binding", "-f", x / "usr/bin/new"});
  EXPECT_EQ(r.out, std::string(kOk) + "new low\n");
}

}  // namespace
}  // namespace quorin::test
