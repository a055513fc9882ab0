// Signed packages differ from their input only where signing must: real
// packages from the archive and packages built here with each compressor,
// signed against the development service with an RSA certificate and no
// time-stamp, compared with their input member by member and path by path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "dev_service.h"
#include "pkg/deb/deb.h"
#include "pkg/elf/elf.h"
#include "pkg/sys/sys.h"
#include "sign_fixture.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::vector<deb::ArMember> members(const std::string& deb) {
  auto package = deb::Package::open(deb);
  EXPECT_TRUE(package.ok()) << deb;
  if (!package) return {};
  auto m = package->members();
  EXPECT_TRUE(m.ok()) << deb;
  return m.ok() ? *m : std::vector<deb::ArMember>{};
}

// One line per archive entry: type and mode, owner/group, size, time to the
// second, name (and link target).
Lines tarListing(const std::string& deb, const std::string& which) {
  auto r = sh("dpkg-deb " + which + " '" + deb + "' | tar --full-time -tvf -");
  EXPECT_EQ(r.status, 0) << r.err;
  return lines(r.out);
}

struct Row {
  std::string mode, owner, size, rest;
};
Row split(const std::string& line) {
  std::istringstream in(line);
  Row r;
  in >> r.mode >> r.owner >> r.size;
  std::getline(in, r.rest);
  return r;
}

std::string nameOf(const Row& r) {
  // "DATE TIME ./path[ -> target]"
  std::istringstream in(r.rest);
  std::string date, time, name;
  in >> date >> time >> name;
  return name;
}

class SignFidelity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    downloads_ = new TempDir;
    auto got = run({"apt-get", "download", "hello", "hello:i386", "passwd", "mount", "util-linux"},
                   downloads_->path());
    if (got.status != 0) {
      run({"apt-get", "update", "-qq"});
      got = run({"apt-get", "download", "hello", "hello:i386", "passwd", "mount", "util-linux"},
                downloads_->path());
    }
    if (got.status != 0) skipWhy_ = "the Debian archive cannot be reached: " + got.err;
  }
  static void TearDownTestSuite() {
    delete downloads_;
    downloads_ = nullptr;
  }
  void SetUp() override {
    if (!skipWhy_.empty()) GTEST_SKIP() << skipWhy_;
  }

  static std::string downloaded(const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(downloads_->path())) {
      const std::string n = e.path().filename();
      if (n.starts_with(prefix)) return e.path();
    }
    ADD_FAILURE() << "no download " << prefix;
    return "";
  }

  std::string writeConfig(const SignFixture& fx, const DevSigningService& svc) {
    std::string p = fx.path("sign.yaml");
    writeFile(p, "host: " + svc.url() + "\ncert: \"" +
                     DevSigningService::certNumber(devsign::KeyType::kRsa, 2) + "\"\nappid: \"" +
                     svc.appid() + "\"\nsecret: \"" + svc.secret() + "\"\n");
    return p;
  }

  static TempDir* downloads_;
  static std::string skipWhy_;
};

TempDir* SignFidelity::downloads_ = nullptr;
std::string SignFidelity::skipWhy_;

TEST_F(SignFidelity, OutputDiffersFromInputOnlyWhereSigningMust) {
  SignFixture fx;
  DevSigningService svc;
  writeConfig(fx, svc);

  // hello rebuilt with each compressor dpkg-deb offers (and the control
  // member in gzip beside an xz data member), in one fakeroot session so
  // that owners stay as the archive has them.
  const std::string hello = downloaded("hello_");
  ASSERT_EQ(run({"fakeroot", "sh", "-c",
                 "set -e; dpkg-deb -R '" + hello +
                     "' w; "
                     "dpkg-deb -Zgzip -b w hello-gzip.deb; dpkg-deb -Zzstd -b w hello-zstd.deb; "
                     "dpkg-deb -Znone -b w hello-none.deb; "
                     "dpkg-deb -Zxz --no-uniform-compression -b w hello-gzip-xz.deb; rm -rf w"},
                fx.dir())
                .status,
            0);
  EXPECT_EQ(arMembers(fx.path("hello-gzip-xz.deb")),
            (Lines{"debian-binary", "control.tar.gz", "data.tar.xz"}));

  std::vector<std::string> inputs;
  for (const auto& e : fs::directory_iterator(downloads_->path())) inputs.push_back(e.path());
  for (const char* name :
       {"hello-gzip.deb", "hello-zstd.deb", "hello-none.deb", "hello-gzip-xz.deb"}) {
    inputs.push_back(fx.path(name));
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_EQ(inputs.size(), 9u);

  // Set-user-ID and set-group-ID programs that must come out as they went in.
  const std::map<std::string, std::pair<std::string, std::string>> setId = {
      {"passwd_", {"./usr/bin/chage", "-rwxr-sr-x root/shadow"}},
      {"util-linux_", {"./bin/su", "-rwsr-xr-x root/root"}},
      {"mount_", {"./bin/mount", "-rwsr-xr-x root/root"}},
  };

  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    const std::string base = sys::baseName(in);
    const std::string local = fx.path(base);
    if (local != in) fs::copy_file(in, local, fs::copy_options::overwrite_existing);
    const std::string out = fx.dir() + "/signed_" + sys::baseName(local);

    auto r = fx.sign({"-f", local, "--conf", "sign.yaml", "-tsa", "-1"});
    ASSERT_EQ(lines(r.out),
              (Lines{"0%", "10%", "30%", "60%", "90%", "100%", "success to sign the package"}))
        << svc.log();
    fs::copy_file(out, fx.path("first.deb"), fs::copy_options::overwrite_existing);
    r = fx.sign({"-f", local, "--conf", "sign.yaml", "-tsa", "-1"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(run({"cmp", out, fx.path("first.deb")}).status, 0) << "two signings differ";

    // Members: the input's names, compressors and dates, then "sign".
    auto before = members(local), after = members(out);
    ASSERT_EQ(after.size(), before.size() + 1);
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].name, before[i].name);
      EXPECT_EQ(after[i].date, before[i].date) << after[i].name;
    }
    EXPECT_EQ(after.back().name, "sign");

    // Control information: the same entries, times and sizes (the md5sums
    // keep their length), and the same fields.
    EXPECT_EQ(tarListing(out, "--ctrl-tarfile"), tarListing(local, "--ctrl-tarfile"));
    Lines infoIn = lines(run({"dpkg-deb", "-I", local}).out);
    Lines infoOut = lines(run({"dpkg-deb", "-I", out}).out);
    ASSERT_GT(infoIn.size(), 2u);
    ASSERT_EQ(infoOut.size(), infoIn.size());
    EXPECT_EQ(Lines(infoOut.begin() + 2, infoOut.end()), Lines(infoIn.begin() + 2, infoIn.end()));

    // The file tree: every entry as it was, only signed ELF files grown.
    TempDir x;
    ASSERT_EQ(run({"dpkg-deb", "-x", local, x.path()}).status, 0);
    Lines treeIn = tarListing(local, "--fsys-tarfile"), treeOut = tarListing(out, "--fsys-tarfile");
    ASSERT_EQ(treeOut.size(), treeIn.size());
    int grown = 0;
    for (std::size_t i = 0; i < treeIn.size(); ++i) {
      Row a = split(treeIn[i]), b = split(treeOut[i]);
      EXPECT_EQ(b.mode + " " + b.owner + b.rest, a.mode + " " + a.owner + a.rest);
      if (a.size != b.size) {
        ++grown;
        EXPECT_TRUE(elf::isElfFile(x.path() + "/" + nameOf(a))) << nameOf(a) << " changed size";
      }
    }
    EXPECT_GE(grown, 1);
    for (const auto& [prefix, want] : setId) {
      if (!base.starts_with(prefix)) continue;
      bool seen = false;
      for (const auto& l : treeOut) {
        Row row = split(l);
        if (nameOf(row) == want.first) {
          seen = true;
          EXPECT_EQ(row.mode + " " + row.owner, want.second);
        }
      }
      EXPECT_TRUE(seen) << want.first;
    }

    // The md5sums match the signed files.
    TempDir y;
    ASSERT_EQ(run({"dpkg-deb", "-R", out, y.path()}).status, 0);
    if (fs::exists(y / "DEBIAN/md5sums")) {
      EXPECT_EQ(run({"md5sum", "--quiet", "-c", "DEBIAN/md5sums"}, y.path()).status, 0);
    }
    fs::remove(out);
    fs::remove(local);
  }
  EXPECT_EQ(fx.leftovers(), Lines{});
}

TEST_F(SignFidelity, SourceDateEpochIsHonouredAsDpkgDebHonoursIt) {
  SignFixture fx;
  DevSigningService svc;
  writeConfig(fx, svc);
  fs::copy_file(downloaded("hello_"), fx.path("hello.deb"));
  // Earlier than every time in the package: dpkg-deb clamps them all to it.
  const std::int64_t epoch = 1600000000;
  auto r = fx.sign({"-f", "hello.deb", "--conf", "sign.yaml", "-tsa", "-1"}, "",
                   {{"SOURCE_DATE_EPOCH", std::to_string(epoch)}});
  ASSERT_EQ(lines(r.out).back(), "success to sign the package") << r.out;
  const std::string out = fx.path("signed_hello.deb");
  auto built = members(out);
  ASSERT_EQ(built.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(built[i].date, epoch) << built[i].name;
  int clamped = 0;
  for (const auto& l : tarListing(out, "--fsys-tarfile")) {
    const std::string when = split(l).rest.substr(1, 19);  // "YYYY-MM-DD HH:MM:SS"
    EXPECT_LE(when, "2020-09-13 12:26:40") << l;
    clamped += when == "2020-09-13 12:26:40";
  }
  EXPECT_GT(clamped, 0);
}

}  // namespace
}  // namespace quorin::test
