// Channels with real decoded frames for the drawing tests: clips made by ffmpeg, fed
// through a MediaChannel's own decoder, and ffmpeg's own RGB decode of the same clip as
// the colour reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "zenfa/clip_reader.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/decode_harness.h"
#include "zenfa/media_test_util.h"

namespace display_fixture {

struct ClipRecipe {
  const char* name;
  const char* source;  // lavfi source with its size
  const char* args;    // encoder arguments: pixel format and colour signalling
  const char* matrix;  // the matrix ffmpeg's reference decode uses
  int width, height;
};

// Flat colours tell the tiles apart; testsrc2 has edges; the BT.709 clip signals its
// matrix as most HD streams do; the full-range clip is what a camera app may send.
inline const std::vector<ClipRecipe>& Clips() {
  static const std::vector<ClipRecipe> clips = {
      {"red601", "color=c=red:size=1280x720", "-pix_fmt yuv420p -colorspace smpte170m", "bt601", 1280, 720},
      {"teal709", "color=c=0x2080C0:size=1920x1080", "-pix_fmt yuv420p -colorspace bt709", "bt709", 1920, 1080},
      {"portrait", "testsrc2=size=720x1280", "-pix_fmt yuv420p -colorspace smpte170m", "bt601", 720, 1280},
      {"gray709", "color=c=0x808080:size=1280x720", "-pix_fmt yuv420p -colorspace bt709", "bt709", 1280, 720},
      {"fullrange", "color=c=white:size=640x360", "-pix_fmt yuvj420p", "bt601", 640, 360},
  };
  return clips;
}

inline const ClipRecipe& Recipe(const std::string& name) {
  for (const ClipRecipe& c : Clips())
    if (name == c.name) return c;
  std::abort();
}

// The clip's file (two frames, made once per test process, in a folder of the test's
// own: tests of one name in two suites run side by side).
inline std::string MakeClip(const ClipRecipe& c) {
  static const std::string dir = [] {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return media_test::FixtureDir(std::string("drawing/") + test->test_suite_name() + "." + test->name());
  }();
  const std::string path = dir + "/" + c.name + ".mp4";
  if (!std::filesystem::exists(path)) {
    const int rc = media_test::Shell(std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i ") + c.source +
                                     ":rate=25 -frames:v 2 -c:v libx264 -preset ultrafast -bf 0 " + c.args + " " +
                                     path);
    if (rc != 0) return "";
  }
  return path;
}

// ffmpeg's RGB decode of the clip's first frame (rgb24, w x h).
inline std::vector<uint8_t> ReferenceRgb(const ClipRecipe& c) {
  const std::string path = MakeClip(c);
  std::string out = media_test::Capture("ffmpeg -nostdin -loglevel error -i " + path +
                                        " -frames:v 1 -vf scale=in_color_matrix=" + c.matrix +
                                        ":out_range=pc -f rawvideo -pix_fmt rgb24 -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

struct Rgb {
  int r, g, b;
};

inline Rgb At(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  const size_t i = (size_t(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

inline bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::string Str(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// A flat-coloured tile is drawn exactly over its rectangle (within 1 pixel): its colour
// just inside each edge, something else just outside (where the display goes on).
template <class PixelAt>
void ExpectTileEdges(PixelAt at, const ChannelRect& r, int width, int height, const char* what) {
  const Rgb colour = at(r.x + r.w / 2, r.y + r.h / 2);
  const int mx = r.x + r.w / 2, my = r.y + r.h / 2;
  EXPECT_TRUE(Near(at(r.x + 1, my), colour, 16)) << what << " left edge";
  EXPECT_TRUE(Near(at(r.x + r.w - 2, my), colour, 16)) << what << " right edge";
  EXPECT_TRUE(Near(at(mx, r.y + 1), colour, 16)) << what << " top edge";
  EXPECT_TRUE(Near(at(mx, r.y + r.h - 2), colour, 16)) << what << " bottom edge";
  if (r.x >= 2) EXPECT_FALSE(Near(at(r.x - 2, my), colour, 16)) << what << " left of it";
  if (r.x + r.w + 1 < width) EXPECT_FALSE(Near(at(r.x + r.w + 1, my), colour, 16)) << what << " right of it";
  if (r.y >= 2) EXPECT_FALSE(Near(at(mx, r.y - 2), colour, 16)) << what << " above it";
  if (r.y + r.h + 1 < height) EXPECT_FALSE(Near(at(mx, r.y + r.h + 1), colour, 16)) << what << " below it";
}

// A point of the reference near (fx, fy) (fractions of the frame) whose neighbourhood is
// flat, so scaling cannot change its colour; its position as fractions.
inline bool FlatPoint(const std::vector<uint8_t>& rgb, int width, int height, double& fx, double& fy) {
  const int r = std::max(width, height) / 40;
  for (int ring = 0; ring < 40; ++ring) {
    for (int dy = -ring; dy <= ring; ++dy) {
      for (int dx = -ring; dx <= ring; ++dx) {
        if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
        const int cx = int(fx * width) + dx * r / 2, cy = int(fy * height) + dy * r / 2;
        if (cx - r < 0 || cy - r < 0 || cx + r >= width || cy + r >= height) continue;
        const Rgb c = At(rgb, width, cx, cy);
        bool flat = true;
        for (int y = cy - r; y <= cy + r && flat; y += 2)
          for (int x = cx - r; x <= cx + r && flat; x += 2) {
            const Rgb o = At(rgb, width, x, y);
            flat = std::abs(o.r - c.r) <= 1 && std::abs(o.g - c.g) <= 1 && std::abs(o.b - c.b) <= 1;
          }
        if (flat) {
          fx = (cx + 0.5) / width;
          fy = (cy + 0.5) / height;
          return true;
        }
      }
    }
  }
  return false;
}

// A channel holding the clip's first decoded frame, as the display thread finds it.
inline std::unique_ptr<MediaChannel> DecodedChannel(const ClipRecipe& recipe, const std::string& caption = "") {
  auto ch = std::make_unique<MediaChannel>();
  ch->caption = caption;
  const media_test::Clip clip = media_test::ReadClip(MakeClip(recipe));
  EXPECT_FALSE(clip.packets.empty()) << recipe.name;
  if (clip.packets.empty() || !InitVideo(ch.get(), clip.config.data(), int32_t(clip.config.size()))) return ch;
  PushVideo(ch.get(), clip.packets[0].data(), uint32_t(clip.packets[0].size()), VIDEO_UNIT_AVCC);
  EXPECT_TRUE(decode_harness::WaitForFrames(*ch, 1)) << recipe.name;
  ch->videoSize[0] = recipe.width;
  ch->videoSize[1] = recipe.height;
  return ch;
}

}  // namespace display_fixture
