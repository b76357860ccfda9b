// The Direct3D 11 drawing functions and the content-rectangle detection on the processor
// implementation of Direct3D 11, read back from the presented back buffer.
#include <gtest/gtest.h>

#include <SDL2/SDL_image.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "d3d11/d3d11_testing.h"
#include "d3d11/dxgi1_2.h"
#include "zenfa/display/d3d11_test_window.h"
#include "zenfa/display/display_fixture.h"
#include "win32/win32_testing.h"
#include "zenfa/display/drawing/D3D11Draw.h"
#include "zenfa/display/device/DebugLog_testing.h"
#include "zenfa/display/drawing/DisplayScene.h"
#include "zenfa/display/drawing/FrameScaler.h"
#include "zenfa/display/drawing/TileLayout.h"

namespace {

using d3d11_testing::Frame;
using display_fixture::DecodedChannel;
using display_fixture::Rgb;
using display_fixture::Recipe;

// The captured frame's bytes are read with p[2] as red and p[0] as blue, so this reorders them
// into the Rgb that the fixture's Near and Str compare and print.
Rgb At(const Frame& f, int x, int y) {
  const uint8_t* p = f.At(x, y);
  return {p[2], p[1], p[0]};
}
using display_fixture::Near;
using display_fixture::Str;

// Each test starts from a reset layer with back-buffer capture on and an initialised renderer.
// TearDown shuts the renderer down while its window still exists, then drops the window, resets
// the layer and clears any debug log sink a test installed.
class DrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d3d11_testing::Reset();
    d3d11_testing::CaptureBackBuffer(true);
    ASSERT_TRUE(D3D11Render::Init());
  }
  void TearDown() override {
    D3D11Render::Shutdown();
    window_.reset();
    d3d11_testing::Reset();
    // Some tests install a sink that appends to a local vector; clearing it here keeps later log
    // text from reaching that vector after the test has returned.
    SetDebugLogSink(nullptr);
  }
  // Asserts, so a window that cannot be made or attached ends the test at once. Stores the size in
  // width_ and height_.
  void Attach(int width, int height) {
    window_ = std::make_unique<d3d11_test::TestWindow>(width, height);
    ASSERT_NE(window_->get(), nullptr);
    ASSERT_TRUE(D3D11Render::AttachWindow(GetSdlWindowHwnd(window_->get()), width, height));
    width_ = width;
    height_ = height;
  }
  // LastPresented can only return a frame because SetUp turned on back-buffer capture. If nothing
  // was captured, the expectation fails and an empty Frame is returned.
  Frame Present() {
    D3D11Render::EndFrame();
    Frame f;
    EXPECT_TRUE(d3d11_testing::LastPresented(&f));
    return f;
  }
  // A B8G8R8A8 texture filled by a function of the pixel position.
  template <class Fill>
  ID3D11Texture2D* Texture(int width, int height, Fill fill, DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM) {
    // The pitch is width * 4, so only a 4-byte-per-pixel format fits. In the default B8G8R8A8,
    // fill writes p[0] blue, p[1] green, p[2] red and p[3] alpha. The caller owns the returned
    // texture and must Release it.
    std::vector<uint8_t> px(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) fill(x, y, &px[(size_t(y) * width + x) * 4]);
    CD3D11_TEXTURE2D_DESC d(format, UINT(width), UINT(height), 1, 1);
    D3D11_SUBRESOURCE_DATA init{px.data(), UINT(width * 4), 0};
    ID3D11Texture2D* t = nullptr;
    EXPECT_EQ(D3D11Render::GetDevice()->CreateTexture2D(&d, &init, &t), S_OK);
    return t;
  }

  std::unique_ptr<d3d11_test::TestWindow> window_;
  int width_ = 0, height_ = 0;
};

// What the display thread does for a channel decoded on the processor.
void DrawDecoded(MediaChannel* c) {
  // A true return from UploadFrame means the renderer drew the frame itself, as it does for the
  // hardware frames below. Otherwise the frame is scaled on the processor to the tile size. When
  // scaling does not succeed, DrawChannel gets nullptr instead of the scaled frame.
  if (D3D11Render::UploadFrame(c, c->rect)) return;
  const bool scaled = ScaleChannelFrame(c, c->rect.w, c->rect.h);
  D3D11Render::DrawChannel(c, scaled ? c->scaledFrame.get() : nullptr, c->rect.w, c->rect.h, c->rect);
}

// Each tile is checked at a point where ffmpeg's reference is flat, so scaling to the tile cannot
// blend in a neighbouring colour. The drawn pixel at the same fraction of the tile must be within
// 3 of ffmpeg's value.
TEST_F(DrawTest, ScaledTilesFollowTheLayoutAndColoursMatchFfmpegOnBothMatrices) {
  Attach(1280, 720);
  auto red = DecodedChannel(Recipe("red601"));
  auto teal = DecodedChannel(Recipe("teal709"));
  auto portrait = DecodedChannel(Recipe("portrait"));
  std::vector<MediaChannel*> list = {red.get(), teal.get(), portrait.get()};
  TileLayoutCache cache;
  LayoutTiles(cache, 1280, 720, list);
  D3D11Render::BeginFrame();
  for (MediaChannel* c : list) DrawDecoded(c);
  const Frame f = Present();
  for (const char* name : {"red601", "teal709", "portrait"}) {
    const auto& recipe = Recipe(name);
    // The name's first letter picks the channel: 'r' gives red, 't' gives teal, anything else
    // gives portrait.
    MediaChannel* c = name[0] == 'r' ? red.get() : name[0] == 't' ? teal.get() : portrait.get();
    const std::vector<uint8_t> ref = display_fixture::ReferenceRgb(recipe);
    // The reference must be exactly width * height * 3 bytes. If ffmpeg failed and returned
    // nothing, the test stops here instead of reading out of range.
    ASSERT_EQ(ref.size(), size_t(recipe.width) * recipe.height * 3);
    double fx = 0.5, fy = 0.5;
    ASSERT_TRUE(display_fixture::FlatPoint(ref, recipe.width, recipe.height, fx, fy));
    // For example, with fx = fy = 0.5 on the 1280x720 red clip, this reads the reference at (640,
    // 360).
    const Rgb want = display_fixture::At(ref, recipe.width, int(fx * recipe.width), int(fy * recipe.height));
    const Rgb got = At(f, c->rect.x + int(fx * c->rect.w), c->rect.y + int(fy * c->rect.h));
    EXPECT_TRUE(Near(got, want, 3)) << name << ": drawn " << Str(got) << ", ffmpeg " << Str(want);
  }
  // Only the flat-coloured tiles are checked. The portrait clip is testsrc2, whose pixels near its
  // edges do not share the colour at its centre.
  for (MediaChannel* c : {red.get(), teal.get()})
    display_fixture::ExpectTileEdges([&](int x, int y) { return At(f, x, y); }, c->rect, 1280, 720,
                                     c == red.get() ? "red tile" : "teal tile");
}

// DrawFrameRect is always asked for 3 pixels. The cases expect 3 on a 100-high tile, 2 on a 4-high
// tile, and nothing at all on a 1-wide tile.
TEST_F(DrawTest, SelectionFrameIsThreePixelsThickAndThinnerOnLowTiles) {
  Attach(320, 240);
  struct Case {
    ChannelRect tile;
    int thickness;  // drawn
  };
  const Rgb amber{255, 191, 0};
  for (const Case& c : {Case{{10, 10, 200, 100}, 3}, Case{{10, 150, 200, 4}, 2}, Case{{250, 150, 1, 40}, 0}}) {
    D3D11Render::BeginFrame();
    D3D11Render::DrawFrameRect(c.tile, 3);
    const Frame f = Present();
    const int y = c.tile.y + c.tile.h / 2;
    // For the 4-high tile the middle row is y + 2: 2 < 2 is false, but 2 >= 4 - 2 is true. That
    // row lies in the bottom band, so every column of it must be amber. For the 100-high tile, 50
    // is in neither band.
    const bool middleRowInBand = c.tile.h / 2 < c.thickness || c.tile.h / 2 >= c.tile.h - c.thickness;
    // Checks at most four columns of the middle row. The dx < w bound keeps the 1-wide tile to
    // column 0, which must not be amber.
    for (int dx = 0; dx < 4 && dx < c.tile.w; ++dx) {
      const bool want = dx < c.thickness || (c.thickness > 0 && middleRowInBand);
      EXPECT_EQ(Near(At(f, c.tile.x + dx, y), amber, 1), want) << c.tile.h << " high, column " << dx;
    }
    // Down the middle column, only rows within the thickness of the top or bottom must be amber.
    // On the 1-wide tile the thickness is 0, so no row may be.
    const int x = c.tile.x + c.tile.w / 2;
    for (int dy = 0; dy < c.tile.h; ++dy)
      EXPECT_EQ(Near(At(f, x, c.tile.y + dy), amber, 1), dy < c.thickness || dy >= c.tile.h - c.thickness)
          << c.tile.h << " high, row " << dy;
  }
}

// The caption texture is cached per text. Repeating a caption keeps the same texture, a new
// caption makes a new one, and the empty caption leaves no texture and no white pixels.
TEST_F(DrawTest, CaptionIsRenderedOncePerTextAndEmptyDrawsNothing) {
  Attach(640, 360);
  ASSERT_EQ(TTF_Init(), 0);
  TTF_Font* font = TTF_OpenFont(LUMORA_BIN_DIR "/simhei.ttf", 40);
  ASSERT_NE(font, nullptr);
  MediaChannel ch;
  const DisplayMetrics m = DisplayMetrics::ForWidth(640);
  struct Step {
    const char* caption;
    bool sameTexture;  // as the previous step
  };
  ID3D11Texture2D* last = nullptr;
  for (const Step& s : {Step{"2 组", false}, Step{"2 组", true}, Step{"主屏", false}, Step{"", false}}) {
    ch.caption = s.caption;
    // When the box has no width, as CaptionBox gives for the empty caption, a fixed 100x40 box at
    // the same corner is passed. That way DrawText still runs over the scanned area.
    const ChannelRect box = CaptionBox(font, ch.caption, ChannelRect{100, 100, 400, 200}, m);
    D3D11Render::BeginFrame();
    D3D11Render::DrawText(&ch, font, box.w > 0 ? box : ChannelRect{100, 100, 100, 40});
    const Frame f = Present();
    ID3D11Texture2D* now = D3D11Render::GetChannelEntry(&ch)->captionTexture;
    EXPECT_EQ(now == last, s.sameTexture) << s.caption;
    last = now;
    // Counts pixels within 60 of white in the 40 rows from (100, 100), across captionMaxWidth
    // columns.
    int white = 0;
    for (int y = 100; y < 140; ++y)
      for (int x = 100; x < 100 + m.captionMaxWidth; ++x) white += Near(At(f, x, y), {255, 255, 255}, 60);
    if (*s.caption) {
      EXPECT_GT(white, 20) << s.caption;
      // A pixel just inside the box's bottom-left corner must be black, which shows the box behind
      // the text is drawn opaque.
      EXPECT_TRUE(Near(At(f, box.x + 1, box.y + box.h - 2), {0, 0, 0}, 2)) << "opaque black box";
    } else {
      EXPECT_EQ(now, nullptr);
      EXPECT_EQ(white, 0);
    }
  }
  TTF_CloseFont(font);
  TTF_Quit();
}

// Blends three images over a red Miracast texture that fills the window. The close image sits at
// the top right, the banner is centred at the top, and the code image is centred at kCodeTop.
TEST_F(DrawTest, CloseImageAndBannerBlendOverTheTile) {
  Attach(1280, 720);
  SDL_Surface* close = IMG_Load(LUMORA_BIN_DIR "/Close.png");
  SDL_Surface* bkg = IMG_Load(LUMORA_BIN_DIR "/Bkg.png");
  ASSERT_NE(close, nullptr);
  ASSERT_NE(bkg, nullptr);
  D3D11Render::Image* closeImage = D3D11Render::CreateImage(close, true);
  D3D11Render::Image* bkgImage = D3D11Render::CreateImage(bkg, true);
  // The code image: opaque white on black.
  std::vector<uint8_t> code(size_t(280) * 52 * 4, 255);
  // The first half of the bytes is the top 26 of 52 rows. There, every byte except alpha is set to
  // 0, making those rows opaque black; the lower rows keep 255 and are opaque white.
  for (size_t i = 0; i < code.size() / 2; ++i) code[i] = (i % 4 == 3) ? 255 : 0;
  D3D11Render::Image* codeImage = D3D11Render::MakeTexture(code.data(), 280, 52, 280 * 4);
  ASSERT_TRUE(closeImage && bkgImage && codeImage);
  // In B8G8R8A8, p[2] = 255 is opaque red.
  ID3D11Texture2D* red = Texture(64, 64, [](int, int, uint8_t* p) { p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255; });
  MediaChannel ch;
  // The test keeps its own reference to this texture. It clears the pointer before RemoveChannel
  // and releases the texture at the very end.
  ch.miracastTexture = red;
  ch.miracastWidth = ch.miracastHeight = 64;
  const DisplayMetrics m = DisplayMetrics::ForWidth(1280);
  D3D11Render::BeginFrame();
  D3D11Render::DrawTexture(&ch, ChannelRect{0, 0, 1280, 720});
  D3D11Render::DrawImage(closeImage, ChannelRect{1280 - m.closeWidth, 0, m.closeWidth, m.closeHeight});
  D3D11Render::DrawImage(bkgImage, ChannelRect{(1280 - kBannerWidth) / 2, 0, kBannerWidth, kBannerHeight});
  D3D11Render::DrawImage(codeImage, ChannelRect{(1280 - kCodeWidth) / 2, kCodeTop, kCodeWidth, kCodeHeight});
  const Frame f = Present();
  // A point inside the close area must be near white.
  EXPECT_TRUE(Near(At(f, 1250, 15), {255, 255, 255}, 40)) << "the cross " << Str(At(f, 1250, 15));
  // This corner pixel must have its red lowered below 190 but kept above 60. That means the close
  // image blends over the tile: it is neither opaque nor fully transparent there.
  const Rgb corner = At(f, 1225, 27);
  EXPECT_LT(corner.r, 190) << "the close area's corner darkens the tile " << Str(corner);
  EXPECT_GT(corner.r, 60) << "but lets it show " << Str(corner);
  const int bx = (1280 - kBannerWidth) / 2;
  // A point 20 pixels inside the banner's left edge and 5 rows above its bottom: the red tile must
  // be darkened and some blue must show.
  const Rgb banner = At(f, bx + 20, kBannerHeight - 5);
  EXPECT_LT(banner.r, 120) << Str(banner);
  EXPECT_GT(banner.b, 40) << Str(banner);
  // Three pixels left of the banner, the tile is still pure red, so the banner draws only over its
  // own rectangle.
  EXPECT_TRUE(Near(At(f, bx - 3, 30), {255, 0, 0}, 2));
  // The code image's upper rows are black and its lower rows white, matching how its bytes were
  // filled above.
  EXPECT_TRUE(Near(At(f, 640, kCodeTop + 5), {0, 0, 0}, 2)) << "upper half of the code image";
  EXPECT_TRUE(Near(At(f, 640, kCodeTop + 45), {255, 255, 255}, 2)) << "lower half of the code image";
  D3D11Render::FreeImage(closeImage);
  D3D11Render::FreeImage(bkgImage);
  D3D11Render::FreeImage(codeImage);
  SDL_FreeSurface(close);
  SDL_FreeSurface(bkg);
  ch.miracastTexture = nullptr;
  D3D11Render::RemoveChannel(&ch);
  red->Release();
}

// A decoder surface (NV12 texture array) holding a hardware frame, as FFmpeg's D3D11VA
// decoder hands it out: data[0] the texture, data[1] the slice.
struct HardwareFrame {
  // The constructor adds a reference to the texture. The buffer made below frees nothing, so the
  // destructor is where that reference is released.
  AVFramePtr frame{av_frame_alloc()};
  ID3D11Texture2D* texture = nullptr;
  HardwareFrame(ID3D11Texture2D* t, int slice, int width, int height, AVColorSpace space) : texture(t) {
    frame->format = AV_PIX_FMT_D3D11;
    frame->width = width;
    frame->height = height;
    frame->colorspace = space;
    frame->data[0] = reinterpret_cast<uint8_t*>(t);
    frame->data[1] = reinterpret_cast<uint8_t*>(intptr_t(slice));
    t->AddRef();  // the surface outlives every reference to the frame
    // A zero-size buffer with a no-op free gives the frame a buf[0], as a decoder's frame has.
    // Unreferencing the frame never touches the texture.
    frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t*>(t), 0, [](void*, uint8_t*) {}, nullptr, 0);
  }
  ~HardwareFrame() {
    // The frame is freed first, so no frame still points at the texture when the reference goes.
    frame.reset();
    texture->Release();
  }
};

// Each slice holds width * height luma bytes, then height / 2 rows of interleaved chroma, all 128.
// Rows from contentRows down get lumaPadding. For example, 1920x1088 gives 1920 * 1632 bytes per
// slice with a pitch of 1920.
ID3D11Texture2D* Nv12Array(int width, int height, int slices, uint8_t lumaTop, uint8_t lumaPadding, int contentRows) {
  std::vector<std::vector<uint8_t>> data;
  for (int s = 0; s < slices; ++s) {
    std::vector<uint8_t> plane(size_t(width) * height * 3 / 2, 128);
    for (int y = 0; y < height; ++y) std::memset(&plane[size_t(y) * width], y < contentRows ? lumaTop : lumaPadding, width);
    data.push_back(std::move(plane));
  }
  CD3D11_TEXTURE2D_DESC d(DXGI_FORMAT_NV12, UINT(width), UINT(height), UINT(slices), 1,
                          D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_DECODER);
  std::vector<D3D11_SUBRESOURCE_DATA> init;
  for (auto& p : data) init.push_back({p.data(), UINT(width), 0});
  ID3D11Texture2D* t = nullptr;
  EXPECT_EQ(D3D11Render::GetDevice()->CreateTexture2D(&d, init.data(), &t), S_OK);
  return t;
}

// Slice 1 of 2 holds gray picture rows 0 to 1079 and white padding rows 1080 to 1087. The frame
// says 1080 rows, so only those may appear in the tile.
TEST_F(DrawTest, HardwareFrameIsDrawnFromItsSliceWithoutThePaddingRows) {
  Attach(480, 270);
  // Gray picture rows, white padding rows, in slice 1 of 2.
  ID3D11Texture2D* t = Nv12Array(1920, 1088, 2, 126, 235, 1080);
  HardwareFrame hw(t, 1, 1920, 1080, AVCOL_SPC_BT709);
  // The texture's remaining reference now belongs to the HardwareFrame.
  t->Release();
  MediaChannel ch;
  // The flags are set under the decoder lock, as the decoding side sets them.
  ch.LockDecoder();
  ch.currentFrame = hw.frame.get();
  ch.frameDirty = 1;
  ch.framePending = 1;
  ch.UnlockDecoder();
  D3D11Render::BeginFrame();
  EXPECT_TRUE(D3D11Render::UploadFrame(&ch, ChannelRect{0, 0, 480, 270}));
  const Frame f = Present();
  // A successful upload clears both flags.
  EXPECT_EQ(ch.frameDirty, 0);
  EXPECT_EQ(ch.framePending, 0u);
  // Y 126 is 128 in full range whichever matrix (no chroma); the bottom row shows no padding.
  EXPECT_TRUE(Near(At(f, 240, 135), {128, 128, 128}, 2)) << Str(At(f, 240, 135));
  // The last window row maps to the picture's last rows. Had the padding been sampled, this pixel
  // would be close to white.
  EXPECT_TRUE(Near(At(f, 240, 269), {128, 128, 128}, 2)) << "bottom row " << Str(At(f, 240, 269));
  // The same frame again keeps its views.
  ID3D11ShaderResourceView* view = D3D11Render::GetChannelEntry(&ch)->lumaView;
  D3D11Render::BeginFrame();
  EXPECT_TRUE(D3D11Render::UploadFrame(&ch, ChannelRect{0, 0, 480, 270}));
  Present();
  // The same frame on the same slice yields the same luma view pointer, so no new view was made.
  EXPECT_EQ(D3D11Render::GetChannelEntry(&ch)->lumaView, view);
  // currentFrame is cleared before RemoveChannel; hw releases the frame and texture when the test
  // ends.
  ch.currentFrame = nullptr;
  D3D11Render::RemoveChannel(&ch);
}

// The decoder's frames are converted with the matrix their stream signals.
TEST_F(DrawTest, HardwareFrameIsConvertedWithTheMatrixItsStreamSignals) {
  // Each case uploads the same 64x64 NV12 colour and checks the centre pixel.
  // AVCOL_SPC_UNSPECIFIED must give the same result as SMPTE170M, so an unsignalled stream is
  // converted with BT.601.
  Attach(64, 64);
  // Y 126, U 100, V 170 in limited range.
  struct Case {
    AVColorSpace space;
    Rgb expected;  // from the standard's equations
  };
  for (Case c : {Case{AVCOL_SPC_BT709, {204, 111, 70}}, Case{AVCOL_SPC_SMPTE170M, {196, 104, 73}},
                 Case{AVCOL_SPC_UNSPECIFIED, {196, 104, 73}}}) {
    CD3D11_TEXTURE2D_DESC d(DXGI_FORMAT_NV12, 64, 64, 1, 1, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_DECODER);
    // 64 luma rows are followed by 32 rows of 64 bytes that hold U, V pairs; the loop writes U at
    // even and V at odd offsets.
    std::vector<uint8_t> plane(64 * 96, 126);
    for (size_t i = 64 * 64; i < plane.size(); i += 2) plane[i] = 100, plane[i + 1] = 170;
    D3D11_SUBRESOURCE_DATA init{plane.data(), 64, 0};
    ID3D11Texture2D* t = nullptr;
    ASSERT_EQ(D3D11Render::GetDevice()->CreateTexture2D(&d, &init, &t), S_OK);
    HardwareFrame hw(t, 0, 64, 64, c.space);
    t->Release();
    MediaChannel ch;
    ch.currentFrame = hw.frame.get();
    ch.frameDirty = 1;
    D3D11Render::BeginFrame();
    EXPECT_TRUE(D3D11Render::UploadFrame(&ch, ChannelRect{0, 0, 64, 64}));
    const Frame f = Present();
    EXPECT_TRUE(Near(At(f, 32, 32), c.expected, 2)) << c.space << " " << Str(At(f, 32, 32));
    ch.currentFrame = nullptr;
    D3D11Render::RemoveChannel(&ch);
  }
}

// A B8G8R8A8 texture posing as a decoder surface is refused on each of five passes. The log line
// for it, matched by its text, must appear at least once and at most three times.
TEST_F(DrawTest, HardwareFrameOfAnotherFormatIsReportedThreeTimesAndNotDrawn) {
  Attach(320, 180);
  std::vector<std::string> log;
  SetDebugLogSink([&](const std::string& text) { log.push_back(text); });
  ID3D11Texture2D* t = Texture(64, 64, [](int, int, uint8_t* p) { p[0] = p[1] = p[2] = p[3] = 255; });
  HardwareFrame hw(t, 0, 64, 64, AVCOL_SPC_BT709);
  t->Release();
  MediaChannel ch;
  ch.currentFrame = hw.frame.get();
  for (int i = 0; i < 5; ++i) {
    ch.frameDirty = 1;
    D3D11Render::BeginFrame();
    EXPECT_FALSE(D3D11Render::UploadFrame(&ch, ChannelRect{0, 0, 320, 180}));
    Present();
  }
  int reports = 0;
  for (const std::string& l : log) reports += l.find("非 NV12") != std::string::npos;
  EXPECT_LE(reports, 3);
  EXPECT_GE(reports, 1);
  ch.currentFrame = nullptr;
  D3D11Render::RemoveChannel(&ch);
}

// A 1920x1080 Miracast texture: red content between black bars of the given widths.
struct Barred {
  // The widths of the black bars at the left and the right of the content.
  int left, right;
};

class ContentTest : public DrawTest {
 protected:
  // Content pixels are red 200 (p[2]), and bars are black; all pixels are opaque.
  ID3D11Texture2D* Bars(int width, int height, Barred b) {
    return Texture(width, height, [=](int x, int, uint8_t* p) {
      const bool content = x >= b.left && x < width - b.right;
      p[0] = 0, p[1] = 0, p[2] = content ? 200 : 0, p[3] = 255;
    });
  }
  // Releases the texture the channel held and takes ownership of t. Show(ch, nullptr, 0, 0)
  // therefore releases the last texture before RemoveChannel.
  void Show(MediaChannel& ch, ID3D11Texture2D* t, int width, int height) {
    if (ch.miracastTexture) ch.miracastTexture->Release();
    ch.miracastTexture = t;
    ch.miracastWidth = width;
    ch.miracastHeight = height;
  }
  // n detection runs 500 ms apart, each in a presented pass (the present completes the
  // copies the previous run queued).
  void Run(MediaChannel& ch, int n) {
    for (int i = 0; i < n; ++i) {
      tick_ += 500;
      D3D11Render::BeginFrame();
      DetectContentRect(&ch, tick_);
      D3D11Render::EndFrame();
    }
  }
  DWORD tick_ = 100000;
};

TEST_F(ContentTest, BarsApplyFromTheThirdEqualReadingAndSmallMovesAreIgnored) {
  Attach(64, 64);
  MediaChannel ch;
  // Bars of 240 leave content from 240 up to 1920 - 240 = 1680.
  Show(ch, Bars(1920, 1080, {240, 240}), 1920, 1080);
  Run(ch, 5);  // copy, read (1), copy, read (2), copy
  EXPECT_EQ(ch.contentRect.right, 0) << "two equal readings do not apply";
  Run(ch, 1);  // read (3)
  EXPECT_EQ(ch.contentRect.left, 240);
  EXPECT_EQ(ch.contentRect.right, 1680);
  EXPECT_EQ(ch.contentRect.top, 0);
  EXPECT_EQ(ch.contentRect.bottom, 1080);
  EXPECT_TRUE(ContentRectValid(&ch, 1920, 1080));

  struct Move {
    Barred bars;
    int32_t left;  // applied after three equal readings
  };
  // A 3-pixel shift (243) keeps 240, a 5-pixel shift (245) is applied, and repeating 245 keeps it.
  for (Move m : {Move{{243, 237}, 240}, Move{{245, 235}, 245}, Move{{245, 235}, 245}}) {
    Show(ch, Bars(1920, 1080, m.bars), 1920, 1080);
    // Six runs give three copy-and-read pairs, which is enough for three equal readings.
    Run(ch, 6);
    EXPECT_EQ(ch.contentRect.left, m.left) << "bar at " << m.bars.left;
  }
  // Nearly black: content narrower than a quarter of the width counts as the whole frame.
  Show(ch, Bars(1920, 1080, {900, 900}), 1920, 1080);
  // Bars of 900 leave 120 pixels of content, below a quarter of 1920 (480).
  Run(ch, 6);
  EXPECT_EQ(ch.contentRect.right, 0) << "back to the whole frame";
  EXPECT_FALSE(ContentRectValid(&ch, 1920, 1080));
  Show(ch, nullptr, 0, 0);
  D3D11Render::RemoveChannel(&ch);
}

// The first ReadbackContentRect queues a copy, and the second finds it unfinished with copyPending
// set. After Flush completes the copy, the third call reads the 32-pixel bars as 32 to 224.
TEST_F(ContentTest, StillDrawingCopyIsReadAtALaterRun) {
  Attach(64, 64);
  MediaChannel ch;
  Show(ch, Bars(256, 128, {32, 32}), 256, 128);
  int32_t l = 0, t = 0, r = 0, b = 0;
  EXPECT_FALSE(D3D11Render::ReadbackContentRect(&ch, ch.miracastTexture, l, t, r, b)) << "copy queued";
  EXPECT_FALSE(D3D11Render::ReadbackContentRect(&ch, ch.miracastTexture, l, t, r, b)) << "copy not done yet";
  EXPECT_TRUE(D3D11Render::GetChannelEntry(&ch)->copyPending);
  D3D11Render::State().context->Flush();
  ASSERT_TRUE(D3D11Render::ReadbackContentRect(&ch, ch.miracastTexture, l, t, r, b));
  EXPECT_EQ(l, 32);
  EXPECT_EQ(r, 224);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(b, 128);
  Show(ch, nullptr, 0, 0);
  D3D11Render::RemoveChannel(&ch);
}

// band = width / 2, starting at (width - band) / 2. At 256 wide that is 128 pixels from 64; at 64
// wide it is 32 pixels from 16. A value of 16 in every channel counts as black, while 17 in blue
// or in red alone counts as content. Textures below 64 in either side are never read.
TEST_F(ContentTest, ContentThresholdAndTheSmallestTextureExamined) {
  Attach(64, 64);
  struct Case {
    int width, height;
    uint8_t b, g, r;  // of a 32-pixel-wide middle band on black
    bool read;
    int32_t left;
  };
  for (Case c : {Case{256, 128, 16, 16, 16, true, 0}, Case{256, 128, 17, 0, 0, true, 64},
                 Case{256, 128, 0, 0, 17, true, 64}, Case{63, 128, 200, 200, 200, false, 0},
                 Case{256, 63, 200, 200, 200, false, 0}, Case{64, 64, 200, 200, 200, true, 16}}) {
    MediaChannel ch;
    const int band = c.width / 2;
    const int from = (c.width - band) / 2;
    Show(ch, Texture(c.width, c.height, [&](int x, int, uint8_t* p) {
           const bool in = x >= from && x < from + band;
           p[0] = in ? c.b : 0, p[1] = in ? c.g : 0, p[2] = in ? c.r : 0, p[3] = 255;
         }), c.width, c.height);
    int32_t l = -1, t = -1, r = -1, b = -1;
    // The first call queues the copy, Flush completes it, and the second call reads it.
    D3D11Render::ReadbackContentRect(&ch, ch.miracastTexture, l, t, r, b);
    D3D11Render::State().context->Flush();
    const bool read = D3D11Render::ReadbackContentRect(&ch, ch.miracastTexture, l, t, r, b);
    EXPECT_EQ(read, c.read) << c.width << "x" << c.height;
    if (read) EXPECT_EQ(l, c.left) << c.width << "x" << c.height << " band " << int(c.b) << "," << int(c.r);
    Show(ch, nullptr, 0, 0);
    D3D11Render::RemoveChannel(&ch);
  }
}

// After the 240-pixel rectangle applies, the cropped draw shows content red at x = 1. Once the
// frame size changes, x = 1 is bar black, because the old rectangle is not used for the new size.
TEST_F(ContentTest, NewFrameSizeDropsTheAppliedRectangleAndCropIsDrawnOnlyForItsSize) {
  Attach(360, 270);
  MediaChannel ch;
  Show(ch, Bars(1920, 1080, {240, 240}), 1920, 1080);
  Run(ch, 6);
  ASSERT_EQ(ch.contentRect.left, 240);
  // Drawn cropped: the content fills the tile, no bar shows.
  D3D11Render::BeginFrame();
  D3D11Render::DrawTexture(&ch, ChannelRect{0, 0, 360, 270});
  Frame f = Present();
  EXPECT_TRUE(Near(At(f, 1, 135), {200, 0, 0}, 4)) << Str(At(f, 1, 135));
  // The sender changes its frame size: the old rectangle no longer fits and is not used.
  Show(ch, Bars(1280, 720, {160, 160}), 1280, 720);
  D3D11Render::BeginFrame();
  D3D11Render::DrawTexture(&ch, ChannelRect{0, 0, 360, 270});
  f = Present();
  EXPECT_TRUE(Near(At(f, 1, 135), {0, 0, 0}, 4)) << "uncropped " << Str(At(f, 1, 135));
  // One copy-and-read pair drops the stale rectangle, clearing both its right edge and its
  // frameWidth.
  Run(ch, 2);  // the next reading drops it
  EXPECT_EQ(ch.contentRect.right, 0);
  EXPECT_EQ(ch.contentRect.frameWidth, 0);
  Show(ch, nullptr, 0, 0);
  D3D11Render::RemoveChannel(&ch);
}

// Both channels are detected in the same passes, yet each keeps its own reading: one applies its
// 240-pixel bars, the other has none.
TEST_F(ContentTest, TwoChannelsGetTheirOwnReadingsAndMiracastViewsAreCached) {
  Attach(64, 64);
  MediaChannel a, b;
  Show(a, Bars(1920, 1080, {240, 240}), 1920, 1080);
  Show(b, Bars(1920, 1080, {0, 0}), 1920, 1080);
  for (int i = 0; i < 6; ++i) {
    tick_ += 500;
    D3D11Render::BeginFrame();
    DetectContentRect(&a, tick_);
    DetectContentRect(&b, tick_);
    D3D11Render::EndFrame();
  }
  EXPECT_EQ(a.contentRect.left, 240);
  EXPECT_EQ(b.contentRect.right, 0);
  // Three ring textures: views made once each; a fourth replaces the oldest slot.
  Show(a, nullptr, 0, 0);
  std::vector<ID3D11Texture2D*> ring;
  // The ring textures belong to this vector. They are assigned to a directly, not through Show, so
  // none is released until a's pointer is cleared at the end.
  for (int i = 0; i < 4; ++i) ring.push_back(Bars(64, 64, {0, 0}));
  // The second round draws the same three textures again, so it finds their cached views.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3; ++i) {
      a.miracastTexture = ring[i];
      D3D11Render::BeginFrame();
      D3D11Render::DrawTexture(&a, ChannelRect{0, 0, 64, 64});
      D3D11Render::EndFrame();
    }
  D3D11Render::ChannelTextureEntry* e = D3D11Render::GetChannelEntry(&a);
  ID3D11ShaderResourceView* views[3] = {e->miracastViews[0], e->miracastViews[1], e->miracastViews[2]};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e->miracastKeys[i], ring[i]);
  a.miracastTexture = ring[3];
  D3D11Render::BeginFrame();
  D3D11Render::DrawTexture(&a, ChannelRect{0, 0, 64, 64});
  D3D11Render::EndFrame();
  // The fourth texture took slot 0, the oldest, while slots 1 and 2 keep the views they had.
  EXPECT_EQ(e->miracastKeys[0], ring[3]);
  EXPECT_EQ(e->miracastViews[1], views[1]);
  EXPECT_EQ(e->miracastViews[2], views[2]);
  a.miracastTexture = nullptr;
  for (auto* t : ring) t->Release();
  Show(b, nullptr, 0, 0);
  D3D11Render::RemoveChannel(&a);
  D3D11Render::RemoveChannel(&b);
}

}  // namespace
