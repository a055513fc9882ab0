// What the signing tool signs, the verifier accepts: real programs of every
// Debian release architecture, the shapes other toolchains give, and
// malformed files, signed against the development signing service and
// judged by quorin-security-inspect against the service's root. A file the
// signer cannot sign so that it verifies is refused and left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "dev_service.h"
#include "elf_samples.h"
#include "pkg/elf/elf.h"
#include "sign_fixture.h"
#include "test_util.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

constexpr char kProperties[] = R"({"package":"roundtrip","safety_priority":"PRIORITY_LOW"})";

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(fx_.path("sign.yaml"), "host: " + svc_.url() + "\ncert: \"" +
                                         DevSigningService::certNumber(devsign::KeyType::kRsa, 2) +
                                         "\"\nappid: \"" + svc_.appid() + "\"\nsecret: \"" +
                                         svc_.secret() + "\"\n");
    fs::create_directories(store_ / "certs");
    fs::copy_file(svc_.rsaRootCert(), store_ / "certs/root-rsa.crt");
  }

  // The signer on a package in the fixture's directory, properties bound.
  RunResult sign(const std::string& deb) {
    return fx_.sign({"-f", deb, "--conf", "sign.yaml", "-tsa", "-1", "--extend", kProperties});
  }

  // The inspection tool's verdict on every ELF file under root: path ->
  // "verified" or the verdict and its reason.
  std::map<std::string, std::string> verdicts(const std::string& root) {
    auto r = run({QUORIN_SECURITY_INSPECT_BIN, "--recursive", "--json", "--trust-store",
                  store_.path(), root});
    std::map<std::string, std::string> out;
    for (const auto& line : lines(r.out)) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("path")) continue;
      std::string v = j["verdict"].get<std::string>();
      if (j["reason"].is_string()) v += ": " + j["reason"].get<std::string>();
      out[fs::relative(j["path"].get<std::string>(), root)] = v;
    }
    return out;
  }

  // Expects every ELF file under root to verify; returns how many there
  // are.
  int expectAllVerify(const std::string& root) {
    int n = 0;
    for (const auto& [path, verdict] : verdicts(root)) {
      EXPECT_EQ(verdict, "verified") << path;
      ++n;
    }
    return n;
  }

  DevSigningService svc_;
  SignFixture fx_;
  TempDir store_;
};

// busybox-static and coreutils of every release architecture: the
// archive's own packages re-signed, every ELF file in them verifying, and
// busybox still running under the architecture's emulator.
TEST_F(RoundTrip, EveryReleaseArchitecture) {
  const std::map<std::string, std::vector<std::string>> archs = {
      {"amd64", {}},
      {"arm64", {"qemu-aarch64-static"}},
      {"armel", {"qemu-arm-static"}},
      {"armhf", {"qemu-arm-static"}},
      {"i386", {"qemu-i386-static"}},
      {"mips64el", {"qemu-mips64el-static"}},
      {"mipsel", {"qemu-mipsel-static"}},
      {"ppc64el", {"qemu-ppc64le-static"}},
      {"s390x", {"qemu-s390x-static"}},
  };
  TempDir dl;
  for (const auto& [arch, runner] : archs) {
    SCOPED_TRACE(arch);
    const std::string into = dl / arch;
    fs::create_directories(into);
    std::vector<std::string> argv = {"apt-get", "download", "busybox-static:" + arch,
                                     "coreutils:" + arch};
    // The C library of two (its loader and its hundreds of modules take
    // long to sign under the sanitizers): one with 4 KiB pages and one whose
    // kernels use 64 KiB pages.
    if (arch == "amd64" || arch == "ppc64el") argv.push_back("libc6:" + arch);
    auto got = run(argv, into);
    if (got.status != 0)
      GTEST_SKIP() << "the archive cannot be reached for " << arch << ": " << got.err;
    int files = 0;
    for (const auto& e : fs::directory_iterator(into)) {
      const std::string name = arch + "-" + e.path().filename().string();
      fs::copy_file(e.path(), fx_.path(name));
      auto r = sign(name);
      ASSERT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
      const std::string out = fx_.path(arch + "-x/" + e.path().filename().string());
      fs::create_directories(out);
      ASSERT_EQ(run({"dpkg-deb", "-x", fx_.path("signed_" + name), out}).status, 0);
      files += expectAllVerify(out);
    }
    EXPECT_GT(files, 90);
    // The signed busybox still runs.
    std::string busybox;
    for (const auto& e : fs::recursive_directory_iterator(fx_.path(arch + "-x"))) {
      if (e.path().filename() == "busybox" && e.is_regular_file()) busybox = e.path();
    }
    ASSERT_FALSE(busybox.empty());
    std::vector<std::string> command = runner;
    command.insert(command.end(), {busybox, "echo", "signed"});
    auto ran = run(command);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "signed\n");
  }
}

// The cross-built programs (ppc64 of the ELFv1 ABI, RISC-V 64, 32-bit
// big-endian MIPS, 2 MiB segments, ...), a relocatable object and GPU code
// whose program header table lies in a segment at address 0, in one
// package: all verify, the programs still run.
TEST_F(RoundTrip, ShapesOfOtherToolchains) {
  TempDir work;
  std::vector<PackageFile> files;
  for (const auto& s : elfSamples()) {
    files.push_back({"usr/lib/shapes/" + s.name, readFile(s.path), "root:root", 0755});
  }
  auto object = compileC(work.path(), "object.o", "gcc", {"-c"}, kHelloC);
  ASSERT_TRUE(object.ok()) << object.error().message();
  files.push_back({"usr/lib/shapes/object.o", readFile(*object)});
  files.push_back(
      {"usr/lib/shapes/gpu-kernel.cubin", readFile(sourcePath("tests/data/gpu-kernel.cubin"))});
  buildDeb(work / "root", fx_.path("shapes.deb"), "shapes", files);
  auto r = sign("shapes.deb");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = fx_.path("x");
  ASSERT_EQ(run({"dpkg-deb", "-x", fx_.path("signed_shapes.deb"), out}).status, 0);
  EXPECT_EQ(expectAllVerify(out), static_cast<int>(files.size()));

  auto cubin = openElf(out + "/usr/lib/shapes/gpu-kernel.cubin");
  ASSERT_TRUE(cubin);
  EXPECT_EQ(cubin->placement(), elf::Placement::Appended);
  for (const auto& s : elfSamples()) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> argv = s.runner;
    argv.push_back(out + "/usr/lib/shapes/" + s.name);
    auto ran = run(argv);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "hello from a signed program\n");
  }
}

// Files with a few header bytes changed at random (a fixed seed): each
// either signs and then verifies, or is refused with the line that names
// it and keeps every byte. Signed in process, one file at a time, as the
// walk signs them.
TEST_F(RoundTrip, MalformedFilesVerifyOrStayAsTheyWere) {
  sign::setRequestOptions({-1, kProperties});
  const sign::SignConfig cfg{svc_.url(), DevSigningService::certNumber(devsign::KeyType::kRsa, 2),
                             svc_.appid(), svc_.secret()};
  TempDir signedDir, work;
  std::mt19937_64 rng(28);
  int signedCount = 0, refused = 0;
  for (const char* sample : {"native-pie", "mips-static", "ppc64-static"}) {
    const Bytes orig = readBytes(elfSample(sample).path);
    auto eb = openElf(elfSample(sample).path);
    ASSERT_TRUE(eb);
    for (int i = 0; i < 40; ++i) {
      Bytes b = orig;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
        // The ELF header, the program header table or anywhere.
        const std::uint64_t region = rng() % 3;
        const std::uint64_t at = region == 0   ? rng() % 64
                                 : region == 1 ? (eb->phoff() + rng() % 256) % b.size()
                                               : rng() % b.size();
        b[at] = rng() % 4 == 0 ? 0 : static_cast<std::uint8_t>(rng());
      }
      const std::string path = writeBytes(work / "file", b);
      if (!elf::isElfFile(path)) continue;  // not an ELF file: never touched
      const std::string name = std::string(sample) + "-" + std::to_string(i);
      ::testing::internal::CaptureStdout();
      auto s = sign::clientSign(path, cfg, nullptr, name);
      const std::string said = ::testing::internal::GetCapturedStdout();
      if (s) {
        ++signedCount;
        fs::copy_file(path, signedDir / name);
        continue;
      }
      // Refused as unverifiable, or earlier (a layout the section insertion
      // refuses): either way nothing of it changed.
      EXPECT_EQ(readBytes(path), b) << name << " changed although refused: " << said;
      if (said.find(sign::kUnverifiablePrefix) != std::string::npos) {
        ++refused;
        EXPECT_THAT(said, HasSubstr(std::string(sign::kUnverifiablePrefix) + name + ": ")) << said;
      }
    }
  }
  EXPECT_GT(signedCount, 20);
  EXPECT_GT(refused, 0);
  expectAllVerify(signedDir.path());
}

}  // namespace
}  // namespace quorin::test
