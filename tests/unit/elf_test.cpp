/*
 * Checks the ELF reader against three kinds of input: real sample binaries, files built by
 * test::makeElf, and copies with single bytes patched. For real binaries the expected values come
 * from readelf and objcopy, so the reader is not compared with itself; for crafted files they are
 * cut from the bytes that were written. The cases separate two stages of failure: bad headers or
 * tables make File::open fail, while a section or segment that runs past the end only fails when
 * it is read. Most cases go through open() or mustOpen(), which also capture what is printed
 * during the open.
 */
#include "pkg/elf/elf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "elf_samples.h"
#include "pkg/sha256/sha256.h"
#include "test_util.h"

namespace quorin::elf {
namespace {

using test::SynthElf;
using test::SynthSection;
using test::SynthSegment;

// Opens path; the reader itself never writes anything.
struct Opened {
  // After open() exactly one of file and error is set; out is filled on both paths.
  std::optional<File> file;
  std::optional<Error> error;
  std::string out;
};
// The capture surrounds only File::open, so out holds just what that call printed. GoogleTest
// allows one stdout capture at a time, so this must not be called while a test has its own capture
// running.
Opened open(const std::string& path) {
  testing::internal::CaptureStdout();
  auto r = File::open(path);
  Opened o;
  o.out = testing::internal::GetCapturedStdout();
  if (r) {
    o.file.emplace(std::move(*r));
  } else {
    o.error = r.error();
  }
  return o;
}

// ASSERT macros need a function returning void, so the checks here are EXPECTs and a throw ends
// the test when there is no file to return. GoogleTest reports that exception as a failure of the
// running test.
std::unique_ptr<File> mustOpen(const std::string& path) {
  auto o = open(path);
  EXPECT_FALSE(o.error) << path;
  EXPECT_EQ(o.out, "");
  if (!o.file) throw std::runtime_error("cannot open " + path);
  return std::make_unique<File>(std::move(*o.file));
}

// The iterator holds a descriptor of its own while it lists the directory, and that one is counted
// too. It adds the same to each call, so only the difference between two counts means anything.
int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ElfOpen, RefusesWhatIsNotAnElfFile) {
  test::TempDir dir;
  // At 58 bytes this is longer than the 52-byte header of a 32-bit file, so it is not too short
  // for every kind of header.
  test::writeFile(dir / "text", "just some text that is long enough to hold a header......\n");
  test::writeFile(dir / "empty", "");
  test::writeFile(dir / "script", "#!/bin/sh\necho hi\n");
  ::mkfifo((dir / "fifo").c_str(), 0644);

  // A path that cannot be opened has its own code and text, kept apart from kNotElf, which means
  // the file was opened but its contents were refused.
  auto missing = open(dir / "missing");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->is(kOpenFailed));
  EXPECT_EQ(missing.error->message(), "[ELF] failed to open elf");
  EXPECT_EQ(missing.out, "");
  EXPECT_FALSE(missing.file);

  int before = openFdCount();
  // Nothing ever writes to the fifo, and a plain blocking open for reading would wait for a
  // writer. If this loop hangs, look at how the reader opens files.
  for (const char* name : {"text", "empty", "script", "fifo"}) {
    SCOPED_TRACE(name);
    auto o = open(dir / name);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->is(kNotElf));
    EXPECT_EQ(o.error->message(), "[ELF] failed to new elf");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.file);
  }
  EXPECT_EQ(openFdCount(), before) << "a refused file stayed open";

  // isElfFile gives a single text for every reason, so the missing file and the directory itself
  // (".") join the list here, although File::open reports a missing file differently.
  for (const std::string name : {"text", "empty", "script", "fifo", "missing", "."}) {
    auto st = isElfFile(dir / name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message(), "not a elf file");
  }
}

// A file whose code segment claims 16 GiB it does not store is refused
// before anything of it is read, even when asked to read it whole.
TEST(ElfOpen, FilesThatAreMostlyHolesAreRefused) {
  test::TempDir dir;
  // Works on a copy, because the next call changes the file.
  test::copyFile("/bin/true", dir / "huge");
  test::claimHugeCodeSegment(dir / "huge", std::uint64_t(16) << 30);
  int before = openFdCount();
  // The limit 0 never asks for a whole copy of this file, while UINT64_MAX would allow one of any
  // size; the refusal has to come first in both cases.
  for (std::uint64_t wholeUpTo : {std::uint64_t(0), UINT64_MAX}) {
    auto r = File::open(dir / "huge", wholeUpTo);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kMostlyHoles));
    // rfind with position 0 can only match at the start, so this tests for a prefix. 16 << 30 is
    // 17179869184; what follows the comma is left uncompared.
    EXPECT_EQ(r.error().message().rfind("the file is mostly holes: 17179869184 bytes long, ", 0),
              0u)
        << r.error().message();
  }
  EXPECT_EQ(openFdCount(), before) << "a refused file stayed open";
  EXPECT_FALSE(isElfFile(dir / "huge").ok());
}

TEST(ElfOpen, RealBinariesOfEveryClassAndByteOrder) {
  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(isElfFile(s.path).ok());
    auto b = mustOpen(s.path);
    EXPECT_EQ(b->elfClass(), s.elfClass);
    EXPECT_EQ(b->elfData(), s.elfData);
    // Class 1 is 32-bit and class 2 is 64-bit; the numbers are the standard sizes of the file
    // header, a program header and a section header.
    EXPECT_EQ(b->codec().ehdrSize(), s.elfClass == 1 ? 52u : 64u);
    EXPECT_EQ(b->codec().phdrSize(), s.elfClass == 1 ? 32u : 56u);
    EXPECT_EQ(b->codec().shdrSize(), s.elfClass == 1 ? 40u : 64u);
    EXPECT_GE(b->fd(), 0);

    // The header codec against readelf's own reading of the header.
    std::uint8_t head[64] = {};
    // Reads 64 bytes for either class. A 32-bit header ends at byte 52, and the codec looks up
    // fields by class, so the extra bytes do no harm. pread leaves the descriptor's file position
    // alone.
    ASSERT_EQ(::pread(b->fd(), head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
    auto r = test::run({"readelf", "-hW", s.path});
    ASSERT_EQ(r.status, 0);
    // Takes the rest of the line after the label, skips the padding and lets stoll stop at the
    // first character that is not a digit, so "64 (bytes into file)" gives 64. A label that is not
    // found gives -1, which no count or size here can equal.
    auto field = [&](const std::string& label) -> std::int64_t {
      auto at = r.out.find(label);
      if (at == std::string::npos) return -1;
      auto line = r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
      return std::stoll(line.substr(line.find_first_not_of(' ')));
    };
    auto header = [&](EhdrField f) { return static_cast<std::int64_t>(b->codec().get(head, f)); };
    EXPECT_EQ(header(EhdrField::Phoff), field("Start of program headers:"));
    EXPECT_EQ(header(EhdrField::Shoff), field("Start of section headers:"));
    EXPECT_EQ(header(EhdrField::Phentsize), field("Size of program headers:"));
    EXPECT_EQ(header(EhdrField::Phnum), field("Number of program headers:"));
    EXPECT_EQ(header(EhdrField::Shentsize), field("Size of section headers:"));
    EXPECT_EQ(header(EhdrField::Shnum), field("Number of section headers:"));
    EXPECT_EQ(header(EhdrField::Shstrndx), field("Section header string table index:"));
    EXPECT_EQ(static_cast<std::int64_t>(b->phoff()), field("Start of program headers:"));
    EXPECT_EQ(static_cast<std::int64_t>(b->phentsize()), field("Size of program headers:"));
    // readelf counts the null section as well, so sections() must keep it as entry 0. That makes
    // positions in the vector equal to ELF section indices, which the shstrndx lookup below
    // depends on.
    EXPECT_EQ(static_cast<std::int64_t>(b->sections().size()), field("Number of section headers:"));
    EXPECT_EQ(static_cast<std::int64_t>(b->programs().size()), field("Number of program headers:"));
    EXPECT_NE(b->section(".text"), nullptr);
    EXPECT_EQ(b->sections()[b->shstrndx()].name, ".shstrtab");
  }
}

TEST(ElfCodec, FieldsInEitherByteOrderAndClass) {
  std::uint8_t raw[64] = {};
  // The first argument selects the 64-bit layout, the second big-endian order.
  const Codec be32(false, true), le64(true, false);
  be32.set(raw, EhdrField::Shoff, 0x0a0b0c0du);
  EXPECT_EQ(raw[32], 0x0a);  // most significant byte first, at e_shoff of a 32-bit header
  EXPECT_EQ(raw[35], 0x0d);
  EXPECT_EQ(be32.get(raw, EhdrField::Shoff), 0x0a0b0c0du);
  // The 64-bit e_shoff takes bytes 40 to 47 and the 32-bit one bytes 32 to 35, so both codecs can
  // share the buffer without overwriting each other.
  le64.set(raw, EhdrField::Shoff, 0x0102030405060708u);
  EXPECT_EQ(raw[40], 0x08);  // least significant byte first, at e_shoff of a 64-bit header
  EXPECT_EQ(raw[47], 0x01);
  EXPECT_EQ(le64.get(raw, EhdrField::Shoff), 0x0102030405060708u);
  // p_flags moves between the classes; the other fields only widen.
  EXPECT_EQ(be32.pos(PhdrField::Flags).at, 24u);
  // In the 64-bit layout p_flags directly follows the 4-byte p_type; in the 32-bit one six 4-byte
  // fields come before it, which gives 24.
  EXPECT_EQ(le64.pos(PhdrField::Flags).at, 4u);
  EXPECT_EQ(be32.pos(ShdrField::Addralign).at, 32u);
  EXPECT_EQ(le64.pos(ShdrField::Addralign).at, 48u);
  // The arguments are class and byte order: 3 is no valid class, and 0 is no valid encoding even
  // with a valid class.
  EXPECT_FALSE(Codec::fromIdent(3, 1));
  EXPECT_FALSE(Codec::fromIdent(1, 0));
}

}  // namespace
}  // namespace quorin::elf

namespace quorin::elf {
namespace {

TEST(ElfOpen, MalformedHeadersAndTablesAreRefused) {
  test::TempDir dir;
  SynthSection text{.name = ".text", .flags = 6, .contents = Bytes(32, 0x90)};
  // The common starting point of the patched cases. It must itself open, which the last line of
  // the test checks; otherwise each refusal could have some other cause.
  const Bytes good = test::makeElf({.sections = {text}, .segments = {{.offset = 0, .filesz = 64}}});
  // Byte patches of the good 64-bit file (e_shoff at 40, e_shentsize at 58,
  // e_shnum at 60, e_shstrndx at 62, e_phoff at 32, e_phentsize at 54).
  auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    // Patches a fresh copy each time, so no case inherits the damage of another.
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  auto le64 = [](std::uint64_t v) {
    std::vector<std::uint8_t> b(8);
    // Lowest byte first: 1 << 63 becomes seven zero bytes followed by 0x80.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case breaks one rule. The table offsets near the end lie inside the file, but the 10 or
  // 20 bytes left cannot hold one entry of 64 or 56 bytes. An offset of 2^63 turns negative if
  // taken as a signed file offset. Entry sizes of 32 and 16 are below those standard sizes. A name
  // table index of 1 points at .text, which exists but has the wrong type.
  std::vector<Case> cases = {
      {"bad magic", patched(1, {'X'})},
      {"class 3", patched(4, {3})},
      {"class 0", patched(4, {0})},
      {"encoding 3", patched(5, {3})},
      {"ident version 2", patched(6, {2})},
      {"header version 2", patched(20, {2})},
      {"truncated header", Bytes(good.begin(), good.begin() + 40)},
      {"section table past the end", patched(40, le64(good.size() - 10))},
      {"section table offset beyond 2^63", patched(40, le64(UINT64_C(1) << 63))},
      {"section count with no table", patched(40, le64(0))},
      {"shstrndx out of range", patched(62, {9, 0})},
      {"small section entries", patched(58, {32, 0})},
      {"program table past the end", patched(32, le64(good.size() - 20))},
      {"small program entries", patched(54, {16, 0})},
      {"name table is not a string table", patched(62, {1, 0})},
  };
  {
    // A name index outside the name table.
    SynthSection bad = text;
    Bytes b = test::makeElf({.sections = {bad}});
    std::uint64_t shoff = 0;
    // Reads e_shoff back from the built file, so the patch does not depend on where makeElf puts
    // the table.
    for (int i = 0; i < 8; ++i) shoff |= std::uint64_t{b[40 + i]} << (8 * i);
    // Adding 64 skips the null entry. sh_name is the first field of an entry, so setting its two
    // low bytes gives an index of at least 65535, far beyond this small name table.
    b[shoff + 64] = 0xff;  // sh_name of section 1
    b[shoff + 65] = 0xff;
    cases.push_back({"name index outside the name table", b});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = test::writeBytes(dir / "f", c.bytes);
    auto o = open(path);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->is(kNotElf));
    EXPECT_FALSE(isElfFile(path).ok());
  }
  EXPECT_TRUE(open(test::writeBytes(dir / "good", good)).file);
}

TEST(ElfOpen, ContentsBeyondTheEndFailOnlyTheirRead) {
  test::TempDir dir;
  // A section and an executable segment that both run past the end: the
  // open succeeds, the reads fail with their own texts.
  SynthSection far{.name = ".sig", .contents = Bytes(8, 'x'), .offset = 4096, .size = 100};
  SynthSection data{.name = ".data", .flags = 3, .contents = Bytes(16, 1), .size = 1 << 20};
  Bytes b =
      test::makeElf({.sections = {far, data}, .segments = {{.offset = 0, .filesz = 1 << 20}}});
  auto blk = mustOpen(test::writeBytes(dir / "f", b));
  auto code = blk->codeData();
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().message(), "failed to extract codeData");
  // The streaming path must fail with the same text as the one that returns the bytes, not yield a
  // digest of the part that exists.
  auto streamed = blk->codeDataSha256();
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().message(), "failed to extract codeData");
  testing::internal::CaptureStdout();
  auto sec = blk->sectionData(".sig");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the programs print, not the reader
  ASSERT_FALSE(sec.ok());
  EXPECT_TRUE(sec.error().is(kSectionUnreadable));
  EXPECT_EQ(sec.error().message(), "failed to switch []byte");
  EXPECT_FALSE(blk->isBundle());  // an unreadable .data counts as absent
  // Placement follows from the section being listed, not from its being readable. signature()
  // below therefore reports an error and does not present the file as unsigned.
  EXPECT_EQ(blk->placement(), Placement::Section);
  auto sig = blk->signature();
  ASSERT_FALSE(sig.ok());
  EXPECT_TRUE(sig.error().is(kSectionUnreadable));
}

TEST(ElfOpen, LargerEntrySizesAreHonoured) {
  // e_shentsize and e_phentsize above the standard sizes: entries are read
  // that far apart.
  test::TempDir dir;
  Bytes b = test::readBytes(test::elfSample("native-pie").path);
  auto rd16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); };
  std::uint64_t shoff = 0;
  for (int i = 0; i < 8; ++i) shoff |= std::uint64_t{b[40 + i]} << (8 * i);
  std::size_t shnum = rd16(60);
  // A separate copy is needed: inserting a vector's own elements into it through its iterators is
  // undefined behaviour, and growth would invalidate them.
  Bytes table(b.begin() + static_cast<std::ptrdiff_t>(shoff),
              b.begin() + static_cast<std::ptrdiff_t>(shoff + 64 * shnum));
  // The new table starts at the old end of the file. The old table stays in place, but the header
  // no longer points to it.
  std::uint64_t newOff = b.size();
  for (std::size_t i = 0; i < shnum; ++i) {
    b.insert(b.end(), table.begin() + static_cast<std::ptrdiff_t>(64 * i),
             table.begin() + static_cast<std::ptrdiff_t>(64 * (i + 1)));
    // Entry i now starts at newOff + 80 * i. A reader that steps by 64 would take this filler for
    // the start of entry 1.
    b.insert(b.end(), 16, 0xee);
  }
  for (int i = 0; i < 8; ++i) b[40 + i] = static_cast<std::uint8_t>(newOff >> (8 * i));
  // 80 is the 64-byte entry plus 16 bytes of filler. Only the low byte of e_shentsize is written,
  // since the high byte is already zero for 64.
  b[58] = 80;
  auto orig = mustOpen(test::elfSample("native-pie").path);
  auto wide = mustOpen(test::writeBytes(dir / "wide", b));
  ASSERT_EQ(wide->sections().size(), orig->sections().size());
  for (std::size_t i = 0; i < shnum; ++i) {
    EXPECT_EQ(wide->sections()[i].name, orig->sections()[i].name);
    EXPECT_EQ(wide->sections()[i].offset, orig->sections()[i].offset);
  }
}

// ---- Code data ------------------------------------------------------------

TEST(ElfCodeData, RealBinariesMatchReadelf) {
  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    auto b = mustOpen(s.path);
    auto code = b->codeData();
    ASSERT_TRUE(code.ok()) << code.error().message();
    auto expected = test::codeDataFromReadelf(s.path);
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    EXPECT_FALSE(code->empty());
    EXPECT_TRUE(*code == *expected);
    // The streamed digest the signing tool sends covers exactly these bytes.
    auto streamed = b->codeDataSha256();
    ASSERT_TRUE(streamed.ok()) << streamed.error().message();
    // Ties the two paths together: hashing the returned bytes in one go must equal the digest
    // computed while streaming.
    EXPECT_EQ(*streamed, *sha256::digest(*code));
  }
}

TEST(ElfCodeData, SegmentRules) {
  test::TempDir dir;
  SynthSection text{.name = ".text", .flags = 6, .contents = Bytes(200, 0xc3)};
  // Returns the file's bytes along with the result, so that expected values can be sliced from
  // exactly what was written. The path is reused, and each call replaces the previous file.
  auto codeOf = [&](const SynthElf& spec) {
    Bytes file = test::makeElf(spec);
    auto b = mustOpen(test::writeBytes(dir / "f", file));
    return std::make_pair(file, b->codeData());
  };
  // Half-open range: to is the first byte left out.
  auto slice = [](const Bytes& f, std::size_t from, std::size_t to) {
    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(from),
                 f.begin() + static_cast<std::ptrdiff_t>(to));
  };
  for (int cls : {1, 2}) {
    SCOPED_TRACE(cls);
    const std::size_t h = cls == 1 ? 52 : 64;
    {
      // Starting at offset 0: the code data starts with the program headers.
      auto [f, code] =
          codeOf({.elfClass = cls, .sections = {text}, .segments = {{.offset = 0, .filesz = 300}}});
      ASSERT_TRUE(code.ok());
      // The file header is never part of the code data: of 300 bytes, 248 remain for the 32-bit
      // class and 236 for the 64-bit one.
      EXPECT_EQ(*code, slice(f, h, 300));
    }
    {
      // Starting inside the header: from the header's end to the segment's.
      auto [f, code] = codeOf(
          {.elfClass = cls, .sections = {text}, .segments = {{.offset = 0x20, .filesz = 200}}});
      ASSERT_TRUE(code.ok());
      // The segment ends at 32 + 200 = 232, so 180 or 168 bytes remain after the header.
      EXPECT_EQ(*code, slice(f, h, 0x20 + 200));
    }
    {
      // Two executable segments out of offset order, a data segment and a
      // note between them: table order, nothing of the others.
      auto [f, code] = codeOf({.elfClass = cls,
                               .sections = {text},
                               .segments = {{.offset = 250, .filesz = 30},
                                            {.flags = 6, .offset = 100, .filesz = 50},
                                            {.type = 4, .flags = 5, .offset = 100, .filesz = 10},
                                            {.offset = 120, .filesz = 40}}});
      ASSERT_TRUE(code.ok());
      // Bytes 250 to 280 come before 120 to 160 because the program table lists them in that
      // order; sorting by offset would change the digest. The flags 6 segment lacks the execute
      // bit (1), and the type 4 one is executable but not loadable, so both conditions must hold.
      Bytes want = slice(f, 250, 280);
      Bytes second = slice(f, 120, 160);
      want.insert(want.end(), second.begin(), second.end());
      EXPECT_EQ(*code, want);
    }
    {
      // No executable loadable segment: empty, no error.
      auto [f, code] = codeOf({.elfClass = cls,
                               .sections = {text},
                               .segments = {{.flags = 4, .offset = 0, .filesz = 100}}});
      ASSERT_TRUE(code.ok());
      EXPECT_TRUE(code->empty());
      // Having no segments at all must give the same result as having only non-executable ones.
      auto [f2, code2] = codeOf({.elfClass = cls, .sections = {text}});
      ASSERT_TRUE(code2.ok());
      EXPECT_TRUE(code2->empty());
    }
    {
      // Wholly inside the header.
      auto [f, code] =
          codeOf({.elfClass = cls, .sections = {text}, .segments = {{.offset = 4, .filesz = 8}}});
      ASSERT_FALSE(code.ok());
      // The segment covers bytes 4 to 12 and ends before the header does. Taking the header off
      // would leave a negative length, which is reported as an error and not treated as empty.
      EXPECT_EQ(code.error().message(), "subtraction overflow");
    }
    {
      // Past the end of the file, by one byte and by a huge claim.
      auto [f, code] =
          codeOf({.elfClass = cls, .sections = {text}, .segments = {{.offset = 100, .filesz = 0}}});
      // The zero-length build above serves only to learn the file size, which the claimed filesz
      // does not change. Size - 100 + 1 then ends one byte past the end, and 0x7fffffff still fits
      // the 32-bit p_filesz field.
      for (std::uint64_t filesz : {std::uint64_t{f.size() - 100 + 1}, std::uint64_t{0x7fffffff}}) {
        auto [f2, code2] = codeOf(
            {.elfClass = cls, .sections = {text}, .segments = {{.offset = 100, .filesz = filesz}}});
        ASSERT_FALSE(code2.ok());
        EXPECT_EQ(code2.error().message(), "failed to extract codeData");
      }
    }
  }
}

TEST(ElfCodeData, OverlappingSegmentsCannotMultiplyTheFile) {
  // Every entry covers the whole file: each fits, their sum does not.
  test::TempDir dir;
  SynthElf spec{.sections = {{.name = ".text", .contents = Bytes(4096, 1)}}};
  // Each segment covers bytes 64 to 4064 and is valid alone, but together they claim 400000 bytes,
  // many times the size of the file. The limit therefore has to apply to the total.
  for (int i = 0; i < 100; ++i) spec.segments.push_back({.offset = 64, .filesz = 4000});
  auto b = mustOpen(test::writeBytes(dir / "f", test::makeElf(spec)));
  auto code = b->codeData();
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().message(), "failed to extract codeData");
}

TEST(ElfSectionData, LookupByName) {
  test::TempDir dir;
  // Two sections called ".sig": the data comes from the first, the index
  // names the last.
  Bytes b = test::makeElf({.sections = {{.name = ".text", .contents = Bytes(10, 1)},
                                        {.name = ".sig", .contents = test::bytesOf("first")},
                                        {.name = ".note", .contents = Bytes(3, 2)},
                                        {.name = ".sig", .contents = test::bytesOf("second")}}});
  auto blk = mustOpen(test::writeBytes(dir / "f", b));
  // Indices count the null section: .text is 1 and the two .sig sections are 2 and 4. Index 0 can
  // stand for "not found" because it belongs to the null section.
  EXPECT_EQ(blk->lastSectionIndex(".sig"), 4u);
  EXPECT_EQ(blk->lastSectionIndex(".text"), 1u);
  EXPECT_EQ(blk->lastSectionIndex(".nothing"), 0u);
  EXPECT_EQ(blk->lastSectionIndex(""), 0u);  // the null section never counts
  auto sig = blk->sectionData(".sig");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(asText(*sig), "first");

  testing::internal::CaptureStdout();
  // A prefix of an existing name must not match. The requested name is repeated at the end of the
  // message.
  auto missing = blk->sectionData(".si");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to extract secName data .si");

  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    auto real = mustOpen(s.path);
    auto e = real->sectionData(".sig");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "failed to extract secName data .sig");
    // .text against objcopy's dump of it.
    auto text = real->sectionData(".text");
    ASSERT_TRUE(text.ok());
    test::TempDir d;
    // toolPrefix selects the objcopy that fits the sample. With -O binary and a single section
    // kept, its output is the raw contents of .text without any headers.
    auto r = test::run(
        {s.toolPrefix + "objcopy", "-O", "binary", "--only-section=.text", s.path, d / "text"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(*text == test::readBytes(d / "text"));
  }
}

}  // namespace
}  // namespace quorin::elf
