#include "pkg/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "pkg/sys/undo.h"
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

// Writes over the middle, past the end and a shorter end, taken back: the
// file has its old bytes and length again.
TEST(Undo, TakesBackOverwritesAndGrowth) {
  test::TempDir dir;
  const std::string path = dir / "f";
  const std::string old = "0123456789abcdefghij";
  test::writeFile(path, old);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  UndoLog undo;
  EXPECT_FALSE(undo.armed());
  undo.reset(old.size());
  ASSERT_TRUE(undo.save(fd.get(), 4, 4));
  ASSERT_TRUE(undo.save(fd.get(), 16, 100));  // only its 4 old bytes are kept
  ASSERT_TRUE(undo.save(fd.get(), 30, 5));    // behind the old end: nothing
  ASSERT_TRUE(pwriteFull(fd.get(), "XXXX", 4, 4));
  ASSERT_TRUE(pwriteFull(fd.get(), "a longer tail than before", 25, 16));
  ASSERT_NE(test::readFile(path), old);
  ASSERT_TRUE(undo.restore(fd.get()));
  EXPECT_EQ(test::readFile(path), old);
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

// A file of the given length that stores 'x' bytes in the given ranges
// and nothing else: the rest is holes.
struct Stretch {
  std::uint64_t offset, length;
};
UniqueFd sparseFile(const std::string& path, std::uint64_t length,
                    const std::vector<Stretch>& stored) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(length)), 0);
  for (const auto& s : stored) {
    std::string bytes(s.length, 'x');
    EXPECT_TRUE(pwriteFull(fd.get(), bytes.data(), bytes.size(), s.offset));
  }
  return fd;
}

constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

// The holes are counted as they are, wherever the range starts and ends,
// and the count stops as soon as the question it was asked is answered.
TEST(Files, StoredBytesOfAFileWithHoles) {
  test::TempDir dir;
  // Stored: [0, 64K), [1M, 1M + 64K), [2M, 2M + 64K); 4M long.
  auto fd = sparseFile(dir / "holes", 4 * kMiB,
                       {{0, 64 * kKiB}, {kMiB, 64 * kKiB}, {2 * kMiB, 64 * kKiB}});
  if (storedBytes(fd.get(), 0, 4 * kMiB).stored == 4 * kMiB) {
    GTEST_SKIP() << "the file system under " << dir.path() << " reports no holes";
  }
  struct Case {
    const char* what;
    std::uint64_t offset, length, enough;
    std::size_t maxRuns;
    StoredCount want;
  } cases[] = {
      {"the whole file", 0, 4 * kMiB, UINT64_MAX, SIZE_MAX, {192 * kKiB, 4 * kMiB}},
      {"starting and ending inside stretches",
       32 * kKiB,
       kMiB,
       UINT64_MAX,
       SIZE_MAX,
       {64 * kKiB, kMiB}},
      {"a range inside a hole", 128 * kKiB, 512 * kKiB, UINT64_MAX, SIZE_MAX, {0, 512 * kKiB}},
      {"enough found in the first stretch",
       0,
       4 * kMiB,
       64 * kKiB,
       SIZE_MAX,
       {64 * kKiB, 64 * kKiB}},
      // 3M of 4M asked for: once more than 1M of holes is seen, no answer
      // but no can come.
      {"too many holes seen", 0, 4 * kMiB, 3 * kMiB, SIZE_MAX, {192 * kKiB, 2 * kMiB + 64 * kKiB}},
      {"out of stretches", 0, 4 * kMiB, UINT64_MAX, 2, {128 * kKiB, kMiB + 64 * kKiB}},
  };
  for (const auto& c : cases) {
    auto got = storedBytes(fd.get(), c.offset, c.length, c.enough, c.maxRuns);
    EXPECT_EQ(got.stored, c.want.stored) << c.what;
    EXPECT_EQ(got.counted, c.want.counted) << c.what;
  }
}

TEST(Files, StoredBytesOfAFileWithoutHoles) {
  test::TempDir dir;
  auto fd = sparseFile(dir / "full", 3 * kMiB, {{0, 3 * kMiB}});
  auto got = storedBytes(fd.get(), 0, 3 * kMiB);
  EXPECT_EQ(got.stored, 3 * kMiB);
  EXPECT_EQ(got.counted, 3 * kMiB);
  got = storedBytes(fd.get(), kMiB, kMiB);
  EXPECT_EQ(got.stored, kMiB);
  // A descriptor lseek cannot use counts as stored: no holes are known.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  got = storedBytes(readEnd.get(), 0, kMiB);
  EXPECT_EQ(got.stored, kMiB);
  EXPECT_EQ(got.counted, kMiB);
}

// The rule: holes beyond both 64 MiB and half of the file's length refuse
// it, with a message that says how; up to there, it passes.
TEST(Files, CheckStoredRefusesFilesThatAreMostlyHoles) {
  test::TempDir dir;
  std::vector<Stretch> fine;  // 4096 stretches of 4K, 8K apart: half holes
  for (std::uint64_t i = 0; i < kMaxStoredRuns + 1; ++i) fine.push_back({i * 8 * kKiB, 4 * kKiB});
  struct Case {
    const char* what;
    std::uint64_t length;
    std::vector<Stretch> stored;
    std::string error;  // empty: passes
  } cases[] = {
      {"a header and 16 GiB of hole",
       16 * kGiB,
       {{0, 4 * kKiB}},
       "the file is mostly holes: 17179869184 bytes long, 4096 stored"},
      {"nothing stored, no longer than the allowance", 64 * kMiB, {}, ""},
      {"just enough stored", 96 * kMiB, {{0, 32 * kMiB}}, ""},
      {"one block short of enough",
       96 * kMiB,
       {{0, 32 * kMiB - 4 * kKiB}},
       "the file is mostly holes: 100663296 bytes long, 33550336 stored"},
      // Past the allowance, but no more than half of the file.
      {"half stored, at the end", 130 * kMiB, {{65 * kMiB, 65 * kMiB}}, ""},
      {"the count stops at 1.5 GiB of holes",
       2 * kGiB,
       {{0, 4 * kKiB}, {3 * kGiB / 2, 4 * kKiB}},
       "the file is mostly holes: 2147483648 bytes long, at most 536875008 stored"},
      {"cut finer than the count goes", kGiB, fine,
       "the file has too many holes to count: 1073741824 bytes long, 16777216 stored in 4096 "
       "stretches of its first 33550336 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file of its own: truncating one that stores data waits for it to
    // reach the disk.
    auto fd = sparseFile(dir / c.what, c.length, c.stored);
    auto got = checkStored(fd.get());
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else if (storedBytes(fd.get(), 0, c.length).stored == c.length) {
      GTEST_SKIP() << "the file system under " << dir.path() << " reports no holes";
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorin::sys
