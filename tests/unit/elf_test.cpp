#include "pkg/elf/elf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "elf_samples.h"
#include "test_util.h"

namespace quorin::elf {
namespace {

using test::SynthElf;
using test::SynthSection;
using test::SynthSegment;

// Opens path, capturing what NewELFObject writes to standard output.
struct Opened {
  std::unique_ptr<ELFBlock> block;
  int status;
  std::string out;
};
Opened open(const std::string& path) {
  testing::internal::CaptureStdout();
  auto [block, status] = NewELFObject(path);
  return {std::move(block), status, testing::internal::GetCapturedStdout()};
}

std::unique_ptr<ELFBlock> mustOpen(const std::string& path) {
  auto o = open(path);
  EXPECT_EQ(o.status, 0) << path;
  EXPECT_EQ(o.out, "");
  if (!o.block) throw std::runtime_error("cannot open " + path);
  return std::move(o.block);
}

int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ElfOpen, RefusesWhatIsNotAnElfFile) {
  test::TempDir dir;
  test::writeFile(dir / "text", "just some text that is long enough to hold a header......\n");
  test::writeFile(dir / "empty", "");
  test::writeFile(dir / "script", "#!/bin/sh\necho hi\n");
  ::mkfifo((dir / "fifo").c_str(), 0644);

  auto missing = open(dir / "missing");
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.out, "[ELF] failed to open elf");
  EXPECT_FALSE(missing.block);

  int before = openFdCount();
  for (const char* name : {"text", "empty", "script", "fifo"}) {
    SCOPED_TRACE(name);
    auto o = open(dir / name);
    EXPECT_EQ(o.status, -2);
    EXPECT_EQ(o.out, "[ELF] failed to new elf");
    EXPECT_FALSE(o.block);
  }
  EXPECT_EQ(openFdCount(), before) << "a refused file stayed open";

  for (const std::string name : {"text", "empty", "script", "fifo", "missing", "."}) {
    auto st = IsELFFile(dir / name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message(), "not a elf file");
  }
}

TEST(ElfOpen, RealBinariesOfEveryClassAndByteOrder) {
  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(IsELFFile(s.path).ok());
    auto b = mustOpen(s.path);
    EXPECT_EQ(b->ELFObj.elfClass, s.elfClass);
    EXPECT_EQ(b->ELFObj.elfData, s.elfData);
    EXPECT_EQ(b->getEhdrsz(), s.elfClass == 1 ? 52u : 64u);
    EXPECT_EQ(b->getPhdrsz(), s.elfClass == 1 ? 32u : 56u);
    EXPECT_EQ(b->getShdrsz(), s.elfClass == 1 ? 40u : 64u);
    // Nothing but the view and the descriptor is set by the open.
    EXPECT_EQ(b->phoff, 0);
    EXPECT_EQ(b->shnum, 0);
    EXPECT_TRUE(b->data.empty());
    EXPECT_FALSE(b->sr.valid());
    EXPECT_FALSE(b->blockList);
    EXPECT_TRUE(b->ELFFd.valid());

    // readEhdr against readelf's own reading of the header.
    ASSERT_TRUE(b->readEhdr().ok());
    auto r = test::run({"readelf", "-hW", s.path});
    ASSERT_EQ(r.status, 0);
    auto field = [&](const std::string& label) -> std::int64_t {
      auto at = r.out.find(label);
      if (at == std::string::npos) return -1;
      auto line = r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
      return std::stoll(line.substr(line.find_first_not_of(' ')));
    };
    EXPECT_EQ(b->phoff, field("Start of program headers:"));
    EXPECT_EQ(b->shoff, field("Start of section headers:"));
    EXPECT_EQ(b->phsz, field("Size of program headers:"));
    EXPECT_EQ(b->phnum, field("Number of program headers:"));
    EXPECT_EQ(b->shsz, field("Size of section headers:"));
    EXPECT_EQ(b->shnum, field("Number of section headers:"));
    EXPECT_EQ(b->shstrndx, field("Section header string table index:"));
    EXPECT_EQ(b->ELFObj.sections.size(), static_cast<std::size_t>(b->shnum));
    EXPECT_EQ(b->ELFObj.progs.size(), static_cast<std::size_t>(b->phnum));
    EXPECT_NE(b->ELFObj.section(".text"), nullptr);
    EXPECT_EQ(b->ELFObj.sections[static_cast<std::size_t>(b->shstrndx)].name, ".shstrtab");
  }
}

TEST(ElfOpen, ByteOrderConversion) {
  ASSERT_TRUE(isLittleEndian());  // the target
  auto le = mustOpen(test::elfSample("native-static").path);
  EXPECT_EQ(le->trEndianUint16(0x1234), 0x1234);
  EXPECT_EQ(le->trEndianUint32(0x12345678u), 0x12345678u);
  EXPECT_EQ(le->trEndianUint64(0x0102030405060708u), 0x0102030405060708u);
  auto be = mustOpen(test::elfSample("ppc-static").path);
  EXPECT_EQ(be->trEndianUint16(0x1234), 0x3412);
  EXPECT_EQ(be->trEndianUint32(0x12345678u), 0x78563412u);
  EXPECT_EQ(be->trEndianUint64(0x0102030405060708u), 0x0807060504030201u);
  // Stored natively, the converted value reads most significant byte first.
  std::uint32_t v = be->trEndianUint32(0x0a0b0c0du);
  std::uint8_t raw[4];
  std::memcpy(raw, &v, 4);
  EXPECT_EQ(raw[0], 0x0a);
  EXPECT_EQ(raw[3], 0x0d);
}

}  // namespace
}  // namespace quorin::elf
