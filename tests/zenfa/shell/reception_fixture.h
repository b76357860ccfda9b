// Zenfa receiving on its fixed ports, as senders meet it: the program started with "/pro"
// on a 640 x 360 screen of the test's own, its standard output (the receiver stack's log)
// in a file; and what a test reads off the screen: a clip's picture as ffmpeg decodes it,
// at points where it is of one colour, and the caption box drawn at the tile's top left.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "zenfa/shell/zenfa_process.h"

namespace zenfa_process {

constexpr int kReceptionWidth = 640, kReceptionHeight = 360;

inline bool Listening(unsigned short port) {
  return !media_test::Capture("ss -ltnH 'sport = :" + std::to_string(port) + "'").empty();
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Bars that stand still, at the screen's size: every point of the picture can be compared
// with ffmpeg's decode whichever frame is on the screen.
inline const std::string& BarsClip() {
  static const std::string path = display_harness::MakeClip("smptebars_640x360", "smptebars=s=640x360:r=30", 2);
  return path;
}

// Two minutes of moving pictures at 10 frames a second, for a sender that runs through a
// whole test.
inline const std::string& MovingClip() {
  static const std::string path =
      display_harness::MakeClip("testsrc2_640x360_10fps_120s", "testsrc2=s=640x360:r=10", 120);
  return path;
}

// How many times the screen changed over the next `seconds`, seen by x11grab at 5 frames
// a second. (How long it stands still says little on a loaded machine: a display whose
// process gets a fifth of a core misses frames for seconds on its own.)
inline int ScreenChanges(int seconds) {
  const char* display = std::getenv("DISPLAY");
  const std::string raw = media_test::Capture(
      "ffmpeg -nostdin -v error -f x11grab -draw_mouse 0 -framerate 5 -video_size " + std::to_string(kReceptionWidth) +
      "x" + std::to_string(kReceptionHeight) + " -i " + std::string(display ? display : ":0") + " -t " +
      std::to_string(seconds) + " -f rawvideo -pix_fmt gray -");
  const size_t frame = size_t(kReceptionWidth) * kReceptionHeight;
  int changes = 0;
  for (size_t i = 1; i < raw.size() / frame; ++i)
    changes += raw.compare(i * frame, frame, raw, (i - 1) * frame, frame) != 0;
  return changes;
}

inline bool ScreenMoves(int seconds) { return ScreenChanges(seconds) > 0; }

// Luminance of an RGB pixel.
inline double Luma(display_harness::Rgb c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; }

// The projection code's banner (343 pixels wide, centred) covers the right of a caption.
constexpr int kBannerLeft = (kReceptionWidth - 343) / 2;

// Mean difference of luminance (0-255) between the caption box at the tile's top left, up
// to the banner, and a text drawn as the display draws a caption: white on black,
// stretched (sampled between pixels) into a box of its own width, at most 240 pixels, and
// 40 pixels high.
inline double CaptionDistance(const display_harness::Screenshot& shot, TTF_Font* font, const std::string& text) {
  SDL_Surface* shaded = TTF_RenderUTF8_Shaded(font, text.c_str(), SDL_Color{255, 255, 255, 255}, SDL_Color{0, 0, 0, 255});
  if (!shaded) return 255;
  SDL_Surface* rgb = SDL_ConvertSurfaceFormat(shaded, SDL_PIXELFORMAT_RGB24, 0);
  SDL_FreeSurface(shaded);
  if (!rgb) return 255;
  auto luma = [&](int x, int y) {
    x = std::clamp(x, 0, rgb->w - 1);
    y = std::clamp(y, 0, rgb->h - 1);
    const auto* p = static_cast<const uint8_t*>(rgb->pixels) + y * rgb->pitch + x * 3;
    return Luma({p[0], p[1], p[2]});
  };
  const int boxWidth = std::min(rgb->w, 240), boxHeight = 40, seen = std::min(boxWidth, kBannerLeft);
  double sum = 0;
  for (int y = 0; y < boxHeight; ++y)
    for (int x = 0; x < seen; ++x) {
      const double u = (x + 0.5) * rgb->w / boxWidth - 0.5, v = (y + 0.5) * rgb->h / boxHeight - 0.5;
      const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
      const double fx = u - x0, fy = v - y0;
      const double drawn = (1 - fy) * ((1 - fx) * luma(x0, y0) + fx * luma(x0 + 1, y0)) +
                           fy * ((1 - fx) * luma(x0, y0 + 1) + fx * luma(x0 + 1, y0 + 1));
      sum += std::abs(drawn - Luma(shot.At(x, y)));
    }
  SDL_FreeSurface(rgb);
  return sum / (seen * boxHeight);
}

// The caption box's distance from each text, in the display's font.
inline std::vector<double> CaptionDistances(const display_harness::Screenshot& shot,
                                            const std::vector<std::string>& texts) {
  std::vector<double> distances;
  if (TTF_Init() != 0) return distances;
  if (TTF_Font* font = TTF_OpenFont(LUMORA_BIN_DIR "/simhei.ttf", 40)) {
    for (const std::string& text : texts) distances.push_back(CaptionDistance(shot, font, text));
    TTF_CloseFont(font);
  }
  TTF_Quit();
  return distances;
}

// ffmpeg's RGB decode of a clip's first frame.
inline display_harness::Screenshot FfmpegFrame(const std::string& clip) {
  display_harness::Screenshot frame;
  frame.width = kReceptionWidth;
  frame.height = kReceptionHeight;
  frame.rgb = media_test::Capture("ffmpeg -nostdin -v error -i " + clip + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  return frame;
}

// Points of the frame whose neighbourhood is of one colour (away from the bars' edges,
// where chroma subsampling blurs), below the caption and the banner.
inline std::vector<std::pair<int, int>> FlatPoints(const display_harness::Screenshot& frame) {
  std::vector<std::pair<int, int>> points;
  for (int y = 90; y < kReceptionHeight - 6; y += 15)
    for (int x = 6; x < kReceptionWidth - 6; x += 15) {
      bool flat = true;
      for (int dy = -4; dy <= 4 && flat; ++dy)
        for (int dx = -4; dx <= 4 && flat; ++dx)
          flat = display_harness::Near(frame.At(x + dx, y + dy), frame.At(x, y), 2);
      if (flat) points.emplace_back(x, y);
    }
  return points;
}

// Waits until the screen shows the frame at every point; the last screenshot in *shot.
// Each point that differs then is reported.
inline bool ScreenShowsFrame(const display_harness::Screenshot& frame, const std::vector<std::pair<int, int>>& points,
                             display_harness::Screenshot* shot) {
  size_t alike = 0;
  WaitFor([&] {
    *shot = display_harness::Grab(kReceptionWidth, kReceptionHeight);
    alike = 0;
    for (auto [x, y] : points) alike += display_harness::Near(shot->At(x, y), frame.At(x, y), 12);
    return alike == points.size();
  });
  if (alike == points.size()) return true;
  for (auto [x, y] : points)
    if (!display_harness::Near(shot->At(x, y), frame.At(x, y), 12)) {
      ADD_FAILURE() << "at " << x << "," << y << ": " << display_fixture::Str(shot->At(x, y)) << " on the screen, "
                    << display_fixture::Str(frame.At(x, y)) << " from ffmpeg";
      break;
    }
  return false;
}

// Zenfa with reception running for each test, on a data folder of the test's own.
class ZenfaReception : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before Zenfa runs, so a child's exit status reaches system().
    ASSERT_FALSE(BarsClip().empty());
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    LoopbackLan("reception");
    // Beside the data folder, which Zenfa makes itself.
    log_ = (DataFolder().parent_path().parent_path() / "zenfa-stdout.log").string();
    zenfa_.Start({Bin("Zenfa"), "/pro"}, log_, env_);
    ASSERT_TRUE(WaitFor([] { return WindowExists(u"FMTZenfaForm", u"ZenfaForm"); }));
    // Reception runs once the RAOP server and the mirroring port listen.
    ASSERT_TRUE(WaitFor([] { return Listening(5000) && Listening(7100); })) << ZenfaLog();
  }
  void TearDown() override { zenfa_.Stop(); }
  // What the receiver stack has written to Zenfa's standard output.
  std::string ZenfaLog() const { return ReadAll(log_); }

  Child zenfa_;
  std::string log_;
  std::vector<std::string> env_;  // "NAME=value" added to Zenfa's environment
};

}  // namespace zenfa_process
