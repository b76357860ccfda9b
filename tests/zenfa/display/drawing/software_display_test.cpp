// The software display path on SDL's software renderer, offscreen (SDL's dummy video
// driver): tiles, colours against ffmpeg's own RGB decode, captions, close image, banner,
// selection frame, the renderer choice and the per-channel scaler; and the colours again
// on the X display's OpenGL renderer, whose frame texture is NV12.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <future>

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <SDL2/SDL_ttf.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "zenfa/display/display_fixture.h"
#include "win32/win32_testing.h"
#include "zenfa/display/drawing/FrameScaler.h"
#include "zenfa/display/drawing/SoftwareDisplay.h"
#include "zenfa/display/drawing/TileLayout.h"

namespace {

using display_fixture::DecodedChannel;
using display_fixture::Rgb;
using display_fixture::Recipe;

struct Pixels {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;
  Rgb At(int x, int y) const {
    uint32_t p = argb[size_t(y) * width + x];
    return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
  }
};

using display_fixture::Near;
using display_fixture::Str;

// A window of the dummy video driver with the software path on it, as the display thread makes it on
// old Windows releases (the software renderer).
class SoftwarePathTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_EQ(TTF_Init(), 0);
    win32_testing::SetNtVersion(6, 1, 7601);
  }
  static void TearDownTestSuite() {
    win32_testing::SetNtVersion(10, 0, 19045);
    TTF_Quit();
    SDL_Quit();
  }
  void SetUp() override {
    const std::string dir = LUMORA_BIN_DIR;
    baseFont_ = TTF_OpenFont((dir + "/simhei.ttf").c_str(), 40);
    ASSERT_NE(baseFont_, nullptr) << "simhei.ttf beside the programs";
    close_ = IMG_Load((dir + "/Close.png").c_str());
    background_ = IMG_Load((dir + "/Bkg.png").c_str());
    ASSERT_NE(close_, nullptr);
    ASSERT_NE(background_, nullptr);
  }
  void TearDown() override {
    display_.Destroy();
    if (window_) SDL_DestroyWindow(window_);
    SDL_FreeSurface(close_);
    SDL_FreeSurface(background_);
    TTF_CloseFont(baseFont_);
  }

  void Open(int width, int height) {
    window_ = SDL_CreateWindow("Lumora", 0, 0, width, height, SDL_WINDOW_BORDERLESS);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    ASSERT_TRUE(display_.Create(window_, close_, background_)) << SDL_GetError();
    scene_.width = width;
    scene_.height = height;
    scene_.baseFont = baseFont_;
    scene_.captionFont = baseFont_;
    scene_.metrics = DisplayMetrics::ForWidth(width);
  }

  // Lays the channels out and draws one pass; what the window shows.
  Pixels Draw(std::vector<MediaChannel*> channels) {
    list_ = std::move(channels);
    LayoutTiles(layout_, scene_.width, scene_.height, list_);
    scene_.channels = list_;
    display_.Pass(scene_);
    return Read();
  }
  Pixels Read() {
    Pixels p;
    SDL_GetRendererOutputSize(display_.renderer(), &p.width, &p.height);
    p.argb.resize(size_t(p.width) * p.height);
    EXPECT_EQ(SDL_RenderReadPixels(display_.renderer(), nullptr, SDL_PIXELFORMAT_ARGB8888, p.argb.data(),
                                   p.width * 4),
              0)
        << SDL_GetError();
    return p;
  }

  TTF_Font* baseFont_ = nullptr;
  SDL_Surface* close_ = nullptr;
  SDL_Surface* background_ = nullptr;
  SDL_Window* window_ = nullptr;
  SoftwareDisplay display_;
  DisplayScene scene_;
  TileLayoutCache layout_;
  std::vector<MediaChannel*> list_;
};

// The colour ffmpeg decodes at a flat point of the clip, against the tile's pixel there.
void ExpectColourAtFlatPoint(const Pixels& p, const MediaChannel& ch, const display_fixture::ClipRecipe& recipe) {
  const std::vector<uint8_t> ref = display_fixture::ReferenceRgb(recipe);
  ASSERT_EQ(ref.size(), size_t(recipe.width) * recipe.height * 3) << recipe.name;
  double fx = 0.5, fy = 0.5;
  ASSERT_TRUE(display_fixture::FlatPoint(ref, recipe.width, recipe.height, fx, fy)) << recipe.name;
  const Rgb want = display_fixture::At(ref, recipe.width, int(fx * recipe.width), int(fy * recipe.height));
  const Rgb got = p.At(ch.rect.x + int(fx * ch.rect.w), ch.rect.y + int(fy * ch.rect.h));
  EXPECT_TRUE(Near(got, want, 3)) << recipe.name << ": drawn " << Str(got) << ", ffmpeg " << Str(want);
}

// Three clips (BT.601, BT.709, portrait) drawn in one pass: tiles, state and colours.
void DrawClipsAndCheckColours(SoftwarePathTest& t);

TEST_F(SoftwarePathTest, TilesFollowTheLayoutAndColoursMatchFfmpegOnBothMatrices) { DrawClipsAndCheckColours(*this); }

// The window on the X display with the renderer the display thread picks on current
// releases: on Linux Mesa's OpenGL, which reads NV12 itself, so the frame texture is NV12.
class OpenGlPathTest : public SoftwarePathTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    // SDL's renderer loads the GL libraries and unloads them with SDL_Quit; kept loaded,
    // what they keep for the process is reported under their names.
    for (const char* lib : {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
      dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_EQ(TTF_Init(), 0);
    win32_testing::SetNtVersion(10, 0, 19045);
  }
  static void TearDownTestSuite() {
    TTF_Quit();
    SDL_Quit();
  }
};

TEST_F(OpenGlPathTest, Nv12FrameTextureDrawsTheColoursOfBothMatrices) {
  DrawClipsAndCheckColours(*this);
  Uint32 format = 0;
  ASSERT_EQ(SDL_QueryTexture(display_.frameTexture(), &format, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(format, Uint32(SDL_PIXELFORMAT_NV12)) << SDL_GetPixelFormatName(format);
}

void DrawClipsAndCheckColours(SoftwarePathTest& t) {
  t.Open(1280, 720);
  auto red = DecodedChannel(Recipe("red601"));
  auto teal = DecodedChannel(Recipe("teal709"));
  auto portrait = DecodedChannel(Recipe("portrait"));
  const Pixels p = t.Draw({red.get(), teal.get(), portrait.get()});
  for (auto* ch : {red.get(), teal.get(), portrait.get()}) {
    EXPECT_GT(ch->rect.w, 0);
    EXPECT_EQ(ch->framePending, 0u) << "a drawn frame is no longer pending";
    EXPECT_EQ(ch->frameDirty, 0) << "a drawn frame is no longer dirty";
  }
  ExpectColourAtFlatPoint(p, *red, Recipe("red601"));
  ExpectColourAtFlatPoint(p, *teal, Recipe("teal709"));
  ExpectColourAtFlatPoint(p, *portrait, Recipe("portrait"));
  for (auto* ch : {red.get(), teal.get()})
    display_fixture::ExpectTileEdges([&](int x, int y) { return p.At(x, y); }, ch->rect, 1280, 720,
                                     ch == red.get() ? "red tile" : "teal tile");
}

// BT.709 streams alone are read by SDL with BT.709, so they are only scaled; a BT.601
// stream among them turns the frame texture to BT.601 and the BT.709 ones are converted,
// and when it leaves the texture follows back without waiting for new frames.
TEST_F(SoftwarePathTest, FrameTextureFollowsTheMatrixOfItsStreams) {
  Open(1280, 720);
  auto teal = DecodedChannel(Recipe("teal709"));
  Pixels p = Draw({teal.get()});
  EXPECT_EQ(SDL_GetYUVConversionMode(), SDL_YUV_CONVERSION_BT709);
  EXPECT_EQ(teal->scaledFrame->colorspace, AVCOL_SPC_BT709) << "scaled without converting";
  ExpectColourAtFlatPoint(p, *teal, Recipe("teal709"));

  auto red = DecodedChannel(Recipe("red601"));
  p = Draw({teal.get(), red.get()});
  EXPECT_EQ(SDL_GetYUVConversionMode(), SDL_YUV_CONVERSION_BT601);
  ExpectColourAtFlatPoint(p, *teal, Recipe("teal709"));
  ExpectColourAtFlatPoint(p, *red, Recipe("red601"));

  // No new decoded frame: the change of matrix alone draws the tile again.
  p = Draw({teal.get()});
  EXPECT_EQ(SDL_GetYUVConversionMode(), SDL_YUV_CONVERSION_BT709);
  ExpectColourAtFlatPoint(p, *teal, Recipe("teal709"));
}

// Only the tiles are drawn, over black: what the frame texture still holds outside them
// (the tile of a channel gone from the scene) never shows, and a tile whose channel has a
// new frame shows the new picture while the other tiles keep theirs.
void TilesAreDrawnOverBlack(SoftwarePathTest& t) {
  t.Open(1280, 720);
  auto red = DecodedChannel(Recipe("red601"));
  auto teal = DecodedChannel(Recipe("teal709"));
  auto white = DecodedChannel(Recipe("fullrange"));
  Pixels p = t.Draw({red.get(), teal.get()});
  ExpectColourAtFlatPoint(p, *red, Recipe("red601"));
  ExpectColourAtFlatPoint(p, *teal, Recipe("teal709"));
  const ChannelRect gone = teal->rect, kept = red->rect;
  ASSERT_GT(gone.w, 0);

  // The teal channel leaves; the red one keeps its tile and its frame.
  t.list_ = {red.get()};
  t.scene_.channels = t.list_;
  t.display_.Pass(t.scene_);
  p = t.Read();
  ExpectColourAtFlatPoint(p, *red, Recipe("red601"));
  int shown = 0;
  for (int y = gone.y; y < gone.y + gone.h; y += 7)
    for (int x = gone.x; x < gone.x + gone.w; x += 7) shown += !Near(p.At(x, y), {0, 0, 0}, 2);
  EXPECT_EQ(shown, 0) << "nothing of the tile of a channel gone";

  // A new picture (white) for the red channel; a second channel keeps its frame.
  t.list_ = {red.get(), teal.get()};
  t.scene_.channels = t.list_;
  red->LockDecoder();
  white->LockDecoder();
  av_frame_unref(red->currentFrame);
  ASSERT_EQ(av_frame_ref(red->currentFrame, white->currentFrame), 0);
  white->UnlockDecoder();
  red->frameDirty = 1;
  red->framePending = 1;
  red->UnlockDecoder();
  teal->frameDirty = 0;
  teal->framePending = 0;
  t.display_.Pass(t.scene_);
  p = t.Read();
  EXPECT_EQ(red->rect.x, kept.x);
  const Rgb centre = p.At(kept.x + kept.w / 2, kept.y + kept.h / 2);
  EXPECT_TRUE(Near(centre, {255, 255, 255}, 3)) << "the new frame is drawn: " << Str(centre);
  ExpectColourAtFlatPoint(p, *teal, Recipe("teal709"));
}

TEST_F(SoftwarePathTest, TilesAreDrawnOverBlack) { TilesAreDrawnOverBlack(*this); }
TEST_F(OpenGlPathTest, TilesAreDrawnOverBlack) { TilesAreDrawnOverBlack(*this); }

TEST_F(SoftwarePathTest, FullRangeStreamKeepsWhiteWhiteAndBt709GrayStaysGray) {
  Open(640, 360);
  auto white = DecodedChannel(Recipe("fullrange"));
  Pixels p = Draw({white.get()});
  EXPECT_TRUE(Near(p.At(320, 300), Rgb{255, 255, 255}, 3)) << Str(p.At(320, 300));
  auto gray = DecodedChannel(Recipe("gray709"));
  p = Draw({gray.get()});
  ExpectColourAtFlatPoint(p, *gray, Recipe("gray709"));
}

TEST_F(SoftwarePathTest, CaptionCloseImageAndBannerLandWhereTheyBelong) {
  Open(1280, 720);
  auto red = DecodedChannel(Recipe("red601"), "1 组");
  scene_.projectionCode = "123456";
  const Pixels p = Draw({red.get()});
  const ChannelRect tile = red->rect;
  ASSERT_EQ(tile.w, 1280);
  // Caption box: top left of the tile, white text on black, the tile's red right of it.
  const ChannelRect box = CaptionBox(baseFont_, red->caption, tile, scene_.metrics);
  ASSERT_GT(box.w, 10);
  EXPECT_LE(box.w, scene_.metrics.captionMaxWidth);
  int white = 0, black = 0, video = 0;
  const Rgb tileColour = p.At(640, 400);
  for (int y = box.y; y < box.y + box.h; ++y)
    for (int x = box.x; x < box.x + box.w; ++x) {
      white += Near(p.At(x, y), {255, 255, 255}, 60);
      black += Near(p.At(x, y), {0, 0, 0}, 60);
      video += Near(p.At(x, y), tileColour, 16);
    }
  EXPECT_GT(white, 20);
  EXPECT_GT(black, box.w * box.h / 3);
  EXPECT_EQ(video, 0) << "the caption covers its whole box";
  EXPECT_TRUE(Near(p.At(box.x + box.w + 3, 20), tileColour, 3)) << "the tile goes on right of the box";
  // Close image at the top right: its cross is white, its corner shows the tile darkened.
  EXPECT_TRUE(Near(p.At(1280 - 30, 15), {255, 255, 255}, 40)) << Str(p.At(1250, 15));
  const Rgb corner = p.At(1280 - 55, 27);
  EXPECT_LT(corner.r, tileColour.r - 60) << Str(corner);
  // Banner: background centred at the top, the code in its middle.
  const int bx = (1280 - kBannerWidth) / 2;
  const Rgb bannerEdge = p.At(bx + 20, kBannerHeight - 5);
  EXPECT_LT(bannerEdge.r, tileColour.r - 60) << "banner background over the tile " << Str(bannerEdge);
  EXPECT_TRUE(Near(p.At(bx - 3, 30), tileColour, 3)) << "left of the banner";
  int codeWhite = 0;
  for (int y = kCodeTop; y < kCodeTop + kCodeHeight; ++y)
    for (int x = (1280 - kCodeWidth) / 2; x < (1280 + kCodeWidth) / 2; ++x) codeWhite += Near(p.At(x, y), {255, 255, 255}, 60);
  EXPECT_GT(codeWhite, 100);
}

// Captions are kept between passes: a changed text must still show the new caption.
TEST_F(SoftwarePathTest, ChangedCaptionIsDrawnAnew) {
  Open(1280, 720);
  auto red = DecodedChannel(Recipe("red601"), "1");
  Pixels p = Draw({red.get()});
  const Rgb tileColour = p.At(640, 400);
  const ChannelRect narrow = CaptionBox(baseFont_, red->caption, red->rect, scene_.metrics);
  p = Draw({red.get()});  // the kept caption
  EXPECT_FALSE(Near(p.At(narrow.x + narrow.w / 2, narrow.y + narrow.h - 2), tileColour, 16));
  EXPECT_TRUE(Near(p.At(narrow.x + narrow.w + 3, 20), tileColour, 3));
  red->caption = "主屏 1 组";
  p = Draw({red.get()});
  const ChannelRect wide = CaptionBox(baseFont_, red->caption, red->rect, scene_.metrics);
  ASSERT_GT(wide.w, narrow.w + 20);
  int video = 0;
  for (int y = wide.y; y < wide.y + wide.h; ++y)
    for (int x = wide.x; x < wide.x + wide.w; ++x) video += Near(p.At(x, y), tileColour, 16);
  EXPECT_EQ(video, 0) << "the new caption covers its whole, wider box";
  // The same as a display that never saw the old caption draws.
  ASSERT_TRUE(display_.Create(window_, close_, background_));
  red->framePending = 1;
  red->frameDirty = 1;
  const Pixels fresh = Draw({red.get()});
  int differ = 0;
  for (int y = wide.y; y < wide.y + wide.h; ++y)
    for (int x = wide.x; x < wide.x + wide.w; ++x) differ += !Near(p.At(x, y), fresh.At(x, y), 8);
  EXPECT_EQ(differ, 0) << "the caption was rendered again for its new text";
}

// A pass draws over all the window: what the previous pass drew (banner, selection
// frame, caption) leaves nothing behind, whether the frame texture covers the window
// (no clear needed) or the scene is smaller than the window (cleared first).
TEST_F(SoftwarePathTest, PassLeavesNothingOfThePreviousPass) {
  struct Case {
    int windowWidth, windowHeight, sceneWidth, sceneHeight;
  };
  for (const Case& c : {Case{640, 360, 640, 360}, Case{640, 360, 320, 180}}) {
    SCOPED_TRACE(testing::Message() << "scene " << c.sceneWidth << "x" << c.sceneHeight);
    Open(c.windowWidth, c.windowHeight);
    scene_.width = c.sceneWidth;
    scene_.height = c.sceneHeight;
    auto red = DecodedChannel(Recipe("red601"), "1 组");
    scene_.projectionCode = "123456";
    scene_.selected = red.get();
    const Pixels before = Draw({red.get()});
    // Then: no banner, no selection, no caption, the same frame.
    scene_.projectionCode.clear();
    scene_.selected = nullptr;
    red->caption.clear();
    const Pixels after = Draw({red.get()});
    // A new window and display that never drew them.
    display_.Destroy();
    SDL_DestroyWindow(window_);
    Open(c.windowWidth, c.windowHeight);
    scene_.width = c.sceneWidth;
    scene_.height = c.sceneHeight;
    red->framePending = 1;
    red->frameDirty = 1;
    const Pixels fresh = Draw({red.get()});
    int changed = 0, differ = 0;
    for (int y = 0; y < after.height; ++y)
      for (int x = 0; x < after.width; ++x) {
        changed += !Near(before.At(x, y), fresh.At(x, y), 8);
        differ += !Near(after.At(x, y), fresh.At(x, y), 8);
      }
    EXPECT_GT(changed, 1000) << "the first pass drew banner, frame and caption";
    EXPECT_EQ(differ, 0) << "the second pass equals a display that never drew them";
    display_.Destroy();
    SDL_DestroyWindow(window_);
    window_ = nullptr;
    scene_ = DisplayScene{};
    layout_ = TileLayoutCache{};
  }
}

TEST_F(SoftwarePathTest, SelectionFrameIsThreePixelsInsideTheTileAndThinnerOnTinyTiles) {
  Open(640, 360);
  auto red = DecodedChannel(Recipe("red601"));
  Draw({red.get()});
  const Rgb video = Read().At(320, 180);
  scene_.selected = red.get();
  // Offsets from the tile's left edge along its middle row: amber, or not amber (the
  // picture inside the tile, black outside it).
  struct Case {
    ChannelRect tile;
    std::vector<int> amber, other;
  };
  const Rgb amber{255, 192, 0};
  const std::vector<Case> cases = {
      {{0, 0, 640, 360}, {0, 1, 2}, {3, 10}},
      {{100, 100, 8, 8}, {0, 1, 2, 5, 6, 7}, {-1, 3, 4, 8}},
      {{200, 100, 4, 4}, {0, 1, 2, 3}, {-1, 4}},  // 2 pixels thick: everything
      {{300, 100, 2, 2}, {0, 1}, {-1, 2}},        // only the outer outline
  };
  for (const Case& c : cases) {
    red->rect = c.tile;
    display_.Pass(scene_);
    const Pixels p = Read();
    const int y = c.tile.y + c.tile.h / 2;
    for (int dx : c.amber)
      EXPECT_TRUE(Near(p.At(c.tile.x + dx, y), amber, 0)) << c.tile.w << "x" << c.tile.h << " at " << dx << " "
                                                         << Str(p.At(c.tile.x + dx, y));
    for (int dx : c.other) {
      const Rgb want = dx < 0 || dx >= c.tile.w ? Rgb{0, 0, 0} : video;
      EXPECT_TRUE(Near(p.At(c.tile.x + dx, y), want, 3)) << c.tile.w << "x" << c.tile.h << " at " << dx << " "
                                                        << Str(p.At(c.tile.x + dx, y));
    }
  }
}

TEST_F(SoftwarePathTest, MiracastChannelKeepsABlackTileAndIsNotDirtyOnceDrawn) {
  Open(1280, 720);
  auto red = DecodedChannel(Recipe("red601"), "red");
  MediaChannel miracast;
  miracast.miracastId = 3;
  miracast.videoSize[0] = 1280;
  miracast.videoSize[1] = 720;
  miracast.caption = "miracast";
  miracast.frameDirty = 1;
  scene_.selected = &miracast;
  const Pixels p = Draw({&miracast, red.get()});
  EXPECT_EQ(miracast.frameDirty, 0) << "a Miracast frame must not keep every pass dirty";
  ASSERT_GT(miracast.rect.w, 0) << "it takes part in the layout";
  for (int dy : {0, 2, miracast.rect.h / 2})
    for (int dx : {0, 2, miracast.rect.w / 2}) {
      const Rgb c = p.At(miracast.rect.x + dx, miracast.rect.y + dy);
      EXPECT_TRUE(Near(c, {0, 0, 0}, 2)) << "no picture, caption or selection: " << Str(c);
    }
}

TEST_F(SoftwarePathTest, FrameInVideoMemoryShowsNothing) {
  Open(640, 360);
  auto red = DecodedChannel(Recipe("red601"));
  red->LockDecoder();
  const int format = red->currentFrame->format;
  red->currentFrame->format = AV_PIX_FMT_D3D11;
  red->UnlockDecoder();
  const Pixels p = Draw({red.get()});
  EXPECT_TRUE(Near(p.At(320, 180), {0, 0, 0}, 2)) << Str(p.At(320, 180));
  red->LockDecoder();
  red->currentFrame->format = format;
  red->UnlockDecoder();
}

// The window is the uncapped desktop: the planes that clear its frame texture must cover
// it all.
TEST_F(SoftwarePathTest, FrameTextureLargerThanTheCappedSizeIsClearedWhole) {
  Open(4096, 2304);
  const Pixels p = Draw({});
  for (int y : {0, 1151, 2303})
    for (int x : {0, 2047, 4095}) {
      // Nothing drawn yet: the frame texture itself is black, corners included.
      EXPECT_TRUE(Near(p.At(x, y), {0, 0, 0}, 1)) << x << "," << y;
    }
  EXPECT_TRUE(display_.RemakeTextures());
}

TEST(SoftwareRenderer, OldWindowsReleasesGetTheSoftwareRenderer) {
  struct Case {
    uint32_t major, minor;
    Uint32 flags;
  };
  for (Case c : {Case{5, 1, SDL_RENDERER_SOFTWARE}, Case{5, 2, SDL_RENDERER_SOFTWARE}, Case{6, 1, SDL_RENDERER_SOFTWARE},
                 Case{6, 2, SDL_RENDERER_SOFTWARE}, Case{6, 0, 0}, Case{6, 3, 0}, Case{10, 0, 0}, Case{5, 0, 0}}) {
    win32_testing::SetNtVersion(c.major, c.minor, 1000);
    EXPECT_EQ(SoftwareRendererFlags(), c.flags) << c.major << "." << c.minor;
  }
  win32_testing::SetNtVersion(10, 0, 19045);
}

// True when another thread can take the channel's decoder lock at once.
bool DecoderLockFree(MediaChannel* c) {
  return std::async(std::launch::async, [c] {
           if (!c->decoderMutex.try_lock()) return false;
           c->decoderMutex.unlock();
           return true;
         }).get();
}

// The scaler is kept while the source, the target and the drawn matrix stay, and made
// again when one changes; the decoder lock is free again once the frame is scaled.
TEST(FrameScaler, ScalerIsKeptUntilTheSourceTargetOrMatrixChanges) {
  auto ch = DecodedChannel(Recipe("red601"));
  ch->frameDirty = 1;
  ch->framePending = 1;
  EXPECT_TRUE(ScaleChannelFrame(ch.get(), 640, 360));
  SwsContext* first = ch->scaler.get();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(ch->scaledFrame->width, 640);
  EXPECT_EQ(ch->frameDirty, 0);
  EXPECT_EQ(ch->framePending, 0u);
  EXPECT_TRUE(DecoderLockFree(ch.get())) << "the scaled frame is drawn without the decoder lock";
  EXPECT_FALSE(ScaleChannelFrame(ch.get(), 640, 360)) << "no new frame, nothing scaled";
  ch->frameDirty = 1;
  EXPECT_TRUE(ScaleChannelFrame(ch.get(), 640, 360));
  EXPECT_EQ(ch->scaler.get(), first) << "same source, same target: same scaler";
  ScaleChannelFrame(ch.get(), 320, 180);
  EXPECT_EQ(ch->scaledFrame->width, 320);
  EXPECT_EQ(ch->scaledFrame->height, 180);
  EXPECT_EQ(ch->scalerColorspace, int(AVCOL_SPC_SMPTE170M));
  EXPECT_EQ(DrawnMatrix(ch->scaledFrame->colorspace), AVCOL_SPC_BT470BG) << "a BT.601 stream stays BT.601";

  auto hd = DecodedChannel(Recipe("teal709"));
  hd->frameDirty = 1;
  EXPECT_TRUE(ScaleChannelFrame(hd.get(), 640, 360));
  EXPECT_EQ(hd->scalerColorspace, int(AVCOL_SPC_BT709)) << "the stream's matrix is the scaler's source matrix";
  EXPECT_EQ(hd->scaledFrame->colorspace, AVCOL_SPC_BT709) << "a BT.709 stream is scaled without converting";
  SwsContext* own = hd->scaler.get();
  hd->frameDirty = 1;
  EXPECT_TRUE(ScaleChannelFrame(hd.get(), 640, 360, AVCOL_SPC_BT470BG));
  EXPECT_EQ(hd->scaledFrame->colorspace, AVCOL_SPC_BT470BG) << "a drawing path that asks for BT.601 gets it";
  EXPECT_NE(hd->scaler.get(), own) << "another drawn matrix: another scaler";
}

// The decoding thread drops a channel's scaler when it rebuilds the decoder (a sender
// whose picture changes size), and the display drops it when it makes the channel's
// scaled frame again (a zoom, a sender joining): never both at once, or one scaler is
// freed twice. Many rounds of both side by side, a sender turning its picture over and
// over while the display alternates the tile's size; sender and display take one lock
// between them, as the display-wide lock. After each rebuild the display scales the new
// decoder's picture.
TEST(FrameScaler, ScaledFrameIsRemadeWhileTheDecoderIsRebuilt) {
  const media_test::Clip clips[] = {media_test::ReadClip(display_fixture::MakeClip(Recipe("red601"))),
                                    media_test::ReadClip(display_fixture::MakeClip(Recipe("portrait")))};
  const int widths[] = {Recipe("red601").width, Recipe("portrait").width};
  for (const media_test::Clip& clip : clips) ASSERT_FALSE(clip.packets.empty());
  constexpr int kRounds = 100;
  MediaChannel ch;
  std::mutex screen;
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  int scaledNew = 0;
  std::thread sender([&] {
    for (int round = 0; round < kRounds; ++round) {
      const media_test::Clip& clip = clips[round % 2];
      ch.LockDecoder();
      const AVCodecContext* before = ch.decoderContext.get();
      ch.UnlockDecoder();
      {
        std::lock_guard<std::mutex> hold(screen);
        InitVideo(&ch, clip.config.data(), int32_t(clip.config.size()));
        PushVideo(&ch, clip.packets[0].data(), uint32_t(clip.packets[0].size()), VIDEO_UNIT_AVCC);
      }
      if (!decode_harness::WaitForDecoder(ch, before) || !decode_harness::WaitForFrames(ch, 1)) break;
      // Two passes of the display after the picture came out: the second made its scaler.
      const int seen = passes;
      while (passes < seen + 2 && !done) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard<std::mutex> hold(screen);
      ch.LockDecoder();
      scaledNew += ch.scaler && ch.scalerWidth == widths[round % 2];
      ch.UnlockDecoder();
    }
    done = true;
  });
  for (int i = 0; !done; ++i) {
    {
      std::lock_guard<std::mutex> hold(screen);
      ScaleChannelFrame(&ch, i % 2 ? 320 : 640, i % 2 ? 180 : 360);
    }
    ++passes;
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(scaledNew, kRounds);
}

// The planes of a scaled frame, row by row without padding.
std::vector<uint8_t> Planes(const AVFrame* f) {
  std::vector<uint8_t> out;
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (f->width + 1) / 2 : f->width, h = p ? (f->height + 1) / 2 : f->height;
    for (int y = 0; y < h; ++y) out.insert(out.end(), f->data[p] + size_t(y) * f->linesize[p], f->data[p] + size_t(y) * f->linesize[p] + w);
  }
  return out;
}

// A frame drawn at its own size with its own matrix is not copied: the scaled frame refers
// to the decoder's picture. Asked for another matrix (or size), the scaled frame gets a
// buffer of its own, and the decoder's picture is never written.
TEST(FrameScaler, FrameAtItsOwnSizeIsReferredToAndNeverWritten) {
  auto hd = DecodedChannel(Recipe("teal709"));
  auto decoded = [&] {
    hd->LockDecoder();
    const uint8_t* p = hd->currentFrame->data[0];
    hd->UnlockDecoder();
    return p;
  };
  hd->frameDirty = 1;
  ASSERT_TRUE(ScaleChannelFrame(hd.get(), 1920, 1080));
  EXPECT_EQ(hd->scaledFrame->data[0], decoded()) << "no copy at the picture's own size";
  EXPECT_EQ(hd->scaledFrame->colorspace, AVCOL_SPC_BT709);
  const std::vector<uint8_t> picture = Planes(hd->scaledFrame.get());

  hd->frameDirty = 1;
  ASSERT_TRUE(ScaleChannelFrame(hd.get(), 1920, 1080, AVCOL_SPC_BT470BG));
  EXPECT_NE(hd->scaledFrame->data[0], decoded()) << "a conversion writes into a buffer of its own";
  EXPECT_EQ(hd->scaledFrame->colorspace, AVCOL_SPC_BT470BG);
  EXPECT_NE(Planes(hd->scaledFrame.get()), picture) << "BT.709 teal converted to BT.601";
  hd->LockDecoder();
  EXPECT_EQ(Planes(hd->currentFrame), picture) << "the decoder's picture is untouched";
  hd->UnlockDecoder();

  hd->frameDirty = 1;
  ASSERT_TRUE(ScaleChannelFrame(hd.get(), 1920, 1080));
  EXPECT_EQ(hd->scaledFrame->data[0], decoded()) << "back to referring";
  EXPECT_EQ(Planes(hd->scaledFrame.get()), picture);
}

// A pass scales its channels side by side: each comes out as the one-by-one scaling
// makes it, with its flags cleared and its decoder lock free, and is handed back to the
// pass as soon as it is done; a channel without a new frame is left as it was.
TEST(FrameScaler, ChannelsScaledSideBySideEqualThoseScaledOneByOne) {
  const char* names[] = {"red601", "teal709", "portrait", "gray709", "fullrange", "teal709", "portrait"};
  std::vector<std::unique_ptr<MediaChannel>> channels;
  std::vector<ScaleJob> jobs;
  std::vector<std::vector<uint8_t>> alone;
  for (size_t i = 0; i < std::size(names); ++i) {
    channels.push_back(DecodedChannel(Recipe(names[i])));
    MediaChannel* c = channels.back().get();
    const int w = 160 + 2 * int(i), h = 90 + 2 * int(i);
    c->frameDirty = 1;
    ASSERT_TRUE(ScaleChannelFrame(c, w, h)) << names[i];
    alone.push_back(Planes(c->scaledFrame.get()));
    std::fill(c->scaledFrame->data[0], c->scaledFrame->data[0] + c->scaledFrame->linesize[0] * h, 0);
    c->frameDirty = i == 3 ? 0 : 1;  // one without a new frame
    c->framePending = 1;
    jobs.push_back(ScaleJob{c, w, h, AVCOL_SPC_UNSPECIFIED, ChannelRect{0, 0, w, h}, false});
  }
  // Each job is handed back once, on this thread, already scaled.
  std::vector<int> handed(jobs.size(), 0);
  std::vector<std::vector<uint8_t>> seen(jobs.size());
  const std::thread::id caller = std::this_thread::get_id();
  ScaleChannelFrames(jobs, [&](const ScaleJob& j) {
    const size_t i = size_t(&j - jobs.data());
    ASSERT_LT(i, jobs.size());
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++handed[i];
    seen[i] = Planes(j.channel->scaledFrame.get());
  });
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(handed[i], 1) << names[i];
    if (i != 3) EXPECT_EQ(seen[i], alone[i]) << names[i] << ": handed back before it was scaled";
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    MediaChannel* c = jobs[i].channel;
    EXPECT_EQ(c->frameDirty, 0);
    EXPECT_EQ(c->framePending, 0u);
    EXPECT_TRUE(DecoderLockFree(c));
    if (i == 3) {
      EXPECT_FALSE(jobs[i].scaled);
      EXPECT_EQ(c->scaledFrame->data[0][0], 0) << "no new frame: nothing scaled";
      continue;
    }
    EXPECT_TRUE(jobs[i].scaled);
    EXPECT_EQ(Planes(c->scaledFrame.get()), alone[i]);
  }
}

}  // namespace
