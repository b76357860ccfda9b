// The capture preview under its own X server: the root window is coloured with xsetroot
// and the preview bitmap must show that colour, at the screen's size also after xrandr
// changed it; frames that pile up while the UI thread is busy reach it as one (the
// newest), and nothing is drawn after a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/screen_size.h"
#include "fmx/controls.h"
#include "fmx/forms.h"
#include "platform/fmx/form_probe.h"
#include "zenfa/streaming/WgcCapture.h"

namespace {

[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

// A pixel away from the centre, where the X server parks the pointer that the capture
// draws in.
uint32_t ScreenPixel(TImage* image) {
  TBitmap* b = image->Bitmap();
  if (b->IsEmpty()) return 0;
  TBitmapData d;
  if (!b->Map(TMapAccess::Read, d)) return 0;
  uint32_t c = d.GetPixel(d.Width / 4, d.Height / 4);
  b->Unmap(d);
  return c;
}

void SetRoot(const char* colour) { ASSERT_EQ(RunTool({"xsetroot", "-solid", colour}), 0); }

struct PreviewTest : FormsTest {
  void TearDown() override {
    StopWgcCapture();
    FormsTest::TearDown();
  }
};

TEST_F(PreviewTest, BitmapShowsTheScreenColour) {
  TForm form(nullptr);
  auto* image = new TImage(&form);
  SetRoot("#ff0000");
  StartWgcCapture(image);
  ASSERT_TRUE(IsWgcCaptureRunning());
  ASSERT_TRUE(PumpUntil([&] { return Near(ScreenPixel(image) & 0xFFFFFF, 0xFF0000); }, 30000))
      << std::hex << ScreenPixel(image);
  EXPECT_EQ(ScreenPixel(image) >> 24, 0xFFu);  // opaque, as a screen is
  EXPECT_EQ(image->Bitmap()->Width(), 1920);
  EXPECT_EQ(image->Bitmap()->Height(), 1080);
  SetRoot("#00c0ff");
  EXPECT_TRUE(PumpUntil([&] { return Near(ScreenPixel(image) & 0xFFFFFF, 0x00C0FF); }, 30000)) << std::hex << ScreenPixel(image);
}

// The screen changes size while the preview runs: the bitmap takes the new size on the
// next frame and shows the new screen, smaller and larger again.
TEST_F(PreviewTest, BitmapFollowsTheScreensSize) {
  struct Restore {
    ~Restore() { screen_size::Set(1920, 1080); }
  } restore;
  TForm form(nullptr);
  auto* image = new TImage(&form);
  SetRoot("#ff0000");
  StartWgcCapture(image);
  ASSERT_TRUE(PumpUntil([&] { return Near(ScreenPixel(image) & 0xFFFFFF, 0xFF0000); }, 30000));
  const struct {
    int width, height;
    const char* colour;
    uint32_t rgb;
  } sizes[] = {{1280, 720, "#00c0ff", 0x00C0FF}, {1920, 1080, "#40ff40", 0x40FF40}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.colour);
    ASSERT_TRUE(screen_size::Set(size.width, size.height));
    SetRoot(size.colour);
    EXPECT_TRUE(PumpUntil(
        [&] {
          return image->Bitmap()->Width() == size.width && image->Bitmap()->Height() == size.height &&
                 Near(ScreenPixel(image) & 0xFFFFFF, size.rgb);
        },
        30000))
        << image->Bitmap()->Width() << "x" << image->Bitmap()->Height() << " " << std::hex << ScreenPixel(image);
  }
  EXPECT_TRUE(IsWgcCaptureRunning());
}

TEST_F(PreviewTest, StartsOnceStopsTwiceAndNeedsAnImage) {
  StartWgcCapture(nullptr);
  EXPECT_FALSE(IsWgcCaptureRunning());
  TForm form(nullptr);
  auto* first = new TImage(&form);
  auto* second = new TImage(&form);
  StartWgcCapture(first);
  StartWgcCapture(second);  // already running: the first image keeps the preview
  ASSERT_TRUE(PumpUntil([&] { return !first->Bitmap()->IsEmpty(); }, 30000));
  EXPECT_TRUE(second->Bitmap()->IsEmpty());
  StopWgcCapture();
  StopWgcCapture();
  EXPECT_FALSE(IsWgcCaptureRunning());
}

// While the UI thread does not run its loop, frames keep coming; when it runs again it
// draws once, not once per frame, and after a stop it draws nothing more.
TEST_F(PreviewTest, BusyUiThreadGetsOnlyTheNewestFrameAndNothingAfterStop) {
  TForm form(nullptr);
  auto* image = new TImage(&form);
  std::atomic<int> changes{0};
  image->Bitmap()->OnChange = [&](TObject*) { ++changes; };
  SetRoot("#204060");
  StartWgcCapture(image);
  ASSERT_TRUE(PumpUntil([&] { return changes > 0; }, 30000));
  PumpUntil([] { return false; }, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the UI thread is busy: about 45 frames arrive
  int before = changes;
  Application->ProcessMessages();
  int drawn = changes - before;
  EXPECT_GE(drawn, 1);
  EXPECT_LE(drawn, 2);  // one frame: at most a resize and the pixels

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // another frame waits
  StopWgcCapture();
  before = changes;
  PumpUntil([] { return false; }, 500);
  EXPECT_EQ(changes, before);
}

}  // namespace
