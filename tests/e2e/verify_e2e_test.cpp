// The shipped verification tool end to end: run in a private mount
// namespace whose fixed trust store is the test's own, with a private system
// bus and a test permission manager that records every call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "devsign.h"
#include "elf_samples.h"
#include "pkg/binding/binding.h"
#include "pkg/deb/deb.h"
#include "pkg/elf/elf.h"
#include "private_bus.h"
#include "sign_fixture.h"
#include "test_util.h"
#include "verifier_run.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The usage test joins this with kUsageErr and compares the result byte for byte, tabs and spaces
// included. The split between the two constants does not say which stream gets which part: help
// prints both on standard output, an option error prints both on standard error.
constexpr char kUsageOut[] =
    "Usage: \n\tverify security properties: quorin-security-properties [--packages DEB_PATH] "
    "[-f FILE_PATH]\noption:\n";
constexpr char kUsageErr[] =
    "  -allow-unbound\n"
    "    \talso accept signatures that bind nothing to the package or file they\n"
    "    \tdescribe (older signatures, the legacy sections): only while an archive\n"
    "    \tis being re-signed, since their properties can be moved onto other\n"
    "    \tcontent\n"
    "  -f string\n    \t-f FILE_PATH\n    \tverify the ELF\n  -h\tthis help\n  -packages string\n"
    "    \t--packages DEB_PATH\n    \tverify the debs\n    \t eg:a.deb;b.deb;c.deb\n"
    "  -require-content-binding\n    \trefuse signed properties that are not bound to the package "
    "or "
    "file they describe\n    \t(the default; kept for scripts that ask for it)\n";

// How the test permission manager answers.
enum class Answer { kEmpty, kErrorWithMessage, kErrorBare, kValue };

// Each test gets its own trust store directories, work directory and bus. The permission manager
// is not started by SetUp, so a test can also run the tool against a bus on which nobody answers.
// Tests that expect calls start it first.
class VerifierE2E : public ::testing::Test {
 protected:
  // GTEST_SKIP only returns from this function. A derived SetUp that calls it goes on running and
  // has to ask IsSkipped() itself before it does more work.
  void SetUp() override {
    if (auto why = namespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(trust_ / "certs");
    fs::create_directories(trust_ / "app");
    fs::create_directories(trust_ / "tmp");
  }

  // The handler reads answer_ anew for each call, so a test can change the reply between two runs
  // of the tool without restarting the service.
  void startManager() {
    manager_ = std::make_unique<TestService>(
        bus_.address(), "org.quorin.PermissionManager", "/org/quorin/PermissionManager/DBusProtect",
        [this](sd_bus_message* m) {
          switch (answer_.load()) {
            case Answer::kEmpty:
              return replyEmpty(m);
            case Answer::kErrorWithMessage:
              return replyError(m, "org.quorin.PermissionManager.Error.Denied",
                                "permission denied");
            // An error with a name and no message text. PermissionManagerFailures expects the tool
            // to print the name in that case.
            case Answer::kErrorBare:
              return replyError(m, "org.quorin.PermissionManager.Error.Bare", nullptr);
            // A boolean where the tool expects an empty reply. PermissionManagerFailures looks for
            // the resulting "length mismatch" in the output.
            case Answer::kValue:
              return replyBool(m, true);
          }
          // Reached only if answer_ held something other than the four enumerators. It gives the
          // lambda a return value on every path.
          return replyEmpty(m);
        });
  }

  // The fields are filled by position: certificate store, app directory, bus address, temporary
  // directory. An empty busAddress selects the fixture's own bus, and a test passes another
  // address to take the bus away.
  VerifierEnv env(const std::string& busAddress = "") const {
    return {trust_ / "certs", trust_ / "app", busAddress.empty() ? bus_.address() : busAddress,
            trust_ / "tmp"};
  }

  // Runs the tool once and then looks into the temporary directory it was given. ADD_FAILURE does
  // not stop the test, so the caller still gets the result and can check the output as well.
  RunResult verify(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::string& busAddress = "") {
    auto r = runVerifier(env(busAddress), args, cwd);
    // Whatever happened, the package flow leaves no working directory.
    for (const auto& e : fs::directory_iterator(trust_ / "tmp")) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
    return r;
  }

  // (member, package, priority) of every call the manager received.
  std::vector<std::string> calls() const {
    // Each call becomes one string such as "RequestElfSendPermission|good|high". An empty argument
    // leaves its separator behind, as in "RequestElfSendPermission|camel|". The list grows over
    // the whole test, so table tests note its size before a run and compare only what came after.
    // Without a manager the list is empty.
    std::vector<std::string> out;
    if (!manager_) return out;
    for (const auto& c : manager_->calls()) {
      std::string line = c.member;
      for (const auto& a : c.args) line += "|" + a;
      out.push_back(line);
    }
    return out;
  }

  TempDir trust_;
  TempDir work_;
  PrivateBus bus_;
  // Declared before manager_ on purpose: members are destroyed in reverse order, so the service
  // whose handler reads this value is gone before the value is. It is atomic so that the test can
  // change it while the service runs.
  std::atomic<Answer> answer_{Answer::kEmpty};
  std::unique_ptr<TestService> manager_;
};

// Three kinds of outcome have three statuses in this file: 0 for success or requested help, 1 for
// an input that did not verify, 2 for a command line that is wrong in itself. Only 0 and 2 occur
// here.
TEST_F(VerifierE2E, UsageAndDispatch) {
  const std::string usage = std::string(kUsageOut) + kUsageErr;
  struct Row {
    std::vector<std::string> args;
    std::string complaint;  // first line on stderr; none: help asked for
  } rows[] = {
      // Help goes whole to standard output; a command line that names
      // nothing to verify, or both kinds of input, is an option error.
      {{"-h"}, ""},
      {{"-h", "--packages", "a.deb"}, ""},
      {{"-help"}, ""},
      {{"--help", "--nope"}, ""},
      {{}, "quorin-security-properties: --packages or -f is required"},
      {{"--packages="}, "quorin-security-properties: --packages or -f is required"},
      {{"--packages", "a.deb", "-f", "/bin/true"},
       "quorin-security-properties: --packages and -f exclude each other"},
      {{"-f", "/bin/true", "b.deb"}, "quorin-security-properties: unexpected argument \"b.deb\""},
      {{"--nope"}, "flag provided but not defined: --nope"},
      {{"-f"}, "flag needs an argument: -f"},
      {{"--allow-unbound", "--require-content-binding", "-f", "/bin/true"},
       "--allow-unbound and --require-content-binding exclude each other"},
  };
  // No row may get as far as verifying anything. Rows such as "--help --nope" also show that help,
  // once asked for, wins over an unknown option after it.
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    auto r = verify(row.args);
    // An empty complaint marks a request for help. In the other rows the complaint must be the
    // first line on standard error, the usage follows it, and standard output stays empty.
    if (row.complaint.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, usage);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, row.complaint + "\n" + usage);
    }
  }
}

TEST_F(VerifierE2E, MissingPackagesAndDirectoriesAreNamed) {
  startManager();
  // The tool runs inside this directory, so relative names resolve against it. " b.deb" keeps its
  // leading space, "../sub/../none.deb" is reported as none.deb in the parent, and ".." is the
  // parent itself, which exists but is a directory. The two empty elements produce no line, which
  // leaves four.
  fs::create_directories(work_ / "sub");
  // Empty elements name nothing; every other element gets its line.
  auto r = verify({"--packages", "missing.deb; b.deb;;../sub/../none.deb;..;"}, work_ / "sub");
  EXPECT_EQ(r.status, 1);
  // The lines are the tool's own, not the verification's: standard error.
  EXPECT_EQ(r.err, work_ / "sub/missing.deb: no such file\n" +
                       work_ / "sub/ b.deb: no such file\n" + work_ / "none.deb: no such file\n" +
                       work_.path() + ": is a directory, not a package\n");
  EXPECT_EQ(r.out, "");
  // The manager was running, so an empty list means that the tool did not contact it for inputs it
  // could not open.
  EXPECT_TRUE(calls().empty());
}

TEST_F(VerifierE2E, ElfFilesThatCannotBeVerified) {
  startManager();
  writeFile(work_ / "text", "just text\n");
  auto missing = verify({"-f", "nothing-here"}, work_.path());
  // The first two messages run together without a line feed between them. The comparison is exact,
  // so that output must be kept as it is.
  EXPECT_EQ(missing.out, "[ELF] failed to open elfnew elf error code :  -1\nnew elf error\n");
  EXPECT_EQ(missing.status, 1);
  auto text = verify({"-f", "text"}, work_.path());
  // Only the end of the output is of interest here: the code is -2 for a file that opens but is
  // not ELF, against -1 above for a file that does not open.
  EXPECT_THAT(text.out, HasSubstr("new elf error code :  -2\nnew elf error\n"));
  // A plain executable with sections and no signature.
  fs::copy_file("/bin/true", work_ / "true");
  auto unsigned_ = verify({"-f", work_ / "true"});
  EXPECT_EQ(unsigned_.out, "check elf sign version failed\n");
  // Without a section table and with nothing appended.
  ASSERT_EQ(sh("objcopy --strip-section-headers true nosections 2>/dev/null || "
               "cp true nosections && python3 - <<'EOF'\n"
               "import struct\n"
               "b=bytearray(open('nosections','rb').read())\n"
               "b[0x28:0x30]=struct.pack('<Q',0)\n"
               "b[0x3c:0x40]=struct.pack('<HH',0,0)\n"
               "open('nosections','wb').write(b)\nEOF",
               work_.path())
                .status,
            0);
  // The shell groups || and && from the left, so the Python step runs after either command. It
  // clears e_shoff at 0x28 and both e_shnum and e_shstrndx at 0x3c in the 64-bit header. With no
  // section table left, the tool looks for appended data and reports its absence in other words
  // than for a missing section.
  auto bare = verify({"-f", work_ / "nosections"});
  EXPECT_EQ(bare.out, "no signature data\n");
  for (const auto& r : {text, unsigned_, bare}) EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(calls().empty());
}

// Signatures made in the test with the development service's own signature
// builder, for the cases the signing tool cannot produce (tampering, moved
// signatures, odd properties, legacy sections).
class CraftedE2E : public VerifierE2E {
 protected:
  // Builds two chains, one RSA and one SM2, and a time-stamping identity. Only the two roots are
  // written to the trust store, so a signer is accepted through its issuer and not by being listed
  // itself.
  void SetUp() override {
    VerifierE2E::SetUp();
    if (IsSkipped()) return;
    // The roots have to exist before the leaves, since each leaf is issued with a pointer to its
    // root.
    rsaRoot_ = identity(devsign::KeyType::kRsa, {.commonName = "Dev RSA Root", .ca = true});
    sm2Root_ = identity(devsign::KeyType::kSm2, {.commonName = "Dev SM2 Root", .ca = true});
    rsaLeaf_ =
        identity(devsign::KeyType::kRsa,
                 {.commonName = "Dev RSA Signer", .policies = {devsign::kPolicyType2}}, &rsaRoot_);
    sm2Leaf_ =
        identity(devsign::KeyType::kSm2,
                 {.commonName = "Dev SM2 Signer", .policies = {devsign::kPolicyType5}}, &sm2Root_);
    // A time-stamping certificate must carry the timeStamping usage as a critical extension. It is
    // issued by the RSA root, so SM2 signatures with a time-stamp also need that root in the
    // store.
    auto tsaId = identity(devsign::KeyType::kRsa,
                          {.commonName = "Dev TSA",
                           .keyUsage = "critical,digitalSignature",
                           .extKeyUsage = "critical,timeStamping"},
                          &rsaRoot_);
    tsa_.id = std::move(tsaId);
    // The names rsa.crt and sm2.crt matter: later tests delete them one at a time to take trust
    // away, and the tool's message says that it looks for *.crt.
    for (auto* root : {&rsaRoot_, &sm2Root_}) {
      auto pem = devsign::certPem(root->cert.get());
      ASSERT_TRUE(pem);
      writeFile(trust_ / ("certs/" + std::string(root == &rsaRoot_ ? "rsa" : "sm2") + ".crt"),
                *pem);
    }
  }

  // Leaving out the issuer is how the roots are made. EXPECT is used because the ASSERT macros
  // return without a value and cannot stand in a function that returns one.
  devsign::Identity identity(devsign::KeyType type, devsign::CertSpec spec,
                             const devsign::Identity* issuer = nullptr) {
    auto id = devsign::newIdentity(type, spec, issuer);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return std::move(*id);
  }

  // A package with one file, unsigned.
  std::string package(const std::string& name, const std::string& content = "data\n") {
    // The name serves three times: for the .deb file, for the package itself and for the build
    // directory "root-<name>". One test passes that build directory to the tool as an input that
    // is not a package.
    std::string out = work_ / (name + ".deb");
    buildDeb(work_ / ("root-" + name), out, name,
             {{.path = "usr/share/" + name + "/file", .content = content}});
    return out;
  }

  // Signs data and embeds the properties exactly as given. Binding them to the content is the
  // caller's job, which lets tests make signatures with no binding or with one to other content. A
  // null id selects the RSA leaf.
  std::string pemFor(ByteSpan data, const std::string& properties,
                     const devsign::Identity* id = nullptr, bool withTsa = false) {
    devsign::SignOptions opts;
    opts.properties = properties;
    if (withTsa) opts.tsa = &tsa_;
    auto der = devsign::signData(id ? *id : rsaLeaf_, data, opts);
    EXPECT_TRUE(der) << (der ? "" : der.error().message());
    return devsign::toPem(*der);
  }

  // Signs a package as the signing tool does: the signature over the package
  // digest text goes into a "sign" member.
  void signPackage(const std::string& deb, const std::string& properties,
                   const devsign::Identity* id = nullptr, bool withTsa = false,
                   const std::string& member = "sign") {
    TempDir t;
    auto package = deb::Package::open(deb);
    ASSERT_TRUE(package) << package.error().message();
    // The digest is taken while the package has no signature member yet. It is used twice: the
    // properties are bound to it, and the signature is made over it.
    auto digest = package->packageDigest(t / "ar");
    ASSERT_TRUE(digest) << digest.error().message();
    auto bound = binding::bind(properties, binding::forPackage(asText(*digest)));
    ASSERT_TRUE(bound) << bound.error().message();
    // ar names the member after the file, so the member parameter alone decides whether the tool
    // finds a current signature ("sign") or a legacy one ("sign.tar.gz").
    writeFile(t / member, pemFor(*digest, *bound, id, withTsa));
    ASSERT_EQ(run({"ar", "r", deb, member}, t.path()).status, 0);
  }

  // The properties bound, as the signing tool binds them, to the ELF file at
  // path as it is before its signature is placed.
  std::string boundTo(const std::string& path, const std::string& properties,
                      elf::Placement placement = elf::Placement::Section) {
    // Must run before the signature is placed, because the digest describes the unsigned file. If
    // a step fails, the test is marked failed and the properties come back unbound, since a
    // function with a result cannot use ASSERT.
    auto block = test::openElf(path);
    EXPECT_TRUE(block);
    if (!block) return properties;
    const bool appended = placement == elf::Placement::Appended;
    // The two placements bind to different digests. A section signature uses the digest of the
    // image the loader sees, computed for that placement. An appended one uses the digest of the
    // front of the file and is recorded with forElfFile.
    auto digest = appended ? block->frontSha256() : block->loaderImageSha256(placement);
    EXPECT_TRUE(digest);
    if (!digest) return properties;
    auto bound = binding::bind(properties,
                               appended ? binding::forElfFile(*digest) : binding::forElf(*digest));
    EXPECT_TRUE(bound);
    return bound ? *bound : properties;
  }

  // Hands back the bytes to be signed as a value of their own, so they outlive the ELF block that
  // is opened here.
  Bytes codeData(const std::string& path) {
    auto block = test::openElf(path);
    EXPECT_TRUE(block);
    auto data = block->codeData();
    EXPECT_TRUE(data);
    return *data;
  }

  devsign::Identity rsaRoot_, sm2Root_, rsaLeaf_, sm2Leaf_;
  devsign::Tsa tsa_;
};

// Printed once the signature itself is good, before the content digest and the properties are
// checked. An input that fails later therefore still begins with this line, and it must not be
// taken for the final result.
constexpr char kOk[] = "signature verify success!\n";

TEST_F(CraftedE2E, PackagesInListOrder) {
  startManager();
  auto a = package("pkg-a"), b = package("pkg-b"), c = package("pkg-c");
  signPackage(a, R"({"package":"pkg-a","safety_priority":"high"})");
  signPackage(b, R"({"package":"pkg-b","maintainer":"m","section":"s","safety_priority":"low"})",
              &sm2Leaf_, true);
  signPackage(c, R"({"package":"pkg-c","safety_priority":"mid"})", nullptr, true);
  // The missing package stands second in a list of four. The packages after it must still be
  // verified and reported in order, while the whole run ends with status 1.
  auto r = verify({"--packages", c + ";" + work_ / "missing.deb" + ";" + a + ";" + b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kOk) + "pkg-c mid\n" + kOk + "pkg-a high\n" + kOk + "pkg-b low\n");
  EXPECT_EQ(r.err, work_ / "missing.deb: no such file\n");
  EXPECT_THAT(calls(), ElementsAre("RequestElfSendPermission|pkg-c|mid",
                                   "RequestElfSendPermission|pkg-a|high",
                                   "RequestElfSendPermission|pkg-b|low"));
}

TEST_F(CraftedE2E, PackageFailures) {
  startManager();
  auto good = package("good");
  signPackage(good, R"({"package":"good","safety_priority":"high"})");
  // Holds the line with its line feed, as it appears on standard output. The rows below cut off
  // that last character to quote the same text in parentheses on standard error.
  std::string compare = "[ERR] pkcs#7: failed to compare code digest\n";

  // The data member changed after signing.
  auto tampered = package("tampered");
  signPackage(tampered, R"({"package":"tampered"})");
  {
    TempDir t;
    // The suffix after data.tar depends on the compression used, so the member is found by its
    // prefix. One byte is appended and the member is put back under the same name, leaving the
    // "sign" member as it was.
    auto members = arMembers(tampered);
    std::string data;
    for (const auto& m : members) {
      if (m.starts_with("data.tar")) data = m;
    }
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(run({"ar", "x", tampered, data}, t.path()).status, 0);
    ASSERT_EQ(
        sh("printf x >> '" + data + "' && ar r '" + tampered + "' '" + data + "'", t.path()).status,
        0);
  }
  // The "sign" member of one package attached to another.
  auto moved = package("moved", "other data\n");
  {
    TempDir t;
    ASSERT_EQ(run({"ar", "x", good, "sign"}, t.path()).status, 0);
    ASSERT_EQ(run({"ar", "r", moved, "sign"}, t.path()).status, 0);
  }
  // Here the signature and the digest are in order and only the properties are wrong. The next
  // package has valid JSON, but its name is a number where a string is needed.
  auto notJson = package("notjson");
  signPackage(notJson, "this is not json");
  auto number = package("number");
  signPackage(number, R"({"package":42,"safety_priority":"high"})");
  auto legacy = package("legacy");
  signPackage(legacy, R"({"package":"legacy"})", nullptr, false, "sign.tar.gz");
  auto unsignedPkg = package("unsigned");
  auto noPem = package("nopem");
  {
    TempDir t;
    // The member has the right name but holds no PEM text, which has to be told apart from a
    // package without the member.
    writeFile(t / "sign", "no pem here");
    ASSERT_EQ(run({"ar", "r", noPem, "sign"}, t.path()).status, 0);
  }

  struct Row {
    const char* what;
    std::string path;
    std::string out;  // "-": checked by prefix below
    std::string err;  // the tool's line naming the input and the cause
  } rows[] = {
      {"tampered data member", tampered, std::string(kOk) + compare,
       tampered + ": the signature does not match the package's control and data members (" +
           compare.substr(0, compare.size() - 1) + ")\n"},
      {"sign member moved", moved, std::string(kOk) + compare,
       moved + ": the signature does not match the package's control and data members (" +
           compare.substr(0, compare.size() - 1) + ")\n"},
      {"properties not JSON", notJson, "-", ""},
      {"package as a number", number, "-", ""},
      {"only sign.tar.gz", legacy, "",
       legacy + ": the package carries only a legacy signature, which is not verified\n"},
      {"no sign member", unsignedPkg, "", unsignedPkg + ": the package is not signed\n"},
      {"no PEM block", noPem, "", noPem + ": the package's signature member holds no signature\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = verify({"--packages", row.path});
    EXPECT_EQ(r.status, 1);
    // The wording of the decoding error is not pinned. These rows check its shape instead: after
    // the success line there is exactly one more line, and it is not blank.
    if (row.out == "-") {
      EXPECT_THAT(r.err, StartsWith(row.path + ": the security properties cannot be read: "));
      // One decoding error line after the success line of the signature.
      ASSERT_THAT(r.out, StartsWith(kOk));
      auto rest = r.out.substr(std::string(kOk).size());
      EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
      EXPECT_GT(rest.size(), 1u);
    } else {
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.err, row.err);
    }
  }
  // The manager ran during all rows, so this shows that none of the failing packages reached it.
  EXPECT_TRUE(calls().empty());
  // The package whose signature was copied still verifies, so the failure of the "moved" row comes
  // from the copy and not from the signature.
  auto r = verify({"--packages", good});
  EXPECT_EQ(r.out, std::string(kOk) + "good high\n");
  EXPECT_EQ(r.status, 0);
}

// What a script sees: the exit status, and a line that names every input
// that did not verify without a line of its own. The lines of the flows
// themselves stay as they are.
TEST_F(CraftedE2E, ExitStatusesAndALineForEveryInput) {
  startManager();
  auto good = package("good"), good2 = package("good2");
  signPackage(good, R"({"package":"good","safety_priority":"high"})");
  signPackage(good2, R"({"package":"good2","safety_priority":"low"})");
  const std::string compare = "[ERR] pkcs#7: failed to compare code digest\n";
  // A member changed after signing, control or data.
  auto tamper = [&](const std::string& name, const std::string& member) {
    // The package is signed first and changed afterwards. The member argument is a prefix,
    // "data.tar" or "control.tar", so the same steps cover both members that the signature
    // protects.
    auto p = package(name);
    signPackage(p, R"({"package":")" + name + R"(","safety_priority":"x"})");
    TempDir t;
    std::string file;
    for (const auto& m : arMembers(p)) {
      if (m.starts_with(member)) file = m;
    }
    // EXPECT and not ASSERT, because the lambda returns the package path.
    EXPECT_EQ(run({"ar", "x", p, file}, t.path()).status, 0);
    EXPECT_EQ(sh("printf x >> '" + file + "' && ar r '" + p + "' '" + file + "'", t.path()).status,
              0);
    return p;
  };
  auto data = tamper("tdata", "data.tar"), control = tamper("tcontrol", "control.tar");
  auto unsignedPkg = package("plain");
  fs::copy_file("/bin/true", work_ / "true");
  writeFile(work_ / "true.pem",
            pemFor(codeData(work_ / "true"),
                   boundTo(work_ / "true", R"({"package":"t","safety_priority":"p"})")));
  // The signature is made from the plain program and then added as a section. This works because a
  // new section that is not loaded leaves the signed code data unchanged.
  ASSERT_EQ(
      run({"objcopy", "--add-section", ".sig=true.pem", "true", "true.sig"}, work_.path()).status,
      0);
  // One byte of the signed code changed.
  ASSERT_EQ(
      sh("cp true.sig code.sig && python3 - <<'EOF'\n"
         "import subprocess\n"
         "out=subprocess.run(['readelf','-SW','code.sig'],capture_output=True,text=True).stdout\n"
         "off=[int(l.split()[4],16) for l in out.splitlines() if ' .text ' in l][0]\n"
         "b=bytearray(open('code.sig','rb').read()); b[off+16]^=0xff\n"
         "open('code.sig','wb').write(b)\nEOF",
         work_.path())
          .status,
      0);

  // In each row, out is the whole of standard output and calls lists only what this one run adds.
  // Packages are announced with RequestElfSendPermission, single ELF files with
  // TestRequestElfSendPermission, and failing inputs not at all.
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::vector<std::string> calls;
  } rows[] = {
      {"two good packages",
       {"--packages", good + ";" + good2},
       std::string(kOk) + "good high\n" + kOk + "good2 low\n",
       0,
       {"RequestElfSendPermission|good|high", "RequestElfSendPermission|good2|low"}},
      {"two packages as separate arguments",
       {"--packages", good, good2},
       std::string(kOk) + "good high\n" + kOk + "good2 low\n",
       0,
       {"RequestElfSendPermission|good|high", "RequestElfSendPermission|good2|low"}},
      {"packages as arguments alone",
       {good2},
       std::string(kOk) + "good2 low\n",
       0,
       {"RequestElfSendPermission|good2|low"}},
      {"one good, one bad in one list",
       {"--packages", data + ";" + good},
       std::string(kOk) + compare + kOk + "good high\n",
       1,
       {"RequestElfSendPermission|good|high"}},
      {"tampered data member", {"--packages", data}, std::string(kOk) + compare, 1, {}},
      {"tampered control member", {"--packages", control}, std::string(kOk) + compare, 1, {}},
      {"unsigned package", {"--packages", unsignedPkg}, "", 1, {}},
      {"missing path", {"--packages", work_ / "gone.deb"}, "", 1, {}},
      {"directory", {"--packages", work_ / "root-good"}, "", 1, {}},
      {"signed program",
       {"-f", work_ / "true.sig"},
       std::string(kOk) + "t p\n",
       0,
       {"TestRequestElfSendPermission|t|p"}},
      {"tampered program code", {"-f", work_ / "code.sig"}, std::string(kOk) + compare, 1, {}},
      {"unsigned program", {"-f", work_ / "true"}, "check elf sign version failed\n", 1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The manager's list still holds the calls of earlier rows. Its size before the run marks
    // where this row's own calls begin.
    auto before = calls().size();
    auto r = verify(row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.status, row.status);
    // Stored once because calls() builds a new vector each time, and the two iterators below have
    // to come from the same one.
    auto all = calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              row.calls);
  }

  // Trust: a root that is not in the store, and no store at all.
  const std::string store = "the trust store /usr/share/ca-certificates/quorin/certs";
  // The SM2 root stays in the store for now. The store is therefore not empty, and the complaint
  // is about this signer and not about the store.
  fs::remove(trust_ / "certs/rsa.crt");
  auto r = verify({"--packages", good});
  EXPECT_EQ(r.out, "verify failed!\n");
  EXPECT_EQ(r.err, good + ": the signer's certificate is not trusted by " + store + "\n");
  EXPECT_EQ(r.status, 1);
  // With the second root gone, the directory exists but holds no certificate, and the message
  // changes accordingly. The package is signed with RSA like the one before, so only the state of
  // the store differs.
  fs::remove(trust_ / "certs/sm2.crt");
  r = verify({"--packages", good2});
  EXPECT_EQ(r.out, "verify failed!\n");
  EXPECT_EQ(r.err, good2 + ": " + store + " holds no certificates (*.crt)\n");
  EXPECT_EQ(r.status, 1);
  r = verify({"-f", work_ / "true.sig"});
  EXPECT_EQ(r.out, "verify failed!\n");
  EXPECT_EQ(r.err, work_ / "true.sig: " + store + " holds no certificates (*.crt)\n");
  EXPECT_EQ(r.status, 1);
}

// Every input that fails gets one line on standard error naming it and the
// cause: which trust store, which dates, which content. The verification's
// own lines stay on standard output as they were.
TEST_F(CraftedE2E, FailuresNameTheirCause) {
  startManager();
  const std::string store = "the trust store /usr/share/ca-certificates/quorin/certs";
  auto otherRoot = identity(devsign::KeyType::kRsa, {.commonName = "Other Root", .ca = true});
  auto stranger =
      identity(devsign::KeyType::kRsa,
               {.commonName = "Stranger", .policies = {devsign::kPolicyType2}}, &otherRoot);
  // Valid through 2020 only.
  auto expired = identity(devsign::KeyType::kRsa,
                          {.commonName = "Expired Signer",
                           .notBefore = 1577836800,
                           .notAfter = 1609459200,
                           .policies = {devsign::kPolicyType2}},
                          &rsaRoot_);
  // Every package here carries the same properties, so a successful run prints "p high" whatever
  // the package file is called.
  const std::string props = R"({"package":"p","safety_priority":"high"})";
  auto untrusted = package("untrusted");
  signPackage(untrusted, props, &stranger);
  auto good = package("good");
  signPackage(good, props);
  auto old = package("old");
  // The certificate's notAfter, 1609459200, is 2021-01-01 00:00 UTC, which is the date the
  // expected messages name.
  signPackage(old, props, &expired);
  auto stamped = package("stamped");
  // The time-stamp is made during the test, years after the certificate expired. It proves that
  // the signing came too late, so this package is refused, while the same signer without a
  // time-stamp only causes a warning.
  signPackage(stamped, props, &expired, true);
  auto unsignedPkg = package("plain");
  // Properties bound to another package, signed over this one.
  auto misbound = package("misbound");
  {
    TempDir t;
    auto digestOf = [&](const std::string& deb) {
      auto p = deb::Package::open(deb);
      EXPECT_TRUE(p);
      auto d = p->packageDigest(t / "ar");
      EXPECT_TRUE(d);
      return Bytes(*d);
    };
    // The signature is made over this package's own digest and so passes the digest comparison.
    // Only the binding inside the properties points to the other package, which makes the later
    // binding check the one that fails.
    auto mine = digestOf(misbound), theirs = digestOf(good);
    auto bound = binding::bind(props, binding::forPackage(asText(theirs)));
    ASSERT_TRUE(bound);
    writeFile(t / "sign", pemFor(mine, *bound));
    ASSERT_EQ(run({"ar", "r", misbound, "sign"}, t.path()).status, 0);
  }
  fs::copy_file("/bin/true", work_ / "true");

  const std::string noStamp = "; no time-stamp vouches for the signing time\n";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // a regular expression
    int status;
    // False by default, so that only the row about a missing store has to name it.
    bool storeMissing = false;
  } rows[] = {
      {"signer from another root",
       {untrusted},
       "verify failed!\n",
       untrusted + ": the signer's certificate is not trusted by " + store + "\n",
       1},
      {"trust store missing",
       {good},
       "verify failed!\n",
       good + ": " + store + " cannot be read: No such file or directory\n",
       1,
       true},
      {"expired, no time-stamp",
       {old},
       std::string(kOk) + "p high\n",
       old + ": warning: the signing certificate expired on 2021-01-01" + noStamp,
       0},
      {"expired, time-stamped now",
       {stamped},
       "",
       stamped +
           ": the signing certificate expired on 2021-01-01, before the time-stamped signing time "
           "20[0-9-]+ [0-9:]+ UTC\n",
       1},
      {"bound to another package",
       {misbound},
       std::string(kOk) + "[ERR] properties: bound to other content\n",
       misbound +
           ": the security properties are bound to other content: their binding digest does not "
           "match this package\n",
       1},
      {"unsigned package", {unsignedPkg}, "", unsignedPkg + ": the package is not signed\n", 1},
      {"unsigned ELF file",
       {"-f", work_ / "true"},
       "check elf sign version failed\n",
       work_ / "true: the ELF file is not signed\n",
       1},
  };
  // The err column is a regular expression that must match the whole of standard error, so an
  // extra line fails the row. The other columns are compared literally.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto before = calls().size();
    std::vector<std::string> args = row.args;
    // Rows for packages give just the path, and the option is put in front here. Rows for ELF
    // files already begin with -f.
    if (args.front() != "-f") args.insert(args.begin(), "--packages");
    // An empty certificate directory in the environment leaves the store's path absent inside the
    // namespace, which is a different cause from a store that exists without certificates. This
    // run goes past verify(), so the check for files left behind does not apply to it.
    auto r = row.storeMissing
                 ? runVerifier({"", trust_ / "app", bus_.address(), trust_ / "tmp"}, args)
                 : verify(args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_THAT(r.err, ::testing::MatchesRegex(row.err));
    EXPECT_EQ(r.status, row.status);
    // One call for a verified input and none for a failed one. The expired certificate with a mere
    // warning counts as verified, so the manager is told about it.
    EXPECT_EQ(calls().size(), before + (row.status == 0 ? 1 : 0));
  }
}

// An input that claims gigabytes it does not store is refused before any
// of it is hashed, with one line that names it, and nobody is told. Real
// files are untouched by the rule, large ones with holes of their own too.
TEST_F(CraftedE2E, InputsThatAreMostlyHolesAreRefusedAtOnce) {
  startManager();
  const std::string props = R"({"package":"t","safety_priority":"p"})";
  // Signs the file in and writes the signed copy to out. sig.pem is overwritten each time, so the
  // section has to be added before the next signature is made.
  auto sign = [&](const std::string& in, const std::string& out) {
    writeFile(work_ / "sig.pem", pemFor(codeData(work_ / in), boundTo(work_ / in, props)));
    ASSERT_EQ(run({"objcopy", "--add-section", ".sig=sig.pem", in, out}, work_.path()).status, 0);
  };
  fs::copy_file("/bin/true", work_ / "true");
  sign("true", "true.sig");
  // The signed code now reaches to the end of a 16 GiB file, all hole.
  copyFile(work_ / "true.sig", work_ / "huge.sig");
  // The cast comes before the shift because 16 << 30 does not fit a 32-bit int. The result is
  // 17179869184, the length the expected message quotes.
  claimHugeCodeSegment(work_ / "huge.sig", std::uint64_t(16) << 30);
  auto good = package("good");
  signPackage(good, R"({"package":"good","safety_priority":"high"})");
  copyFile(good, work_ / "huge.deb");
  // The file is extended without writing data, so the added length takes up next to no storage
  // while the package now claims 16 GiB.
  fs::resize_file(work_ / "huge.deb", std::uint64_t(16) << 30);
  // Past the 64 MiB every file may claim, with 8 MiB of its zeros made
  // into holes: far from half of it.
  ASSERT_EQ(sh("head -c 75497472 /dev/urandom >payload && head -c 8388608 /dev/zero >zeros && "
               "objcopy --add-section .payload=payload --add-section .zeros=zeros true big",
               work_.path())
                .status,
            0);
  // The program now carries 72 MiB of random bytes and 8 MiB of zeros. Random data cannot turn
  // into holes, so about a tenth of the file can become one.
  sign("big", "big.sig");
  ASSERT_EQ(run({"cp", "--sparse=always", work_ / "big.sig", work_ / "sparse.sig"}).status, 0);
  // The same copy of a small program: runs of zeros may become holes here too, and it must still
  // verify.
  ASSERT_EQ(run({"cp", "--sparse=always", work_ / "true.sig", work_ / "sparse-true.sig"}).status,
            0);

  // The length is known, 16 times 1073741824 bytes. The stored amount depends on the filesystem,
  // so the pattern accepts any number there.
  const std::string holes = ": the file is mostly holes: 17179869184 bytes long, [0-9]+ stored\n";
  struct Row {
    std::vector<std::string> args;
    std::string out;  // a regular expression
    int status;
    std::vector<std::string> calls;
  } rows[] = {
      {{"-f", work_ / "huge.sig"}, work_ / "huge.sig" + holes, 1, {}},
      {{"--packages", work_ / "huge.deb"}, work_ / "huge.deb" + holes, 1, {}},
      {{"-f", work_ / "sparse.sig"},
       std::string(kOk) + "t p\n",
       0,
       {"TestRequestElfSendPermission|t|p"}},
      {{"-f", work_ / "sparse-true.sig"},
       std::string(kOk) + "t p\n",
       0,
       {"TestRequestElfSendPermission|t|p"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    auto before = calls().size();
    // Taken right before the run. The limit of ten seconds is generous for a refusal from the
    // file's size, while hashing 16 GiB would in general take longer.
    const auto start = std::chrono::steady_clock::now();
    auto r = verify(row.args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The tool's line naming the input: on standard error.
    EXPECT_THAT(row.status == 0 ? r.out : r.err, ::testing::MatchesRegex(row.out));
    EXPECT_EQ(r.status, row.status);
    auto all = calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              row.calls);
  }
}

// The properties spell the key safetyPriority, and the tool reads only safety_priority. The
// package still verifies, with an empty priority: the output line ends in a space and the call has
// an empty last argument.
TEST_F(CraftedE2E, SafetyPriorityUnderAnotherKey) {
  startManager();
  auto p = package("camel");
  signPackage(p, R"({"package":"camel","safetyPriority":"high"})");
  auto r = verify({"--packages", p});
  EXPECT_EQ(r.out, std::string(kOk) + "camel \n");
  EXPECT_THAT(calls(), ElementsAre("RequestElfSendPermission|camel|"));
}

TEST_F(CraftedE2E, PermissionManagerFailures) {
  auto a = package("pa"), b = package("pb");
  signPackage(a, R"({"package":"pa","safety_priority":"1"})");
  signPackage(b, R"({"package":"pb","safety_priority":"2"})");
  const std::string list = a + ";" + b;
  // The expected output for two packages when the manager does not accept them. Each package has
  // its success line, then the error, the properties line and the same error again, so err appears
  // four times in all.
  auto twice = [&](const std::string& err) {
    return std::string(kOk) + err + "\npa 1\n" + err + "\n" + kOk + err + "\npb 2\n" + err + "\n";
  };

  // No bus at all: each package tries to connect again.
  auto noBus = verify({"--packages", list}, "", bus_.deadAddress());
  // The exact wording comes from the bus library, so it is taken from the first line after the
  // success line. It is then checked for a telling part and put into the full expected output,
  // which proves that all four places say the same.
  auto first = noBus.out.substr(std::string(kOk).size());
  std::string err = first.substr(0, first.find('\n'));
  EXPECT_THAT(err, HasSubstr("system bus"));
  EXPECT_EQ(noBus.out, twice(err));
  // Verified but not taken by the manager: not a success.
  EXPECT_EQ(noBus.status, 1);

  // A bus without the manager.
  auto absent = verify({"--packages", list});
  first = absent.out.substr(std::string(kOk).size());
  err = first.substr(0, first.find('\n'));
  EXPECT_THAT(err, HasSubstr("org.quorin.PermissionManager"));
  EXPECT_EQ(absent.out, twice(err));

  // Started only now, because the two runs above need a bus without the manager on it.
  startManager();
  answer_ = Answer::kErrorWithMessage;
  EXPECT_EQ(verify({"--packages", list}).out, twice("permission denied"));
  answer_ = Answer::kErrorBare;
  EXPECT_EQ(verify({"--packages", list}).out, twice("org.quorin.PermissionManager.Error.Bare"));
  answer_ = Answer::kValue;
  auto value = verify({"--packages", list});
  first = value.out.substr(std::string(kOk).size());
  err = first.substr(0, first.find('\n'));
  EXPECT_THAT(err, HasSubstr("length mismatch"));
  EXPECT_EQ(value.out, twice(err));
  // Three runs with the manager present, two packages each. An error reply does not keep the tool
  // from asking again for the next package.
  EXPECT_EQ(calls().size(), 6u);
}

TEST_F(CraftedE2E, ElfPlacements) {
  startManager();
  fs::copy_file("/bin/true", work_ / "true");
  fs::copy_file("/bin/false", work_ / "false");
  // Taken from the untouched copies, before any section is added, because that is the content the
  // signatures are made over.
  auto trueCode = codeData(work_ / "true");
  auto falseCode = codeData(work_ / "false");

  // A ".sig" section.
  writeFile(work_ / "true.pem",
            pemFor(trueCode,
                   boundTo(work_ / "true", R"({"package":"coreutils","safety_priority":"p1"})")));
  ASSERT_EQ(
      run({"objcopy", "--add-section", ".sig=true.pem", "true", "true.sig"}, work_.path()).status,
      0);
  // A relative name with the working directory set, where the later runs use full paths, so both
  // ways of naming a file are covered.
  auto r = verify({"-f", "true.sig"}, work_.path());
  EXPECT_EQ(r.out, std::string(kOk) + "coreutils p1\n");
  EXPECT_THAT(calls(), ElementsAre("TestRequestElfSendPermission|coreutils|p1"));

  // The same signature on another file.
  ASSERT_EQ(
      run({"objcopy", "--add-section", ".sig=true.pem", "false", "false.sig"}, work_.path()).status,
      0);
  // The signature is genuine and its signer trusted, hence the success line. The code of the other
  // program has another digest, and the run stops there.
  r = verify({"-f", work_ / "false.sig"});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] pkcs#7: failed to compare code digest\n");

  // Appended after a file without sections, SM2 with a time-stamp token.
  ASSERT_EQ(sh("python3 - <<'EOF'\n"
               "import struct\n"
               "b=bytearray(open('false','rb').read())\n"
               "b[0x28:0x30]=struct.pack('<Q',0)\n"
               "b[0x3c:0x40]=struct.pack('<HH',0,0)\n"
               "open('false.app','wb').write(b)\nEOF",
               work_.path())
                .status,
            0);
  // Read after the section table was removed and before anything is appended, so the signature
  // describes the file in its final form without the signature.
  auto appCode = codeData(work_ / "false.app");
  {
    // The signature is computed completely before the file is opened for appending, since the
    // binding digest is read from the same file. The enclosing block closes the stream, so the
    // tool sees all the bytes.
    const std::string pem =
        pemFor(appCode,
               boundTo(work_ / "false.app", R"({"package":"appended","safety_priority":"p2"})",
                       elf::Placement::Appended),
               &sm2Leaf_, true);
    // Behind a line feed, as the signing tool appends it.
    std::ofstream out(work_ / "false.app", std::ios::app | std::ios::binary);
    out << '\n' << pem;
  }
  r = verify({"-f", work_ / "false.app"});
  EXPECT_EQ(r.out, std::string(kOk) + "appended p2\n");

  // Properties that are not JSON: the decoding error twice.
  writeFile(work_ / "bad.pem", pemFor(trueCode, "{not json"));
  ASSERT_EQ(
      run({"objcopy", "--add-section", ".sig=bad.pem", "true", "true.bad"}, work_.path()).status,
      0);
  r = verify({"-f", work_ / "true.bad"});
  ASSERT_THAT(r.out, StartsWith(kOk));
  auto rest = r.out.substr(std::string(kOk).size());
  // Takes the first line with its line feed. The comparison that follows then demands exactly two
  // equal lines without pinning their wording.
  auto line = rest.substr(0, rest.find('\n') + 1);
  EXPECT_EQ(rest, line + line);

  // A ".sig" section without a PEM block.
  writeFile(work_ / "junk", "junk");
  ASSERT_EQ(
      run({"objcopy", "--add-section", ".sig=junk", "true", "true.junk"}, work_.path()).status, 0);
  EXPECT_EQ(verify({"-f", work_ / "true.junk"}).out, "extract sign file failed!\n");

  // Only the two inputs that verified appear. The foreign signature, the unreadable properties and
  // the section without PEM text caused no call.
  EXPECT_THAT(calls(), ElementsAre("TestRequestElfSendPermission|coreutils|p1",
                                   "TestRequestElfSendPermission|appended|p2"));
}

TEST_F(CraftedE2E, ChunkedSignatureOverSeveralChunks) {
  startManager();
  // Two executable segments whose table order is not their file order, so
  // the code data (4 chunks, the last of 103 bytes) crosses both a segment
  // end and chunk ends at unaligned places.
  constexpr std::uint64_t kFirst = (1 << 20) + 3, kSecond = (2 << 20) + 100, kAt = 64 + 2 * 56;
  // The two sizes are 1048579 and 2097252 bytes, 3145831 together, which is three chunks of
  // 1048576 and 103 bytes over.
  Bytes code(kFirst + kSecond);
  // i * 7 alone repeats every 256 bytes and would make all full chunks equal. The i / 251 part
  // shifts the pattern, so chunks read in the wrong order give a different result.
  for (std::size_t i = 0; i < code.size(); ++i)
    code[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::string path = work_ / "big";
  // The code follows the headers directly. kAt is 176, the 64-byte ELF header plus two program
  // headers of 56 bytes, and the offsets are right only while exactly two segments are listed. The
  // segment stored second is listed first, so its bytes also come first in the code data.
  writeBytes(path, makeElf({.segments = {{.offset = kAt + kFirst, .filesz = kSecond},
                                         {.offset = kAt, .filesz = kFirst}},
                            .sectionTable = false,
                            .trailer = code}));
  devsign::SignOptions opts;
  opts.properties =
      boundTo(path, R"({"package":"big","safety_priority":"p3"})", elf::Placement::Appended);
  // The code data is read before the signature is appended. The last argument asks for a signature
  // by chunks, which is what this test is about.
  auto der = devsign::signData(rsaLeaf_, codeData(path), opts, /*chunkSigner=*/true);
  ASSERT_TRUE(der) << der.error().message();
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << '\n' << devsign::toPem(*der);
  }
  EXPECT_EQ(verify({"-f", path}).out, std::string(kOk) + "big p3\n");

  // One byte of the last chunk: the end of the segment listed second.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // This is 50 bytes before the end of the segment listed second, hence also of the code data:
    // position 3145781, past the third chunk's end at 3145728. The pattern gives 0x08 there, so
    // writing 0xff does change the byte.
    f.seekp(static_cast<std::streamoff>(kAt + kFirst - 50));
    f.put('\xff');
  }
  // The signature is still good, hence the first line. A mismatch in a chunk has a message of its
  // own, unlike the digest comparison used for other signatures.
  EXPECT_EQ(verify({"-f", path}).out, std::string(kOk) + "compare Signature different\n");
  EXPECT_THAT(calls(), ElementsAre("TestRequestElfSendPermission|big|p3"));
}

TEST_F(CraftedE2E, LegacySectionsVerifySilently) {
  startManager();
  fs::copy_file("/bin/true", work_ / "true");
  auto code = codeData(work_ / "true");
  auto d1 = ossl::digestOf("SHA256", code);
  ASSERT_TRUE(d1);
  // The legacy format signs text and not the digest itself: 64 lower-case hex digits and a closing
  // zero byte, 65 bytes in all. openssl then hashes this message once more when it signs.
  std::string message = ossl::hexLower(*d1);
  message.push_back('\0');
  writeFile(work_ / "msg", message);
  auto keyPem = devsign::keyPem(rsaLeaf_.key.get());
  auto certPem = devsign::certPem(rsaLeaf_.cert.get());
  ASSERT_TRUE(keyPem && certPem);
  writeFile(work_ / "leaf.key", *keyPem);
  writeFile(work_ / "leaf.pem", *certPem);
  // The same signature and certificate go into both programs. It was made from the code of the
  // first, so the second serves as the mismatching case below.
  ASSERT_EQ(sh("openssl dgst -sha256 -sign leaf.key -out msg.sig msg && "
               "objcopy --add-section .quorin.sig=msg.sig --add-section .quorin.cert=leaf.pem "
               "true true.legacy && "
               "objcopy --add-section .quorin.sig=msg.sig --add-section .quorin.cert=leaf.pem "
               "/bin/false false.legacy",
               work_.path())
                .status,
            0);
  // The legacy sections sign the code alone: refused unless unbound
  // signatures are allowed for a migration.
  auto r = verify({"-f", work_ / "true.legacy"});
  EXPECT_EQ(r.out,
            "[ERR] elf: the legacy signature sections bind no properties and leave everything but "
            "the code unsigned (re-sign the file)\n");
  EXPECT_EQ(r.status, 1);
  // Success is silent here. These sections carry no properties, so there is no line to print and
  // nothing to tell the manager.
  r = verify({"--allow-unbound", "-f", work_ / "true.legacy"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  // Someone else's code under the same signature: the verifier's own error.
  r = verify({"--allow-unbound", "-f", work_ / "false.legacy"});
  // Only the number of lines is checked, since the text comes from the verifier and is not pinned
  // here.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.status, 1);
  // A certificate outside the trust store.
  fs::remove(trust_ / "certs/rsa.crt");
  // Allowing unbound signatures does not relax the check of the signer: with the root removed, the
  // same file that passed above is refused.
  r = verify({"--allow-unbound", "-f", work_ / "true.legacy"});
  EXPECT_EQ(r.out, "the legacy signing certificate is not trusted\n");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quorin::test
