/*
 * Checks where an ELF file's signature is found and placed, and how a signature appended behind
 * the file is read, written and replaced. Synthetic files and copies of real sample programs are
 * written to a temporary directory, opened as File objects and compared with expected bytes.
 * byteScan is a deliberately simple second reader: fixed cases check it against hand-written
 * results first, then it judges the real reader on many generated files. The writing tests pass
 * the current file size and the length of the old signature to the writer, then compare the whole
 * file, or the part that must survive, byte for byte.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "elf_samples.h"
#include "pkg/elf/elf.h"
#include "test_util.h"

namespace quorin::elf {
namespace {

using test::SynthElf;
using test::SynthSection;

std::unique_ptr<File> mustOpen(const std::string& path) {
  // Throws because gtest's ASSERT macros work only in functions that return void. The exception
  // fails the test before a null pointer can be used.
  auto file = test::openElf(path);
  if (!file) throw std::runtime_error("cannot open " + path);
  return file;
}

// An appended signature as (bytes, whether the file ends in the end line).
std::pair<Bytes, bool> pairOf(const std::optional<Bytes>& sig) {
  // Keeps two empty results apart: no value gives (empty, false), while an end line without a
  // begin line gives (empty, true).
  return {sig.value_or(Bytes{}), sig.has_value()};
}

Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A signature's PEM text of about n body bytes, different for each seed.
Bytes pemText(std::size_t n, unsigned seed) {
  // The fixed seed gives the same text on each run. The size is 22 bytes of begin line, n body
  // bytes, one line feed per full 64 of them, and 21 bytes of end line with its leading line feed:
  // n = 1200 gives 22 + 1200 + 18 + 21 = 1261.
  std::mt19937 rng(seed);
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = "-----BEGIN PKCS7-----\n";
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kB64[rng() % 64]);
    if (i % 64 == 63) s.push_back('\n');
  }
  s += "\n-----END PKCS7-----\n";
  return test::bytesOf(s);
}

// The placement a file reports, and the signing tool's choice.
struct Where {
  Placement found;
  bool appended;
};
Where placementOf(const File& b) {
  // The two answers can differ: a bundle that carries a .sig section is found as Section, yet a
  // new signature for it would be appended.
  return {b.placement(), b.placementToWrite() == Placement::Appended};
}

TEST(ElfPlacement, Table) {
  test::TempDir dir;
  auto marker = Bytes(std::begin(kBundleMarker), std::end(kBundleMarker));
  auto dataSection = [](Bytes contents) {
    return SynthSection{.name = ".data", .flags = 3, .contents = std::move(contents)};
  };
  // Fills .data with 0x11 and puts the first markerBytes of the marker at offset 40. The full 32
  // bytes therefore need a section of at least 72 bytes, and byte 71 is the marker's last. len
  // must be at least 40 + markerBytes, or the copy runs past the buffer.
  auto withMarker = [&](std::size_t len, std::size_t markerBytes) {
    Bytes d(len, 0x11);
    std::copy_n(marker.begin(), markerBytes, d.begin() + 40);
    return d;
  };
  SynthSection text{.name = ".text", .flags = 6, .contents = Bytes(64, 0x90)};
  SynthSection sig{.name = ".sig", .contents = pemText(100, 1)};
  SynthSection legacy{.name = ".quorin.sig", .contents = Bytes(10, 1)};
  Bytes wrongMarker = withMarker(72, 32);
  wrongMarker[71] ^= 1;

  struct Case {
    const char* name;
    SynthElf spec;
    // Expected answers of isBundle, isAppImage and hasSections. The expected choice for writing is
    // computed from these three, so a new case does not state it separately.
    bool bundle, appimage, shdr;
    Placement found;
  };
  // The cases also fix the precedence: .sig wins over .quorin.sig and over the bundle marker, and
  // only without a signature section does a bundle, an AppImage section or a missing section table
  // lead to Appended.
  std::vector<Case> cases = {
      {"plain", {.sections = {text}}, false, false, true, Placement::None},
      {"section", {.sections = {text, sig}}, false, false, true, Placement::Section},
      {"legacy", {.sections = {text, legacy}}, false, false, true, Placement::Legacy},
      {"legacy and section",
       {.sections = {text, legacy, sig}},
       false,
       false,
       true,
       Placement::Section},
      {"bundle",
       {.sections = {text, dataSection(withMarker(72, 32))}},
       true,
       false,
       true,
       Placement::Appended},
      {"bundle, longer .data",
       {.sections = {text, dataSection(withMarker(300, 32))}},
       true,
       false,
       true,
       Placement::Appended},
      {"bundle with .sig",
       {.sections = {text, dataSection(withMarker(72, 32)), sig}},
       true,
       false,
       true,
       Placement::Section},
      {".data of 40 bytes",
       {.sections = {text, dataSection(Bytes(40, 0))}},
       false,
       false,
       true,
       Placement::None},
      {".data of 60 bytes, marker cut",
       {.sections = {text, dataSection(withMarker(60, 20))}},
       false,
       false,
       true,
       Placement::None},
      {".data of 72 bytes, last byte wrong",
       {.sections = {text, dataSection(wrongMarker)}},
       false,
       false,
       true,
       Placement::None},
      {"32-bit big-endian bundle",
       {.elfClass = 1, .elfData = 2, .sections = {text, dataSection(withMarker(72, 32))}},
       true,
       false,
       true,
       Placement::Appended},
      {".sig_key",
       {.sections = {text, {.name = ".sig_key", .contents = Bytes(4, 1)}}},
       false,
       true,
       true,
       Placement::Appended},
      {".sha256_sig",
       {.sections = {text, {.name = ".sha256_sig", .contents = Bytes(4, 1)}}},
       false,
       true,
       true,
       Placement::Appended},
      {"no section header table",
       {.sections = {text}, .sectionTable = false},
       false,
       false,
       false,
       Placement::Appended},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = mustOpen(test::writeBytes(dir / "f", test::makeElf(c.spec)));
    EXPECT_EQ(b->isBundle(), c.bundle);
    EXPECT_EQ(b->isAppImage(), c.appimage);
    EXPECT_EQ(b->hasSections(), c.shdr);
    auto p = placementOf(*b);
    EXPECT_EQ(p.found, c.found);
    // Depends on the kind of file alone, not on the signature found in it: any one of the three
    // properties is enough for the appended placement.
    EXPECT_EQ(p.appended, c.bundle || c.appimage || !c.shdr);
  }

  // Real programs: sections but no signature; without their section
  // headers they take the appended placement.
  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    auto p = placementOf(*mustOpen(s.path));
    EXPECT_EQ(p.found, Placement::None);
    EXPECT_FALSE(p.appended);
    // The section headers are dropped from a copy, because the samples are shared with other
    // tests.
    std::string bare = test::copyFile(s.path, dir / "bare");
    test::dropSectionHeaders(bare);
    p = placementOf(*mustOpen(bare));
    EXPECT_EQ(p.found, Placement::Appended);
    EXPECT_TRUE(p.appended);
  }
}

// The backward scan as first specified: one byte position per step, a read
// of up to 100 bytes at each. the appended-signature reader must agree with it on every
// input.
std::pair<Bytes, bool> byteScan(const Bytes& f) {
  const std::int64_t len = static_cast<std::int64_t>(f.size());
  bool found = false;
  for (std::int64_t k = 0;; ++k) {
    // Starts two bytes before the end and moves towards the start. Position 0 is never looked at,
    // so a begin line there does not count, and files of two bytes or fewer end the loop at once.
    std::int64_t p = len - 2 - k;
    if (p <= 0) return {{}, found};
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(100, len - p));
    const std::uint8_t* r = f.data() + p;
    // Here p is len - 21, the one place where the end line may start: a line feed, 19 bytes of
    // text and one last byte. That last byte is not compared, so its value does not matter.
    // Without the end line the search stops, whatever begin lines lie further ahead.
    if (k == 19) {
      found = r[0] == '\n' && std::memcmp(r + 1, kPemEnd.data(), kPemEnd.size()) == 0;
      if (!found) return {{}, false};
    }
    // The length check keeps the comparison inside the file. The first match going backwards is
    // the last begin line, and the signature runs from there to the end of the file, final byte
    // included.
    if (n >= kPemBegin.size() && std::memcmp(r, kPemBegin.data(), kPemBegin.size()) == 0)
      return {Bytes(f.begin() + p, f.end()), found};
  }
}

std::pair<Bytes, bool> scanFile(const std::string& path, const Bytes& contents) {
  test::writeBytes(path, contents);
  return pairOf(mustOpen(path)->appendedSignature());
}

TEST(ElfAppended, TrailersThatMatter) {
  test::TempDir dir;
  // The scan reads through the object's descriptor, so the file needs to
  // open as ELF; its own bytes are the prefix of every case.
  const Bytes elfFile = test::makeElf({.sections = {{.name = ".text", .contents = Bytes(30, 1)}}});
  const std::string path = dir / "f";
  const Bytes s1 = pemText(1500, 1), s2 = pemText(900, 2);
  const auto lf = test::bytesOf("\n");
  const auto endLine = test::bytesOf("\n-----END PKCS7-----\n");

  struct Case {
    const char* name;
    Bytes file;
    Bytes sig;
    bool found;
  };
  // Without its final line feed the end line sits one byte too late: len - 21 then holds the last
  // body character instead of a line feed, so nothing is found. Appending an x moves the line back
  // into position, and the x becomes part of the signature.
  std::vector<Case> cases = {
      {"unsigned", elfFile, {}, false},
      {"signed once", concat({elfFile, lf, s1}), s1, true},
      {"two trailers: the last", concat({elfFile, lf, s1, lf, s2}), s2, true},
      {"no final line feed", concat({elfFile, lf, ByteSpan(s1).first(s1.size() - 1)}), {}, false},
      {"end line, no begin line", concat({elfFile, endLine}), {}, true},
      {"any last byte after the end line",
       concat({elfFile, lf, ByteSpan(s1).first(s1.size() - 1), test::bytesOf("x")}),
       concat({ByteSpan(s1).first(s1.size() - 1), test::bytesOf("x")}), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sig, found] = scanFile(path, c.file);
    EXPECT_EQ(found, c.found);
    EXPECT_TRUE(sig == c.sig) << asText(sig);
    // Holds the reference scan to the same hand-written results, since the next test relies on it
    // alone for its expected values.
    auto ref = byteScan(c.file);
    EXPECT_EQ(ref.second, found);
    EXPECT_TRUE(ref.first == sig);
  }
}

TEST(ElfAppended, AgreesWithTheByteScan) {
  // Short files, a begin line at position 0 and 1, and begin lines around
  // the block boundaries of a long trailer, against the byte-wise scan.
  // The scan reads any open file, so these need not be ELF files.
  test::TempDir dir;
  const std::string path = dir / "case";
  auto scan = [&](const Bytes& contents) {
    test::writeBytes(path, contents);
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return pairOf(appendedSignatureOf(fd.get()));
  };
  const std::string begin(kPemBegin), end = std::string("\n").append(kPemEnd).append("\n");

  std::vector<Bytes> files;
  // Suffixes of the end line from 0 to 21 bytes; n of 22 and 23 repeat the whole line. Even the
  // whole line is not found here, because its start would be position 0, which the scan does not
  // examine.
  for (std::size_t n = 0; n <= 23; ++n)
    files.push_back(test::bytesOf(end.substr(end.size() - std::min(n, end.size()))));
  for (std::size_t pad = 0; pad < 3; ++pad) {
    files.push_back(test::bytesOf(std::string(pad, 'a') + begin + end));  // begin at 0, 1, 2
    // With no padding the end line starts at position 0 and is not found. One byte of padding
    // moves it to position 1, which gives found with an empty signature.
    files.push_back(test::bytesOf(std::string(pad, 'a') + end));
    files.push_back(test::bytesOf(std::string(pad, 'a') + begin + "\n" + begin + end));
  }
  // A begin line overlapping the end line cannot count.
  files.push_back(test::bytesOf("xx" + begin.substr(0, 10) + end));
  // Long trailers with begin lines near the 8 KiB, 24 KiB, 56 KiB... block
  // edges, straddling them and just inside.
  std::mt19937 rng(7);
  // Edges are distances from the end of the file: 8192, 24556 and 57304.
  for (std::uint64_t edge : {8192ull, 8192ull + 16384 - 20, 8192ull + 16384 + 32768 - 40}) {
    // With a begin line of 21 bytes, -21 makes it end exactly at the edge, -20 to -1 make it
    // straddle the edge, and 0 makes it start there.
    for (int delta : {-22, -21, -20, -11, -1, 0, 1, 19, 20, 21}) {
      std::size_t len = static_cast<std::size_t>(edge) + 4096;
      Bytes f(len, 0);
      // Filler of capital letters has no dash or line feed, so it cannot form a begin or end line
      // by chance.
      for (auto& c : f) c = static_cast<std::uint8_t>('A' + rng() % 26);
      std::copy(end.begin(), end.end(), f.end() - static_cast<std::ptrdiff_t>(end.size()));
      // Signed arithmetic, because delta may be negative. As len is edge + 4096, this comes to
      // 4096 + delta for each edge.
      std::int64_t at = static_cast<std::int64_t>(len) - static_cast<std::int64_t>(edge) + delta;
      if (at >= 0 && at + static_cast<std::int64_t>(begin.size()) <=
                         static_cast<std::int64_t>(len - end.size()))
        std::copy(begin.begin(), begin.end(), f.begin() + at);
      files.push_back(std::move(f));
    }
  }
  // Random small files built from the pieces that matter.
  const std::vector<std::string> pieces = {begin, end, "\n", "-----", "x", std::string(kPemEnd),
                                           "ab\n"};
  // Joins zero to five pieces, so empty files, repeated lines and cut-off trailers all can occur.
  for (int i = 0; i < 300; ++i) {
    std::string s;
    int parts = static_cast<int>(rng() % 6);
    for (int j = 0; j < parts; ++j) s += pieces[rng() % pieces.size()];
    // Without an end line in the right place the scan gives up early, so about half the files get
    // one for certain.
    if (rng() % 2) s += end;
    files.push_back(test::bytesOf(s));
  }

  // Behind an ELF file, the same trailers read alike from a File that
  // reads its descriptor and from one that holds a copy of the file.
  const Bytes elfFile = test::makeElf({.sections = {{.name = ".text", .contents = Bytes(30, 1)}}});
  auto readBoth = [&](const Bytes& trailer) {
    test::writeBytes(path, concat({elfFile, trailer}));
    auto byFile = File::open(path);
    auto byCopy = File::open(path, std::uint64_t{1} << 30);
    if (!byFile || !byCopy) throw std::runtime_error("cannot open " + path);
    return std::pair(pairOf(byFile->appendedSignature()), pairOf(byCopy->appendedSignature()));
  };

  for (std::size_t i = 0; i < files.size(); ++i) {
    const Bytes& f = files[i];
    auto got = scan(f);
    auto want = byteScan(f);
    ASSERT_EQ(got.second, want.second) << "case " << i << ": " << asText(f).substr(0, 200);
    ASSERT_TRUE(got.first == want.first) << "case " << i << ": " << asText(f).substr(0, 200);
    auto [byFile, byCopy] = readBoth(f);
    // Needs its own expected value, because the ELF bytes in front shift all positions: a lone end
    // line is not found by itself but is found here, and a begin line at position 0 of the trailer
    // now counts.
    auto behindElf = byteScan(concat({elfFile, f}));
    ASSERT_TRUE(byFile == behindElf) << "case " << i << ": " << asText(f).substr(0, 200);
    ASSERT_TRUE(byCopy == behindElf) << "case " << i << ": " << asText(f).substr(0, 200);
  }
}

// What signing in place must preserve. Replacing the file by a new one under the same name would
// show up as another inode number.
struct Inode {
  dev_t dev;
  ino_t ino;
  mode_t mode;
};
Inode inodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_dev, st.st_ino, st.st_mode};
}

TEST(ElfAppended, SignAndReplaceOnRealPrograms) {
  test::TempDir dir;
  const Bytes s1 = pemText(2000, 11), s2 = pemText(1200, 12);
  const auto lf = test::bytesOf("\n");
  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    std::string path = test::copyFile(s.path, dir / s.name);
    ::chmod(path.c_str(), 04755);
    const Bytes f = test::readBytes(path);
    // Taken after the chmod, so the set-user-ID bit of 04755 is part of the mode compared at the
    // end.
    const Inode before = inodeOf(path);
    Bytes code;
    {
      auto b = mustOpen(path);
      code = *b->codeData();
      ASSERT_FALSE(b->appendedSignature());
      // An old length of 0 means there is nothing to replace: the writer adds a separating line
      // feed and then the signature.
      ASSERT_TRUE(
          writeAppendedSignature(*b, path, s1, static_cast<std::int64_t>(f.size()), 0).ok());
    }
    EXPECT_TRUE(test::readBytes(path) == concat({f, lf, s1}));
    {
      auto b = mustOpen(path);
      auto sig = b->appendedSignature();
      ASSERT_TRUE(sig);
      EXPECT_TRUE(*sig == s1);
      EXPECT_TRUE(*b->codeData() == code);
      struct stat st;
      ASSERT_EQ(::fstat(b->fd(), &st), 0);
      // The size includes the old signature, so size minus old length is the program plus its
      // separator, which is kept and not added twice. s2 is shorter than s1 (1261 bytes against
      // 2074), so a missing truncation would leave a rest of s1 behind.
      ASSERT_TRUE(
          writeAppendedSignature(*b, path, s2, st.st_size, static_cast<std::int64_t>(sig->size()))
              .ok());
    }
    EXPECT_TRUE(test::readBytes(path) == concat({f, lf, s2}));
    auto b = mustOpen(path);
    EXPECT_TRUE(b->appendedSignature() == s2);
    EXPECT_TRUE(*b->codeData() == code);
    const Inode after = inodeOf(path);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.dev, before.dev);
    EXPECT_EQ(after.mode, before.mode);

    // The signed program still runs.
    std::vector<std::string> argv = s.runner;
    argv.push_back(path);
    auto r = test::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello from a signed program\n");
  }
}

TEST(ElfAppended, FailuresLeaveTheUnsignedFile) {
  test::TempDir dir;
  const Bytes elfFile = test::makeElf({.sections = {{.name = ".text", .contents = Bytes(100, 1)}}});
  const Bytes s1 = pemText(3000, 21), s2 = pemText(6000, 22);
  const auto lf = test::bytesOf("\n");

  // The path cannot be opened for writing: the open error, nothing
  // changed. (A read-only mode would not stop root, who runs the tests.)
  {
    std::string path = test::writeBytes(dir / "a", elfFile);
    auto b = mustOpen(path);
    // The File object is valid and only the path is wrong, so the error must come from opening the
    // path for writing.
    auto st = writeAppendedSignature(*b, dir / "missing/a", s1,
                                     static_cast<std::int64_t>(elfFile.size()), 0);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("open"), std::string::npos);
    EXPECT_TRUE(test::readBytes(path) == elfFile);
  }
  // A signature length larger than the file, or a size the file no longer
  // has: refused, nothing changed.
  {
    std::string path = test::writeBytes(dir / "b", concat({elfFile, lf, s1}));
    auto b = mustOpen(path);
    // The true size: program, separator and s1. Each call below gets one wrong number: an old
    // length one byte above the size, a size 100000 bytes too large, or a negative old length.
    auto size = static_cast<std::int64_t>(elfFile.size() + 1 + s1.size());
    EXPECT_FALSE(writeAppendedSignature(*b, path, s2, size, size + 1).ok());
    EXPECT_FALSE(
        writeAppendedSignature(*b, path, s2, size + 100000, static_cast<std::int64_t>(s1.size()))
            .ok());
    EXPECT_FALSE(writeAppendedSignature(*b, path, s2, size, -5).ok());
    EXPECT_TRUE(test::readBytes(path) == concat({elfFile, lf, s1}));
  }
  // A write that fails part way through a replacement (the file-size limit
  // stops it): the unsigned file and its separator are untouched.
  {
    std::string path = test::writeBytes(dir / "c", concat({elfFile, lf, s1}));
    const std::size_t keep = elfFile.size() + 1;
    // The limit is set in a child process, so the test process itself can still write files
    // afterwards.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // At most 1000 of the 6136 bytes of s2 fit behind the kept part, so writing stops midway.
      // With SIGXFSZ ignored, the write returns an error instead of killing the child.
      struct rlimit lim = {keep + 1000, keep + 1000};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      auto block = test::openElf(path);
      // Status 3 keeps a failed open apart from the expected 1 for a failed write. _exit skips the
      // exit handlers and buffered output that the child inherited from the test process.
      if (!block) ::_exit(3);
      auto st =
          writeAppendedSignature(*block, path, s2, static_cast<std::int64_t>(keep + s1.size()),
                                 static_cast<std::int64_t>(s1.size()));
      ::_exit(st.ok() ? 0 : 1);
    }
    int wst = 0;
    ASSERT_EQ(::waitpid(pid, &wst, 0), pid);
    ASSERT_TRUE(WIFEXITED(wst));
    EXPECT_EQ(WEXITSTATUS(wst), 1) << "the write should have failed";
    Bytes after = test::readBytes(path);
    // Guards the slice below, which would otherwise run past the end of a shorter file. What
    // follows the first keep bytes is left open.
    ASSERT_GE(after.size(), keep);
    EXPECT_TRUE(Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(keep)) ==
                concat({elfFile, lf}));
  }
}

}  // namespace
}  // namespace quorin::elf
