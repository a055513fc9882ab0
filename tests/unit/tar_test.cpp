// The tar listing against archives GNU tar writes in each of its formats.
#include "pkg/tar/tar.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

Result<std::vector<tar::Entry>> listBytes(const Bytes& archive) {
  auto in = tar::Source::bytes(archive);
  return tar::list(in);
}

class TarList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths too long for the 100-byte name field (ustar splits them at a
    // "/" into its prefix field).
    dir_ = "d/" + std::string(60, 'x') + "/" + std::string(60, 'y');
    fs::create_directories(root_ / dir_);
    writeFile(root_ / "d/f", "contents");
    ASSERT_EQ(run({"touch", "-d", "@1700000000.25", root_ / "d/f"}).status, 0);
    writeFile(root_ / dir_ + "/g", "more");
    fs::create_hard_link(root_ / "d/f", root_ / dir_ + "/h");
    fs::create_symlink("g", root_ / dir_ + "/l");
  }
  Bytes archive(const std::string& format) {
    const std::string out = root_ / (format + ".tar");
    auto r = run({"tar", "--format=" + format, "--sort=name", "-cf", out, "-C", root_.path(), "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    return readBytes(out);
  }
  TempDir root_;
  std::string dir_;
};

TEST_F(TarList, ReadsNamesTypesAndTimesOfEveryFormat) {
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    auto entries = listBytes(archive(format));
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    const std::string parent = "d/" + std::string(60, 'x') + "/";
    ASSERT_EQ(names, (std::vector<std::string>{"d/", "d/f", parent, dir_ + "/", dir_ + "/g",
                                               dir_ + "/h", dir_ + "/l"}));
    const auto& e = *entries;
    EXPECT_EQ(e[0].type, tar::Type::kDirectory);
    EXPECT_EQ(e[1].type, tar::Type::kFile);
    EXPECT_EQ(e[4].type, tar::Type::kFile);
    EXPECT_EQ(e[5].type, tar::Type::kHardLink);
    EXPECT_EQ(e[6].type, tar::Type::kSymlink);
    EXPECT_EQ(e[1].mtimeSec, 1700000000);
    // Only pax records keep the fraction of a second.
    EXPECT_EQ(e[1].mtimeNsec, format == "pax" ? 250000000 : 0);
  }
}

TEST_F(TarList, DamagedArchivesAreErrors) {
  Bytes good = archive("gnu");
  EXPECT_TRUE(listBytes({}).ok());
  Bytes badSum = good;
  badSum[0] ^= 1;
  Bytes cut(good.begin(), good.begin() + 512 * 3 + 100);  // inside the long name or a header
  Bytes cutContents = good;
  // Drop everything after the first file's header: its contents are missing.
  for (std::size_t off = 0; off + 512 <= good.size(); off += 512) {
    if (good[off + 156] == '0') {
      cutContents.assign(good.begin(), good.begin() + off + 512);
      break;
    }
  }
  for (const auto& [what, bytes] : {std::pair{"checksum", badSum}, std::pair{"cut", cut},
                                    std::pair{"contents missing", cutContents}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(listBytes(bytes).ok());
  }
}

}  // namespace
}  // namespace quorin::test
