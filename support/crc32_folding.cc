// CRC-32 by folding with carry-less multiplication (PCLMULQDQ). The constants are powers of x
// modulo the CRC polynomial, bit-reflected: folding 512 bits at a time over four lanes, 128 bits
// at a time for the rest, then a Barrett reduction from 64 to 32 bits.
#include "support/crc32_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORRERY_CRC32_FOLDING 1
#endif

#if defined(ORRERY_CRC32_FOLDING)

namespace {

constexpr std::size_t kFoldMinimum = 64;

__attribute__((target("sse2,pclmul"))) inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Moves the 128 bits of x forward over the distance the constants k stand for and adds them to
// the data found there.
__attribute__((target("sse2,pclmul"))) inline __m128i Fold(__m128i x, __m128i k, __m128i data) {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), data);
}

// Folds length (at least 64) bytes, down to the last whole 16-byte piece; returns the register.
__attribute__((target("sse2,pclmul"))) std::uint32_t FoldBlocks(std::uint32_t crc, const std::uint8_t* p,
                                                               std::size_t length) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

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
  while (length >= 16) {
    x0 = Fold(x0, k3k4, Load(p));
    p += 16;
    length -= 16;
  }
  // 128 bits to 64.
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k3k4, 0x10));
  // 64 bits to 32 (with 32 zero bits appended).
  __m128i t = _mm_and_si128(x0, mask32);
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(t, k5, 0x00));
  // Barrett reduction.
  t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), poly, 0x10), mask32);
  x0 = _mm_xor_si128(x0, _mm_clmulepi64_si128(t, poly, 0x00));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x0, 4)));
}

}  // namespace

bool Crc32FoldingAvailable() {
  static const bool available = __builtin_cpu_supports("sse2") && __builtin_cpu_supports("pclmul");
  return available;
}

std::uint32_t Crc32UpdateFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  if (length < kFoldMinimum) return Crc32UpdateBytewise(crc, data, length);
  const std::size_t folded = length & ~static_cast<std::size_t>(15);
  crc = FoldBlocks(crc, data, folded);
  return Crc32UpdateBytewise(crc, data + folded, length - folded);
}

#else

bool Crc32FoldingAvailable() { return false; }

std::uint32_t Crc32UpdateFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  return Crc32UpdateBytewise(crc, data, length);
}

#endif
