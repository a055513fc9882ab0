// Section insertion: exact layouts on small hand-built files, the failures,
// and real programs of every class and byte order that must still validate
// and run after a ".sig" section is written into them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "elf_samples.h"
#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"
#include "pkg/elf/layout.h"
#include "pkg/sha256/sha256.h"
#include "test_util.h"

namespace quorin::elf {
namespace {

using test::TempDir;

constexpr std::uint32_t kProgbits = 1, kSymtab = 2, kStrtab = 3, kNobits = 8;
constexpr std::uint64_t kW = 1, kA = 2, kX = 4, kMS = 0x30;

// Exact-layout ELF images: every offset is given, so a test can state the
// output byte for byte. Bytes not covered by a structure hold a pattern, so
// that copied filler can be told from zeros.
struct Sec {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t align = 0;
  std::uint32_t link = 0;
  std::uint64_t entsize = 0;
};
struct Seg {
  std::uint32_t type = 1, flags = 5;
  std::uint64_t offset = 0, filesz = 0, memsz = 0;
};
struct Image {
  int cls = 2;
  bool msb = false;
  std::uint64_t fileSize = 0;
  std::uint64_t phoff = 0;
  std::vector<Seg> segs;
  std::uint64_t shoff = 0;
  std::vector<Sec> secs;  // index 0 is the null section
  std::uint16_t shstrndx = 0;
};

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>(i * 131 + 7); }

// A raw field through the package's own codec; the class does not matter
// for a field whose position and width are given.
void put(Bytes& b, std::uint64_t off, std::uint64_t v, int width, bool msb) {
  (void)b.at(off + width - 1);
  Codec(false, msb).store(b.data(), {off, static_cast<std::size_t>(width)}, v);
}

// Field positions by class.
struct Layout {
  int cls;
  std::uint64_t ehsz() const { return cls == 1 ? 52 : 64; }
  std::uint64_t phsz() const { return cls == 1 ? 32 : 56; }
  std::uint64_t shsz() const { return cls == 1 ? 40 : 64; }
};

struct Shdr {
  std::uint64_t name, type, flags, offset, size, link, align;
};
Shdr readShdr(const Bytes& f, std::uint64_t at, int cls, bool msb) {
  const Codec c(cls == 2, msb);
  (void)f.at(at + c.shdrSize() - 1);
  const SectionInfo s = c.section(f.data() + at);
  return {s.nameOffset, s.type, s.flags, s.offset, s.size, s.link, s.addralign};
}
struct Ehdr {
  std::uint64_t phoff, shoff, shnum, shstrndx;
};
Ehdr readEhdrOf(const Bytes& f, int cls, bool msb) {
  const Codec c(cls == 2, msb);
  (void)f.at(c.ehdrSize() - 1);
  const std::uint8_t* h = f.data();
  return {c.get(h, EhdrField::Phoff), c.get(h, EhdrField::Shoff), c.get(h, EhdrField::Shnum),
          c.get(h, EhdrField::Shstrndx)};
}

Bytes build(const Image& im) {
  Layout l{im.cls};
  Bytes f(im.fileSize);
  for (std::uint64_t i = 0; i < f.size(); ++i) f[i] = pattern(i);
  // ELF header.
  std::memset(f.data(), 0, l.ehsz());
  const std::uint8_t ident[] = {0x7f,
                                'E',
                                'L',
                                'F',
                                static_cast<std::uint8_t>(im.cls),
                                static_cast<std::uint8_t>(im.msb ? 2 : 1),
                                1};
  std::memcpy(f.data(), ident, sizeof ident);
  const bool m = im.msb;
  const Codec c(im.cls == 2, m);
  std::uint8_t* eh = f.data();
  c.set(eh, EhdrField::Type, 2);  // ET_EXEC
  c.set(eh, EhdrField::Machine,
        im.cls == 1 ? (m ? 20 : 3) : (m ? 22 : 62));  // PPC, 386, S390, X86_64
  c.set(eh, EhdrField::Version, 1);
  c.set(eh, EhdrField::Phoff, im.segs.empty() ? 0 : im.phoff);
  c.set(eh, EhdrField::Shoff, im.shoff);
  c.set(eh, EhdrField::Ehsize, l.ehsz());
  c.set(eh, EhdrField::Phentsize, l.phsz());
  c.set(eh, EhdrField::Phnum, im.segs.size());
  c.set(eh, EhdrField::Shentsize, l.shsz());
  c.set(eh, EhdrField::Shnum, im.secs.size());
  c.set(eh, EhdrField::Shstrndx, im.shstrndx);
  // Program headers.
  const std::uint64_t base = im.cls == 1 ? 0x10000 : 0x400000;
  for (std::size_t i = 0; i < im.segs.size(); ++i) {
    const auto& s = im.segs[i];
    std::uint8_t* p = &f.at(im.phoff + i * l.phsz());
    std::memset(p, 0, l.phsz());
    c.set(p, PhdrField::Type, s.type);
    c.set(p, PhdrField::Flags, s.flags);
    c.set(p, PhdrField::Offset, s.offset);
    c.set(p, PhdrField::Vaddr, base + s.offset);
    c.set(p, PhdrField::Paddr, base + s.offset);
    c.set(p, PhdrField::Filesz, s.filesz);
    c.set(p, PhdrField::Memsz, s.memsz ? s.memsz : s.filesz);
    c.set(p, PhdrField::Align, 0x1000);
  }
  // Name table contents, then the section headers.
  std::vector<std::uint64_t> nameOff(im.secs.size(), 0);
  std::string names(1, '\0');
  for (std::size_t i = 1; i < im.secs.size(); ++i) {
    nameOff[i] = names.size();
    names += im.secs[i].name;
    names += '\0';
  }
  const auto& strtab = im.secs.at(im.shstrndx);
  EXPECT_LE(names.size(), strtab.size);
  std::memset(f.data() + strtab.offset, 0, strtab.size);
  std::memcpy(f.data() + strtab.offset, names.data(), names.size());
  for (std::size_t i = 0; i < im.secs.size(); ++i) {
    const auto& s = im.secs[i];
    std::uint64_t h = im.shoff + i * l.shsz();
    if (h + l.shsz() > f.size()) continue;  // a table cut short by the end of the file
    std::memset(f.data() + h, 0, l.shsz());
    if (i == 0) continue;
    std::uint8_t* e = f.data() + h;
    c.set(e, ShdrField::Name, nameOff[i]);
    c.set(e, ShdrField::Type, s.type);
    c.set(e, ShdrField::Flags, s.flags);
    c.set(e, ShdrField::Addr, (s.flags & kA) ? 0x400000 + s.offset : 0);
    c.set(e, ShdrField::Offset, s.offset);
    c.set(e, ShdrField::Size, s.size);
    c.set(e, ShdrField::Link, s.link);
    c.set(e, ShdrField::Addralign, s.align);
    c.set(e, ShdrField::Entsize, s.entsize);
  }
  return f;
}

// The file of the worked example: ELF header, one program header at 64,
// seven sections and eight section header entries at 456; 968 bytes.
Image example() {
  Image im;
  im.fileSize = 968;
  im.phoff = 64;
  im.segs = {{1, 7, 0, 240, 256}};
  im.shoff = 456;
  im.shstrndx = 7;
  im.secs = {{},
             {".text", kProgbits, kA | kX, 128, 72, 16},
             {".data", kProgbits, kW | kA, 200, 40, 8},
             {".bss", kNobits, kW | kA, 240, 16, 8},
             {".comment", kProgbits, kMS, 240, 18, 1, 0, 1},
             {".symtab", kSymtab, 0, 264, 96, 8, 6, 24},
             {".strtab", kStrtab, 0, 360, 30, 1},
             {".shstrtab", kStrtab, 0, 390, 60, 1}};
  return im;
}

Bytes sigName() { return {'.', 's', 'i', 'g', 0}; }

struct Signed {
  Status status;
  Bytes out;
};

Bytes slice(const Bytes& b, std::uint64_t off, std::uint64_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off),
               b.begin() + static_cast<std::ptrdiff_t>(off + n));
}

Bytes md5Of(ByteSpan data) {
  auto md5 = sha256::Stream::create(sha256::Algorithm::kMd5);
  EXPECT_TRUE(md5.ok() && md5->update(data).ok());
  auto raw = md5->finish();
  return raw ? *raw : Bytes{};
}

// The insertion made in a copy of `in` itself must give what the insertion
// into a new file gave (`copied`), with the same notices, and take the MD5
// of the result on the way; a refused input stays as it was.
void checkInPlaceAgrees(const std::string& in, const Bytes& data, const Bytes& name,
                        const Status& copiedStatus, const Bytes& copied,
                        const std::vector<std::string_view>& copiedNotices) {
  const std::string path = in + ".in-place";
  const Bytes before = test::readBytes(in);
  test::writeBytes(path, before);
  auto eb = test::openElf(path);
  ASSERT_TRUE(eb);
  auto md5 = sha256::Stream::create(sha256::Algorithm::kMd5);
  ASSERT_TRUE(md5.ok());
  SectionInsertion insertion(*eb);
  SectionInsertion::InPlaceOptions options;
  options.digest = &*md5;
  Status s = insertion.insertSectionInPlace(path, name, data, options);
  EXPECT_EQ(insertion.notices(), copiedNotices);
  ASSERT_EQ(s.ok(), copiedStatus.ok()) << (s.ok() ? copiedStatus : s).error().message();
  const Bytes after = test::readBytes(path);
  if (!s.ok()) {
    EXPECT_EQ(s.error().message(), copiedStatus.error().message());
    EXPECT_TRUE(after == before) << "a refused insertion changed the file";
    return;
  }
  EXPECT_TRUE(after == copied) << "in place and copied differ";
  auto digest = md5->finish();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, md5Of(after));

  // Planned before the contents are known, the front is what the
  // insertion writes there; a caller that digested it hands it in and the
  // insertion digests the rest. A front that does not match is refused
  // before anything is written.
  test::writeBytes(path, before);
  auto again = test::openElf(path);
  ASSERT_TRUE(again);
  SectionInsertion planned(*again);
  auto front = planned.planFront(path, name);
  ASSERT_TRUE(front.ok()) << front.error().message();
  auto md5Front = sha256::Stream::create(sha256::Algorithm::kMd5);
  ASSERT_TRUE(md5Front.ok());
  SectionInsertion::InPlaceOptions withFront;
  withFront.digest = &*md5Front;
  for (const auto& p : *front) {
    ASSERT_TRUE(p.from || !p.bytes.empty());
    const Bytes bytes =
        p.from ? slice(before, *p.from, p.len) : Bytes(p.bytes.begin(), p.bytes.end());
    ASSERT_TRUE(md5Front->update(bytes).ok());
    withFront.digestFrom = p.at + p.len;
  }
  withFront.front = *front;
  if (!front->empty()) {
    SectionInsertion::InPlaceOptions wrong = withFront;
    wrong.front.back().len += 1;
    Status refused = planned.insertSectionInPlace(path, name, data, wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(kFrontChanged));
    EXPECT_TRUE(test::readBytes(path) == before);
  }
  ASSERT_TRUE(planned.insertSectionInPlace(path, name, data, withFront).ok());
  EXPECT_TRUE(test::readBytes(path) == copied);
  auto whole = md5Front->finish();
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, md5Of(copied));
}

// Runs the insertion of `name` with contents `data` on the file at in, into
// out and (checked against that) in a copy of in itself.
Signed insertInto(const std::string& in, const std::string& out, const Bytes& data,
                  const Bytes& name = sigName()) {
  auto eb = test::openElf(in);
  if (!eb) return {Error("refused by the reader"), {}};
  test::writeFile(out, "");
  SectionInsertion insertion(*eb);
  Status s = insertion.insertSection(in, out, name, data);
  Signed r{s, test::readBytes(out)};
  checkInPlaceAgrees(in, data, name, s, r.out, insertion.notices());
  return r;
}

Signed insertImage(const TempDir& dir, const Bytes& image, const Bytes& data,
                   const Bytes& name = sigName()) {
  test::writeBytes(dir / "in", image);
  return insertInto(dir / "in", dir / "out", data, name);
}

Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('A' + i % 26);
  return b;
}

TEST(ElfInsert, LayoutListKeepsOffsetOrder) {
  BlockList list;
  auto block = [](int index, std::uint64_t offset, std::uint64_t size,
                  BlockKind kind = BlockKind::Section) {
    Block b;
    b.index = index;
    b.offset = offset;
    b.size = size;
    b.kind = kind;
    b.section.index = kind == BlockKind::Shdr ? index : 0;
    return b;
  };
  list.pushFront(block(0, 0, 64, BlockKind::Ehdr));
  // Header entries first (unplaced), then the program header table, then
  // sections in index order, as an insertion builds the list.
  list.insertList(block(0, kOffsetUndef, 64, BlockKind::Shdr));
  list.insertList(block(1, kOffsetUndef, 64, BlockKind::Shdr));
  list.insertList(block(-1, 64, 56, BlockKind::Phdr));
  list.insertList(block(0, 0, 0));  // null section
  list.insertList(block(1, 200, 40));
  list.insertList(block(2, 200, 8));   // same offset, non-empty: behind
  list.insertList(block(22, 240, 0));  // three empty ones at one offset:
  list.insertList(block(23, 240, 0));  // the last inserted comes first
  list.insertList(block(24, 240, 0));
  list.insertList(block(3, 120, 8));
  list.insertList(block(9, kOffsetUndef, 5));  // unplaced: behind the entries
  std::vector<int> order;
  for (auto it = std::next(list.begin()); it != list.end(); ++it) {
    order.push_back(it->kind == BlockKind::Shdr ? 100 + it->section.index : it->index);
  }
  EXPECT_EQ(order, (std::vector<int>{0, -1, 3, 1, 2, 24, 23, 22, 100, 101, 9}));

  // Taken out and put back unplaced, a block goes behind every unplaced one.
  auto n = list.begin();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->index == 2) n = it;
  }
  list.remove(n);
  n->offset = kOffsetUndef;
  list.reinsertList(n);
  EXPECT_EQ(std::prev(list.end())->index, 2);
  EXPECT_EQ(std::prev(list.end(), 2)->index, 9);
  ASSERT_TRUE(list.findShdrNode(1));
  EXPECT_EQ((*list.findShdrNode(1))->section.index, 1);
  EXPECT_FALSE(list.findShdrNode(2));
}

TEST(ElfInsert, WorkedExampleByteForByte) {
  TempDir dir;
  const Bytes in = build(example());
  ASSERT_EQ(in.size(), 968u);
  for (std::uint64_t s : {1u, 7u, 100u}) {
    SCOPED_TRACE(s);
    const Bytes data = payload(s);
    auto r = insertImage(dir, in, data);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    const Bytes& out = r.out;
    ASSERT_EQ(out.size(), 966 + s + 65);

    auto eh = readEhdrOf(out, 2, false);
    EXPECT_EQ(eh.shoff, 240u);
    EXPECT_EQ(eh.shnum, 9u);
    EXPECT_EQ(eh.shstrndx, 7u);
    EXPECT_EQ(eh.phoff, 64u);
    // Everything in front of the new table is the input's, bar e_shoff and
    // e_shnum.
    Bytes head = slice(out, 0, 240), want = slice(in, 0, 240);
    put(want, 40, 240, 8, false);
    put(want, 60, 9, 2, false);
    EXPECT_EQ(head, want);

    struct Want {
      std::uint64_t offset, size;
    };
    const Want moved[] = {{0, 0},    {128, 72}, {200, 40}, {240, 16},
                          {816, 18}, {840, 96}, {936, 30}, {966 + s, 65}};
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      auto got = readShdr(out, 240 + 64 * i, 2, false);
      auto orig = readShdr(in, 456 + 64 * i, 2, false);
      EXPECT_EQ(got.offset, moved[i].offset);
      EXPECT_EQ(got.size, moved[i].size);
      EXPECT_EQ(got.name, orig.name);
      EXPECT_EQ(got.type, orig.type);
      EXPECT_EQ(got.align, orig.align);
    }
    // The added entry: name at the old table's end, PROGBITS, unaligned.
    Bytes entry = slice(out, 240 + 64 * 8, 64);
    Bytes wantEntry(64, 0);
    put(wantEntry, 0, 60, 4, false);
    put(wantEntry, 4, 1, 4, false);
    put(wantEntry, 24, 966, 8, false);
    put(wantEntry, 32, s, 8, false);
    put(wantEntry, 48, 1, 8, false);
    EXPECT_EQ(entry, wantEntry);

    EXPECT_EQ(slice(out, 816, 18), slice(in, 240, 18));
    EXPECT_EQ(slice(out, 834, 6), slice(in, 834, 6));  // the pad bytes
    EXPECT_EQ(slice(out, 840, 96), slice(in, 264, 96));
    EXPECT_EQ(slice(out, 936, 30), slice(in, 360, 30));
    EXPECT_EQ(slice(out, 966, s), data);
    Bytes names = slice(in, 390, 60);
    for (auto c : sigName()) names.push_back(c);
    EXPECT_EQ(slice(out, 966 + s, 65), names);
  }
}

TEST(ElfInsert, SigningAgainReplacesTheSection) {
  TempDir dir;
  auto first = insertImage(dir, build(example()), payload(40));
  ASSERT_TRUE(first.status.ok()) << first.status.error().message();
  test::writeBytes(dir / "once", first.out);
  const Bytes data = payload(23);
  auto again = insertInto(dir / "once", dir / "twice", data);
  ASSERT_TRUE(again.status.ok()) << again.status.error().message();
  const Bytes& out = again.out;
  auto eh = readEhdrOf(out, 2, false);
  EXPECT_EQ(eh.shnum, 9u);
  EXPECT_EQ(eh.shoff, 240u);
  auto sig = readShdr(out, 240 + 64 * 8, 2, false);
  auto oldSig = readShdr(first.out, 240 + 64 * 8, 2, false);
  EXPECT_EQ(sig.name, oldSig.name);
  EXPECT_EQ(sig.type, oldSig.type);
  EXPECT_EQ(sig.flags, oldSig.flags);
  EXPECT_EQ(sig.size, 23u);
  EXPECT_EQ(slice(out, sig.offset, sig.size), data);
  auto strtab = readShdr(out, 240 + 64 * 7, 2, false);
  EXPECT_EQ(strtab.size, 70u);
  // The file reads back through the parsed view as well.
  test::writeBytes(dir / "check", out);
  auto eb = test::openElf(dir / "check");
  ASSERT_TRUE(eb);
  auto got = eb->sectionData(".sig");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
  EXPECT_EQ(eb->lastSectionIndex(".sig"), 8u);
}

TEST(ElfInsert, RefusedInputsLeaveTheDestinationEmpty) {
  struct Case {
    std::string what;
    std::function<void(Image&)> edit;
    Bytes data;
    Bytes name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"loaded section of that name",
       [](Image& im) {
         im.secs[4].name = ".sig";
         im.secs[4].flags = kA;
       },
       payload(8), sigName(), kSectionInMem},
      {"empty name", [](Image&) {}, payload(8), {}, kNullSectionName},
      // Only the zero byte: the name of the null section, which has no entry to reuse.
      {"name of the null section", [](Image&) {}, payload(8), {0}, kMissingShdr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Image im = example();
    c.edit(im);
    auto r = insertImage(dir, build(im), c.data, c.name);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_TRUE(r.out.empty());
  }
}

// The example as dir/in, with a second name dir/alias.
Bytes writeLinkedExample(const TempDir& dir) {
  const Bytes in = build(example());
  test::writeBytes(dir / "in", in);
  EXPECT_EQ(::link((dir / "in").c_str(), (dir / "alias").c_str()), 0);
  return in;
}

// In place, the file keeps its inode (hard links see the new contents), and
// an insertion that would move more than it may changes nothing.
TEST(ElfInsert, InPlaceKeepsTheInodeAndRespectsTheMoveLimit) {
  TempDir dir;
  const Bytes in = writeLinkedExample(dir);
  auto eb = test::openElf(dir / "in");
  ASSERT_TRUE(eb);
  SectionInsertion limited(*eb);
  SectionInsertion::InPlaceOptions none;
  none.moveLimit = 0;
  Status s = limited.insertSectionInPlace(dir / "in", sigName(), payload(8), none);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kTooMuchToMove));
  EXPECT_EQ(test::readBytes(dir / "in"), in);

  SectionInsertion insertion(*eb);
  ASSERT_TRUE(insertion.insertSectionInPlace(dir / "in", sigName(), payload(8), {}).ok());
  TempDir other;
  auto copy = insertImage(other, in, payload(8));
  ASSERT_TRUE(copy.status.ok());
  EXPECT_EQ(test::readBytes(dir / "alias"), copy.out);
}

TEST(ElfInsert, DestinationThatIsTheSourceIsRefused) {
  TempDir dir;
  const Bytes in = writeLinkedExample(dir);
  auto eb = test::openElf(dir / "in");
  ASSERT_TRUE(eb);
  for (const auto& dst : {dir / "in", dir / "alias"}) {
    Status s = insertSection(*eb, dir / "in", dst, sigName(), payload(8));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), kSameFileError);
    EXPECT_EQ(test::readBytes(dir / "in"), in);
  }
}

TEST(ElfInsert, MalformedInputsFail) {
  struct Case {
    std::string what;
    std::function<void(Image&)> edit;
    Bytes data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no contents", [](Image&) {}, {}, kInvalidNewSection},
      // A section claiming bytes beyond the end of the file is refused, not
      // zero-filled; so is one that starts past the end.
      {"section runs past the end", [](Image& im) { im.secs[5].size = 4096; }, payload(8),
       kReadShdrError},
      {"section starts past the end", [](Image& im) { im.secs[5].offset = 5000; }, payload(8),
       kReadShdrError},
      // The new table would start at 4 GiB.
      {"table beyond 4 GiB", [](Image& im) { im.secs[3].offset = 0xffffffff; }, payload(8),
       kShdrOffOverflow},
      // Above 4 GiB the loaded section sorts behind the unplaced blocks.
      {"loaded section above 4 GiB", [](Image& im) { im.secs[3].offset = 0x100000010; }, payload(8),
       kNoUndefOffList},
      // The copy would grow by gigabytes: of padding, or of the same bytes
      // copied once per section that names them.
      {"alignment of 1 GiB", [](Image& im) { im.secs[5].align = 1u << 30; }, payload(8),
       kGrowsTooMuch},
      {"thousands of sections over the same bytes",
       [](Image& im) {
         for (int i = 0; i < 2000; ++i) im.secs.push_back({".x", kProgbits, 0, 1000, 40000, 1});
         im.fileSize = 300000;
         im.shoff = 160000;
         im.secs[7].offset = 290000;
         im.secs[7].size = 8000;
       },
       payload(8), kGrowsTooMuch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Image im = example();
    c.edit(im);
    auto r = insertImage(dir, build(im), c.data);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), c.error);
  }
}

// An existing section of the new name whose contents cannot be read: the
// insertion tells its caller what to show, in place of printing it, and
// treats the section as absent.
TEST(ElfInsert, UnreadableExistingSectionIsANotice) {
  TempDir dir;
  Image im = example();
  im.secs[4].name = ".sig";
  im.secs[4].offset = 5000;
  test::writeBytes(dir / "in", build(im));
  auto eb = test::openElf(dir / "in");
  ASSERT_TRUE(eb);
  SectionInsertion insertion(*eb);
  testing::internal::CaptureStdout();
  Status s = insertion.insertSection(dir / "in", dir / "out", sigName(), payload(8));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), kReadShdrError);
  EXPECT_EQ(insertion.notices(), std::vector<std::string_view>{kSwitchBytesText});
  // Each run reports its own notices only.
  ASSERT_FALSE(insertion.insertSection(dir / "in", dir / "out", sigName(), payload(8)).ok());
  EXPECT_EQ(insertion.notices().size(), 1u);
}

TEST(ElfInsert, PydataSectionGoesLast) {
  TempDir dir;
  Image im = example();
  im.secs[6].name = "x.pydata";
  auto r = insertImage(dir, build(im), payload(10));
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  auto py = readShdr(r.out, 240 + 64 * 6, 2, false);
  auto strtab = readShdr(r.out, 240 + 64 * 7, 2, false);
  auto sig = readShdr(r.out, 240 + 64 * 8, 2, false);
  EXPECT_LT(sig.offset, strtab.offset);
  EXPECT_EQ(py.offset, strtab.offset + strtab.size);
  EXPECT_EQ(py.offset + py.size, r.out.size());
  Bytes in = build(im);
  EXPECT_EQ(slice(r.out, py.offset, 30), slice(in, 360, 30));
}

TEST(ElfInsert, NobitsSectionsSharingTheLastLoadedOffsetAllStay) {
  TempDir dir;
  Image im = example();
  // .bss, .tbss-like and a third NOBITS section at 240, in index order 3,
  // 4, 5, with a non-loaded section at the same offset: every loaded one
  // keeps its offset (the loader image's end is measured from them), and
  // only .comment moves behind the new table.
  im.secs = {{},
             {".text", kProgbits, kA | kX, 128, 72, 16},
             {".data", kProgbits, kW | kA, 200, 40, 8},
             {".bss", kNobits, kW | kA, 240, 16, 8},
             {".tbss", kNobits, kW | kA | 0x400, 240, 8, 8},
             {".lbss", kNobits, kW | kA, 240, 32, 16},
             {".comment", kProgbits, kMS, 240, 18, 1},
             {".shstrtab", kStrtab, 0, 390, 60, 1}};
  auto r = insertImage(dir, build(im), payload(5));
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  auto eh = readEhdrOf(r.out, 2, false);
  EXPECT_EQ(eh.shoff, 240u);
  const std::uint64_t tableEnd = 240 + 64 * eh.shnum;
  for (int i : {3, 4, 5}) {
    auto s = readShdr(r.out, 240 + 64 * i, 2, false);
    EXPECT_EQ(s.offset, 240u) << i;
    EXPECT_EQ(s.size, im.secs[i].size) << i;
  }
  EXPECT_GE(readShdr(r.out, 240 + 64 * 6, 2, false).offset, tableEnd);
}

TEST(ElfInsert, BytesBehindTheTablesAreKeptAtTheEnd) {
  // 64-bit little-endian, 32-bit little- and big-endian: the end of the
  // input's table is measured with the class's own entry size, so the
  // trailer is copied whole and nothing of the table is repeated.
  for (auto [cls, msb] : {std::pair{2, false}, {1, false}, {1, true}, {2, true}}) {
    SCOPED_TRACE(std::to_string(cls) + (msb ? " msb" : " lsb"));
    TempDir dir;
    Image im = example();
    im.cls = cls;
    im.msb = msb;
    Layout l{cls};
    if (cls == 1) {
      im.phoff = 52;
      for (auto& s : im.secs) s.align = std::min<std::uint64_t>(s.align, 4);
      im.secs[5].entsize = 16;
    }
    const std::uint64_t tableEnd = im.shoff + 8 * l.shsz();
    const std::string trailer = "TRAILER-BYTES-0123456789";
    im.fileSize = tableEnd + trailer.size();
    Bytes in = build(im);
    std::memcpy(in.data() + tableEnd, trailer.data(), trailer.size());
    const Bytes data = payload(33);
    auto r = insertImage(dir, in, data);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    ASSERT_GE(r.out.size(), trailer.size());
    EXPECT_EQ(slice(r.out, r.out.size() - trailer.size(), trailer.size()),
              Bytes(trailer.begin(), trailer.end()));
    auto eh = readEhdrOf(r.out, cls, msb);
    EXPECT_EQ(eh.shoff, 240u);
    EXPECT_EQ(eh.shnum, 9u);
    auto sig = readShdr(r.out, 240 + l.shsz() * 8, cls, msb);
    EXPECT_EQ(sig.name, 60u);
    EXPECT_EQ(sig.type, 1u);
    EXPECT_EQ(sig.size, 33u);
    EXPECT_EQ(sig.align, 1u);
    EXPECT_EQ(slice(r.out, sig.offset, 33), data);
    auto strtab = readShdr(r.out, 240 + l.shsz() * 7, cls, msb);
    EXPECT_EQ(sig.offset + 33, strtab.offset);
    EXPECT_EQ(strtab.offset + strtab.size + trailer.size(), r.out.size());
  }
}

}  // namespace
}  // namespace quorin::elf

namespace quorin::elf {
namespace {

// A signature as the signing tool stores it: PEM text.
Bytes pemPayload() {
  std::string pem = "-----BEGIN PKCS7-----\n";
  for (int i = 0; i < 20; ++i) pem += std::string(64, static_cast<char>('A' + i)) + "\n";
  pem += "-----END PKCS7-----\n";
  return Bytes(pem.begin(), pem.end());
}

struct ReadelfSection {
  std::string type;
  std::uint64_t offset = 0, size = 0;
};
std::optional<ReadelfSection> readelfSection(const std::string& path, const std::string& name) {
  auto r = test::run({"readelf", "-SW", path});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos) continue;
    std::istringstream f(line.substr(close + 1));
    std::string n, type, addr, off, size;
    if (!(f >> n >> type >> addr >> off >> size) || n != name) continue;
    return ReadelfSection{type, std::stoull(off, nullptr, 16), std::stoull(size, nullptr, 16)};
  }
  return std::nullopt;
}

// eu-elflint's complaints, one per line, without the file name.
std::set<std::string> elflint(const std::string& path) {
  auto r = test::run({"eu-elflint", "--gnu-ld", path});
  std::set<std::string> lines;
  std::istringstream in(r.out + r.err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line == "No errors") continue;
    if (auto p = line.find(path); p != std::string::npos) line.erase(p, path.size());
    lines.insert(line);
  }
  return lines;
}

// Loaded NOBITS sections that share the highest offset of the loaded
// sections with a higher-indexed one: the layout moves them behind the new
// section header table, so elflint finds them outside their segment. That
// layout is intended (the program still runs) and the only complaint a
// signed file may add.
std::set<int> movedNobits(const std::string& in) {
  auto eb = test::openElf(in);
  std::set<int> moved;
  if (!eb) return moved;
  const SectionInfo* top = nullptr;
  for (const auto& s : eb->sections()) {
    if (s.loaded() && (!top || s.offset >= top->offset)) top = &s;
  }
  for (const auto& s : eb->sections()) {
    if (top && &s != top && s.type == kNobits && s.loaded() && s.offset == top->offset) {
      moved.insert(static_cast<int>(s.index));
    }
  }
  return moved;
}

std::vector<std::string> newComplaints(const std::string& in, const std::string& out) {
  auto before = elflint(in);
  auto moved = movedNobits(in);
  std::vector<std::string> added;
  for (const auto& l : elflint(out)) {
    if (before.count(l)) continue;
    int index = -1;
    if (std::sscanf(l.c_str(), "section [%d]", &index) == 1 && moved.count(index) &&
        l.find("not fully contained in segment") != std::string::npos) {
      continue;
    }
    added.push_back(l);
  }
  return added;
}

test::RunResult runProgram(const std::vector<std::string>& runner, const std::string& path) {
  auto argv = runner;
  argv.push_back(path);
  return test::run(argv);
}

// Signs `in` into dir/name, and checks what every signed file must show:
// ".sig" holds exactly the stored bytes, the code data is unchanged and
// eu-elflint finds nothing new.
void signAndCheck(const std::string& in, const std::string& out, const Bytes& data) {
  auto r = insertInto(in, out, data);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  auto sec = readelfSection(out, ".sig");
  ASSERT_TRUE(sec) << "readelf shows no .sig in " << out;
  EXPECT_EQ(sec->type, "PROGBITS");
  ASSERT_EQ(sec->size, data.size());
  EXPECT_EQ(slice(r.out, sec->offset, sec->size), data);

  auto a = test::openElf(in);
  auto b = test::openElf(out);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto codeIn = a->codeData();
  auto codeOut = b->codeData();
  ASSERT_TRUE(codeIn.ok());
  ASSERT_TRUE(codeOut.ok());
  EXPECT_FALSE(codeIn->empty());
  EXPECT_TRUE(*codeIn == *codeOut) << "code data changed";
  auto independent = test::codeDataFromReadelf(out);
  ASSERT_TRUE(independent.ok());
  EXPECT_TRUE(*independent == *codeOut);
  // What the loader reads is what it read before, so properties bound to
  // it before signing still match the signed file.
  auto imageIn = a->loaderImageSha256(Placement::Section);
  auto imageOut = b->loaderImageSha256(Placement::Section);
  ASSERT_TRUE(imageIn.ok() && imageOut.ok());
  EXPECT_TRUE(*imageIn == *imageOut) << "loader image changed";
  EXPECT_TRUE(b->entryInCodeData());

  for (const auto& l : newComplaints(in, out)) ADD_FAILURE() << "eu-elflint: " << l;
}

TEST(ElfInsertReal, CrossAndNativeProgramsStillRun) {
  const Bytes data = pemPayload();
  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    std::string in = test::copyFile(s.path, dir / "in");
    std::string once = dir / "once", twice = dir / "twice";
    signAndCheck(in, once, data);
    // Signing the signed file again replaces the section.
    Bytes second = data;
    second.resize(data.size() / 2);
    signAndCheck(once, twice, second);
    auto eb = test::openElf(twice);
    ASSERT_TRUE(eb);
    auto eb1 = test::openElf(once);
    ASSERT_TRUE(eb1);
    EXPECT_EQ(eb->sections().size(), eb1->sections().size());
    EXPECT_EQ(eb->lastSectionIndex(".sig"), eb1->lastSectionIndex(".sig"));

    auto want = runProgram(s.runner, in);
    ASSERT_EQ(want.status, 0) << want.err;
    for (const auto& p : {once, twice}) {
      ::chmod(p.c_str(), 0755);
      auto got = runProgram(s.runner, p);
      EXPECT_EQ(got.status, want.status) << p << ": " << got.err;
      EXPECT_EQ(got.out, want.out) << p;
    }
  }
}

TEST(ElfInsertReal, SystemProgramsAndLibraries) {
  const Bytes data = pemPayload();
  const std::vector<std::string> files = {"/usr/bin/ls", "/usr/bin/bash",
                                          "/usr/lib/x86_64-linux-gnu/libc.so.6",
                                          "/usr/lib/x86_64-linux-gnu/libelf.so.1"};
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    if (!std::filesystem::exists(f)) continue;
    TempDir dir;
    std::string in = test::copyFile(f, dir / "in");
    signAndCheck(in, dir / "out", data);
    if (f.ends_with("/ls") || f.ends_with("libc.so.6")) {
      ::chmod((dir / "out").c_str(), 0755);
      auto want = test::run({in, "--version"});
      auto got = test::run({dir / "out", "--version"});
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.out, want.out);
    }
  }
}

// Debian 12's libLLVM-15 (about 117 MB), downloaded in the set-up.
TEST(ElfInsertReal, LargeSharedLibrary) {
  TempDir dir;
  auto dl = test::sh(
      "apt-get download libllvm15 >/dev/null 2>&1 && dpkg-deb -x libllvm15_*.deb pkg", dir.path());
  if (dl.status != 0) GTEST_SKIP() << "libllvm15 could not be downloaded";
  auto find = test::sh("find pkg -name 'libLLVM-15.so.1' -type f", dir.path());
  std::string rel = find.out.substr(0, find.out.find('\n'));
  ASSERT_FALSE(rel.empty());
  signAndCheck(dir / rel, dir / "out", pemPayload());
}

}  // namespace
}  // namespace quorin::elf
