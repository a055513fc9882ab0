// One real Debian package from the archive, signed end to end against the
// development signing service.
#include <gtest/gtest.h>

#include <filesystem>

#include "dev_service.h"
#include "elf_samples.h"
#include "pkg/deb/deb.h"
#include "pkg/elf/elf.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"
#include "sign_fixture.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The DER of a PEM text as openssl reads it (empty when it is not PKCS7).
std::string pkcs7Der(const std::string& pem, const TempDir& tmp) {
  // Both file names are the same for every call, so a second call with the same tmp overwrites the
  // first one's files.
  writeFile(tmp / "sig.pem", pem);
  auto r =
      run({"openssl", "pkcs7", "-in", tmp / "sig.pem", "-outform", "DER", "-out", tmp / "sig.der"});
  // The exit status decides and not the presence of the file: sig.der from an earlier call may
  // still be there when openssl refuses this text.
  return r.status == 0 ? readFile(tmp / "sig.der") : "";
}

std::string raw(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RealPackage, HelloFromTheArchiveSignedEndToEnd) {
  SignFixture fx;
  TempDir dl;
  auto got = run({"apt-get", "download", "hello"}, dl.path());
  // A failed download may only mean that the package lists are absent or out of date, so they are
  // refreshed once before the test gives up and skips.
  if (got.status != 0) {
    run({"apt-get", "update", "-qq"});
    got = run({"apt-get", "download", "hello"}, dl.path());
  }
  if (got.status != 0) GTEST_SKIP() << "the Debian archive cannot be reached: " << got.err;
  std::string deb;
  // The version in the file name is not known beforehand. The directory was empty before the
  // download, so the entry found is the package.
  for (const auto& e : fs::directory_iterator(dl.path())) deb = e.path();
  fs::copy_file(deb, fx.path("hello.deb"));

  DevSigningService svc;
  writeFile(fx.path("sign.yaml"), "host: " + svc.url() + "\ncert: \"" +
                                      DevSigningService::certNumber(devsign::KeyType::kRsa, 2) +
                                      "\"\nappid: \"" + svc.appid() + "\"\nsecret: \"" +
                                      svc.secret() + "\"\n");
  auto r = fx.sign({"-f", "hello.deb", "--conf", "sign.yaml", "-tsa", "-1"});
  ASSERT_EQ(r.status, 0) << r.out << svc.log();
  EXPECT_EQ(lines(r.out),
            (Lines{"0%", "10%", "30%", "60%", "90%", "100%", "success to sign the package"}));
  const std::string out = fx.path("signed_hello.deb");

  // With -R the control files land under DEBIAN, so the comparison below covers them along with
  // the installed files.
  ASSERT_EQ(run({"dpkg-deb", "-R", fx.path("hello.deb"), fx.path("in")}).status, 0);
  ASSERT_EQ(run({"dpkg-deb", "-R", out, fx.path("out")}).status, 0);
  TempDir tmp;
  int elves = 0;
  for (const auto& e : fs::recursive_directory_iterator(fx.path("in"))) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), fx.path("in"));
    const std::string before = e.path(), after = fx.path("out") + "/" + rel;
    SCOPED_TRACE(rel);
    if (!elf::isElfFile(before)) {
      // The checksum list has to differ, because the signed programs have new contents. It is
      // checked against the signed tree further down instead.
      if (rel != "DEBIAN/md5sums") {
        EXPECT_EQ(readFile(after), readFile(before));
      }
      continue;
    }
    ++elves;
    auto eb = test::openElf(after);
    ASSERT_TRUE(eb);
    ASSERT_EQ(eb->placement(), elf::Placement::Section);  // ordinary programs get a ".sig" section
    auto pem = eb->sectionData(".sig");
    ASSERT_TRUE(pem.ok());
    auto code = eb->codeData();
    ASSERT_TRUE(code.ok());
    auto orig = test::openElf(before);
    ASSERT_TRUE(orig);
    // The signature covers the code data, so adding the section must leave those bytes exactly as
    // they were in the unsigned program.
    EXPECT_EQ(*code, *orig->codeData());
    // The signature is PKCS#7 and carries the digest of the code data.
    std::string der = pkcs7Der(raw(*pem), tmp);
    ASSERT_FALSE(der.empty());
    // The digest is looked for as 32 raw bytes inside the DER. This shows what was signed, while
    // the signature itself is not verified here.
    EXPECT_NE(der.find(raw(*sha256::digest(*code))), std::string::npos);
  }
  // Without this, a package in which no ELF file was found would pass the loop with nothing
  // checked.
  EXPECT_GE(elves, 1);
  // The list names its files relative to the package root, so md5sum has to run inside the
  // unpacked tree.
  EXPECT_EQ(run({"md5sum", "-c", "DEBIAN/md5sums"}, fx.path("out")).status, 0);

  // The package signature covers the digest text of the signed package.
  auto work = sys::TempDir::create("arDeb_");
  auto package = deb::Package::open(out);
  ASSERT_TRUE(package.ok()) << package.error().message();
  auto text = package->packageDigest(work->path());
  ASSERT_TRUE(text.ok());
  auto sign = package->extract("sign");
  ASSERT_TRUE(sign.ok());
  std::string der = pkcs7Der(raw(*sign), tmp);
  ASSERT_FALSE(der.empty());
  EXPECT_NE(der.find(raw(*sha256::digest(*text))), std::string::npos);

  // Installed files still run.
  ASSERT_EQ(run({"dpkg-deb", "-x", out, fx.path("x")}).status, 0);
  auto hello = run({fx.path("x") + "/usr/bin/hello"});
  EXPECT_EQ(hello.status, 0);
  EXPECT_EQ(hello.out, "Hello, world!\n");
  EXPECT_EQ(fx.leftovers(), Lines{});
}

}  // namespace
}  // namespace quorin::test
