// CRC-32 by folding with carry-less multiplication. The constants are x^(d+32) and x^(d-32)
// modulo the CRC polynomial, bit-reflected and shifted left by one, for a fold over d bits: lanes
// are moved forward over d bits at a time and added to the data there, then a Barrett reduction
// takes the last 128 bits down to 32. Two kernels: four 128-bit lanes (PCLMULQDQ, d = 512), and
// where the processor has it, eight lanes in four 256-bit registers (VPCLMULQDQ, d = 1024).
#include "support/crc32_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORRERY_CRC32_FOLDING 1
#endif

#if defined(ORRERY_CRC32_FOLDING)

namespace {

constexpr std::size_t kFoldMinimum = 64;
constexpr std::size_t kWideFoldMinimum = 256;
// How far ahead of the fold the cache lines are asked for: the hardware prefetcher alone leaves the
// wide kernel waiting for memory on buffers larger than the cache.
constexpr std::size_t kPrefetchDistance = 2048;

#define ORRERY_TARGET_NARROW __attribute__((target("sse2,pclmul")))
#define ORRERY_TARGET_WIDE __attribute__((target("avx2,pclmul,vpclmulqdq")))

ORRERY_TARGET_NARROW inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

ORRERY_TARGET_NARROW inline __m128i Fold(__m128i x, __m128i k, __m128i data) {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), data);
}

ORRERY_TARGET_NARROW inline __m128i Fold128Constants() { return _mm_set_epi64x(0x0ccaa009e, 0x1751997d0); }

// Folds the remaining whole 16-byte pieces into x, then reduces x to the 32-bit register.
ORRERY_TARGET_NARROW inline std::uint32_t FinishFold(__m128i x, const std::uint8_t* p, std::size_t length) {
  const __m128i k3k4 = Fold128Constants();
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  while (length >= 16) {
    x = Fold(x, k3k4, Load(p));
    p += 16;
    length -= 16;
  }
  // 128 bits to 64.
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k3k4, 0x10));
  // 64 bits to 32, with 32 zero bits appended.
  __m128i t = _mm_and_si128(x, mask32);
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(t, k5, 0x00));
  // Barrett reduction.
  t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), poly, 0x10), mask32);
  x = _mm_xor_si128(x, _mm_clmulepi64_si128(t, poly, 0x00));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

// length is at least 64 and a multiple of 16.
ORRERY_TARGET_NARROW std::uint32_t FoldNarrow(std::uint32_t crc, const std::uint8_t* p, std::size_t length) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = Fold128Constants();
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  length -= 64;
  while (length >= 64) {
    x0 = Fold(x0, k1k2, Load(p));
    x1 = Fold(x1, k1k2, Load(p + 16));
    x2 = Fold(x2, k1k2, Load(p + 32));
    x3 = Fold(x3, k1k2, Load(p + 48));
    p += 64;
    length -= 64;
  }
  x0 = Fold(x0, k3k4, x1);
  x0 = Fold(x0, k3k4, x2);
  x0 = Fold(x0, k3k4, x3);
  return FinishFold(x0, p, length);
}

ORRERY_TARGET_WIDE inline __m256i Load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ORRERY_TARGET_WIDE inline __m256i Fold256(__m256i y, __m256i k, __m256i data) {
  const __m256i low = _mm256_clmulepi64_epi128(y, k, 0x00);
  const __m256i high = _mm256_clmulepi64_epi128(y, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(low, high), data);
}

// length is at least 128 and a multiple of 16.
ORRERY_TARGET_WIDE std::uint32_t FoldWide(std::uint32_t crc, const std::uint8_t* p, std::size_t length) {
  const __m256i k = _mm256_set_epi64x(0x14a7fe880, 0x1e88ef372, 0x14a7fe880, 0x1e88ef372);
  __m256i y0 = _mm256_xor_si256(Load256(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc)));
  __m256i y1 = Load256(p + 32);
  __m256i y2 = Load256(p + 64);
  __m256i y3 = Load256(p + 96);
  p += 128;
  length -= 128;
  while (length >= 128) {
    _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchDistance), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchDistance + 64), _MM_HINT_T0);
    y0 = Fold256(y0, k, Load256(p));
    y1 = Fold256(y1, k, Load256(p + 32));
    y2 = Fold256(y2, k, Load256(p + 64));
    y3 = Fold256(y3, k, Load256(p + 96));
    p += 128;
    length -= 128;
  }
  // The eight lanes in file order, folded into one 128 bits apart.
  const __m128i k3k4 = Fold128Constants();
  __m128i x = _mm256_castsi256_si128(y0);
  x = Fold(x, k3k4, _mm256_extracti128_si256(y0, 1));
  x = Fold(x, k3k4, _mm256_castsi256_si128(y1));
  x = Fold(x, k3k4, _mm256_extracti128_si256(y1, 1));
  x = Fold(x, k3k4, _mm256_castsi256_si128(y2));
  x = Fold(x, k3k4, _mm256_extracti128_si256(y2, 1));
  x = Fold(x, k3k4, _mm256_castsi256_si128(y3));
  x = Fold(x, k3k4, _mm256_extracti128_si256(y3, 1));
  return FinishFold(x, p, length);
}

std::uint32_t UpdateWith(bool wide, std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  if (length < kFoldMinimum) return Crc32UpdateBytewise(crc, data, length);
  const std::size_t folded = length & ~static_cast<std::size_t>(15);
  crc = wide && folded >= kWideFoldMinimum ? FoldWide(crc, data, folded) : FoldNarrow(crc, data, folded);
  return Crc32UpdateBytewise(crc, data + folded, length - folded);
}

}  // namespace

bool Crc32FoldingAvailable() {
  static const bool available = __builtin_cpu_supports("sse2") && __builtin_cpu_supports("pclmul");
  return available;
}

bool Crc32WideFoldingAvailable() {
  static const bool available =
      Crc32FoldingAvailable() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  return available;
}

std::uint32_t Crc32UpdateFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  return UpdateWith(Crc32WideFoldingAvailable(), crc, data, length);
}

std::uint32_t Crc32UpdateNarrowFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  return UpdateWith(false, crc, data, length);
}

#else

bool Crc32FoldingAvailable() { return false; }
bool Crc32WideFoldingAvailable() { return false; }

std::uint32_t Crc32UpdateFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  return Crc32UpdateBytewise(crc, data, length);
}

std::uint32_t Crc32UpdateNarrowFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  return Crc32UpdateBytewise(crc, data, length);
}

#endif
