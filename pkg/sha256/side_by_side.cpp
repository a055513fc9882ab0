/*
 * Computes MD5 and SHA-256 block by block, alone or with one block of each interleaved in a single
 * loop. Both states hold chain values, a byte count and an unfinished block, and share
 * bufferedUpdate and pad, which take the block function as an argument. Md5Sha256 works on the MD5
 * state of the caller's Stream and owns the SHA-256 side. Side by side, its update() completes
 * partial blocks, feeds pairs of whole blocks to md5Sha256Blocks and gives the rest to
 * bufferedUpdate.
 */
#include "pkg/sha256/side_by_side.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quorin::sha256 {
namespace {

// c must be 1 to 31, since a shift by 32 is undefined; the MD5 steps use 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Built from single bytes, so p needs no alignment and the host's byte order does not matter: 01
// 02 03 04 gives 0x04030201.
inline std::uint32_t load32le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// MD5's four rounds. G is written as a sum (its two terms share no bit),
// which lets the term without b be formed before b is known.
#define MD5_F(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define MD5_G(b, c, d) (((b) & (d)) + ((c) & ~(d)))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))
// One step changes only the register passed as a. The calls rotate the names (a,b,c,d, then
// d,a,b,c and so on), so after four steps each name is back in its first role and no values are
// moved around.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += MD5_##f(b, c, d) + (x) + (t);     \
  a = rotl(a, s) + b;

// The 64 steps of one MD5 block, in rows of four; AFTER(i) follows row i
// (the stitched function puts four SHA-256 rounds there).
#define MD5_ROUNDS(AFTER) \
  MD5_STEP(F,a,b,c,d,x[0],0xd76aa478,7) MD5_STEP(F,d,a,b,c,x[1],0xe8c7b756,12) MD5_STEP(F,c,d,a,b,x[2],0x242070db,17) MD5_STEP(F,b,c,d,a,x[3],0xc1bdceee,22) \
  AFTER(0) \
  MD5_STEP(F,a,b,c,d,x[4],0xf57c0faf,7) MD5_STEP(F,d,a,b,c,x[5],0x4787c62a,12) MD5_STEP(F,c,d,a,b,x[6],0xa8304613,17) MD5_STEP(F,b,c,d,a,x[7],0xfd469501,22) \
  AFTER(1) \
  MD5_STEP(F,a,b,c,d,x[8],0x698098d8,7) MD5_STEP(F,d,a,b,c,x[9],0x8b44f7af,12) MD5_STEP(F,c,d,a,b,x[10],0xffff5bb1,17) MD5_STEP(F,b,c,d,a,x[11],0x895cd7be,22) \
  AFTER(2) \
  MD5_STEP(F,a,b,c,d,x[12],0x6b901122,7) MD5_STEP(F,d,a,b,c,x[13],0xfd987193,12) MD5_STEP(F,c,d,a,b,x[14],0xa679438e,17) MD5_STEP(F,b,c,d,a,x[15],0x49b40821,22) \
  AFTER(3) \
  MD5_STEP(G,a,b,c,d,x[1],0xf61e2562,5) MD5_STEP(G,d,a,b,c,x[6],0xc040b340,9) MD5_STEP(G,c,d,a,b,x[11],0x265e5a51,14) MD5_STEP(G,b,c,d,a,x[0],0xe9b6c7aa,20) \
  AFTER(4) \
  MD5_STEP(G,a,b,c,d,x[5],0xd62f105d,5) MD5_STEP(G,d,a,b,c,x[10],0x02441453,9) MD5_STEP(G,c,d,a,b,x[15],0xd8a1e681,14) MD5_STEP(G,b,c,d,a,x[4],0xe7d3fbc8,20) \
  AFTER(5) \
  MD5_STEP(G,a,b,c,d,x[9],0x21e1cde6,5) MD5_STEP(G,d,a,b,c,x[14],0xc33707d6,9) MD5_STEP(G,c,d,a,b,x[3],0xf4d50d87,14) MD5_STEP(G,b,c,d,a,x[8],0x455a14ed,20) \
  AFTER(6) \
  MD5_STEP(G,a,b,c,d,x[13],0xa9e3e905,5) MD5_STEP(G,d,a,b,c,x[2],0xfcefa3f8,9) MD5_STEP(G,c,d,a,b,x[7],0x676f02d9,14) MD5_STEP(G,b,c,d,a,x[12],0x8d2a4c8a,20) \
  AFTER(7) \
  MD5_STEP(H,a,b,c,d,x[5],0xfffa3942,4) MD5_STEP(H,d,a,b,c,x[8],0x8771f681,11) MD5_STEP(H,c,d,a,b,x[11],0x6d9d6122,16) MD5_STEP(H,b,c,d,a,x[14],0xfde5380c,23) \
  AFTER(8) \
  MD5_STEP(H,a,b,c,d,x[1],0xa4beea44,4) MD5_STEP(H,d,a,b,c,x[4],0x4bdecfa9,11) MD5_STEP(H,c,d,a,b,x[7],0xf6bb4b60,16) MD5_STEP(H,b,c,d,a,x[10],0xbebfbc70,23) \
  AFTER(9) \
  MD5_STEP(H,a,b,c,d,x[13],0x289b7ec6,4) MD5_STEP(H,d,a,b,c,x[0],0xeaa127fa,11) MD5_STEP(H,c,d,a,b,x[3],0xd4ef3085,16) MD5_STEP(H,b,c,d,a,x[6],0x04881d05,23) \
  AFTER(10) \
  MD5_STEP(H,a,b,c,d,x[9],0xd9d4d039,4) MD5_STEP(H,d,a,b,c,x[12],0xe6db99e5,11) MD5_STEP(H,c,d,a,b,x[15],0x1fa27cf8,16) MD5_STEP(H,b,c,d,a,x[2],0xc4ac5665,23) \
  AFTER(11) \
  MD5_STEP(I,a,b,c,d,x[0],0xf4292244,6) MD5_STEP(I,d,a,b,c,x[7],0x432aff97,10) MD5_STEP(I,c,d,a,b,x[14],0xab9423a7,15) MD5_STEP(I,b,c,d,a,x[5],0xfc93a039,21) \
  AFTER(12) \
  MD5_STEP(I,a,b,c,d,x[12],0x655b59c3,6) MD5_STEP(I,d,a,b,c,x[3],0x8f0ccc92,10) MD5_STEP(I,c,d,a,b,x[10],0xffeff47d,15) MD5_STEP(I,b,c,d,a,x[1],0x85845dd1,21) \
  AFTER(13) \
  MD5_STEP(I,a,b,c,d,x[8],0x6fa87e4f,6) MD5_STEP(I,d,a,b,c,x[15],0xfe2ce6e0,10) MD5_STEP(I,c,d,a,b,x[6],0xa3014314,15) MD5_STEP(I,b,c,d,a,x[13],0x4e0811a1,21) \
  AFTER(14) \
  MD5_STEP(I,a,b,c,d,x[4],0xf7537e82,6) MD5_STEP(I,d,a,b,c,x[11],0xbd3af235,10) MD5_STEP(I,c,d,a,b,x[2],0x2ad7d2bb,15) MD5_STEP(I,b,c,d,a,x[9],0xeb86d391,21) \
  AFTER(15)
#define MD5_NOTHING(i)

inline void loadMd5Words(std::uint32_t* x, const std::uint8_t* p) {
  for (int i = 0; i < 16; ++i) x[i] = load32le(p + 4 * i);
}

void md5Blocks(std::uint32_t* h, const std::uint8_t* p, std::size_t n) {
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (; n > 0; --n, p += 64) {
    std::uint32_t x[16];
    loadMd5Words(x, p);
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    MD5_ROUNDS(MD5_NOTHING)
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  h[0] = a;
  h[1] = b;
  h[2] = c;
  h[3] = d;
}

#if defined(__x86_64__)
constexpr std::uint32_t kSha256K[64] = {0x428a2f98,0x71374491,0xb5c0fbcf,0xe9b5dba5,0x3956c25b,0x59f111f1,0x923f82a4,0xab1c5ed5,
0xd807aa98,0x12835b01,0x243185be,0x550c7dc3,0x72be5d74,0x80deb1fe,0x9bdc06a7,0xc19bf174,
0xe49b69c1,0xefbe4786,0x0fc19dc6,0x240ca1cc,0x2de92c6f,0x4a7484aa,0x5cb0a9dc,0x76f988da,
0x983e5152,0xa831c66d,0xb00327c8,0xbf597fc7,0xc6e00bf3,0xd5a79147,0x06ca6351,0x14292967,
0x27b70a85,0x2e1b2138,0x4d2c6dfc,0x53380d13,0x650a7354,0x766a0abb,0x81c2c92e,0x92722c85,
0xa2bfe8a1,0xa81a664b,0xc24b8b70,0xc76c51a3,0xd192e819,0xd6990624,0xf40e3585,0x106aa070,
0x19a4c116,0x1e376c08,0x2748774c,0x34b0bcb5,0x391c0cb3,0x4ed8aa4a,0x5b9cca4f,0x682e6ff3,
0x748f82ee,0x78a5636f,0x84c87814,0x8cc70208,0x90befffa,0xa4506ceb,0xbef9a3f7,0xc67178f2};

// Lets the compiler use these instructions in the marked functions alone, so the rest of the code
// does not depend on them. Marked functions may be called only where Sha256NiState::available() is
// true.
#define SHA_NI __attribute__((target("sha,sse4.1,ssse3")))

// The state in the order the SHA instructions want it: ABEF and CDGH.
SHA_NI inline void shaLoadState(const std::uint32_t* h, __m128i& abef, __m128i& cdgh) {
  // Listed from the lowest lane up, t becomes B A D C and cdgh becomes H G F E. The align joins
  // the upper half of cdgh to the lower half of t, giving F E B A; the blend then gives H G D C.
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0])), 0xB1);
  cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4])), 0x1B);
  abef = _mm_alignr_epi8(t, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, t, 0xF0);
}

SHA_NI inline void shaStoreState(std::uint32_t* h, __m128i abef, __m128i cdgh) {
  // Undoes shaLoadState: t becomes A B E F and cdgh becomes G H C D, lowest lane first, from which
  // the blend takes A B C D and the align E F G H.
  __m128i t = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), _mm_blend_epi16(t, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), _mm_alignr_epi8(cdgh, t, 8));
}

SHA_NI inline void shaLoadWords(__m128i* w, const std::uint8_t* p) {
  // SHA-256 reads its words big-endian. The mask reverses the bytes within each 4-byte lane, so 01
  // 02 03 04 becomes the word 0x01020304.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  for (int i = 0; i < 4; ++i)
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
}

// Four rounds of SHA-256 (i from 0 to 15), and the message words of round
// group i + 4 while they are needed.
#define SHA_QUAD(i)                                                                          \
  {                                                                                          \
    __m128i msg = _mm_add_epi32(                                                             \
        w[(i)&3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * (i)])));   \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);                                          \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));                 \
    if ((i) < 12) {                                                                          \
      __m128i t = _mm_sha256msg1_epu32(w[(i)&3], w[((i) + 1) & 3]);                         \
      t = _mm_add_epi32(t, _mm_alignr_epi8(w[((i) + 3) & 3], w[((i) + 2) & 3], 4));          \
      w[(i)&3] = _mm_sha256msg2_epu32(t, w[((i) + 3) & 3]);                                  \
    }                                                                                        \
  }

SHA_NI void sha256Blocks(std::uint32_t* h, const std::uint8_t* p, std::size_t n) {
  __m128i abef, cdgh;
  shaLoadState(h, abef, cdgh);
  for (; n > 0; --n, p += 64) {
    const __m128i abef0 = abef, cdgh0 = cdgh;
    __m128i w[4];
    shaLoadWords(w, p);
    // w is a ring of four vectors. SHA_QUAD(0) uses words 0 to 3, then overwrites them with words
    // 16 to 19; each group up to 11 so prepares the one four later, and the groups must run in
    // order. Within a group, each rounds instruction does two rounds on the low two words of its
    // message operand, hence the shuffle before the second, and the two halves of the state swap
    // roles twice.
    SHA_QUAD(0) SHA_QUAD(1) SHA_QUAD(2) SHA_QUAD(3) SHA_QUAD(4) SHA_QUAD(5) SHA_QUAD(6)
    SHA_QUAD(7) SHA_QUAD(8) SHA_QUAD(9) SHA_QUAD(10) SHA_QUAD(11) SHA_QUAD(12) SHA_QUAD(13)
    SHA_QUAD(14) SHA_QUAD(15)
    abef = _mm_add_epi32(abef, abef0);
    cdgh = _mm_add_epi32(cdgh, cdgh0);
  }
  shaStoreState(h, abef, cdgh);
}

// n blocks of each: four MD5 steps, then four SHA-256 rounds, and so on.
// The two chains do not depend on each other, so the processor runs them
// at the same time.
SHA_NI void md5Sha256Blocks(std::uint32_t* md5, const std::uint8_t* m, std::uint32_t* sha,
                            const std::uint8_t* s, std::size_t n) {
  std::uint32_t a = md5[0], b = md5[1], c = md5[2], d = md5[3];
  __m128i abef, cdgh;
  shaLoadState(sha, abef, cdgh);
  for (; n > 0; --n, m += 64, s += 64) {
    std::uint32_t x[16];
    loadMd5Words(x, m);
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    const __m128i abef0 = abef, cdgh0 = cdgh;
    __m128i w[4];
    shaLoadWords(w, s);
    // Row i of MD5 is followed by SHA-256 group i, 16 rows of 4 steps against 16 groups of 4
    // rounds, so both blocks finish together. SHA_QUAD keeps its temporaries in its own braces and
    // shares no variable with the MD5 steps.
    MD5_ROUNDS(SHA_QUAD)
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    abef = _mm_add_epi32(abef, abef0);
    cdgh = _mm_add_epi32(cdgh, cdgh0);
  }
  md5[0] = a;
  md5[1] = b;
  md5[2] = c;
  md5[3] = d;
  shaStoreState(sha, abef, cdgh);
}
#endif

// The block-buffered update both digests share: a partial block is
// completed first, whole blocks go to `blocks`, the rest waits.
template <typename State, typename Blocks>
void bufferedUpdate(State& st, const std::uint8_t* data, std::size_t n, Blocks blocks) {
  if (n == 0) return;  // data may be null then
  st.length += n;
  if (st.tailLen > 0) {
    // With 50 bytes waiting and 100 coming in, 14 complete the waiting block, 64 are hashed
    // straight from the caller's memory and 22 are left in tail.
    const std::size_t take = std::min(n, 64 - st.tailLen);
    std::memcpy(st.tail.data() + st.tailLen, data, take);
    st.tailLen += take;
    data += take;
    n -= take;
    // Every return leaves tailLen below 64, so tail never holds a whole block that has not been
    // hashed.
    if (st.tailLen < 64) return;
    blocks(st.h.data(), st.tail.data(), 1);
    st.tailLen = 0;
  }
  if (n >= 64) blocks(st.h.data(), data, n / 64);
  std::memcpy(st.tail.data(), data + n / 64 * 64, n % 64);
  st.tailLen = n % 64;
}

// The final padding: 0x80, zeros, and the length in bits (8 bytes, in the
// digest's byte order) to complete the last block.
template <typename State, typename Blocks>
void pad(State& st, bool bigEndianLength, Blocks blocks) {
  const std::uint64_t bits = st.length * 8;
  std::array<std::uint8_t, 128> last{};
  std::memcpy(last.data(), st.tail.data(), st.tailLen);
  last[st.tailLen] = 0x80;
  // The marker and the length need 9 bytes, so up to 55 waiting bytes fit into one block, and 56
  // to 63 spill into a second.
  const std::size_t total = st.tailLen + 1 + 8 <= 64 ? 64 : 128;
  for (int i = 0; i < 8; ++i) {
    const int shift = bigEndianLength ? 56 - 8 * i : 8 * i;
    last[total - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> shift);
  }
  blocks(st.h.data(), last.data(), total / 64);
  st.tailLen = 0;
}

}  // namespace

void Md5State::update(const std::uint8_t* data, std::size_t n) {
  bufferedUpdate(*this, data, n, md5Blocks);
}

std::array<std::uint8_t, 16> Md5State::finish() {
  pad(*this, false, md5Blocks);
  std::array<std::uint8_t, 16> out{};
  // MD5 writes its words low byte first: 0x67452301 comes out as 01 23 45 67.
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

bool Sha256NiState::available() {
#if defined(__x86_64__)
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse = (c & (1u << 19)) && (c & (1u << 9));  // SSE4.1, SSSE3
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse && (b & (1u << 29));  // SHA
  }();
  return yes;
#else
  return false;
#endif
}

void Sha256NiState::update(const std::uint8_t* data, std::size_t n) {
#if defined(__x86_64__)
  bufferedUpdate(*this, data, n, sha256Blocks);
#else
  (void)data;
  (void)n;
#endif
}

std::array<std::uint8_t, 32> Sha256NiState::finish() {
#if defined(__x86_64__)
  pad(*this, true, sha256Blocks);
#endif
  std::array<std::uint8_t, 32> out{};
  // High byte first, the reverse of MD5: 0x6a09e667 comes out as 6a 09 e6 67.
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// On success exactly one of ni_ and sha_ is set, and update() and finishSha256() choose their path
// by it. The object keeps a pointer to md5, so that Stream must stay alive and in place as long as
// update() is called.
Result<Md5Sha256> Md5Sha256::create(Stream& md5, bool sideBySide) {
  if (!md5.md5State()) return Error(kHashFileError);
  Md5Sha256 d(md5);
  if (sideBySide && Sha256NiState::available()) {
    d.ni_.emplace();
  } else {
    auto sha = Stream::create();
    if (!sha) return sha.error();
    d.sha_.emplace(std::move(*sha));
  }
  return d;
}

Status Md5Sha256::update(ByteSpan forMd5, ByteSpan forSha256) {
  if (!ni_) {
    RETURN_IF_ERROR(md5_->update(forMd5));
    return sha_->update(forSha256);
  }
#if defined(__x86_64__)
  // This refers to the state of the caller's Stream, not to a copy, so what is taken here counts
  // for the digest that Stream finishes later.
  Md5State& md = *md5_->md5State();
  Sha256NiState& sh = *ni_;
  const std::uint8_t* m = forMd5.data();
  const std::uint8_t* s = forSha256.data();
  std::size_t mn = forMd5.size(), sn = forSha256.size();
  // Complete the partial blocks, then take whole blocks in pairs.
  auto complete = [](auto& st, const std::uint8_t*& p, std::size_t& n, auto blocks) {
    if (st.tailLen == 0 || n == 0) return;
    const std::size_t take = std::min(n, 64 - st.tailLen);
    bufferedUpdate(st, p, take, blocks);
    p += take;
    n -= take;
  };
  complete(md, m, mn, md5Blocks);
  complete(sh, s, sn, sha256Blocks);
  // A tail that is still partial means that its input has run out, so no pair could be formed
  // anyway.
  if (md.tailLen == 0 && sh.tailLen == 0) {
    // With 1000 and 300 bytes there are 15 and 4 whole blocks, hence 4 pairs; 744 and 44 bytes are
    // left for the calls below.
    const std::size_t pairs = std::min(mn / 64, sn / 64);
    if (pairs > 0) {
      md5Sha256Blocks(md.h.data(), m, sh.h.data(), s, pairs);
      // md5Sha256Blocks changes only the chain values; the lengths must be advanced here, or the
      // padding would carry a wrong bit count.
      md.length += pairs * 64;
      sh.length += pairs * 64;
      m += pairs * 64;
      s += pairs * 64;
      mn -= pairs * 64;
      sn -= pairs * 64;
    }
  }
  if (mn > 0) bufferedUpdate(md, m, mn, md5Blocks);
  if (sn > 0) bufferedUpdate(sh, s, sn, sha256Blocks);
#endif
  return okStatus();
}

Result<Bytes> Md5Sha256::finishSha256() {
  if (sha_) return sha_->finish();
  const auto d = ni_->finish();
  return Bytes(d.begin(), d.end());
}

}  // namespace quorin::sha256
