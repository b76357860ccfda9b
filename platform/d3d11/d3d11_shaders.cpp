// The shader compiler stand-in (D3DCompile), the shader table and the C++ shader
// functions: each computes what its HLSL text computes, sampling as the hardware does
// (texel centres at +0.5, bilinear weights, clamped addressing).
#include "d3d11/d3d11_cpu.h"
#include "d3d11/d3d11_testing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

// Loops built once more for processors with AVX2, the one to run chosen when the program
// starts.
#define D3D11CPU_CLONES __attribute__((target_clones("avx2", "default")))

namespace d3d11cpu {

// ---- scratch ---------------------------------------------------------------------------------------
namespace {
// Buffer `which` of a thread's `Slots` buffers of T, at least `count` long.
template <class T, int Slots>
T* ScratchOf(int which, size_t count) {
  thread_local std::vector<T> buffers[Slots];
  auto& b = buffers[which];
  if (b.size() < count) b.resize(count);
  return b.data();
}
}  // namespace

float* Scratch(int which, size_t count) { return ScratchOf<float, 8>(which, count); }
int32_t* IntScratch(int which, size_t count) { return ScratchOf<int32_t, 8>(which, count); }
Taps* TapScratch(int which, size_t count) { return ScratchOf<Taps, 6>(which, count); }

// ---- sampling ---------------------------------------------------------------------------------------
namespace {
struct UnormTable {
  float v[256];
  UnormTable() {
    for (int i = 0; i < 256; ++i) v[i] = float(i) / 255.0f;
  }
};
const UnormTable kUnorm;
}  // namespace

// Rounding in one instruction where the processor has it (the same rounding as the C
// library's), for the whole row of columns each draw.
D3D11CPU_CLONES void ComputeTaps(const float* coords, int count, int size, bool linear, Taps* out) {
  const int last = size - 1;
  for (int i = 0; i < count; ++i) {
    float c = coords[i];
    if (!std::isfinite(c)) c = 0.0f;
    c = std::clamp(c, -1.0f, 2.0f);  // clamped addressing: beyond the edge is the edge
    if (linear) {
      const float t = c * float(size) - 0.5f;
      float f = std::floor(t);
      // Filtering hardware weighs with 8 fraction bits; so does this, which also makes a
      // sample at a texel centre (1:1 drawing) an exact read of that texel.
      float w = std::nearbyint((t - f) * 256.0f) * (1.0f / 256.0f);
      if (w >= 1.0f) {
        f += 1.0f;
        w = 0.0f;
      }
      const int i0 = int(f);
      out[i].i0 = std::clamp(i0, 0, last);
      out[i].i1 = std::clamp(i0 + 1, 0, last);
      out[i].w = w;
    } else {
      out[i].i0 = out[i].i1 = std::clamp(int(std::floor(c * float(size))), 0, last);
      out[i].w = 0.0f;
    }
  }
}

namespace {

// Vertical pass over the source columns [lo, lo + span): each source texel is weighed
// once, however many output pixels read it. C channels at bytes order[] of a texel.
template <int C, int Bpp, int Stride = C>
void SampleVertical(const Plane& plane, const Taps& row, int lo, int span, const int* order, float* line) {
  const uint8_t* r0 = plane.data + size_t(row.i0) * plane.pitch + size_t(lo) * Bpp;
  const uint8_t* r1 = plane.data + size_t(row.i1) * plane.pitch + size_t(lo) * Bpp;
  const float* u = kUnorm.v;
  const float wy = row.w;
  if (wy == 0.0f || row.i0 == row.i1) {
    for (int s = 0; s < span; ++s)
      for (int c = 0; c < C; ++c) line[s * Stride + c] = u[r0[s * Bpp + order[c]]];
    return;
  }
  for (int s = 0; s < span; ++s)
    for (int c = 0; c < C; ++c) {
      const float a = u[r0[s * Bpp + order[c]]];
      line[s * Stride + c] = a + (u[r1[s * Bpp + order[c]]] - a) * wy;
    }
}

template <int C>
void SampleHorizontal(const float* line, int lo, const Taps* columns, int count, float* out) {
  for (int i = 0; i < count; ++i, out += 4) {
    const Taps& t = columns[i];
    const float* a = line + (t.i0 - lo) * C;
    const float* b = line + (t.i1 - lo) * C;
    for (int c = 0; c < C; ++c) out[c] = a[c] + (b[c] - a[c]) * t.w;
    for (int c = C; c < 3; ++c) out[c] = 0.0f;
    if (C < 4) out[3] = 1.0f;
  }
}

template <int C, int Bpp>
void SampleRowOf(const Plane& plane, const int* order, const Taps* columns, int count, const Taps& row, float* out) {
  const Taps &first = columns[0], &end = columns[count - 1];
  const int lo = std::min(std::min(first.i0, first.i1), std::min(end.i0, end.i1));
  const int hi = std::max(std::max(first.i0, first.i1), std::max(end.i0, end.i1));
  float* line = Scratch(5, size_t(hi - lo + 1) * C);
  SampleVertical<C, Bpp>(plane, row, lo, hi - lo + 1, order, line);
  SampleHorizontal<C>(line, lo, columns, count, out);
}

// Columns that read one texel each, in order (drawing at 1:1): the vertical pass writes
// the result itself.
template <int C, int Bpp>
void SampleRowDirect(const Plane& plane, const int* order, int first, int count, const Taps& row, float* out) {
  SampleVertical<C, Bpp, 4>(plane, row, first, count, order, out);
  if (C < 4)
    for (int i = 0; i < count; ++i) {
      for (int c = C; c < 3; ++c) out[i * 4 + c] = 0.0f;
      out[i * 4 + 3] = 1.0f;
    }
}

constexpr int kRgbaOrder[4] = {0, 1, 2, 3}, kBgraOrder[4] = {2, 1, 0, 3};

// Calls sample(channels, bytes a texel, order) with the format's layout, the first two as
// std::integral_constant: channel k of the result (r, g, b, a) is byte order[k] of a
// texel; channels the format lacks read 0 (alpha 1). A format no shader reads gives
// `count` pixels of zeros.
template <class Sample>
void ByLayout(DXGI_FORMAT format, float* out, int count, Sample sample) {
  using One = std::integral_constant<int, 1>;
  using Two = std::integral_constant<int, 2>;
  using Four = std::integral_constant<int, 4>;
  switch (format) {
    case DXGI_FORMAT_R8_UNORM:
      return sample(One{}, One{}, kRgbaOrder);
    case DXGI_FORMAT_R8G8_UNORM:
      return sample(Two{}, Two{}, kRgbaOrder);
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      return sample(Four{}, Four{}, kBgraOrder);
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      return sample(Four{}, Four{}, kRgbaOrder);
    default:
      std::fill(out, out + size_t(count) * 4, 0.0f);
  }
}

}  // namespace

bool IdentityColumns(const Taps* columns, int count) {
  for (int i = 0; i < count; ++i)
    if (columns[i].w != 0.0f || columns[i].i0 != columns[0].i0 + i) return false;
  return true;
}

void SampleRowDirect(const Plane& plane, DXGI_FORMAT format, int firstColumn, int count, const Taps& row, float* out) {
  ByLayout(format, out, count, [&](auto channels, auto bytes, const int* order) {
    SampleRowDirect<decltype(channels)::value, decltype(bytes)::value>(plane, order, firstColumn, count, row, out);
  });
}

void SampleRow(const Plane& plane, DXGI_FORMAT format, const Taps* columns, int count, const Taps& row, float* out) {
  // Coordinates run one way along a row, so the first and last taps bound the source
  // columns read.
  if (count <= 0) return;
  ByLayout(format, out, count, [&](auto channels, auto bytes, const int* order) {
    SampleRowOf<decltype(channels)::value, decltype(bytes)::value>(plane, order, columns, count, row, out);
  });
}

namespace {

// Samples one row of the view bound at a slot into 4 floats a pixel; an empty slot reads
// zeros, as an unbound resource does.
class RowSampler {
 public:
  RowSampler(const PixelJob& job, int slot, float slice, int tapSlot) : view_(job.views[slot]) {
    const SamplerState* s = job.samplers[0];
    linear_ = !s || s->Linear();  // the default sampler is bilinear with clamped addressing
    if (!view_) return;
    plane_ = view_->PlaneAt(slice);
    format_ = view_->Format();
    columns_ = TapScratch(tapSlot, size_t(job.width));
    ComputeTaps(job.u, job.width, plane_.width, linear_, columns_);
    identity_ = IdentityColumns(columns_, job.width);
  }
  void Row(const PixelJob& job, int row, float* out) const {
    if (!view_) {
      std::fill(out, out + size_t(job.width) * 4, 0.0f);
      return;
    }
    Taps r;
    ComputeTaps(&job.v[row], 1, plane_.height, linear_, &r);
    if (identity_) SampleRowDirect(plane_, format_, columns_[0].i0, job.width, r, out);
    else SampleRow(plane_, format_, columns_, job.width, r, out);
  }

 private:
  const ShaderResourceView* view_;
  Plane plane_;
  DXGI_FORMAT format_ = DXGI_FORMAT_UNKNOWN;
  bool linear_ = true;
  bool identity_ = false;
  Taps* columns_ = nullptr;
};

float Constant(const PixelJob& job, size_t index) {
  return index < job.constantFloats ? job.constants[index] : 0.0f;
}

// ---- vertex shader ------------------------------------------------------------------------------------
void QuadVertex(const float* cb, size_t n, const float (*in)[4], VertexOut* o) {
  auto c = [&](size_t i) { return i < n ? cb[i] : 0.0f; };
  // cbuffer: dst 0-3, uv 4-7, fb 8-9, uvoff 10-11.
  const float px = in[0][0] * c(2) + c(0);
  const float py = in[0][1] * c(3) + c(1);
  o->pos[0] = px / c(8) * 2.0f - 1.0f;
  o->pos[1] = 1.0f - py / c(9) * 2.0f;
  o->pos[2] = 0.0f;
  o->pos[3] = 1.0f;
  o->tex[0] = in[1][0] * c(4) + c(10);
  o->tex[1] = in[1][1] * c(5) + c(11);
}

// ---- pixel shaders --------------------------------------------------------------------------------------
struct YuvMatrix {
  float rv, gu, gv, bu;
};
constexpr YuvMatrix kBt601{1.596027f, 0.391762f, 0.812968f, 2.017232f};
constexpr YuvMatrix kBt709{1.792741f, 0.213249f, 0.532909f, 2.112402f};

// ---- NV12 in integers ---------------------------------------------------------------------------------
// Video is opaque and its output rows are stored as they are, so an NV12 draw can filter,
// convert and store in integers without the float rows of the general path. The result
// is the general path's: the same taps with their 8-bit weights, values kept to 1/256 of
// a level through both filter passes, the matrix in 12-bit fixed point, rounded as the
// store rounds (at most one level apart where a value falls on a rounding edge).
struct IntTap {
  int32_t i0, i1, w;  // w: weight of i1 in 1/256
};

IntTap* IntTaps(int which, const Taps* taps, int count) {
  static_assert(sizeof(IntTap) == 3 * sizeof(int32_t));
  auto* out = reinterpret_cast<IntTap*>(IntScratch(which, size_t(count) * 3));
  for (int i = 0; i < count; ++i) out[i] = {taps[i].i0, taps[i].i1, int32_t(taps[i].w * 256.0f)};
  return out;
}

// One filtered row of an 8-bit plane of C interleaved channels: count * C values, each
// 256 times the sampled value. Columns [lo, lo + span) bound the texels read.
#define D3D11CPU_INLINE inline __attribute__((always_inline))

template <int C>
D3D11CPU_INLINE const int32_t* FilterRow(const Plane& plane, const Taps& row, const IntTap* columns, int count,
                                         bool identity, int doubled, int lo, int span, int32_t* line, int32_t* out) {
  const uint8_t* r0 = plane.data + size_t(row.i0) * plane.pitch + size_t(lo) * C;
  const uint8_t* r1 = plane.data + size_t(row.i1) * plane.pitch + size_t(lo) * C;
  const int32_t wy = int32_t(row.w * 256.0f);
  const int n = span * C;
  if (wy == 0 || row.i0 == row.i1) {
    for (int k = 0; k < n; ++k) line[k] = int32_t(r0[k]) << 8;
  } else {
    for (int k = 0; k < n; ++k) line[k] = (int32_t(r0[k]) << 8) + (int32_t(r1[k]) - int32_t(r0[k])) * wy;
  }
  if (identity) return line;
  int i = 0;
  if (doubled > 0) {
    // Twice the texels' width from the plane's first texel on (a 1:1 picture's chroma):
    // output 2k weighs texels k - 1 and k by 64 and 192, output 2k + 1 texels k and k + 1
    // by 192 and 64. The doubled taps start at texel 0, so lo is 0.
    // Even and odd outputs each as one contiguous pass, then laid out in turn, so each
    // pass runs a full vector wide. The passes take the pairs k = 1 .. pairs - 1, whose
    // texels k - 1 .. k + 1 all lie in the row: the row holds `span` texels, and a picture
    // drawn past its edge has more outputs than twice that. The first pair and the
    // outputs from 2 x pairs on clamp at the edges and take the general loop below.
    const int pairs = std::min((count - 2) / 2, span - 1);
    if (pairs > 1) {
      int32_t* __restrict even = IntScratch(6, size_t(pairs) * C);
      int32_t* __restrict odd = IntScratch(7, size_t(pairs) * C);
      const int32_t* __restrict l = line;
      for (int t = C; t < pairs * C; ++t) even[t] = l[t - C] + (((l[t] - l[t - C]) * 192 + 128) >> 8);
      for (int t = C; t < pairs * C; ++t) odd[t] = l[t] + (((l[t + C] - l[t]) * 64 + 128) >> 8);
      for (int k = 1; k < pairs; ++k) {
        std::memcpy(out + size_t(2 * k) * C, even + size_t(k) * C, sizeof(int32_t) * C);
        std::memcpy(out + size_t(2 * k + 1) * C, odd + size_t(k) * C, sizeof(int32_t) * C);
      }
    }
    for (int j = 0; j < std::min(count, 2); ++j) {
      const IntTap t = columns[j];
      for (int c = 0; c < C; ++c)
        out[j * C + c] = line[(t.i0 - lo) * C + c] +
                         (((line[(t.i1 - lo) * C + c] - line[(t.i0 - lo) * C + c]) * t.w + 128) >> 8);
    }
    i = std::max(2, 2 * pairs);
  }
  for (; i < count; ++i) {
    const IntTap t = columns[i];
    const int32_t* __restrict a = line + (t.i0 - lo) * C;
    const int32_t* __restrict b = line + (t.i1 - lo) * C;
    int32_t* __restrict o = out + i * C;
    for (int c = 0; c < C; ++c) o[c] = a[c] + (((b[c] - a[c]) * t.w + 128) >> 8);
  }
  return out;
}

struct IntPlane {
  Plane plane;
  const Taps* taps = nullptr;
  const IntTap* columns = nullptr;
  bool identity = false;
  bool doubled = false;  // each texel twice, from the first on (see FilterRow)
  int lo = 0, span = 0;
};

// True when the taps are those of a plane of half the width drawn under columns first,
// first + 1, ... of the full width at 1:1 (chroma under luma): column x reads texels
// x / 2 - 1 and x / 2 by 64 and 192 when even, x / 2 and x / 2 + 1 by 192 and 64 when odd.
bool HalfColumns(const IntTap* t, int count, int first, int size) {
  const int last = size - 1;
  for (int i = 0; i < count; ++i) {
    const int x = first + i, k = x >> 1;
    const IntTap want = x % 2 == 0 ? IntTap{std::clamp(k - 1, 0, last), std::clamp(k, 0, last), 192}
                                   : IntTap{std::clamp(k, 0, last), std::clamp(k + 1, 0, last), 64};
    if (t[i].i0 != want.i0 || t[i].i1 != want.i1 || t[i].w != want.w) return false;
  }
  return true;
}

// True when the taps are those of a plane drawn at twice its width from its first texel.
bool DoubledTaps(const IntTap* t, int count, int size) { return count >= 6 && HalfColumns(t, count, 0, size); }

bool PrepareIntPlane(const PixelJob& job, int slot, DXGI_FORMAT format, float slice, bool linear, int which,
                     IntPlane* p) {
  const ShaderResourceView* view = job.views[slot];
  if (!view || view->Format() != format) return false;
  p->plane = view->PlaneAt(slice);
  if (!p->plane.data || p->plane.width <= 0 || p->plane.height <= 0) return false;
  Taps* taps = TapScratch(which, size_t(job.width));
  ComputeTaps(job.u, job.width, p->plane.width, linear, taps);
  p->taps = taps;
  p->identity = IdentityColumns(taps, job.width);
  p->columns = IntTaps(which, taps, job.width);
  p->doubled = !p->identity && DoubledTaps(p->columns, job.width, p->plane.width);
  const Taps &first = taps[0], &end = taps[job.width - 1];
  p->lo = std::min(std::min(first.i0, first.i1), std::min(end.i0, end.i1));
  p->span = std::max(std::max(first.i0, first.i1), std::max(end.i0, end.i1)) - p->lo + 1;
  if (p->identity) p->span = job.width;
  return true;
}

D3D11CPU_INLINE uint32_t StoreLevel(int32_t v) {
  v = (v + (1 << 19)) >> 20;
  return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// 12-bit coefficients; values arrive 256 times a level, so a sum is 2^20 times one.
template <const YuvMatrix& M>
struct FixedMatrix {
  static constexpr int32_t kY = int32_t(1.164383f * 4096 + 0.5f), kRv = int32_t(M.rv * 4096 + 0.5f),
                           kGu = int32_t(M.gu * 4096 + 0.5f), kGv = int32_t(M.gv * 4096 + 0.5f),
                           kBu = int32_t(M.bu * 4096 + 0.5f);
  static constexpr int32_t kBlack = 4080, kMid = 32640;  // 0.0625 and 0.5 of 255 levels, times 256
};

// One row of pixels as 32-bit words, red and blue at the shifts of the target's order.
template <const YuvMatrix& M, int RedShift, int BlueShift>
D3D11CPU_INLINE void StoreBgra(const int32_t* __restrict y, const int32_t* __restrict c, int width, uint8_t* __restrict out) {
  using F = FixedMatrix<M>;
  for (int i = 0; i < width; ++i) {
    const int32_t ty = (y[i] - F::kBlack) * F::kY;
    const int32_t u = c[2 * i] - F::kMid, v = c[2 * i + 1] - F::kMid;
    const uint32_t r = StoreLevel(ty + F::kRv * v), g = StoreLevel(ty - F::kGu * u - F::kGv * v),
                   b = StoreLevel(ty + F::kBu * u);
    const uint32_t word = r << RedShift | g << 8 | b << BlueShift | 0xFF000000u;  // little-endian bytes
    std::memcpy(out + size_t(i) * 4, &word, 4);
  }
}

// The row loops are built for processors with AVX2 (eight pixels a step where the base
// instruction set takes four without min, max or 32-bit products) and for the base set;
// a draw takes the first where the processor has it (see Nv12Integer).
#define D3D11CPU_AVX2 __attribute__((target("avx2")))
using FilterFn = const int32_t* (*)(const Plane&, const Taps&, const IntTap*, int, bool, int, int, int, int32_t*,
                                    int32_t*);
template <int C>
D3D11CPU_AVX2 const int32_t* FilterRowAvx2(const Plane& plane, const Taps& row, const IntTap* columns, int count,
                                           bool identity, int doubled, int lo, int span, int32_t* line, int32_t* out) {
  return FilterRow<C>(plane, row, columns, count, identity, doubled, lo, span, line, out);
}
template <int C>
const int32_t* FilterRowBase(const Plane& plane, const Taps& row, const IntTap* columns, int count, bool identity,
                             int doubled, int lo, int span, int32_t* line, int32_t* out) {
  return FilterRow<C>(plane, row, columns, count, identity, doubled, lo, span, line, out);
}
using StoreFn = void (*)(const int32_t*, const int32_t*, int, uint8_t*);
template <const YuvMatrix& M, int RedShift, int BlueShift>
D3D11CPU_AVX2 void StoreAvx2(const int32_t* y, const int32_t* c, int w, uint8_t* o) {
  StoreBgra<M, RedShift, BlueShift>(y, c, w, o);
}
template <const YuvMatrix& M, int RedShift, int BlueShift>
void StoreBase(const int32_t* y, const int32_t* c, int w, uint8_t* o) {
  StoreBgra<M, RedShift, BlueShift>(y, c, w, o);
}
// The store of a matrix into a target's byte order.
template <const YuvMatrix& M>
StoreFn StoreOf(bool bgra, bool wide) {
  if (wide) return bgra ? StoreAvx2<M, 16, 0> : StoreAvx2<M, 0, 16>;
  return bgra ? StoreBase<M, 16, 0> : StoreBase<M, 0, 16>;
}

template <const YuvMatrix& M>
Nv12RowMatrix RowMatrix(bool bgra) {
  using F = FixedMatrix<M>;
  const Nv12RowMatrix red{0, {0, int16_t(F::kRv)}, {}, {}}, blue{0, {int16_t(F::kBu), 0}, {}, {}};
  Nv12RowMatrix m{int16_t(F::kY), {}, {int16_t(-F::kGu), int16_t(-F::kGv)}, {}};
  std::copy_n((bgra ? blue : red).byte0, 2, m.byte0);
  std::copy_n((bgra ? red : blue).byte0, 2, m.byte2);
  return m;
}

// What every row of an NV12 draw reads, worked out once per draw: the planes, the taps of
// their columns and of every row, and whether the columns are at 1:1.
struct Nv12Draw {
  bool integer = false;  // the planes are ones the integer rows read
  IntPlane luma, chroma;
  const Taps* lumaRows = nullptr;  // the taps of each row of the job
  const Taps* chromaRows = nullptr;
  // At 1:1 (columns as the picture's own, chroma between them in quarters) rows on luma
  // texels with chroma between its rows in quarters are converted straight from the planes.
  bool half = false;
};

// The shaders' set-up, on the drawing thread: its scratch holds the taps while the row
// workers read them.
void Nv12SetUp(PixelJob& job) {
  thread_local Nv12Draw draw;
  draw = Nv12Draw{};
  job.prepared = &draw;
  if (job.width <= 0 || job.height <= 0) return;
  const SamplerState* s = job.samplers[0];
  const bool linear = !s || s->Linear();
  const float slice = Constant(job, 6);  // uv.z
  if (!PrepareIntPlane(job, 0, DXGI_FORMAT_R8_UNORM, slice, linear, 2, &draw.luma) ||
      !PrepareIntPlane(job, 1, DXGI_FORMAT_R8G8_UNORM, slice, linear, 3, &draw.chroma))
    return;
  draw.integer = true;
  Taps* lumaRows = TapScratch(4, size_t(job.height));
  Taps* chromaRows = TapScratch(5, size_t(job.height));
  ComputeTaps(job.v, job.height, draw.luma.plane.height, linear, lumaRows);
  ComputeTaps(job.v, job.height, draw.chroma.plane.height, linear, chromaRows);
  draw.lumaRows = lumaRows;
  draw.chromaRows = chromaRows;
  draw.half = Nv12RowsMode() != int(d3d11_testing::Nv12Rows::General) && draw.luma.identity &&
              HalfColumns(draw.chroma.columns, job.width, draw.luma.taps[0].i0, draw.chroma.plane.width);
  job.cheapPixels = draw.half;
}

// False when the draw is not one this path takes; the general path then shades it.
template <const YuvMatrix& M>
bool Nv12Integer(const PixelJob& job, int rowBegin, int rowEnd, const RowWriter& writer) {
  bool bgra = true;
  const auto* draw = static_cast<const Nv12Draw*>(job.prepared);
  if (!draw || !draw->integer || rowBegin >= rowEnd || !writer.OpaqueRow(rowBegin, &bgra)) return false;
  const IntPlane &luma = draw->luma, &chroma = draw->chroma;
  const Nv12RowMatrix matrix = RowMatrix<M>(bgra);
  const bool wideInstructions = Nv12WideRows() && WideInstructionsAllowed();
  const bool wide = Nv12RowsMode() == int(d3d11_testing::Nv12Rows::Widest) && wideInstructions;
  const FilterFn filterLuma = wideInstructions ? FilterRowAvx2<1> : FilterRowBase<1>;
  const FilterFn filterChroma = wideInstructions ? FilterRowAvx2<2> : FilterRowBase<2>;
  const StoreFn store = StoreOf<M>(bgra, wideInstructions);
  int halfRows = 0;
  int32_t* yLine = IntScratch(0, size_t(luma.span));
  int32_t* yOut = IntScratch(1, size_t(job.width));
  int32_t* cLine = IntScratch(4, size_t(chroma.span) * 2);
  int32_t* cOut = IntScratch(5, size_t(job.width) * 2);
  for (int row = rowBegin; row < rowEnd; ++row) {
    const Taps &ry = draw->lumaRows[row], &rc = draw->chromaRows[row];
    const int32_t below = int32_t(rc.w * 256.0f);
    if (draw->half && (ry.w == 0.0f || ry.i0 == ry.i1) && below % 64 == 0) {
      const int first = luma.taps[0].i0;
      const Nv12HalfRow r{luma.plane.data + size_t(ry.i0) * luma.plane.pitch + first,
                          chroma.plane.data + size_t(rc.i0) * chroma.plane.pitch,
                          chroma.plane.data + size_t(rc.i1) * chroma.plane.pitch,
                          below / 64,
                          first,
                          job.width,
                          chroma.plane.width,
                          wide};
      ConvertNv12HalfRow(r, matrix, writer.OpaqueRow(row, &bgra));
      ++halfRows;
      continue;
    }
    const int32_t* y = filterLuma(luma.plane, ry, luma.columns, job.width, luma.identity, luma.doubled,
                                  luma.identity ? luma.taps[0].i0 : luma.lo, luma.span, yLine, yOut);
    const int32_t* c = filterChroma(chroma.plane, rc, chroma.columns, job.width, chroma.identity, chroma.doubled,
                                    chroma.identity ? chroma.taps[0].i0 : chroma.lo, chroma.span, cLine, cOut);
    store(y, c, job.width, writer.OpaqueRow(row, &bgra));
  }
  if (halfRows) CountNv12HalfRows(halfRows);
  return true;
}

template <const YuvMatrix& M>
void Nv12Pixels(const PixelJob& job, int rowBegin, int rowEnd, const RowWriter& writer) {
  if (Nv12Integer<M>(job, rowBegin, rowEnd, writer)) return;
  const float slice = Constant(job, 6);  // uv.z
  RowSampler luma(job, 0, slice, 0), chroma(job, 1, slice, 1);
  float* y4 = Scratch(2, size_t(job.width) * 4);
  float* c4 = Scratch(3, size_t(job.width) * 4);
  float* out = Scratch(4, size_t(job.width) * 4);
  for (int row = rowBegin; row < rowEnd; ++row) {
    luma.Row(job, row, y4);
    chroma.Row(job, row, c4);
    for (int i = 0; i < job.width; ++i) {
      const float y = (y4[i * 4] - 0.0625f) * 1.164383f;
      const float cu = c4[i * 4] - 0.5f, cv = c4[i * 4 + 1] - 0.5f;
      out[i * 4 + 0] = std::clamp(y + M.rv * cv, 0.0f, 1.0f);
      out[i * 4 + 1] = std::clamp(y - M.gu * cu - M.gv * cv, 0.0f, 1.0f);
      out[i * 4 + 2] = std::clamp(y + M.bu * cu, 0.0f, 1.0f);
      out[i * 4 + 3] = 1.0f;
    }
    writer.Write(row, out);
  }
}

template <bool Opaque>
void RgbaPixels(const PixelJob& job, int rowBegin, int rowEnd, const RowWriter& writer) {
  RowSampler tex(job, 0, 0.0f, 0);
  float* out = Scratch(4, size_t(job.width) * 4);
  for (int row = rowBegin; row < rowEnd; ++row) {
    tex.Row(job, row, out);
    if (Opaque)
      for (int i = 0; i < job.width; ++i) out[i * 4 + 3] = 1.0f;
    writer.Write(row, out);
  }
}

void SolidPixels(const PixelJob& job, int rowBegin, int rowEnd, const RowWriter& writer) {
  float* out = Scratch(4, size_t(job.width) * 4);
  for (int i = 0; i < job.width; ++i) {
    out[i * 4 + 0] = 1.0f;
    out[i * 4 + 1] = 0.75f;
    out[i * 4 + 2] = 0.0f;
    out[i * 4 + 3] = 1.0f;
  }
  for (int row = rowBegin; row < rowEnd; ++row) writer.Write(row, out);
}

// The program's shader texts by the digest of their exact bytes.
const ShaderEntry kShaders[] = {
    {0x99518f7ef159a0b1ull, ShaderKind::Vertex, "quad_vs", QuadVertex, nullptr,
     {{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT}, {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT}}, 2},
    {0xacdbee9cbfa71d89ull, ShaderKind::Pixel, "nv12_bt601_ps", nullptr, Nv12Pixels<kBt601>, {}, 0, true, Nv12SetUp},
    {0xe4914249858c422cull, ShaderKind::Pixel, "nv12_bt709_ps", nullptr, Nv12Pixels<kBt709>, {}, 0, true, Nv12SetUp},
    {0x36f7e633aceab67eull, ShaderKind::Pixel, "rgba_ps", nullptr, RgbaPixels<false>, {}, 0, false},
    {0xda021976cdd20b11ull, ShaderKind::Pixel, "opaque_rgba_ps", nullptr, RgbaPixels<true>, {}, 0, true},
    {0x856e866f76f7b715ull, ShaderKind::Pixel, "solid_ps", nullptr, SolidPixels, {}, 0, true},
};

constexpr char kCodeMagic[] = "LUMORA-DXBC:";

class Blob final : public ID3DBlob, public Live {
 public:
  explicit Blob(std::string bytes) : bytes_(std::move(bytes)) {}
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D10Blob)) {
      *object = static_cast<ID3DBlob*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  LPVOID GetBufferPointer() override { return bytes_.data(); }
  SIZE_T GetBufferSize() override { return bytes_.size(); }

 private:
  std::string bytes_;
};

HRESULT CompileError(ID3DBlob** errors, const std::string& text) {
  if (errors) {
    std::string t = text + "\n";
    t.push_back('\0');  // error blobs hold a zero-terminated text
    *errors = new Blob(std::move(t));
  }
  return E_FAIL;
}

}  // namespace

uint64_t TextDigest(const void* text, size_t size) {
  // FNV-1a over the exact bytes: recognises a text, it does not protect anything.
  uint64_t h = 1469598103934665603ull;
  const auto* p = static_cast<const uint8_t*>(text);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

const ShaderEntry* FindShaderByDigest(uint64_t digest) {
  for (const auto& e : kShaders)
    if (e.digest == digest) return &e;
  return nullptr;
}

const ShaderEntry* FindShaderByCode(const void* code, size_t size) {
  const size_t magic = sizeof(kCodeMagic) - 1;
  if (!code || size <= magic || std::memcmp(code, kCodeMagic, magic) != 0) return nullptr;
  const std::string name(static_cast<const char*>(code) + magic, size - magic);
  for (const auto& e : kShaders)
    if (name == e.name) return &e;
  return nullptr;
}

}  // namespace d3d11cpu

extern "C" HRESULT D3DCompile(LPCVOID srcData, SIZE_T srcDataSize, LPCSTR sourceName, const D3D_SHADER_MACRO* defines,
                              ID3DInclude*, LPCSTR entrypoint, LPCSTR target, UINT, UINT, ID3DBlob** code,
                              ID3DBlob** errorMsgs) {
  using namespace d3d11cpu;
  if (code) *code = nullptr;
  if (errorMsgs) *errorMsgs = nullptr;
  if (!srcData || !entrypoint || !target || !code) return E_INVALIDARG;
  const std::string where = sourceName ? sourceName : "memory";
  if (InjectedCompileFailure()) return CompileError(errorMsgs, where + ": error X1000: injected compile failure");
  const ShaderEntry* e = FindShaderByDigest(TextDigest(srcData, srcDataSize));
  if (!e)
    return CompileError(errorMsgs, where + ": error X3000: this text is not one of the program's shaders");
  if (defines && defines[0].Name)
    return CompileError(errorMsgs, where + ": error X1000: macros are not supported by this compiler");
  if (std::strcmp(entrypoint, "main") != 0)
    return CompileError(errorMsgs, where + ": error X3501: '" + entrypoint + "': entrypoint not found");
  const std::string t = target;
  const char* prefix = e->kind == ShaderKind::Vertex ? "vs_" : "ps_";
  if (t.rfind(prefix, 0) != 0 || (t.substr(3) != "4_0" && t.substr(3) != "4_1" && t.substr(3) != "5_0"))
    return CompileError(errorMsgs, where + ": error X3523: invalid target '" + t + "' for this shader");
  *code = new Blob(std::string(kCodeMagic) + e->name);
  return S_OK;
}
