// The display list: logical rectangles, and the monitors of a real X server (Xvfb with
// monitors defined by xrandr) sorted into normal, wide and tall ones.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <cstdlib>
#include <string>

#include "common/private_xvfb.h"
#include "fmx/sysutils.h"
#include "wyxteam/uZnDisplay.h"

namespace {

// Each case keeps left and top and divides width and height by scale/100, rounded to nearest: at
// 150, 1921 wide is 1280.67, so 1281 and right = 1920 + 1281; at 125, 1078 high is 862.4, so 862.
TEST(ZnDisplay, LogicalRectanglesDivideTheSizeByTheScale) {
  struct Case {
    int32_t scale;
    TZnRect physical, logical;
  };
  // A zero or negative scale leaves the rectangle as it is, the same result as scale 100.
  const Case cases[] = {
      {150, {0, 0, 1920, 1040}, {0, 0, 1280, 693}},
      {150, {1920, 40, 1920 + 1921, 40 + 1081}, {1920, 40, 1920 + 1281, 40 + 721}},
      {100, {-1920, 0, 0, 1080}, {-1920, 0, 0, 1080}},
      {125, {0, 0, 1922, 1078}, {0, 0, 1538, 862}},
      {200, {0, 0, 5, 3}, {0, 0, 2, 2}},  // 2.5 and 1.5 round half to even
      {0, {10, 20, 1930, 1100}, {10, 20, 1930, 1100}},   // no scale: taken as 100
      {-50, {0, 0, 800, 600}, {0, 0, 800, 600}},
  };
  for (const Case& c : cases) {
    // One rectangle serves as both bounds and work area, so both logical results are checked
    // against the same expectation.
    TZnDisplay d(0, "M", true, c.scale, c.physical, c.physical);
    EXPECT_EQ(d.LogicBounds(), c.logical) << c.scale;
    EXPECT_EQ(d.LogicWorkArea(), c.logical) << c.scale;
  }
  // A 40-character name comes back cut to 32 characters.
  TZnDisplay named(3, std::string(40, 'D'), false, 100, {}, {});
  EXPECT_EQ(named.DeviceName().size(), 32u);
}

TEST(ZnDisplay, NoDisplayConnectionGivesAnEmptyListAndGetPrimaryRaises) {
  // With a display already open, ReInit would find real monitors and the list would not be empty.
  if (gdk_display_get_default()) GTEST_SKIP() << "a display is open in this process";
  // ReInit with an empty filter rebuilds the list; with no GDK display there is nothing to list,
  // so GetPrimary has no primary to return.
  TZnDisplay::ReInit({});
  EXPECT_TRUE(ZnDisplays().All().empty());
  EXPECT_THROW(TZnDisplay::GetPrimary(), Exception);
}

// A private X server of 10880x1440 split by xrandr into five monitors.
class XvfbMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns the display number as text, or an empty string on failure, and stores the
    // server's pid for TearDown.
    const std::string number = private_xvfb::Start("10880x1440x24", &pid_);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    // Each entry is an xrandr --setmonitor spec: name, width/mm x height/mm + x + y, then the
    // output it uses.
    const char* monitors[] = {
        "P1 1920/508x1080/286+0+0 screen",  // takes the server's one output
        "W1 2560/677x1080/286+1920+0 none",
        "N1 1920/508x1080/286+4480+0 none",
        "T1 1920/508x1440/381+6400+0 none",
        "W2 2560/677x1080/286+8320+0 none",
    };
    for (const char* m : monitors) {
      std::string cmd = "DISPLAY=" + display_ + " xrandr --setmonitor " + m + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // DISPLAY must name the private server before gdk_init_check, or GDK would open whatever
    // display the process inherited.
    setenv("DISPLAY", display_.c_str(), 1);
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  }
  void TearDown() override { private_xvfb::Stop(pid_); }
  pid_t pid_ = 0;
  std::string display_;
};

// Type_ is 0 for the primary, 1 normal, 2 wide, 3 tall; W1 at 2560x1080 is wider than 16:9.
// TypeIdx counts within a type: the wide ones get 1 and 2, the normal and tall ones 0.
TEST_F(XvfbMonitors, MonitorsAreSortedByShape) {
  TZnDisplay::ReInit({});
  const auto& all = ZnDisplays().All();
  struct Expected {
    const char* name;
    bool primary;
    TZnRect bounds;
    int32_t type, typeIdx;
  };
  const Expected expected[] = {
      {"P1", true, {0, 0, 1920, 1080}, 0, 0},
      {"W1", false, {1920, 0, 4480, 1080}, 2, 1},     // wider than 16:9
      {"N1", false, {4480, 0, 6400, 1080}, 1, 0},     // exactly 16:9 is normal
      {"T1", false, {6400, 0, 8320, 1440}, 3, 0},     // taller than 1200
      {"W2", false, {8320, 0, 10880, 1080}, 2, 2},
  };
  ASSERT_EQ(all.size(), std::size(expected));
  for (size_t i = 0; i < all.size(); ++i) {
    const TZnDisplay& d = *all[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(d.Index(), int32_t(i));
    EXPECT_EQ(d.DeviceName(), expected[i].name);
    EXPECT_EQ(d.Primary(), expected[i].primary);
    EXPECT_EQ(d.Bounds(), expected[i].bounds);
    EXPECT_EQ(d.WorkArea(), expected[i].bounds);  // no desktop panels on this server
    EXPECT_EQ(d.Scale(), 100);
    EXPECT_EQ(d.Type_, expected[i].type);
    EXPECT_EQ(d.TypeIdx, expected[i].typeIdx);
  }
  // Wide() keeps W1 then W2, in the same order as All().
  ASSERT_EQ(ZnDisplays().Wide().size(), 2u);
  EXPECT_EQ(ZnDisplays().Wide()[1]->DeviceName(), "W2");
  ASSERT_EQ(ZnDisplays().Normal().size(), 1u);
  ASSERT_EQ(ZnDisplays().Tall().size(), 1u);
  ASSERT_NE(TZnDisplay::GetPrimary(), nullptr);
  // At scale 100 the logical work area equals the physical one.
  EXPECT_EQ(TZnDisplay::GetPrimary()->LogicWorkArea(), (TZnRect{0, 0, 1920, 1080}));
}

TEST_F(XvfbMonitors, FilterKeepsThePrimaryAndTheNamedSecondaries) {
  // The filter names only secondaries; P1 stays as primary, N1 and W1 are dropped, and Index and
  // TypeIdx are counted again over what remains, so T1 gets Index 1 and W2, the only wide monitor
  // left, gets TypeIdx 1.
  TZnDisplay::ReInit({"T1", "W2"});
  const auto& all = ZnDisplays().All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->DeviceName(), "P1");
  EXPECT_EQ(all[1]->DeviceName(), "T1");
  EXPECT_EQ(all[1]->Index(), 1);
  EXPECT_EQ(all[2]->DeviceName(), "W2");
  EXPECT_EQ(all[2]->TypeIdx, 1);
  EXPECT_TRUE(ZnDisplays().Normal().empty());
}

}  // namespace
