// A File read whole when opened answers every question from its copy as
// the File reading the file itself does, for sound files and for files
// whose tables point past their end.
#include <gtest/gtest.h>

#include <functional>

#include "elf_samples.h"
#include "pkg/elf/elf.h"
#include "pkg/ossl/ossl.h"
#include "test_util.h"

namespace quorin::elf {
namespace {

using test::SynthElf;
using test::SynthSection;

// 1 GiB, which still fits an int. A test file larger than this would not be copied and would fail
// the whole() check in expectSameAnswers.
constexpr std::uint64_t kAll = 1 << 30;

// What the verifier and the signer ask of an open file, each answer as
// text so that failures compare too.
std::vector<std::string> answers(const File& f) {
  auto digest = [](const Result<Bytes>& r) {
    return r ? "ok:" + ossl::hexLower(*r) : "fail:" + r.error().message();
  };
  auto optional = [](const std::optional<Bytes>& b) {
    return b ? "found:" + std::string(asText(*b)) : std::string("none");
  };
  std::vector<std::string> out;
  // A failing size() is recorded as 0, so unlike most answers it leaves no error text to compare.
  out.push_back("size " + std::to_string(f.size() ? *f.size() : 0));
  out.push_back("code " + digest(f.codeDataSha256()));
  auto content = f.codeDataContent();
  out.push_back("content " + (content ? digest(content->digest()) : "fail"));
  out.push_back("chunked " + (content ? digest(content->chunkedSha256(2)) : "fail"));
  auto code = f.codeData();
  out.push_back("code bytes " +
                (code ? std::string(asText(*code)) : "fail:" + code.error().message()));
  // Asks for every placement, not just the one the file has, so results for placements that do not
  // apply must agree as well.
  for (Placement p : {Placement::Section, Placement::Appended, Placement::Legacy}) {
    out.push_back("image " + digest(f.loaderImageSha256(p)));
  }
  out.push_back("placement " + std::to_string(static_cast<int>(f.placement())));
  out.push_back("to write " + std::to_string(static_cast<int>(f.placementToWrite())));
  out.push_back("appended " + optional(f.appendedSignature()));
  auto sig = f.signature();
  // Keeps three outcomes apart: an error, no signature ("none"), and signature bytes.
  out.push_back("signature " + (sig ? optional(sig->bytes) : "fail:" + sig.error().message()));
  out.push_back(std::string("bundle ") + (f.isBundle() ? "yes" : "no"));
  out.push_back(std::string("entry ") + (f.entryInCodeData() ? "yes" : "no"));
  for (const auto& s : f.sections()) {
    // Passes the section itself and not its name, so the null section and sections sharing a name
    // are each read.
    auto data = f.sectionData(s);
    out.push_back("section " + s.name + " " +
                  (data ? std::string(asText(*data)) : "fail:" + data.error().message()));
  }
  return out;
}

// Opens the file once without a limit and once with kAll. If both opens fail, their messages must
// match and there is nothing more to ask; if only one fails, the test fails.
void expectSameAnswers(const std::string& path) {
  auto byFile = File::open(path);
  auto byCopy = File::open(path, kAll);
  ASSERT_EQ(byFile.ok(), byCopy.ok());
  if (!byFile) {
    EXPECT_EQ(byFile.error().message(), byCopy.error().message());
    return;
  }
  // Without these checks on whole(), the comparison could pass with both objects reading in the
  // same way.
  EXPECT_FALSE(byFile->whole());
  ASSERT_TRUE(byCopy->whole());
  EXPECT_EQ(byCopy->whole()->size(), test::readBytes(path).size());
  EXPECT_EQ(answers(*byFile), answers(*byCopy));
}

// The spans only refer to their data. Temporaries passed in the list live until the full call
// expression ends, by which time everything has been copied into out.
Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ElfWholeCopy, RealProgramsAnswerAlike) {
  for (const auto& s : test::elfSamples()) {
    SCOPED_TRACE(s.name);
    expectSameAnswers(s.path);
  }
}

TEST(ElfWholeCopy, CraftedFilesAnswerAlike) {
  test::TempDir dir;
  const SynthSection text{.name = ".text", .flags = 6, .contents = Bytes(300, 0xc3)};
  // Only the marker lines matter for these cases; the tests ask that both ways of reading agree,
  // not that this is a valid signature.
  const Bytes pem = test::bytesOf("-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n");
  const Bytes lf = test::bytesOf("\n");
  // The cases cover tables pointing past the end (1 << 20 is far beyond these small files),
  // signatures held in a section or appended, and incomplete markers. The "not ELF" literal is
  // split after \x7f because a hex escape takes in every following hex digit, and the E would
  // become part of it.
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"two executable segments out of order",
       test::makeElf({.sections = {text},
                      .segments = {{.offset = 250, .filesz = 30}, {.offset = 100, .filesz = 50}}})},
      {"a segment past the end of the file",
       test::makeElf({.sections = {text}, .segments = {{.offset = 100, .filesz = 1 << 20}}})},
      {"a section past the end of the file",
       test::makeElf(
           {.sections = {text, {.name = ".sig", .contents = Bytes(8, 1), .offset = 1 << 20}},
            .segments = {{.offset = 100, .filesz = 50}}})},
      {"a signature section", test::makeElf({.sections = {text, {.name = ".sig", .contents = pem}},
                                             .segments = {{.offset = 100, .filesz = 50}}})},
      {"appended signature without sections",
       test::makeElf({.sections = {text},
                      .segments = {{.offset = 100, .filesz = 50}},
                      .sectionTable = false,
                      .trailer = concat({lf, pem})})},
      {"end line without a begin line",
       test::makeElf({.sections = {text},
                      .segments = {{.offset = 100, .filesz = 50}},
                      .sectionTable = false,
                      .trailer = test::bytesOf("\n-----END PKCS7-----\n")})},
      {"begin line right behind the header",
       concat({test::makeElf({.sections = {text},
                              .segments = {{.offset = 100, .filesz = 50}},
                              .sectionTable = false}),
               pem})},
      {"32-bit big-endian", test::makeElf({.elfClass = 1,
                                           .elfData = 2,
                                           .sections = {text},
                                           .segments = {{.offset = 60, .filesz = 200}}})},
      {"not ELF", test::bytesOf("\x7f"
                                "ELF but no more")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAnswers(test::writeBytes(dir / "f", c.file));
  }
}

// The limit is inclusive: a file of exactly that size is copied, while a limit one byte smaller
// still opens it but reads from the file.
TEST(ElfWholeCopy, OnlyUpToTheLimit) {
  const auto& sample = test::elfSample("native-pie");
  const auto size = test::readBytes(sample.path).size();
  auto below = File::open(sample.path, size - 1);
  auto at = File::open(sample.path, size);
  ASSERT_TRUE(below && at);
  EXPECT_FALSE(below->whole());
  EXPECT_TRUE(at->whole());
}

}  // namespace
}  // namespace quorin::elf
