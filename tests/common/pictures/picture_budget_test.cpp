// The picture budget's rules: what parameter sets let a decoder hold, and how charges of
// several senders share the process's total and each address's share.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/pictures/PictureBudget.h"
#include "common/pictures/PictureBudget_testing.h"

namespace {

using pictures::Charge;
using pictures::NeedOf;
using pictures::PictureShape;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Limits of a test's own, and every line the budget writes.
class Budget : public ::testing::Test {
 protected:
  // Every test of this fixture runs under a 100 MiB total and a 40 MiB share per address, so the
  // traces below work in whole MiB against those two numbers.
  void SetUp() override {
    pictures::testing::SetLimits(100 * kMiB, 40 * kMiB, 200);
    pictures::SetLogSink([this](const std::string& line) { lines.push_back(line); });
  }
  // The sink captures this fixture, so it is cleared first; every Charge is a local of the test
  // body and is gone by now, so a nonzero total means a charge kept bytes past its end.
  void TearDown() override {
    pictures::SetLogSink(nullptr);
    pictures::testing::RestoreLimits();
    EXPECT_EQ(pictures::HeldBytes(), 0u) << "a charge outlived its test";
  }
  std::vector<std::string> lines;
};

TEST(PictureNeed, WhatParameterSetsLetADecoderHold) {
  struct Case {
    const char* name;
    PictureShape shape;
    int64_t refs, reorder;
    bool allowed;
    int64_t pictures;
  };
  // The expected counts are references plus reordered plus three, and a stream that says nothing
  // of reordering (-1) is counted with two: 3+0+3=6, 4+2+3=9, 12+2+3=17.
  const Case cases[] = {
      {"1080p, 3 references, none reordered", {1920, 1088, 1, 8}, 3, 0, true, 6},
      {"1080p without a bitstream restriction: 2 reordered assumed", {1920, 1088, 1, 8}, 4, -1, true, 9},
      {"3840x2160 at level 5.1's 5 frames, 2 reordered", {3840, 2160, 1, 8}, 5, 2, true, 10},
      {"3840x3840 with 12 references, the most any level allows there", {3840, 3840, 1, 8}, 12, 0, true, 15},
      {"3840x3840 with 16 references: more than level 6.2's stored pictures", {3840, 3840, 1, 8}, 16, 0, false, 0},
      {"3840x3840 with 10 references and 3 reordered", {3840, 3840, 1, 8}, 10, 3, false, 0},
      {"3840x3840 with 12 references, reordering not said: judged by what is said", {3840, 3840, 1, 8}, 12, -1, true,
       17},
      {"17 references, beyond H.264's 16", {320, 240, 1, 8}, 17, 0, false, 0},
      {"17 reordered, beyond the decoder's 16", {320, 240, 1, 8}, 0, 17, false, 0},
      {"no picture yet", {0, 0, 1, 8}, 0, -1, true, 0},
  };
  for (const Case& c : cases) {
    const pictures::DecoderNeed need = NeedOf(c.shape, c.refs, c.reorder);
    EXPECT_EQ(need.allowed, c.allowed) << c.name;
    EXPECT_EQ(need.pictures, c.pictures) << c.name;
    // Bytes are checked only for an allowed stream with pictures to hold, and the refusal text
    // only for a refused one.
    if (c.allowed && c.pictures) {
      EXPECT_GE(need.bytes, static_cast<uint64_t>(c.pictures) * pictures::PictureBytes(c.shape)) << c.name;
    } else if (!c.allowed) {
      EXPECT_FALSE(need.refusal.empty()) << c.name;
    }
  }
}

TEST(PictureNeed, APictureCostsByItsChromaFormatAndBitDepth) {
  const uint64_t base = pictures::PictureBytes({1920, 1088, 1, 8});
  const uint64_t tables = pictures::PictureTablesBytes(1920, 1088);
  // At 4:2:0 and 8 bits a picture is a full luma plane plus two quarter planes, 1.5 bytes per
  // pixel, beyond its tables.
  EXPECT_GE(base - tables, uint64_t{1920} * 1088 * 3 / 2);
  // 4:4:4 holds twice the samples of 4:2:0, and more than 8 bits take two bytes each.
  EXPECT_EQ(pictures::PictureBytes({1920, 1088, 3, 8}) - tables, 2 * (base - tables));
  EXPECT_EQ(pictures::PictureBytes({1920, 1088, 3, 10}) - tables, 4 * (base - tables));
  // FFmpeg decodes a monochrome picture with grey chroma planes.
  EXPECT_EQ(pictures::PictureBytes({1920, 1088, 0, 8}), base);
  EXPECT_EQ(pictures::BgraBytes(3840, 2160), uint64_t{3840} * 2160 * 4);
}

TEST_F(Budget, ChargesShareTheTotalAndEachAddressShare) {
  Charge a1("10.0.0.1", "decoder"), a2("10.0.0.1", "decoder"), b("10.0.0.2", "decoder"), c("10.0.0.3", "decoder");
  EXPECT_TRUE(a1.Set(30 * kMiB));
  EXPECT_FALSE(a2.Set(20 * kMiB)) << "one address past its share";
  EXPECT_EQ(a2.Held(), 0u);
  EXPECT_TRUE(a2.Set(10 * kMiB));
  EXPECT_TRUE(b.Set(40 * kMiB));
  EXPECT_FALSE(c.Set(30 * kMiB)) << "the total past its limit";
  EXPECT_TRUE(c.Set(20 * kMiB));
  EXPECT_EQ(pictures::HeldBytes(), 100 * kMiB);
  EXPECT_EQ(pictures::HeldBytesOf("10.0.0.1"), 40 * kMiB);
  // A refused growth keeps what was held; a smaller charge gives back at once.
  EXPECT_FALSE(b.Grow(1));
  EXPECT_EQ(b.Held(), 40 * kMiB);
  EXPECT_TRUE(b.Set(5 * kMiB));
  EXPECT_TRUE(c.Grow(20 * kMiB));
  // The three refusals so far (a2, c and b's growth) are each written once.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("of 10.0.0.1 refused"), std::string::npos) << lines[0];
  {
    Charge gone("10.0.0.4", "decoder");
    EXPECT_TRUE(gone.Set(15 * kMiB));
  }
  // gone's 15 MiB came back when it left its scope, so the total is 85 again.
  EXPECT_EQ(pictures::HeldBytes(), 100 * kMiB - 15 * kMiB);
}

TEST_F(Budget, AnIdleRevocableHolderGivesItsChargeUpDownToItsFloor) {
  // fixed is made without the true that marks the other two revocable; the three fill the 100 MiB
  // total.
  Charge idle("10.0.0.1", "decoder", true), busy("10.0.0.2", "decoder", true), fixed("10.0.0.3", "probe");
  ASSERT_TRUE(idle.Set(40 * kMiB));
  ASSERT_TRUE(busy.Set(40 * kMiB));
  ASSERT_TRUE(fixed.Set(20 * kMiB));
  idle.SetFloor(5 * kMiB);
  Charge newcomer("10.0.0.4", "decoder", true);
  // Nobody idle yet: refused, and nobody's charge taken.
  EXPECT_FALSE(newcomer.Set(30 * kMiB));
  EXPECT_FALSE(idle.Revoked());
  // After the sleep only busy is marked as shown, so idle alone counts as an idle holder.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  busy.Shown();
  // Giving all that the idle holder has above its floor would not make room for this.
  EXPECT_FALSE(newcomer.Set(40 * kMiB));
  EXPECT_FALSE(idle.Revoked());
  // 30 fits once idle drops to its 5 floor: 5+40+20+30=95.
  EXPECT_TRUE(newcomer.Set(30 * kMiB));
  EXPECT_TRUE(idle.Revoked());
  EXPECT_FALSE(busy.Revoked());
  EXPECT_EQ(idle.Held(), 5 * kMiB);
  EXPECT_EQ(pictures::HeldBytes(), 95 * kMiB);
  // Asking anew clears the mark.
  EXPECT_TRUE(idle.Set(6 * kMiB));
  EXPECT_FALSE(idle.Revoked());
}

TEST_F(Budget, OnlyTheAddressesOwnIdleHoldersFreeItsShare) {
  Charge mine("10.0.0.1", "decoder", true), other("10.0.0.2", "decoder", true);
  ASSERT_TRUE(mine.Set(35 * kMiB));
  ASSERT_TRUE(other.Set(35 * kMiB));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Charge second("10.0.0.1", "decoder", true);
  EXPECT_TRUE(second.Set(20 * kMiB));
  EXPECT_TRUE(mine.Revoked());
  EXPECT_FALSE(other.Revoked());
}

TEST_F(Budget, ARefusalAskedAgainAndAgainIsWrittenAFewTimesThenCounted) {
  Charge big("10.0.0.1", "decoder");
  // Each try asks for 50 MiB, past the 40 MiB share, so every one of them is refused.
  for (int i = 0; i < 2500; ++i) EXPECT_FALSE(big.Set(50 * kMiB));
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_NE(lines.back().find("(2000 times)"), std::string::npos) << lines.back();
}

}  // namespace
