#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "test_util.h"

namespace quorin::sha256 {
namespace {

std::string hex(const Bytes& b) { return ossl::hexLower(b); }

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 4099) & 0xff);
  return b;
}

Bytes plain(ByteSpan b) { return *Sha256(b); }

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex(*Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*Sha256ToString(asBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FilesStreamAndFailures) {
  test::TempDir dir;
  Bytes big = pattern(3 * kChunkSize + 17);
  test::writeFile(dir / "f", asText(big));
  EXPECT_EQ(*Sha256FileToString(dir / "f"), hex(plain(big)));
  test::writeFile(dir / "empty", "");
  EXPECT_EQ(*Sha256FileToString(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto missing = Sha256FileToString(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to open file");
  auto directory = Sha256FileToString(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "failed to sha256 file");
}

TEST(Sha256, ModesAndInputs) {
  Bytes b = {1, 2, 3};
  auto bad = doSha256(Input(ByteSpan(b)), 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to sha256 file");
  auto none = doSha256(Input(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "sha256 input error");
  auto raw = doSha256(Input(ByteSpan(b)), 2);
  EXPECT_EQ(std::get<Bytes>(*raw).size(), 32u);
}

TEST(ChunkSha256, ChunkingRules) {
  auto expectChunks = [](std::size_t len) {
    Bytes data = pattern(len);
    Bytes joined;
    for (std::size_t off = 0; off < len; off += kChunkSize) {
      auto h = plain(ByteSpan(data).subspan(off, std::min(kChunkSize, len - off)));
      joined.insert(joined.end(), h.begin(), h.end());
    }
    for (unsigned workers : {1u, 2u, 7u}) {
      auto got = ChunkSha256(data, workers);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(hex(*got), hex(plain(joined))) << len << " bytes, " << workers << " workers";
    }
    EXPECT_EQ(makeChunk(data).size(), (len + kChunkSize - 1) / kChunkSize);
  };
  expectChunks(1);
  expectChunks(kChunkSize);      // one chunk: SHA-256(SHA-256(buffer))
  expectChunks(kChunkSize + 1);  // two chunks, the second of one byte
  expectChunks(kChunkSize * 5 / 2);

  Bytes one = pattern(kChunkSize);
  EXPECT_EQ(hex(*ChunkSha256(one)), hex(plain(plain(one))));
}

TEST(ChunkSha256, OrderMattersAndEmptyFails) {
  Bytes data = pattern(2 * kChunkSize);
  Bytes swapped(data.begin() + kChunkSize, data.end());
  swapped.insert(swapped.end(), data.begin(), data.begin() + kChunkSize);
  EXPECT_NE(hex(*ChunkSha256(data)), hex(*ChunkSha256(swapped)));
  EXPECT_FALSE(ChunkSha256({}).ok());
}

}  // namespace
}  // namespace quorin::sha256
