// MD5 and SHA-256 of two byte streams fed side by side, in one pass.
//
// The signer reads a file once for two digests: the SHA-256 of its code
// data and the MD5 of the whole signed file. MD5 is bound by the latency of
// its chain of additions and leaves most of the processor idle; SHA-256
// with the processor's SHA instructions runs on a unit of its own. Taking
// a 64-byte block of each in one interleaved sequence of instructions lets
// the two overlap, so that the SHA-256 comes almost free with the MD5.
// Without SHA instructions (or on other processors) the two are taken one
// after the other, with the same results.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "pkg/base/result.h"
#include "pkg/sha256/sha256.h"

namespace quorin::sha256 {

// The MD5 block function and its state, which Stream uses for kMd5.
struct Md5State {
  std::array<std::uint32_t, 4> h{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::uint64_t length = 0;  // bytes taken so far
  std::array<std::uint8_t, 64> tail{};
  std::size_t tailLen = 0;

  void update(const std::uint8_t* data, std::size_t n);
  std::array<std::uint8_t, 16> finish();
};

// SHA-256 with the processor's SHA instructions, when it has them.
struct Sha256NiState {
  std::array<std::uint32_t, 8> h{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  std::uint64_t length = 0;
  std::array<std::uint8_t, 64> tail{};
  std::size_t tailLen = 0;

  // Whether this processor has the instructions (checked once).
  static bool available();
  void update(const std::uint8_t* data, std::size_t n);
  std::array<std::uint8_t, 32> finish();
};

class Md5Sha256 {
 public:
  // md5 must be a Stream of Algorithm::kMd5; it keeps everything fed to it
  // here and can go on being fed after. sideBySide false takes the two
  // digests one after the other (for tests: the results must not differ).
  static Result<Md5Sha256> create(Stream& md5, bool sideBySide = true);

  // forMd5 goes to the MD5 stream, forSha256 to the SHA-256; either may be
  // empty.
  Status update(ByteSpan forMd5, ByteSpan forSha256);
  // The SHA-256 of everything given for it; spent afterwards.
  Result<Bytes> finishSha256();

 private:
  Md5Sha256(Stream& md5) : md5_(&md5) {}
  Stream* md5_;
  std::optional<Sha256NiState> ni_;   // side by side
  std::optional<Stream> sha_;         // one after the other
};

}  // namespace quorin::sha256
