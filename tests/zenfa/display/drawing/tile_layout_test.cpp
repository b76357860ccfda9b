// Tile layout: the worked layouts, the properties every layout keeps, the cache against
// the plain search, and the zoom fit.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "zenfa/display/drawing/TileLayout.h"

// Found by argument lookup: ChannelRect lives in the global namespace.
bool operator==(const ChannelRect& a, const ChannelRect& b) {
  // Compares all four fields so that EXPECT_EQ and ASSERT_EQ can check whole tiles.
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}
// Prints a tile as "(x,y wxh)" so a failed comparison shows both rectangles.
std::ostream& operator<<(std::ostream& o, const ChannelRect& r) {
  return o << "(" << r.x << "," << r.y << " " << r.w << "x" << r.h << ")";
}

namespace {

struct Size {
  int32_t w, h;
};

// Channels with the given video sizes, as the display thread lists them.
struct Channels {
  // Owns the channels. Moving a unique_ptr when the vector grows never moves the channel itself,
  // so the raw pointers in list stay valid for the fixture's lifetime.
  std::vector<std::unique_ptr<MediaChannel>> owned;
  // Holds the same channels in input order, as LayoutTiles takes them. Each channel's rect is read
  // back from here.
  std::vector<MediaChannel*> list;
  explicit Channels(const std::vector<Size>& sizes) {
    for (Size s : sizes) {
      owned.push_back(std::make_unique<MediaChannel>());
      owned.back()->videoSize[0] = s.w;
      owned.back()->videoSize[1] = s.h;
      list.push_back(owned.back().get());
    }
  }
};


constexpr Size k169{1920, 1080};
constexpr Size k916{720, 1280};

// Holds a display size, the video sizes in tile order, and the rectangle each tile must get.
struct WorkedCase {
  const char* name;
  int32_t width, height;
  std::vector<Size> videos;
  std::vector<ChannelRect> expected;
};

// Traced example: one 16:9 video on 1920x1200 keeps the full width with height 1920*9/16 = 1080,
// then is centred at y = (1200-1080)/2 = 60. With three 16:9 videos, each tile is 960x540 and the
// lone top tile is centred at x = (1920-960)/2 = 480.
TEST(TileLayout, WorkedLayouts) {
  const std::vector<WorkedCase> cases = {
      {"one 16:9 on 1920x1200 fills the width, centred", 1920, 1200, {k169}, {{0, 60, 1920, 1080}}},
      {"one 9:16 is shrunk to the full height, centred", 1920, 1080, {k916}, {{656, 0, 606, 1080}}},
      {"three 16:9: one shrunk row on top, two below",
       1920,
       1080,
       {k169, k169, k169},
       {{480, 0, 960, 540}, {0, 540, 960, 540}, {960, 540, 960, 540}}},
      {"four 16:9: two rows of two",
       1920,
       1080,
       {k169, k169, k169, k169},
       {{0, 0, 960, 540}, {960, 0, 960, 540}, {0, 540, 960, 540}, {960, 540, 960, 540}}},
      {"two 16:9 side by side, centred vertically",
       1920,
       1080,
       {k169, k169},
       {{0, 270, 960, 540}, {960, 270, 960, 540}}},
  };
  for (const WorkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Channels ch(c.videos);
    // A fresh cache per case keeps one case's layout from being reused by the next.
    TileLayoutCache cache;
    LayoutTiles(cache, c.width, c.height, ch.list);
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(ch.list[i]->rect, c.expected[i]) << "tile " << i;
  }
}

// Every layout: even sizes of at least 2, inside the display, no two tiles overlapping,
// at most 16 tiles placed and the rest empty.
void ExpectSound(const std::vector<MediaChannel*>& list, int32_t width, int32_t height) {
  // Only the first kMaxTiles channels get tiles. Each later one must keep a default, all-zero
  // ChannelRect.
  const size_t placed = std::min<size_t>(list.size(), kMaxTiles);
  for (size_t i = 0; i < list.size(); ++i) {
    const ChannelRect& r = list[i]->rect;
    if (i >= placed) {
      EXPECT_EQ(r, ChannelRect{}) << "tile " << i << " is past the 16th";
      continue;
    }
    EXPECT_GE(r.w, 2) << i;
    EXPECT_GE(r.h, 2) << i;
    EXPECT_EQ(r.w % 2, 0) << i;
    EXPECT_EQ(r.h % 2, 0) << i;
    EXPECT_GE(r.x, 0) << i;
    EXPECT_GE(r.y, 0) << i;
    EXPECT_LE(r.x + r.w, width) << i << " " << r;
    EXPECT_LE(r.y + r.h, height) << i << " " << r;
    for (size_t j = 0; j < i; ++j) {
      const ChannelRect& o = list[j]->rect;
      // Two rectangles are apart when one lies wholly left of, right of, above or below the other.
      // Because the comparisons use >=, tiles that share an edge count as apart.
      bool apart = r.x >= o.x + o.w || o.x >= r.x + r.w || r.y >= o.y + o.h || o.y >= r.y + r.h;
      EXPECT_TRUE(apart) << "tiles " << j << " " << o << " and " << i << " " << r << " overlap";
    }
  }
}

TEST(TileLayout, EveryLayoutIsEvenInsideAndWithoutOverlap) {
  // A fixed seed gives the same video picks on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::vector<Size> pool = {k169, k916, {1280, 720}, {1024, 768}, {1080, 1080}, {2560, 1080}, {640, 480},
                                  {1170, 2532}};
  const std::vector<Size> displays = {{1920, 1080}, {1920, 1200}, {3840, 2160}, {1280, 720}, {1080, 1920}};
  for (Size d : displays) {
    // The loop goes up to 17 so each display also gets one channel past the tile limit.
    for (size_t n = 1; n <= 17; ++n) {
      std::vector<Size> videos;
      for (size_t i = 0; i < n; ++i) videos.push_back(pool[rng() % pool.size()]);
      Channels ch(videos);
      TileLayoutCache cache;
      LayoutTiles(cache, d.w, d.h, ch.list);
      SCOPED_TRACE(testing::Message() << d.w << "x" << d.h << " n=" << n);
      ExpectSound(ch.list, d.w, d.h);
    }
  }
}

TEST(TileLayout, SeventeenthChannelGetsAnEmptyTileAndTheFirstSixteenFillTheDisplay) {
  Channels ch(std::vector<Size>(17, k169));
  // This stale rect checks that the layout clears tiles beyond the 16th rather than leaving them
  // untouched.
  ch.list[16]->rect = ChannelRect{5, 5, 100, 100};  // a tile from an earlier pass
  TileLayoutCache cache;
  LayoutTiles(cache, 1920, 1080, ch.list);
  ExpectSound(ch.list, 1920, 1080);
  int64_t area = 0;
  for (size_t i = 0; i < 16; ++i) area += int64_t(ch.list[i]->rect.w) * ch.list[i]->rect.h;
  // Sixteen 480x270 tiles in a 4x4 grid give 4*480 = 1920 by 4*270 = 1080, which covers the
  // display exactly.
  EXPECT_EQ(area, 1920 * 1080) << "sixteen 16:9 tiles make four full rows of four";
}

TEST(TileLayout, VeryNarrowTileIsAtLeastTwoPixelsWide) {
  Channels ch({{3840, 2160}, {102, 3840}});
  TileLayoutCache cache;
  LayoutTiles(cache, 640, 120, ch.list);
  ExpectSound(ch.list, 640, 120);
  EXPECT_EQ(ch.list[1]->rect.w, 2);
}

TEST(TileLayout, NothingChangesWithoutASizeOrChannels) {
  struct Case {
    int32_t width, height;
    size_t count;
  };
  // The cases are zero width, zero height, negative width and an empty channel list. In each one
  // every rect must stay {1,2,3,4}.
  for (Case c : {Case{0, 1080, 2}, Case{1920, 0, 2}, Case{-2, 1080, 1}, Case{1920, 1080, 0}}) {
    Channels ch(std::vector<Size>(2, k169));
    for (MediaChannel* m : ch.list) m->rect = ChannelRect{1, 2, 3, 4};
    TileLayoutCache cache;
    // The span's length is count, so a count of 0 passes no channels even though two exist.
    LayoutTiles(cache, c.width, c.height, std::span<MediaChannel* const>(ch.list.data(), c.count));
    for (MediaChannel* m : ch.list) EXPECT_EQ(m->rect, (ChannelRect{1, 2, 3, 4}));
  }
}

// The cache gives what the search gives, and searches again when the display size, the
// tile count or one aspect ratio changes.
TEST(TileLayout, CacheMatchesTheSearchThroughEveryChange) {
  // A single cache lives through all 200 steps, so it is reused across changes instead of starting
  // empty.
  TileLayoutCache cache;
  std::mt19937 rng(11);
  const std::vector<Size> pool = {k169, k916, {1024, 768}, {1080, 1080}, {1281, 721}};
  std::vector<Size> videos = {k169, k169};
  int32_t width = 1920, height = 1080;
  for (int step = 0; step < 200; ++step) {
    // Each step makes one random change: replace one video, add one, drop one, or change the
    // display size.
    switch (rng() % 4) {
      case 0: videos[rng() % videos.size()] = pool[rng() % pool.size()]; break;
      // The cap of 17 lets the tile count cross the 16-tile limit in both directions.
      case 1: if (videos.size() < 17) videos.push_back(pool[rng() % pool.size()]); break;
      case 2: if (videos.size() > 1) videos.pop_back(); break;
      case 3: width = (rng() % 2) ? 1920 : 1280; height = (rng() % 2) ? 1080 : 1200; break;
    }
    Channels cached(videos), plain(videos);
    LayoutTiles(cache, width, height, cached.list);
    std::vector<double> aspects;
    for (Size s : videos) aspects.push_back(double(s.w) / s.h);
    // Sized for the largest list the steps can build. ComputeTileLayout gets the aspects directly
    // and uses no cache.
    std::vector<ChannelRect> expected(17);
    ASSERT_TRUE(ComputeTileLayout(width, height, aspects.data(), aspects.size(), expected.data()));
    for (size_t i = 0; i < videos.size(); ++i)
      ASSERT_EQ(cached.list[i]->rect, i < 16 ? expected[i] : ChannelRect{}) << "step " << step << " tile " << i;
  }
}

// Traced example: 2560x1080 on 1920x1080 keeps the width, with height 1920*1080/2560 = 810,
// centred at y = (1080-810)/2 = 135. Likewise 1440x1080 is centred at x = (1920-1440)/2 = 240.
TEST(TileLayout, ZoomFitCentresTheVideo) {
  struct Case {
    Size video, display;
    ChannelRect expected;
  };
  const std::vector<Case> cases = {
      {k169, {1920, 1080}, {0, 0, 1920, 1080}},
      {k169, {1920, 1200}, {0, 60, 1920, 1080}},
      {k916, {1920, 1080}, {657, 0, 606, 1080}},  // 720*1080/1280 = 607 -> 606
      {{1440, 1080}, {1920, 1080}, {240, 0, 1440, 1080}},
      {{2560, 1080}, {1920, 1080}, {0, 135, 1920, 810}},
      {{1001, 999}, {1920, 1080}, {419, 0, 1082, 1080}},  // 1001*1080/999 = 1082
  };
  for (const Case& c : cases) {
    ChannelRect r = ZoomFit(c.video.w, c.video.h, c.display.w, c.display.h);
    EXPECT_EQ(r, c.expected) << c.video.w << "x" << c.video.h;
  }
}

}  // namespace
