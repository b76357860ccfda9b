// The renderer's device, shaders and frame on the processor implementation of Direct3D
// 11: what reaches the window (captured back buffer) and what happens when each piece of
// the platform is missing or fails.
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/DebugLog_testing.h"

#include "d3d11/d3d11_testing.h"
#include "d3d11/dxgi1_2.h"
#include "zenfa/display/d3d11_test_window.h"
#include "zenfa/display/device/renderer_fixture.h"
#include "zenfa/ffmpeg/FfmpegHandles.h"
#include "common/private_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

// Windows of up to 1280 x 720, on a screen no other test draws on.
[[maybe_unused]] ::testing::Environment* const screen =
    ::testing::AddGlobalTestEnvironment(new private_screen::Environment("1280x720x24"));

using d3d11_test::TestWindow;
using d3d11_testing::Frame;

// ---- NV12 through the shader against FFmpeg's own conversion ----------------------------------------
struct Yuv {
  uint8_t y, u, v;
};

// An NV12 picture of 16 x 16 blocks of known colours, and below them a luma ramp band.
struct Nv12Picture {
  // Large enough that the draw is shaded on several threads.
  int width = 512, height = 192;
  UINT pitch = 544;  // wider than the picture: the upload must honour the pitch
  std::vector<uint8_t> bytes;  // luma rows then interleaved chroma rows, at pitch
  static constexpr int kBlockRows = 64;

  explicit Nv12Picture(const std::vector<Yuv>& colours) {
    bytes.assign(size_t(pitch) * height * 3 / 2, 0);
    uint8_t* chroma = bytes.data() + size_t(pitch) * height;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        Yuv c;
        if (y < kBlockRows) {
          c = colours[size_t((y / 16) * (width / 16) + x / 16) % colours.size()];
        } else {
          c = {uint8_t(16 + x * 219 / (width - 1)), 128, 128};
        }
        bytes[size_t(y) * pitch + x] = c.y;
        if (y % 2 == 0 && x % 2 == 0) {
          chroma[size_t(y / 2) * pitch + x] = c.u;
          chroma[size_t(y / 2) * pitch + x + 1] = c.v;
        }
      }
    }
  }

  // BGRA by sws_scale, BT.601 limited range in.
  std::vector<uint8_t> SwsBgra() const {
    SwsContextPtr sws(sws_getContext(width, height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws.get(), coeffs, 0, coeffs, 1, 0, 1 << 16, 1 << 16);
    std::vector<uint8_t> out(size_t(width) * height * 4);
    const uint8_t* src[4] = {bytes.data(), bytes.data() + size_t(pitch) * height, nullptr, nullptr};
    const int srcStride[4] = {int(pitch), int(pitch), 0, 0};
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {width * 4, 0, 0, 0};
    sws_scale(sws.get(), src, srcStride, 0, height, dst, dstStride);
    return out;
  }

  // Pixels where neither side interpolates across a colour edge.
  bool Comparable(int x, int y) const {
    if (y >= kBlockRows) return y >= kBlockRows + 2 && y < height - 2;
    const int bx = x % 16, by = y % 16;
    return bx >= 2 && bx < 14 && by >= 2 && by < 14;
  }
};

std::vector<Yuv> KnownColours() {
  std::vector<Yuv> c = {
      {16, 128, 128},  {235, 128, 128}, {162, 44, 142},  {131, 156, 44},  {112, 72, 58},   {84, 184, 198},
      {65, 100, 212},  {35, 212, 114},  {126, 128, 128}, {16, 16, 16},    {235, 240, 240}, {235, 16, 240},
      {16, 240, 16},   {81, 90, 240},   {145, 54, 34},   {41, 240, 110},
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> y(16, 235), uv(16, 240);
  while (c.size() < 32) c.push_back({uint8_t(y(rng)), uint8_t(uv(rng)), uint8_t(uv(rng))});
  return c;
}

TEST_F(RendererTest, Nv12FrameMatchesFfmpegBt601WithinTwoLevels) {
  const Nv12Picture pic(KnownColours());
  ASSERT_TRUE(Attach(pic.width, pic.height));
  // The frame sits in slice 1 of a three-slice array, as a decoder's surfaces do; the
  // other slices hold something else entirely.
  std::vector<uint8_t> other(pic.bytes.size(), 200);
  ID3D11Texture2D* t = MakeTexture(DXGI_FORMAT_NV12, pic.width, pic.height, {other, pic.bytes, other}, pic.pitch);
  ASSERT_NE(t, nullptr);
  // (view's first slice, its slice count, slice index in the constants)
  const struct {
    UINT first, count;
    float slice;
  } cases[] = {{1, 1, 1.0f}, {0, 3, 1.0f}, {1, 1, 0.0f}};
  const std::vector<uint8_t> expected = pic.SwsBgra();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "view " << c.first << "+" << c.count << " slice " << c.slice);
    ID3D11ShaderResourceView* luma = MakeView(t, DXGI_FORMAT_R8_UNORM, c.first, c.count);
    ID3D11ShaderResourceView* chroma = MakeView(t, DXGI_FORMAT_R8G8_UNORM, c.first, c.count);
    D3D11Render::BeginFrame();
    Draw(D3D11Render::State().psNv12, luma, chroma, 0, 0, 1, 1, c.slice, 0, 0, pic.width, pic.height);
    Frame f = EndFrame();
    ASSERT_EQ(f.width, pic.width);
    int compared = 0, worst = 0;
    for (int y = 0; y < pic.height; ++y)
      for (int x = 0; x < pic.width; ++x) {
        if (!pic.Comparable(x, y)) continue;
        const uint8_t* got = f.At(x, y);
        const uint8_t* want = &expected[(size_t(y) * pic.width + x) * 4];
        for (int k = 0; k < 3; ++k) {
          const int diff = std::abs(int(got[k]) - int(want[k]));
          worst = std::max(worst, diff);
          ASSERT_LE(diff, 2) << "pixel " << x << "," << y << " channel " << k;
        }
        EXPECT_EQ(got[3], 255);
        ++compared;
      }
    EXPECT_GT(compared, pic.width * pic.height / 2);
    luma->Release();
    chroma->Release();
  }
  t->Release();
}

// An NV12 draw stored as shaded (the integer path of opaque video) and the same draw
// through the general float shading, which a blend state that writes only colour forces.
struct ShadedTwice {
  Frame fast, general;
};
struct Nv12Quad {
  float ox, oy, sx, sy;
  int x, y, dw, dh;
};

class Nv12Test : public RendererTest {
 protected:
  void TearDown() override {
    if (colourOnly_) colourOnly_->Release();
    RendererTest::TearDown();
  }
  ShadedTwice Shade(ID3D11PixelShader* ps, ID3D11ShaderResourceView* luma, ID3D11ShaderResourceView* chroma,
                    const Nv12Quad& q) {
    if (!colourOnly_) {
      D3D11_BLEND_DESC bd{};
      bd.RenderTarget[0].RenderTargetWriteMask =
          D3D11_COLOR_WRITE_ENABLE_RED | D3D11_COLOR_WRITE_ENABLE_GREEN | D3D11_COLOR_WRITE_ENABLE_BLUE;
      EXPECT_EQ(D3D11Render::GetDevice()->CreateBlendState(&bd, &colourOnly_), S_OK);
    }
    ShadedTwice out;
    D3D11Render::BeginFrame();
    Draw(ps, luma, chroma, q.ox, q.oy, q.sx, q.sy, 0, q.x, q.y, q.dw, q.dh);
    out.fast = EndFrame();
    D3D11Render::BeginFrame();
    {
      D3D11Render::DeviceLock lock;
      const float factor[4] = {0, 0, 0, 0};
      D3D11Render::State().context->OMSetBlendState(colourOnly_, factor, 0xffffffffu);
      D3D11Render::DrawQuad(ps, luma, chroma, q.ox, q.oy, q.sx, q.sy, 0, q.x, q.y, q.dw, q.dh);
    }
    out.general = EndFrame();
    return out;
  }
  // The largest difference of a colour channel between the two inside the quad, and
  // the pixels of the integer path that are not opaque.
  static void Compare(const ShadedTwice& s, const Nv12Quad& q, int* worst, int* alphaWrong) {
    *worst = *alphaWrong = 0;
    for (int y = std::max(q.y, 0); y < std::min(q.y + q.dh, s.fast.height); ++y)
      for (int x = std::max(q.x, 0); x < std::min(q.x + q.dw, s.fast.width); ++x) {
        for (int k = 0; k < 3; ++k)
          *worst = std::max(*worst, std::abs(int(s.fast.At(x, y)[k]) - int(s.general.At(x, y)[k])));
        *alphaWrong += s.fast.At(x, y)[3] != 255;
      }
  }

  ID3D11BlendState* colourOnly_ = nullptr;
};

// A picture of noise, which gives the filters every kind of neighbour.
std::vector<uint8_t> Nv12Noise(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> bytes(size_t(w) * h * 3 / 2);
  for (uint8_t& b : bytes) b = uint8_t(byte(rng));
  return bytes;
}

// Video is stored as shaded: the NV12 shaders take an integer path then, which must
// agree with the general float shading everywhere: scaled up and down to odd sizes,
// cropped, at 1:1, on both matrices.
TEST_F(Nv12Test, Nv12IntegerPathAgreesWithTheGeneralShadingWithinOneLevel) {
  const int w = 158, h = 94;  // not multiples of 4 or 16
  const std::vector<uint8_t> bytes = Nv12Noise(w, h, 11);
  ASSERT_TRUE(Attach(700, 420));
  ID3D11Texture2D* t = MakeTexture(DXGI_FORMAT_NV12, w, h, {bytes}, UINT(w));
  ID3D11ShaderResourceView* luma = MakeView(t, DXGI_FORMAT_R8_UNORM, 0, 1);
  ID3D11ShaderResourceView* chroma = MakeView(t, DXGI_FORMAT_R8G8_UNORM, 0, 1);
  const struct Case {
    const char* name;
    Nv12Quad q;
  } cases[] = {
      {"1:1", {0, 0, 1, 1, 3, 5, w, h}},
      {"up to odd size", {0, 0, 1, 1, 0, 0, 637, 397}},
      {"up to a size shaded on several threads", {0, 0, 1, 1, 2, 1, 697, 417}},
      {"down to odd size", {0, 0, 1, 1, 11, 7, 61, 37}},
      {"cropped and stretched", {0.25f, 0.125f, 0.5f, 0.75f, 1, 1, 301, 211}},
      {"one column, one row", {0, 0, 1, 1, 9, 9, 1, 1}},
  };
  for (ID3D11PixelShader* ps : {D3D11Render::State().psNv12, D3D11Render::State().psNv12Bt709})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (ps == D3D11Render::State().psNv12 ? " BT.601" : " BT.709"));
      const ShadedTwice s = Shade(ps, luma, chroma, c.q);
      int worst = 0, alphaWrong = 0;
      Compare(s, c.q, &worst, &alphaWrong);
      EXPECT_LE(worst, 1);
      EXPECT_EQ(alphaWrong, 0);
      EXPECT_EQ(s.fast.At(c.q.x + c.q.dw, c.q.y)[1], 0) << "nothing right of the quad";
    }
  luma->Release();
  chroma->Release();
  t->Release();
}

// Texture coordinates past the picture's edge read the edge (clamped addressing), on
// every path of the integer rows, with the processor's 256-bit instructions and without:
// a 64 x 16 picture drawn at 1:1 with its coordinates scaled by 1.03125 (66 columns) or
// 2, its luma at twice its width past the edge, rows past the bottom, an offset before
// the left edge. The doubled chroma rows once read texels past the row's end (the
// sanitizer's heap overflow, or stale values from an earlier draw in the columns from
// 2 x 32 - 1 on).
TEST_F(Nv12Test, Nv12DrawnPastThePicturesEdgeReadsTheEdgeOnEveryPath) {
  const int w = 64, h = 16;
  ASSERT_TRUE(Attach(320, 160));
  // A larger picture drawn first leaves other values in the rows' scratch memory.
  const std::vector<uint8_t> before = Nv12Noise(256, 64, 5), bytes = Nv12Noise(w, h, 29);
  ID3D11Texture2D* large = MakeTexture(DXGI_FORMAT_NV12, 256, 64, {before}, 256);
  ID3D11Texture2D* t = MakeTexture(DXGI_FORMAT_NV12, w, h, {bytes}, UINT(w));
  ID3D11ShaderResourceView* largeLuma = MakeView(large, DXGI_FORMAT_R8_UNORM, 0, 1);
  ID3D11ShaderResourceView* largeChroma = MakeView(large, DXGI_FORMAT_R8G8_UNORM, 0, 1);
  ID3D11ShaderResourceView* luma = MakeView(t, DXGI_FORMAT_R8_UNORM, 0, 1);
  ID3D11ShaderResourceView* chroma = MakeView(t, DXGI_FORMAT_R8G8_UNORM, 0, 1);
  const struct Case {
    const char* name;
    Nv12Quad q;
    int edge;  // the first column that reads past the right edge (every column from it on shows the edge)
  } cases[] = {
      {"1:1, coordinates scaled by 1.03125", {0, 0, 1.03125f, 1, 0, 0, 66, 16}, 63},
      {"1:1, coordinates scaled by 2", {0, 0, 2, 1, 0, 0, 128, 16}, 63},
      {"both ways scaled by 2", {0, 0, 2, 2, 5, 3, 128, 32}, 63},
      {"twice the width, past the edge", {0, 0, 1.03125f, 1, 0, 0, 132, 16}, 127},
      {"rows past the bottom", {0, 0, 1, 1.125f, 0, 0, 64, 18}, 64},
      {"before the left edge", {-2.0f / 64, 0, 1, 1, 0, 0, 64, 16}, 64},
  };
  for (bool wideInstructions : {true, false})
    for (ID3D11PixelShader* ps : {D3D11Render::State().psNv12, D3D11Render::State().psNv12Bt709})
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (ps == D3D11Render::State().psNv12 ? " BT.601" : " BT.709")
                                        << (wideInstructions ? " wide" : " base"));
        d3d11_testing::UseWideInstructions(wideInstructions);
        Shade(ps, largeLuma, largeChroma, {0, 0, 1.03125f, 1, 0, 0, 264, 64});
        const ShadedTwice s = Shade(ps, luma, chroma, c.q);
        int worst = 0, alphaWrong = 0;
        Compare(s, c.q, &worst, &alphaWrong);
        EXPECT_LE(worst, 1);
        EXPECT_EQ(alphaWrong, 0);
        int unlike = 0;
        for (int y = c.q.y; y < c.q.y + c.q.dh; ++y)
          for (int x = c.q.x + c.edge + 1; x < c.q.x + c.q.dw; ++x)
            unlike += std::memcmp(s.fast.At(x, y), s.fast.At(c.q.x + c.edge, y), 4) != 0;
        EXPECT_EQ(unlike, 0) << "columns past the edge that differ from the edge";
      }
  for (ID3D11ShaderResourceView* v : {luma, chroma, largeLuma, largeChroma}) v->Release();
  t->Release();
  large->Release();
}

// At 1:1 the NV12 shaders convert straight from the planes, with the processor's 256-bit
// instructions and one pixel at a time; both must store exactly what the general integer
// rows store, byte for byte, at every crop, offset and clip, on both matrices and both
// byte orders of the target. The noise gives every neighbour and both saturations.
TEST_F(RendererTest, Nv12AtOneToOneStoresExactlyWhatTheGeneralIntegerRowsStore) {
  const int w = 132, h = 78, tw = 160, th = 100;
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> bytes(size_t(w) * h * 3 / 2);
  for (uint8_t& b : bytes) b = uint8_t(byte(rng));
  ASSERT_TRUE(Attach(tw, th));
  ID3D11Device* device = D3D11Render::GetDevice();
  ID3D11DeviceContext* context = D3D11Render::State().context;
  ID3D11Texture2D* t = MakeTexture(DXGI_FORMAT_NV12, w, h, {bytes}, UINT(w));
  ID3D11ShaderResourceView* luma = MakeView(t, DXGI_FORMAT_R8_UNORM, 0, 1);
  ID3D11ShaderResourceView* chroma = MakeView(t, DXGI_FORMAT_R8G8_UNORM, 0, 1);
  const struct Case {
    const char* name;
    float ox, oy, sx, sy;
    int x, y, dw, dh;
    bool oneToOne;  // every row drawn is converted straight from the planes
  } cases[] = {
      {"whole picture at an odd offset", 0, 0, 1, 1, 3, 5, w, h, true},
      {"odd width and height", 0, 0, 127.0f / w, 75.0f / h, 0, 0, 127, 75, true},
      {"from an odd column and row", 1.0f / w, 3.0f / h, 121.0f / w, 71.0f / h, 2, 1, 121, 71, true},
      {"clipped left and top", 0, 0, 1, 1, -7, -3, w, h, true},
      {"clipped right and bottom", 0, 0, 1, 1, 41, 30, w, h, true},
      {"narrower than one step", 67.0f / w, 40.0f / h, 13.0f / w, 5.0f / h, 9, 9, 13, 5, true},
      {"stretched down only", 0, 0, 1, 1, 0, 0, w, 97, false},
      {"scaled", 0, 0, 1, 1, 0, 0, 151, 89, false},
  };
  using d3d11_testing::Nv12Rows;
  for (DXGI_FORMAT format : {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}) {
    CD3D11_TEXTURE2D_DESC td(format, tw, th, 1, 1, D3D11_BIND_RENDER_TARGET);
    ID3D11Texture2D* target = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &target), S_OK);
    ID3D11RenderTargetView* rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(target, nullptr, &rtv), S_OK);
    CD3D11_TEXTURE2D_DESC sd(format, tw, th, 1, 1, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
    ID3D11Texture2D* staging = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&sd, nullptr, &staging), S_OK);
    for (ID3D11PixelShader* ps : {D3D11Render::State().psNv12, D3D11Render::State().psNv12Bt709})
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (ps == D3D11Render::State().psNv12 ? " BT.601" : " BT.709")
                                        << (format == DXGI_FORMAT_B8G8R8A8_UNORM ? " BGRA" : " RGBA"));
        // What the draw stores with the given rows, and how many rows it converted at 1:1.
        auto drawn = [&](Nv12Rows rows, long* halfRows) {
          d3d11_testing::UseNv12Rows(rows);
          const long before = d3d11_testing::Nv12HalfRows();
          D3D11Render::BeginFrame();
          D3D11Render::DeviceLock lock;
          context->OMSetRenderTargets(1, &rtv, nullptr);
          const float black[4] = {0, 0, 0, 1};
          context->ClearRenderTargetView(rtv, black);
          D3D11Render::DrawQuad(ps, luma, chroma, c.ox, c.oy, c.sx, c.sy, 0, c.x, c.y, c.dw, c.dh);
          context->CopyResource(staging, target);
          D3D11_MAPPED_SUBRESOURCE m{};
          std::vector<uint8_t> out(size_t(tw) * th * 4);
          EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
          if (m.pData)
            for (int y = 0; y < th; ++y)
              std::memcpy(&out[size_t(y) * tw * 4], static_cast<const uint8_t*>(m.pData) + size_t(y) * m.RowPitch,
                          size_t(tw) * 4);
          context->Unmap(staging, 0);
          *halfRows = d3d11_testing::Nv12HalfRows() - before;
          return out;
        };
        long halfRows = 0;
        const std::vector<uint8_t> general = drawn(Nv12Rows::General, &halfRows);
        EXPECT_EQ(halfRows, 0);
        const int rowsShown = std::min(c.y + c.dh, th) - std::max(c.y, 0);
        for (Nv12Rows rows : {Nv12Rows::Widest, Nv12Rows::OneByOne}) {
          SCOPED_TRACE(rows == Nv12Rows::Widest ? "widest" : "one by one");
          const std::vector<uint8_t> fast = drawn(rows, &halfRows);
          if (c.oneToOne) EXPECT_EQ(halfRows, rowsShown);
          int differ = 0, first = -1;
          for (size_t i = 0; i < fast.size(); ++i)
            if (fast[i] != general[i] && differ++ == 0) first = int(i);
          EXPECT_EQ(differ, 0) << "first at pixel " << first / 4 % tw << "," << first / 4 / tw << " byte " << first % 4
                               << ": " << (first < 0 ? 0 : int(fast[size_t(first)])) << " against "
                               << (first < 0 ? 0 : int(general[size_t(first)]));
        }
        // The picture really is there: not all of it black.
        EXPECT_GT(std::count_if(general.begin(), general.end(), [](uint8_t b) { return b != 0 && b != 255; }),
                  rowsShown * 4);
      }
    staging->Release();
    rtv->Release();
    target->Release();
  }
  d3d11_testing::UseNv12Rows(d3d11_testing::Nv12Rows::Widest);
  luma->Release();
  chroma->Release();
  t->Release();
}

TEST_F(RendererTest, DecoderSurfacePaddingRowsAreNotShown) {
  // A 64 x 64 frame in a 64 x 72 surface whose padding rows are bright: scaling the
  // texture coordinates by frame / texture size keeps them out of the picture.
  const int w = 64, fh = 64, th = 72;
  std::vector<uint8_t> bytes(size_t(w) * th * 3 / 2, 128);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < w; ++x) bytes[size_t(y) * w + x] = y < fh ? 16 : 235;
  ASSERT_TRUE(Attach(w, fh));
  ID3D11Texture2D* t = MakeTexture(DXGI_FORMAT_NV12, w, th, {bytes}, UINT(w));
  ID3D11ShaderResourceView* luma = MakeView(t, DXGI_FORMAT_R8_UNORM, 0, 1);
  ID3D11ShaderResourceView* chroma = MakeView(t, DXGI_FORMAT_R8G8_UNORM, 0, 1);
  D3D11Render::BeginFrame();
  Draw(D3D11Render::State().psNv12, luma, chroma, 0, 0, 1.0f, float(fh) / float(th), 0, 0, 0, w, fh);
  Frame f = EndFrame();
  for (int x = 0; x < w; ++x) EXPECT_LE(f.At(x, fh - 1)[1], 2) << x;
  luma->Release();
  chroma->Release();
  t->Release();
}

// ---- solid, RGBA, opaque and blended quads ---------------------------------------------------------------
TEST_F(RendererTest, SolidQuadCoversExactlyItsRectangle) {
  ASSERT_TRUE(Attach(64, 48));
  const struct {
    int x, y, w, h;
  } rects[] = {{10, 20, 30, 14}, {0, 0, 64, 2},         {60, 40, 10, 10},          {-5, -5, 8, 8},
               {0, 0, 0, 10},   {5, 5, -3, 10},       {-1000000000, 3, 2000000000, 4}, {2147480000, 0, 7000, 10}};
  for (const auto& r : rects) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
    D3D11Render::BeginFrame();
    Draw(D3D11Render::State().psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, r.x, r.y, r.w, r.h);
    Frame f = EndFrame();
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        // Without culling a rectangle of negative width is drawn mirrored, as on the GPU.
        const int64_t l = std::min<int64_t>(r.x, int64_t(r.x) + r.w), rr = std::max<int64_t>(r.x, int64_t(r.x) + r.w);
        const bool inside = x >= l && x < rr && y >= r.y && int64_t(y) < int64_t(r.y) + r.h;
        const uint8_t* p = f.At(x, y);
        // (1.0, 0.75, 0.0) inside, the cleared black outside; B, G, R, A in memory.
        const uint8_t want[4] = {0, uint8_t(inside ? 191 : 0), uint8_t(inside ? 255 : 0), 255};
        ASSERT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(want, want + 4)) << x << "," << y;
      }
  }
}

// Every frame starts black: what an earlier frame drew stays nowhere a later frame does
// not draw, however much of the frame opaque quads covered before.
TEST_F(RendererTest, EachFrameStartsClearedWhereverItDrawsNothing) {
  ASSERT_TRUE(Attach(48, 24));
  auto& s = D3D11Render::State();
  const struct {
    const char* name;
    std::vector<std::array<int, 4>> quads;  // solid quads: x, y, w, h
  } frames[] = {
      {"all covered", {{0, 0, 48, 24}}},
      {"left half", {{0, 0, 24, 24}}},
      {"two apart", {{2, 2, 10, 10}, {30, 5, 8, 15}}},
      {"overlapping", {{4, 4, 20, 10}, {10, 8, 20, 10}}},
      {"nothing", {}},
  };
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.name);
    D3D11Render::BeginFrame();
    for (const auto& q : frame.quads) Draw(s.psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, q[0], q[1], q[2], q[3]);
    const Frame f = EndFrame();
    int wrong = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 48; ++x) {
        bool inside = false;
        for (const auto& q : frame.quads) inside |= x >= q[0] && x < q[0] + q[2] && y >= q[1] && y < q[1] + q[3];
        const int want[3] = {0, inside ? 191 : 0, inside ? 255 : 0};
        for (int k = 0; k < 3; ++k) wrong += std::abs(int(f.At(x, y)[k]) - want[k]) > 1;
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(RendererTest, RgbaOpaqueAndBlendedImages) {
  ASSERT_TRUE(Attach(32, 16));
  // A 4 x 2 image (B, G, R, A): opaque colours on the top row, translucent ones below.
  const std::vector<uint8_t> px = {
      0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 10, 20, 30, 255,  // red green blue grey
      0, 0, 255, 128, 255, 255, 255, 0, 0, 255, 0, 64, 255, 0, 0, 255,   // half red, clear white, quarter green, blue
  };
  ID3D11Texture2D* t = MakeTexture(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 2, {px}, 16);
  ID3D11ShaderResourceView* view = MakeView2D(t);
  auto& s = D3D11Render::State();
  D3D11Render::BeginFrame();
  // Background: the solid colour (B 0, G 191, R 255) under the right half.
  Draw(s.psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, 16, 0, 16, 16);
  Draw(s.psRgba, view, nullptr, 0, 0, 1, 1, 0, 0, 0, 4, 2);        // over black, 1:1
  Draw(s.psOpaqueRgba, view, nullptr, 0, 0, 1, 1, 0, 0, 4, 4, 2);  // alpha forced to 1
  Draw(s.psRgba, view, nullptr, 0, 0, 1, 1, 0, 16, 0, 4, 2);       // over the solid colour
  Frame f = EndFrame();
  auto bgr = [&](int x, int y) { return std::vector<int>{f.At(x, y)[0], f.At(x, y)[1], f.At(x, y)[2]}; };
  const struct {
    int x, y;
    std::vector<int> want;
  } cases[] = {
      {0, 0, {0, 0, 255}},     {1, 0, {0, 255, 0}},     {2, 0, {255, 0, 0}},    {3, 0, {10, 20, 30}},
      {0, 1, {0, 0, 128}},     {1, 1, {0, 0, 0}},       {2, 1, {0, 64, 0}},     {3, 1, {255, 0, 0}},
      {0, 5, {0, 0, 255}},     {1, 5, {255, 255, 255}}, {2, 5, {0, 255, 0}},    {3, 5, {255, 0, 0}},
      {17, 1, {0, 191, 255}},  {16, 1, {0, 95, 255}},   {18, 1, {0, 207, 191}}, {16, 0, {0, 0, 255}},
  };
  for (const auto& c : cases) {
    const auto got = bgr(c.x, c.y);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[k], 1) << c.x << "," << c.y << " channel " << k;
  }
  view->Release();
  t->Release();
}

TEST_F(RendererTest, ScaledAndCroppedImagesSampleBilinearly) {
  ASSERT_TRUE(Attach(16, 8));
  // Two texels, black and white, stretched over 8 pixels; and the right half only.
  const std::vector<uint8_t> px = {0, 0, 0, 255, 255, 255, 255, 255};
  ID3D11Texture2D* t = MakeTexture(DXGI_FORMAT_B8G8R8A8_UNORM, 2, 1, {px}, 8);
  ID3D11ShaderResourceView* view = MakeView2D(t);
  D3D11Render::BeginFrame();
  Draw(D3D11Render::State().psRgba, view, nullptr, 0, 0, 1, 1, 0, 0, 0, 8, 1);
  Draw(D3D11Render::State().psRgba, view, nullptr, 0.5f, 0, 0.5f, 1, 0, 0, 1, 8, 1);
  Frame f = EndFrame();
  // Coordinate (x + 0.5) / 8 over two texels: clamped at the ends, linear between centres.
  const int stretched[8] = {0, 0, 32, 96, 159, 223, 255, 255};
  // The right half starts at coordinate 0.5, between the two texel centres.
  const int cropped[8] = {143, 175, 207, 239, 255, 255, 255, 255};
  for (int x = 0; x < 8; ++x) {
    EXPECT_NEAR(f.At(x, 0)[0], stretched[x], 1) << x;
    EXPECT_NEAR(f.At(x, 1)[0], cropped[x], 1) << x;
  }
  view->Release();
  t->Release();
}

// ---- frame counter and eviction -------------------------------------------------------------------------------
TEST_F(RendererTest, ChannelEntryIsEvictedAfter600UndrawnFrames) {
  ASSERT_TRUE(Attach(8, 8));
  int channelA = 0, channelB = 0;
  D3D11Render::BeginFrame();
  D3D11Render::GetChannelEntry(&channelA)->lastUsedFrame = D3D11Render::State().frameCounter;
  D3D11Render::EndFrame();
  for (int i = 0; i < 600; ++i) {
    D3D11Render::BeginFrame();
    D3D11Render::GetChannelEntry(&channelB)->lastUsedFrame = D3D11Render::State().frameCounter;
    D3D11Render::EndFrame();
  }
  EXPECT_EQ(D3D11Render::State().channels.count(&channelA), 1u) << "600 frames behind is kept";
  D3D11Render::BeginFrame();
  D3D11Render::EndFrame();
  EXPECT_EQ(D3D11Render::State().channels.count(&channelA), 0u) << "601 frames behind is freed";
  EXPECT_EQ(D3D11Render::State().channels.count(&channelB), 1u);
  // Drawn again, the channel gets a fresh, empty entry.
  D3D11Render::ChannelTextureEntry* again = D3D11Render::GetChannelEntry(&channelA);
  EXPECT_EQ(again->swLuma, nullptr);
  D3D11Render::RemoveChannel(&channelA);
  D3D11Render::RemoveChannel(&channelB);
  D3D11Render::RemoveChannel(&channelB);  // again, after it is gone: nothing
  EXPECT_TRUE(D3D11Render::State().channels.empty());
}

TEST_F(RendererTest, TextureWrittenOnAnotherThreadIsNeverSeenHalfWritten) {
  // As Castiva fills its textures on its own threads with the shared, protected device
  // while the display thread draws them: every presented frame shows one whole write.
  const int w = 320, h = 240;
  ASSERT_TRUE(Attach(w, h));
  ID3D11Device* device = D3D11Render::GetDevice();
  std::vector<uint8_t> first(size_t(w) * h * 4, 0);
  ID3D11Texture2D* t = MakeTexture(DXGI_FORMAT_B8G8R8A8_UNORM, w, h, {first}, UINT(w) * 4);
  ID3D11ShaderResourceView* view = MakeView2D(t);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int i = 1; !stop.load(); ++i) {
      std::fill(px.begin(), px.end(), uint8_t(i % 200 + 20));
      context->UpdateSubresource(t, 0, nullptr, px.data(), UINT(w) * 4, 0);
    }
    context->Release();
  });
  for (int frame = 0; frame < 40; ++frame) {
    D3D11Render::BeginFrame();
    Draw(D3D11Render::State().psOpaqueRgba, view, nullptr, 0, 0, 1, 1, 0, 0, 0, w, h);
    Frame f = EndFrame();
    const uint8_t v = f.At(0, 0)[0];
    for (int y = 0; y < h; y += 7)
      for (int x = 0; x < w; x += 5) ASSERT_EQ(f.At(x, y)[0], v) << "frame " << frame << " at " << x << "," << y;
  }
  stop = true;
  writer.join();
  view->Release();
  t->Release();
}

// ---- set-up, sharing and shut-down -------------------------------------------------------------------------------
TEST_F(RendererTest, InitSharesOneProtectedDeviceAndShutdownReleasesAll) {
  ASSERT_TRUE(D3D11Render::Init());
  ID3D11Device* device = D3D11Render::GetDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(D3D11Render::GetDevice(), device);
  EXPECT_TRUE(device->GetCreationFlags() & D3D11_CREATE_DEVICE_BGRA_SUPPORT);
  ID3D10Multithread* mt = nullptr;
  ASSERT_EQ(device->QueryInterface(&mt), S_OK);
  EXPECT_TRUE(mt->GetMultithreadProtected());
  mt->Release();
  // FFmpeg here has no D3D11VA device: decoding falls back, drawing does not, and the
  // wrap is not tried again.
  EXPECT_EQ(D3D11Render::GetDecoderDevice(), nullptr);
  EXPECT_TRUE(D3D11Render::State().hwDecodeFailed);
  EXPECT_EQ(D3D11Render::GetDecoderDevice(), nullptr);
  EXPECT_NE(D3D11Render::State().psNv12Bt709, nullptr);
  D3D11Render::Shutdown();
  EXPECT_EQ(d3d11_testing::LiveObjects(), baseline_);
  EXPECT_EQ(D3D11Render::State().device, nullptr);
  // A later set-up makes a new device (the flags stay).
  EXPECT_TRUE(D3D11Render::Init());
  EXPECT_NE(D3D11Render::GetDevice(), nullptr);
}

// Threads that ask for the device at once (the display thread, Castiva, a decoder) get
// one device: a set-up run twice would leave a device and its objects behind, which the
// fixture's count of live objects after the shut-down shows.
TEST_F(RendererTest, SetUpIsDoneOnceWhenThreadsRace) {
  std::vector<ID3D11Device*> seen(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, &go, i] {
      while (!go) std::this_thread::yield();
      seen[i] = D3D11Render::GetDevice();
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_NE(seen[0], nullptr);
  for (ID3D11Device* d : seen) EXPECT_EQ(d, seen[0]);
}

TEST_F(RendererTest, DrawingWithoutSwapChainDoesNothing) {
  ASSERT_TRUE(D3D11Render::Init());
  const uint32_t frames = D3D11Render::State().frameCounter;
  D3D11Render::BeginFrame();
  Draw(D3D11Render::State().psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, 0, 0, 8, 8);
  D3D11Render::EndFrame();
  EXPECT_EQ(D3D11Render::State().frameCounter, frames);
  Frame f;
  EXPECT_FALSE(d3d11_testing::LastPresented(&f));
}

// ---- fallback decisions under each injected failure ------------------------------------------------------------------
struct FailureCase {
  const char* name;
  void (*inject)();
  bool initSucceeds;
  const char* logged;  // a debug-log text the set-up writes
};

const FailureCase kFailures[] = {
    {"D3d11LibraryMissing", [] { d3d11_testing::SetLibraryMissing("d3d11.dll", true); }, false,
     "D3D11Render: d3d11.dll 加载失败，回落 SDL 渲染"},
    {"DeviceCreationFails", [] { d3d11_testing::FailDeviceCreation(E_FAIL); }, false,
     "D3D11Render: D3D11CreateDevice 失败 hr=80004005，回落 SDL 渲染"},
    {"DeviceUnsupported", [] { d3d11_testing::FailDeviceCreation(DXGI_ERROR_UNSUPPORTED); }, false,
     "D3D11Render: D3D11CreateDevice 失败 hr=887a0004，回落 SDL 渲染"},
    {"Compiler47MissingFallsBackTo43", [] { d3d11_testing::SetLibraryMissing("d3dcompiler_47.dll", true); }, true,
     "D3D11Render: 初始化完成（硬解 不可用）"},
    {"BothCompilersMissing",
     [] {
       d3d11_testing::SetLibraryMissing("d3dcompiler_47.dll", true);
       d3d11_testing::SetLibraryMissing("d3dcompiler_43.dll", true);
     },
     false, "D3D11Render: d3dcompiler 加载失败"},
    {"CompilerWithoutD3DCompile", [] { d3d11_testing::SetCompileExportMissing(true); }, false,
     "D3D11Render: 着色器/静态资源创建失败，回落 SDL 渲染"},
    {"VertexShaderFailsToCompile", [] { d3d11_testing::FailCompilation(1); }, false, "D3D11Render: VS 编译失败"},
    {"Nv12ShaderFailsToCompile", [] { d3d11_testing::FailCompilation(2); }, false, "D3D11Render: NV12 PS 编译失败"},
    {"RgbaShaderFailsToCompile", [] { d3d11_testing::FailCompilation(3); }, false, "D3D11Render: RGBA PS 编译失败"},
    {"OpaqueShaderFailsToCompile", [] { d3d11_testing::FailCompilation(4); }, false,
     "D3D11Render: 不透明 RGBA PS 编译失败"},
    {"SolidShaderFailsToCompile", [] { d3d11_testing::FailCompilation(5); }, false, "D3D11Render: 纯色 PS 编译失败"},
};

class RendererFailureTest : public RendererTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RendererFailureTest, SetUpOutcome) {
  std::vector<std::string> log;
  SetDebugLogSink([&log](const std::string& text) { log.push_back(text); });
  GetParam().inject();
  const bool ok = D3D11Render::Init();
  SetDebugLogSink(nullptr);
  EXPECT_NE(std::find(log.begin(), log.end(), GetParam().logged), log.end()) << GetParam().logged;
  ASSERT_EQ(ok, GetParam().initSucceeds);
  if (ok) {
    EXPECT_NE(D3D11Render::GetDevice(), nullptr);
    return;
  }
  // A failed set-up leaves nothing behind and is final for the process, so Castiva is
  // never given a device and the display falls back to SDL.
  auto& s = D3D11Render::State();
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.device, nullptr);
  EXPECT_EQ(s.context, nullptr);
  EXPECT_EQ(s.vertexShader, nullptr);
  EXPECT_EQ(d3d11_testing::LiveObjects(), baseline_);
  d3d11_testing::Reset();
  EXPECT_FALSE(D3D11Render::Init());
  EXPECT_EQ(D3D11Render::GetDevice(), nullptr);
  EXPECT_EQ(D3D11Render::GetDecoderDevice(), nullptr);
  TestWindow w(16, 16);
  EXPECT_FALSE(D3D11Render::AttachWindow(GetSdlWindowHwnd(w.get()), 16, 16));
}

INSTANTIATE_TEST_SUITE_P(Injected, RendererFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RendererTest, SwapChainFailureLeavesTheWindowToTheSdlRenderer) {
  d3d11_testing::FailSwapChain(E_OUTOFMEMORY);
  window_ = std::make_unique<TestWindow>(64, 32);
  ASSERT_NE(window_->get(), nullptr);
  EXPECT_FALSE(D3D11Render::AttachWindow(GetSdlWindowHwnd(window_->get()), 64, 32));
  EXPECT_EQ(D3D11Render::State().swapChain, nullptr);
  EXPECT_EQ(D3D11Render::State().backWidth, 0);
  // The device itself stays usable (Castiva and decoding keep it).
  EXPECT_NE(D3D11Render::GetDevice(), nullptr);
  // The software path opens its renderer on the same window and draws.
  SDL_Renderer* r = SDL_CreateRenderer(window_->get(), -1, 0);
  ASSERT_NE(r, nullptr) << SDL_GetError();
  SDL_SetRenderDrawColor(r, 255, 192, 0, 255);
  SDL_RenderClear(r);
  uint8_t px[4] = {};
  SDL_Rect one{5, 5, 1, 1};
  ASSERT_EQ(SDL_RenderReadPixels(r, &one, SDL_PIXELFORMAT_ARGB8888, px, 4), 0) << SDL_GetError();
  EXPECT_EQ(px[2], 255);
  EXPECT_EQ(px[1], 192);
  SDL_RenderPresent(r);
  SDL_DestroyRenderer(r);
}

TEST_F(RendererTest, AttachedWindowShowsThePresentedFrame) {
  ASSERT_TRUE(Attach(40, 30));
  D3D11Render::BeginFrame();
  Draw(D3D11Render::State().psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, 0, 0, 20, 30);
  D3D11Render::EndFrame();
  // What the window shows on the screen after the present.
  int x = 0, y = 0;
  SDL_GetWindowPosition(window_->get(), &x, &y);
  const std::string rgb = private_screen::Grab(x, y, 40, 30);
  ASSERT_EQ(rgb.size(), size_t(40 * 30 * 3));
  auto pixel = [&](int px, int py) {
    const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(py) * 40 + px) * 3;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(5, 5), std::vector<int>({255, 191, 0}));
  EXPECT_EQ(pixel(30, 5), std::vector<int>({0, 0, 0}));
}

}  // namespace
