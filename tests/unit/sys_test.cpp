#include "pkg/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "test_util.h"

namespace quorin::sys {
namespace {

TEST(Spawn, ExitStatusWorkingDirectoryAndQuietChild) {
  test::TempDir dir;
  // The child reads /dev/null and its output goes nowhere: `cat` ends at
  // once and writes nothing we could see.
  EXPECT_EQ(*spawnWait({"cat"}), 0);
  EXPECT_EQ(*spawnWait({"sh", "-c", "exit 7"}), 7);
  ASSERT_TRUE(runChecked({"sh", "-c", "pwd > here; echo noise; echo noise >&2"}, dir.path()));
  EXPECT_EQ(test::readFile(dir / "here"), std::filesystem::canonical(dir.path()).string() + "\n");

  auto failed = runChecked({"false"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "exit status 1");

  auto missing = spawnWait({"quorin-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("quorin-no-such-program"), std::string::npos);

  auto killed = spawnWait({"sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed.ok());
  EXPECT_NE(killed.error().message().find("signal"), std::string::npos);

  // Arguments travel as they are, never through a shell.
  ASSERT_TRUE(runChecked({"touch", "a b; touch c"}, dir.path()));
  EXPECT_TRUE(std::filesystem::exists(dir / "a b; touch c"));
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

TEST(Spawn, OutputIntoAFileAndTheShellsStatus) {
  test::TempDir dir;
  UniqueFd log(::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  SpawnOptions opts;
  opts.outputFd = log.get();
  auto child = Child::spawn({"sh", "-c", "echo out; echo err >&2; exit 3"}, opts);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(*child->waitStatus(), 3);
  EXPECT_EQ(test::readFile(dir / "log"), "out\nerr\n");

  // A signal is 128 + its number, as a shell says it; wait() calls it an error.
  auto killed = Child::spawn({"sh", "-c", "kill -INT $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(*killed->waitStatus(), 128 + SIGINT);
}

TEST(Files, CopyRangeBetweenOffsets) {
  test::TempDir dir;
  std::string text(3 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  test::writeFile(dir / "in", text);
  UniqueFd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(copyRange(in.get(), 5, out.get(), 2, text.size() - 5));
  EXPECT_EQ(test::readFile(dir / "out"), std::string(2, '\0') + text.substr(5));
  // The input ends first.
  EXPECT_FALSE(copyRange(in.get(), text.size() - 10, out.get(), 0, 20).ok());
}

TEST(TempDirGuard, RemovedOnEveryWayOut) {
  std::string kept;
  {
    auto t = TempDir::create("arDeb_");
    ASSERT_TRUE(t.ok());
    kept = t->path();
    EXPECT_EQ(baseName(kept).rfind("arDeb_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(runChecked({"mkdir", "-p", *t / "x/y"}));
    ASSERT_TRUE(writeFile(*t / "x/y/f", asBytes("z")));
    ASSERT_EQ(::symlink("/", (*t / "link").c_str()), 0);
    TempDir moved = std::move(*t);
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::exists("/usr/bin"));  // the link was not followed
}

TEST(Paths, CleanAbsoluteAndParts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../../b", "/b"},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"/srv//pkgs/./a.deb", "/srv/pkgs/a.deb"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;

  test::TempDir dir;
  std::string cwd = std::filesystem::current_path();
  EXPECT_EQ(*absPath("x/../y.deb"), cleanPath(cwd + "/y.deb"));
  EXPECT_EQ(*absPath("/srv//a/./b.deb"), "/srv/a/b.deb");
  EXPECT_EQ(dirPart("/srv/a/b.deb"), "/srv/a/");
  EXPECT_EQ(baseName("/srv/a/b.deb"), "b.deb");
}

TEST(Files, ReadWriteList) {
  test::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "b", asBytes("second")));
  ASSERT_TRUE(writeFile(dir / "B", asBytes("")));
  ASSERT_TRUE(writeFile(dir / "a", asBytes("first")));
  EXPECT_EQ(*readFile(dir / "b"), Bytes(asBytes("second").begin(), asBytes("second").end()));
  EXPECT_FALSE(readFile(dir / "b", 3).ok());
  EXPECT_FALSE(readFile(dir / "none").ok());
  EXPECT_EQ(*listDir(dir.path()), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_FALSE(listDir(dir / "none").ok());
}

}  // namespace
}  // namespace quorin::sys
