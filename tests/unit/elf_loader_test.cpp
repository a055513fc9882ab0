// What the program loader takes from a file: the entry point check and the
// loader image digest that signed properties are bound to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "elf_samples.h"
#include "pkg/elf/elf.h"
#include "test_util.h"

namespace quorin::elf {
namespace {

using test::TempDir;

std::unique_ptr<File> open(const std::string& path) {
  auto eb = test::openElf(path);
  EXPECT_TRUE(eb) << path;
  return eb;
}

Bytes image(const std::string& path, Placement p = Placement::Section) {
  auto eb = open(path);
  auto r = eb->loaderImageSha256(p);
  EXPECT_TRUE(r.ok()) << path;
  return r ? *r : Bytes{};
}

Bytes code(const std::string& path) { return *open(path)->codeData(); }

void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A native 64-bit little-endian program and the facts about it the cases
// use.
struct Program {
  std::string path;
  Bytes bytes;
  const ProgramInfo* text = nullptr;    // the executable segment
  const ProgramInfo* interp = nullptr;  // PT_INTERP
  std::unique_ptr<File> eb;
};

Program nativeProgram(const TempDir& dir) {
  Program p;
  p.path = test::copyFile(test::elfSample("native-pie").path, dir / "prog");
  p.bytes = test::readBytes(p.path);
  p.eb = open(p.path);
  for (const auto& ph : p.eb->programs()) {
    if (ph.type == PT_LOAD && (ph.flags & PF_X) && !p.text) p.text = &ph;
    if (ph.type == PT_INTERP) p.interp = &ph;
  }
  return p;
}

TEST(LoaderImage, CoversWhatTheLoaderReadsBeyondTheCodeData) {
  TempDir dir;
  Program p = nativeProgram(dir);
  ASSERT_TRUE(p.text && p.interp);
  const std::uint64_t tail = p.text->offset + p.text->filesz;
  ASSERT_NE(tail % 4096, 0u) << "the sample has no page tail behind its code";
  const Bytes before = image(p.path);
  const Bytes codeBefore = code(p.path);

  struct Change {
    const char* what;
    std::size_t at;
    bool covered;
    bool header = false;  // may make the file unreadable
    // (The section-table fields that a section insertion rewrites are left
    // out: signing every sample shows they do not count.)
  } changes[] = {
      {"a byte in the executable page behind the code", static_cast<std::size_t>(tail + 7), true},
      {"the program interpreter", static_cast<std::size_t>(p.interp->offset + 1), true},
      {"the program header table", 64 + 4, true, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    Bytes b = p.bytes;
    b[c.at] ^= 0x5a;
    const std::string changed = test::writeBytes(dir / "changed", b);
    if (c.header && !test::openElf(changed)) continue;
    EXPECT_EQ(image(changed) != before, c.covered);
  }
  // The first two are outside the code data: only the new digest sees them.
  Bytes b = p.bytes;
  b[tail + 7] ^= 0x5a;
  b[p.interp->offset + 1] ^= 0x5a;
  EXPECT_EQ(code(test::writeBytes(dir / "both", b)), codeBefore);
}

TEST(LoaderImage, AppendedSignaturesLeaveItUnchanged) {
  TempDir dir;
  std::string path = test::copyFile(test::elfSample("native-static").path, dir / "prog");
  test::dropSectionHeaders(path);
  const Bytes before = image(path, Placement::Appended);
  for (const char* pem :
       {"-----BEGIN PKCS7-----\nfirst\n-----END PKCS7-----\n",
        "-----BEGIN PKCS7-----\nthe second, longer signature\n-----END PKCS7-----\n"}) {
    auto eb = open(path);
    auto old = eb->appendedSignature().value_or(Bytes{});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_TRUE(writeAppendedSignature(*eb, path, asBytes(pem), st.st_size,
                                       static_cast<std::int64_t>(old.size())));
    EXPECT_EQ(image(path, Placement::Appended), before);
  }
}

TEST(EntryPoint, MustLieInTheCodeData) {
  TempDir dir;
  Program p = nativeProgram(dir);
  ASSERT_TRUE(p.text);
  EXPECT_TRUE(p.eb->entryInCodeData());
  const std::uint64_t textStart = p.text->vaddr;
  const std::uint64_t textEnd = p.text->vaddr + p.text->filesz;
  const ProgramInfo* data = nullptr;
  for (const auto& ph : p.eb->programs()) {
    if (ph.type == PT_LOAD && !(ph.flags & PF_X) && ph.filesz > 0) data = &ph;
  }
  ASSERT_TRUE(data);
  struct Case {
    const char* what;
    std::uint64_t entry;
    bool inside;
  } cases[] = {
      {"no entry point", 0, true},
      {"first byte of the code", textStart, true},
      {"last byte of the code", textEnd - 1, true},
      {"the page tail behind the code", textEnd, false},
      {"a data segment", data->vaddr, false},
      {"nowhere", 0x7fff00000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = p.bytes;
    put64(b, 24, c.entry);
    EXPECT_EQ(open(test::writeBytes(dir / "e", b))->entryInCodeData(), c.inside);
  }
  // Inside the ELF header, even where an executable segment maps it.
  test::SynthElf spec;
  spec.sections = {{.name = ".text", .flags = 6, .contents = Bytes(64, 0x90)}};
  spec.segments = {{.offset = 0, .filesz = 64 + 64}};
  Bytes b = test::makeElf(spec);
  put64(b, 24, 8);
  EXPECT_FALSE(open(test::writeBytes(dir / "h", b))->entryInCodeData());
  // Separate debugging information: executable segments without file
  // bytes, an entry point that nothing in the file backs.
  spec.segments = {{.offset = 0, .filesz = 0}};
  b = test::makeElf(spec);
  put64(b, 24, 0x1ab70);
  EXPECT_TRUE(open(test::writeBytes(dir / "debug", b))->entryInCodeData());
}

// 64-bit PowerPC of the ELFv1 ABI: e_entry is a function descriptor in a
// data segment, whose first doubleword (big-endian) is the code address.
TEST(EntryPoint, FollowsTheFunctionDescriptorOfPpc64ElfV1) {
  TempDir dir;
  const std::string path = test::elfSample("ppc64-static").path;
  auto eb = open(path);
  ASSERT_TRUE(eb->entryInCodeData());
  const ProgramInfo* holder = nullptr;
  const ProgramInfo* data = nullptr;
  for (const auto& ph : eb->programs()) {
    if (ph.type != PT_LOAD) continue;
    if (eb->entry() >= ph.vaddr && eb->entry() - ph.vaddr < ph.filesz) holder = &ph;
    if (!(ph.flags & PF_X) && ph.filesz > 0) data = &ph;
  }
  ASSERT_TRUE(holder && data);
  ASSERT_FALSE(holder->flags & PF_X) << "the descriptor lies in a data segment";
  const std::size_t at = static_cast<std::size_t>(holder->offset + (eb->entry() - holder->vaddr));
  const Bytes orig = test::readBytes(path);
  auto putBe64 = [](Bytes& b, std::size_t off, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    bool inside;
  } cases[] = {
      {"as built", [](Bytes&) {}, true},
      {"code address in a data segment", [&](Bytes& b) { putBe64(b, at, data->vaddr); }, false},
      {"code address nowhere", [&](Bytes& b) { putBe64(b, at, 0x7fff00000000); }, false},
      // e_flags 2 (ELFv2): e_entry itself must then be code, and is data.
      {"read as ELFv2", [](Bytes& b) { b[48 + 3] = 2; }, false},
      {"descriptor outside every segment", [&](Bytes& b) { putBe64(b, 24, 0x7fff00000000); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = orig;
    c.change(b);
    EXPECT_EQ(open(test::writeBytes(dir / "e", b))->entryInCodeData(), c.inside);
  }
}

// GPU code: the program header table and a loadable segment at address 0
// lie behind the sections. A section insertion would overwrite them, so the
// file is signed appended, and the verifier looks for it there.
TEST(Placement, FilesWhoseLoaderReadsBehindTheirSectionsAreSignedAppended) {
  auto cubin = open(test::sourcePath("tests/data/gpu-kernel.cubin"));
  EXPECT_TRUE(cubin->loaderReadsBehindSections());
  EXPECT_EQ(cubin->placementToWrite(), Placement::Appended);
  EXPECT_EQ(cubin->placement(), Placement::Appended);
  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    auto eb = open(s.path);
    EXPECT_FALSE(eb->loaderReadsBehindSections());
    EXPECT_EQ(eb->placementToWrite(), Placement::Section);
  }
}

// The signer's read-back: what changed after a signature was placed is
// named.
TEST(CheckPlaced, NamesWhatTheVerifierWouldNotFind) {
  TempDir dir;
  const std::string pem = "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n";
  std::string path = test::copyFile(test::elfSample("native-static").path, dir / "prog");
  test::dropSectionHeaders(path);
  auto before = open(path);
  const Bytes code = *before->codeDataSha256();
  const Bytes bound = *before->bindingDigest(Placement::Appended);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(writeAppendedSignature(*before, path, asBytes(pem), st.st_size, 0));
  PlacedSignature placed{Placement::Appended, asBytes(pem), code, ByteSpan(bound)};
  EXPECT_TRUE(checkPlaced(path, placed));

  const Bytes signedBytes = test::readBytes(path);
  auto text = *open(path)->codeData();
  const ProgramInfo* exec = nullptr;
  for (const auto& ph : before->programs())
    if (ph.type == PT_LOAD && (ph.flags & PF_X) && !exec) exec = &ph;
  ASSERT_TRUE(exec);
  const Bytes other = Bytes(32, 1);
  struct Case {
    const char* what;
    std::function<void(Bytes&, PlacedSignature&)> change;
    const char* reason;
  } cases[] = {
      {"not ELF any more", [](Bytes& b, PlacedSignature&) { b[1] = 'X'; }, kPlacedUnreadable},
      {"the code", [&](Bytes& b, PlacedSignature&) { b[exec->offset + exec->filesz / 2] ^= 1; },
       kPlacedCodeChanged},
      {"the signature", [](Bytes& b, PlacedSignature&) { b[b.size() - 22] ^= 1; },
       kPlacedReadsBack},
      {"another placement expected",
       [](Bytes&, PlacedSignature& p) { p.placement = Placement::Section; }, kPlacedElsewhere},
      {"the entry point", [](Bytes& b, PlacedSignature&) { put64(b, 24, 0x7fff00000000); },
       kPlacedEntry},
      {"bound to something else", [&](Bytes&, PlacedSignature& p) { p.bound = other; },
       kPlacedBindingChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = signedBytes;
    PlacedSignature p = placed;
    c.change(b, p);
    auto r = checkPlaced(test::writeBytes(dir / "c", b), p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.reason);
  }
}

TEST(LoaderImage, OverlappingSegmentsCannotMakeItUnbounded) {
  TempDir dir;
  test::SynthElf spec;
  spec.sections = {{.name = ".text", .flags = 6, .contents = Bytes(4096, 0x90)}};
  for (int i = 0; i < 200; ++i) spec.segments.push_back({.offset = 0, .filesz = 4096 + 64});
  auto eb = open(test::writeBytes(dir / "many", test::makeElf(spec)));
  auto r = eb->loaderImageSha256(Placement::Section);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to digest the loader image of the ELF file");
}

}  // namespace
}  // namespace quorin::elf
