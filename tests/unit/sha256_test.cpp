/*
 * Checks the plain SHA-256 digest, the chunked digest built on it, and the incremental streams,
 * including the one that feeds MD5 and SHA-256 together. The plain digest is first pinned to known
 * values and then serves as the yardstick: chunked results are compared with ones rebuilt from
 * plain digests, while the MD5 and paired streams are compared with OpenSSL. Test data comes from
 * a fixed formula or from generators with fixed seeds, so a failing run can be repeated.
 */
#include "pkg/sha256/sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "pkg/ossl/ossl.h"
#include "pkg/sha256/md5_sha256.h"
#include "test_util.h"

namespace quorin::sha256 {
namespace {

std::string hex(const Bytes& b) { return ossl::hexLower(b); }

// i * 131 alone repeats every 256 bytes, which would make distant stretches equal; i / 4099 shifts
// the sequence by one after each 4099 bytes. Byte 4099 is thus 138 instead of 137.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 4099) & 0xff);
  return b;
}

// Dereferences the result without a check, so it suits only input whose digest is sure to succeed.
Bytes plain(ByteSpan b) { return *digest(b); }

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex(*digest({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*sha256Text(asBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FilesStreamAndFailures) {
  test::TempDir dir;
  // Three whole chunks and 17 bytes, so the length is no multiple of the chunk size. The expected
  // value is the plain digest of all the bytes, not the chunked one.
  Bytes big = pattern(3 * kChunkSize + 17);
  test::writeFile(dir / "f", asText(big));
  EXPECT_EQ(*fileSha256Text(dir / "f"), hex(plain(big)));
  test::writeFile(dir / "empty", "");
  EXPECT_EQ(*fileSha256Text(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto missing = fileSha256Text(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to open file");
  // Opening a directory read-only works on Linux and only reading it fails, hence a different
  // message from that of the missing file.
  auto directory = fileSha256Text(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "failed to sha256 file");
}

TEST(Sha256, ModesAndInputs) {
  Bytes b = {1, 2, 3};
  // The input is good, so the failure comes from mode 3 alone. An Input without a source gets a
  // message of its own.
  auto bad = doSha256(Input(ByteSpan(b)), 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to sha256 file");
  auto none = doSha256(Input(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "sha256 input error");
  auto raw = doSha256(Input(ByteSpan(b)), 2);
  EXPECT_EQ(std::get<Bytes>(*raw).size(), 32u);
}

TEST(chunkSha256, ChunkingRules) {
  // Rebuilds the expected value: hash each chunk, join the 32-byte digests in order and hash the
  // result. Seven workers outnumber the chunks in every call below, and the digest must not depend
  // on the worker count.
  auto expectChunks = [](std::size_t len) {
    Bytes data = pattern(len);
    Bytes joined;
    for (std::size_t off = 0; off < len; off += kChunkSize) {
      auto h = plain(ByteSpan(data).subspan(off, std::min(kChunkSize, len - off)));
      joined.insert(joined.end(), h.begin(), h.end());
    }
    for (unsigned workers : {1u, 2u, 7u}) {
      auto got = chunkSha256(data, workers);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(hex(*got), hex(plain(joined))) << len << " bytes, " << workers << " workers";
    }
    // Rounds up: kChunkSize + 1 bytes give 2 * kChunkSize / kChunkSize = 2 chunks, and an exact
    // multiple gains none.
    EXPECT_EQ(makeChunk(data).size(), (len + kChunkSize - 1) / kChunkSize);
  };
  expectChunks(1);
  expectChunks(kChunkSize);      // one chunk: SHA-256(SHA-256(buffer))
  expectChunks(kChunkSize + 1);  // two chunks, the second of one byte
  expectChunks(kChunkSize * 5 / 2);

  Bytes one = pattern(kChunkSize);
  EXPECT_EQ(hex(*chunkSha256(one)), hex(plain(plain(one))));
}

TEST(chunkSha256, OrderMattersAndEmptyFails) {
  Bytes data = pattern(2 * kChunkSize);
  // The same two chunks in the other order have the same two chunk digests, so only the order of
  // joining can make the results differ.
  Bytes swapped(data.begin() + kChunkSize, data.end());
  swapped.insert(swapped.end(), data.begin(), data.begin() + kChunkSize);
  EXPECT_NE(hex(*chunkSha256(data)), hex(*chunkSha256(swapped)));
  // Without bytes there is no chunk to hash, which is an error here, while the plain digest of
  // nothing is a valid value.
  EXPECT_FALSE(chunkSha256({}).ok());
}

// The chunked digest as defined, computed the slow way over a buffer.
Bytes chunkedReference(ByteSpan data) {
  // For empty data this returns the digest of nothing, whereas chunkedSha256() fails, so callers
  // must pass at least one byte.
  Bytes joined;
  for (std::size_t off = 0; off < data.size(); off += kChunkSize) {
    auto h = plain(data.subspan(off, std::min(kChunkSize, data.size() - off)));
    joined.insert(joined.end(), h.begin(), h.end());
  }
  return plain(joined);
}

TEST(Content, FileRangesDigestLikeTheirConcatenation) {
  test::TempDir dir;
  const Bytes file = pattern(4 * kChunkSize + 999);
  test::writeFile(dir / "f", asText(file));
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    std::vector<FileRange> ranges;
  };
  // Chunks are counted from the start of the joined ranges, not of the file. In the second case
  // the first range ends 900 bytes past the first chunk, so a chunk has to be put together from
  // two ranges, and {0, 0} adds nothing.
  const Case cases[] = {
      {"one range, chunks not aligned to the file", {{77, 3 * kChunkSize + 5}}},
      {"ranges out of file order, crossing chunk ends",
       {{2 * kChunkSize + 1, kChunkSize + 900}, {64, kChunkSize - 3}, {0, 0}, {5, 2 * kChunkSize}}},
      {"overlapping ranges", {{0, 2 * kChunkSize}, {kChunkSize, 2 * kChunkSize}}},
      {"to the end of the file", {{kChunkSize / 2, kToEnd}}},
      {"exactly one chunk", {{3, kChunkSize}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes joined;
    for (const auto& r : c.ranges) {
      const std::size_t len =
          r.len == kToEnd ? file.size() - r.offset : static_cast<std::size_t>(r.len);
      joined.insert(joined.end(), file.begin() + r.offset, file.begin() + r.offset + len);
    }
    const auto content = Content::fileRanges(fd, c.ranges);
    EXPECT_EQ(hex(*content.digest()), hex(plain(joined)));
    for (unsigned workers : {1u, 3u}) {
      auto got = content.chunkedSha256(workers);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(hex(*got), hex(chunkedReference(joined))) << workers << " workers";
    }
    EXPECT_EQ(hex(*Content::inMemory(joined).chunkedSha256()), hex(chunkedReference(joined)));
  }

  // A range the file does not hold fails; no content at all has no
  // chunked digest.
  const auto past = Content::fileRanges(fd, {{file.size() - 10, 11}});
  // The range starts 10 bytes before the end and asks for 11, one too many. The error shows only
  // when the content is digested, as fileRanges() itself returns no status.
  EXPECT_EQ(past.digest().error().message(), kHashFileError);
  EXPECT_EQ(past.chunkedSha256().error().message(), kHashFileError);
  EXPECT_FALSE(Content::fileRanges(fd, {{0, 0}}).chunkedSha256().ok());
  EXPECT_EQ(hex(*Content::fileRanges(fd, {}).digest()), hex(plain({})));
  ::close(fd);
}

TEST(Stream, OtherAlgorithms) {
  auto digestOf = [](Algorithm a, std::string_view text) {
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, and this lambda
    // returns a string.
    auto s = Stream::create(a);
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->update(asBytes(text)).ok());
    return hex(*s->finish());
  };
  EXPECT_EQ(digestOf(Algorithm::kMd5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digestOf(Algorithm::kSm3, "abc"),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

// OpenSSL's digest of the same bytes, the reference for the ones computed
// here.
std::string opensslHex(const char* name, ByteSpan data) {
  // EVP_Digest reports the length only after writing, so the buffer starts at the largest size and
  // is then cut down, to 16 bytes for MD5 and 32 for SHA256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EXPECT_EQ(
      EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr),
      1);
  out.resize(len);
  return hex(out);
}

// Feeds data in pieces whose sizes the generator picks: single bytes,
// pieces around the 64-byte block, large ones.
std::vector<ByteSpan> randomPieces(ByteSpan data, std::mt19937& rng) {
  // 55 and 56 matter for the padding: MD5 and SHA-256 add one byte and an 8-byte length, so 55
  // bytes still fit one block and 56 need a second.
  static constexpr std::size_t kSizes[] = {0,  1,   3,   55,   56,   63,    64,
                                           65, 127, 128, 1000, 4096, 100000};
  std::vector<ByteSpan> pieces;
  std::size_t at = 0;
  // A picked size of 0 adds an empty piece and leaves the position alone, so empty updates are
  // tried too. The last piece is cut to what is left; empty data gives no pieces.
  while (at < data.size()) {
    std::size_t n = std::min(kSizes[rng() % std::size(kSizes)], data.size() - at);
    pieces.push_back(data.subspan(at, n));
    at += n;
  }
  return pieces;
}

TEST(Stream, Md5MatchesOpenSslAtEveryLengthAndSplit) {
  std::mt19937 rng(7);
  const Bytes data = pattern(300000);
  std::vector<std::size_t> lengths;
  // 0 to 200 spans three 64-byte blocks with their padding edges, such as 55/56 and 119/120.
  // Length 0 means finish() without any update().
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {511u, 512u, 513u, 65535u, 65536u, 300000u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    const ByteSpan part = ByteSpan(data).first(n);
    auto md5 = Stream::create(Algorithm::kMd5);
    ASSERT_TRUE(md5.ok());
    for (ByteSpan piece : randomPieces(part, rng)) ASSERT_TRUE(md5->update(piece).ok());
    EXPECT_EQ(hex(*md5->finish()), opensslHex("MD5", part)) << n;
  }
}

// Two streams of bytes fed together in every pattern the signer can
// produce (both, one of the two, pieces of any size, a stream going on
// after): the same two digests as OpenSSL.
TEST(Md5Sha256, BothDigestsMatchOpenSslHoweverTheyAreFed) {
  std::mt19937 rng(11);
  const Bytes a = pattern(700000);
  Bytes b(600000);
  // Random here but patterned in a, so bytes that reach the wrong digest change it.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  const std::size_t lengths[][2] = {
      {0, 0},   {0, 100},         {100, 0},        {64, 64},         {63, 65},      {1, 640},
      {640, 1}, {700000, 600000}, {123457, 98765}, {600000, 600000}, {5000, 300000}};
  for (const auto& len : lengths) {
    const ByteSpan m = ByteSpan(a).first(len[0]), s = ByteSpan(b).first(len[1]);
    auto md5 = Stream::create(Algorithm::kMd5);
    ASSERT_TRUE(md5.ok());
    // The pair works on the caller's MD5 stream, not on a copy: finishSha256() returns only the
    // SHA-256, and the MD5 is later taken from md5 itself.
    auto both = Md5Sha256::create(*md5);
    ASSERT_TRUE(both.ok());
    auto mp = randomPieces(m, rng), sp = randomPieces(s, rng);
    for (std::size_t i = 0; i < std::max(mp.size(), sp.size()); ++i) {
      // The list that runs out first gives empty spans from then on, so the other stream goes on
      // alone.
      const ByteSpan x = i < mp.size() ? mp[i] : ByteSpan();
      const ByteSpan y = i < sp.size() ? sp[i] : ByteSpan();
      // Now and then one of the two alone.
      switch (rng() % 4) {
        case 0:
          ASSERT_TRUE(both->update(x, {}).ok());
          ASSERT_TRUE(both->update({}, y).ok());
          break;
        default:
          ASSERT_TRUE(both->update(x, y).ok());
      }
    }
    // The MD5 stream goes on by itself, as the signer's does.
    const ByteSpan more = ByteSpan(b).first(777);
    // Comes before finishSha256(), so the MD5 bytes given to the pair must already count in md5,
    // ahead of these.
    ASSERT_TRUE(md5->update(more).ok());
    Bytes mAll(m.begin(), m.end());
    mAll.insert(mAll.end(), more.begin(), more.end());
    const std::string label = std::to_string(len[0]) + "/" + std::to_string(len[1]);
    EXPECT_EQ(hex(*both->finishSha256()), opensslHex("SHA256", s)) << label;
    EXPECT_EQ(hex(*md5->finish()), opensslHex("MD5", mAll)) << label;
  }
}

TEST(Md5Sha256, OnlyOverAnMd5Stream) {
  auto sha = Stream::create(Algorithm::kSha256);
  ASSERT_TRUE(sha.ok());
  EXPECT_FALSE(Md5Sha256::create(*sha).ok());
}

}  // namespace
}  // namespace quorin::sha256
