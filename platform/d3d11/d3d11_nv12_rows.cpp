// NV12 rows drawn at the picture's own size, converted straight from the planes.
//
// At 1:1 each output pixel reads its luma texel unfiltered and its chroma from the two
// nearest chroma texels of the two nearest chroma rows, with weights in quarters both
// ways. The integer NV12 path then keeps its values at 64 (after the vertical pass) and
// 16 (after the horizontal one) times small integers, so the same results fit in 16-bit
// lanes: chroma S in [0, 4080] is sixteen times a level, and a level of the store is
// ((16 Y - 255) kY + ku (Su - 2040) + kv (Sv - 2040) + 2^15) >> 16, exactly what the
// general integer path rounds (its sums are those times 16, shifted by 20).
#include "d3d11/d3d11_cpu.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define D3D11CPU_HAVE_AVX2 1
#endif

namespace d3d11cpu {
namespace {

constexpr int32_t kMid = 2040;  // chroma 0.5 in sixteenths of a level

inline uint32_t Level(int32_t sum) {
  const int32_t v = sum >> 16;
  return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One pixel: luma byte y, chroma sums su, sv less kMid.
inline uint32_t Pixel(int y, int su, int sv, const Nv12RowMatrix& m) {
  const int32_t ty = (16 * y - 255) * m.luma + 32768;
  return Level(ty + m.byte0[0] * su + m.byte0[1] * sv) | Level(ty + m.byte1[0] * su + m.byte1[1] * sv) << 8 |
         Level(ty + m.byte2[0] * su + m.byte2[1] * sv) << 16 | 0xFF000000u;
}

// Pixels [x, end) of the row, one at a time; p as ChromaPairs returns it for column first.
void PixelsOneByOne(const Nv12HalfRow& r, const int16_t* p, int first, int x, int end, const Nv12RowMatrix& m,
                    uint8_t* out) {
  for (; x < end; ++x) {
    const int16_t* at = p + 2 * ((x >> 1) - first + 1);
    // Even columns weigh chroma texels k - 1 and k by 1 and 3, odd ones k and k + 1 by 3 and 1.
    const int16_t* other = x & 1 ? at + 2 : at - 2;
    const int su = 3 * at[0] + other[0] - kMid, sv = 3 * at[1] + other[1] - kMid;
    const uint32_t word = Pixel(r.luma[x - r.first], su, sv, m);
    std::memcpy(out + size_t(x - r.first) * 4, &word, 4);
  }
}

#if D3D11CPU_HAVE_AVX2
#define D3D11CPU_AVX2 __attribute__((target("avx2")))

// Pairs [first, last] eight at a time from the two chroma rows; returns the first pair
// left for the caller.
D3D11CPU_AVX2 int ChromaPairsAvx2(const Nv12HalfRow& r, int first, int last, int16_t* out) {
  const __m256i q = _mm256_set1_epi16(int16_t(r.below));
  int k = first;
  for (; k + 8 <= last + 1; k += 8) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.chroma0 + 2 * k)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.chroma1 + 2 * k)));
    const __m256i l = _mm256_add_epi16(_mm256_slli_epi16(a, 2), _mm256_mullo_epi16(_mm256_sub_epi16(b, a), q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * (k - first)), l);
  }
  return k;
}

// Eight pixels: luma as 32-bit lanes, chroma sums (less kMid) as (u, v) 16-bit pairs.
D3D11CPU_AVX2 inline void StoreEight(__m256i y, __m256i uv, const __m256i* k, uint8_t* out) {
  const __m256i ty = _mm256_add_epi32(_mm256_madd_epi16(_mm256_slli_epi32(y, 4), k[0]), k[1]);
  const __m256i b0 = _mm256_srai_epi32(_mm256_add_epi32(ty, _mm256_madd_epi16(uv, k[2])), 16);
  const __m256i b1 = _mm256_srai_epi32(_mm256_add_epi32(ty, _mm256_madd_epi16(uv, k[3])), 16);
  const __m256i b2 = _mm256_srai_epi32(_mm256_add_epi32(ty, _mm256_madd_epi16(uv, k[4])), 16);
  // Saturating packs clamp to [0, 255]; each 128-bit half then holds four pixels as
  // byte 0 x4, byte 1 x4, byte 2 x4, alpha x4, which the shuffle interleaves.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(b0, b1), _mm256_packs_epi32(b2, k[5]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(bytes, k[6]));
}

D3D11CPU_AVX2 void PixelsAvx2(const Nv12HalfRow& r, const int16_t* p, int first, const Nv12RowMatrix& m,
                              uint8_t* out) {
  auto pairOf = [](const int16_t* c) { return int32_t(uint16_t(c[0]) | uint32_t(uint16_t(c[1])) << 16); };
  const __m256i k[7] = {
      _mm256_set1_epi32(m.luma),
      _mm256_set1_epi32(32768 - 255 * m.luma),
      _mm256_set1_epi32(pairOf(m.byte0)),
      _mm256_set1_epi32(pairOf(m.byte1)),
      _mm256_set1_epi32(pairOf(m.byte2)),
      _mm256_set1_epi32(255),
      _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3,
                       7, 11, 15),
  };
  const __m256i mid = _mm256_set1_epi16(kMid);
  const int end = r.first + r.count;
  int x = r.first;
  if (x & 1) {
    PixelsOneByOne(r, p, first, x, x + 1, m, out);
    ++x;
  }
  for (; x + 16 <= end; x += 16) {
    // Chroma pairs k - 1, k, k + 1 for the eight pairs of columns from x = 2k on.
    const int16_t* at = p + 2 * ((x >> 1) - first + 1);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 2));
    const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    const __m256i a3 = _mm256_add_epi16(a, _mm256_add_epi16(a, a));
    const __m256i even = _mm256_sub_epi16(_mm256_add_epi16(before, a3), mid);
    const __m256i odd = _mm256_sub_epi16(_mm256_add_epi16(a3, after), mid);
    // Pairs in column order: the unpacks interleave within each 128-bit half (columns
    // 0-3 and 8-11, 4-7 and 12-15), the permutes put the halves in order.
    const __m256i lo = _mm256_unpacklo_epi32(even, odd), hi = _mm256_unpackhi_epi32(even, odd);
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.luma + (x - r.first)));
    uint8_t* o = out + size_t(x - r.first) * 4;
    StoreEight(_mm256_cvtepu8_epi32(y), _mm256_permute2x128_si256(lo, hi, 0x20), k, o);
    StoreEight(_mm256_cvtepu8_epi32(_mm_srli_si128(y, 8)), _mm256_permute2x128_si256(lo, hi, 0x31), k, o + 32);
  }
  PixelsOneByOne(r, p, first, x, end, m, out);
}
#endif

// The chroma (u, v) of columns [first - 1, last + 1] between the rows above and below,
// 4 c0 + q (c1 - c0) each (four times a level), the edges clamped: pair k of the row is
// at index 2 (k - first + 1). A scratch buffer of the thread.
int16_t* ChromaPairs(const Nv12HalfRow& r, int first, int last) {
  thread_local std::vector<int16_t> pairs;
  const size_t need = size_t(last - first + 3) * 2;
  if (pairs.size() < need) pairs.resize(need);
  int16_t* p = pairs.data();
  auto pair = [&](int k, int16_t* out) {
    k = std::clamp(k, 0, r.chromaWidth - 1);
    for (int c = 0; c < 2; ++c) {
      const int a = r.chroma0[2 * k + c], b = r.chroma1[2 * k + c];
      out[c] = int16_t(4 * a + r.below * (b - a));
    }
  };
  pair(first - 1, p);
  pair(last + 1, p + 2 * (last - first + 2));
  int k = first;
#if D3D11CPU_HAVE_AVX2
  if (r.wide) k = ChromaPairsAvx2(r, first, last, p + 2);
#endif
  for (; k <= last; ++k) pair(k, p + 2 * (k - first + 1));
  return p;
}

}  // namespace

bool Nv12WideRows() {
#if D3D11CPU_HAVE_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

void ConvertNv12HalfRow(const Nv12HalfRow& r, const Nv12RowMatrix& m, uint8_t* out) {
  if (r.count <= 0) return;
  const int first = r.first >> 1, last = (r.first + r.count - 1) >> 1;
  const int16_t* p = ChromaPairs(r, first, last);
#if D3D11CPU_HAVE_AVX2
  if (r.wide) return PixelsAvx2(r, p, first, m, out);
#endif
  PixelsOneByOne(r, p, first, r.first, r.first + r.count, m, out);
}

}  // namespace d3d11cpu
