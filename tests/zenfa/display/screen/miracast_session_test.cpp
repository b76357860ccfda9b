// Miracast sessions on the display: the running VideoScreen starts the Miracast library
// on its renderer's device; transmitters connect to the simulated receiver service and
// ffmpeg sends their streams. Tiles are read from the channel map and the X server,
// clicks sent by xdotool.
#include <gtest/gtest.h>

#include "castiva/CastivaState.h"
#include "winrt/winrt_testing.h"
#include "castiva/transmitter.h"
#include "win32/win32_testing.h"
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/display/screen/MiracastSessions.h"

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("960x540"));

using castiva_test::Transmitter;
using display_harness::WaitFor;
using display_harness::Xdotool;

const uint8_t kMac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x61};

struct Tile {
  std::string caption;
  int32_t miracastId;
  bool picture;
  ChannelRect rect;
  bool selected;
};

// The channels by key, read under the display's mutex.
std::map<std::string, Tile> Tiles() {
  std::map<std::string, Tile> out;
  ScreenUse use;
  if (!use) return out;
  ScreenLock hold(use.get());
  for (auto& [key, c] : use.get()->channels)
    out[key] = {c->caption, c->miracastId, c->miracastTexture != nullptr, c->rect, c.get() == use.get()->selected};
  return out;
}

// The IsMuted of a connection's player; -1 while it has none.
int Muted(int id) {
  std::shared_ptr<castiva::ReceiverConnection> record;
  {
    std::lock_guard<std::mutex> lock(castiva::stateMutex);
    for (auto& [key, r] : castiva::connections)
      if (r->id == id) record = r;
  }
  if (!record) return -1;
  std::lock_guard<std::mutex> lock(record->mutex);
  return record->player ? int(record->player.IsMuted()) : -1;
}

// True once the player of a connection has ended its stream (here: failed to open it).
bool StreamEnded(int id) {
  std::shared_ptr<castiva::ReceiverConnection> record;
  {
    std::lock_guard<std::mutex> lock(castiva::stateMutex);
    for (auto& [key, r] : castiva::connections)
      if (r->id == id) record = r;
  }
  if (!record) return false;
  std::lock_guard<std::mutex> lock(record->mutex);
  return record->player && winrt_testing::PlayerFinished(record->player);
}

class MiracastSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LastCloseTick.Clear();
    static int n = 0;
    name_ = "Zenfa-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    VideoScreen::Start(name_.c_str(), kMac, 960, 540, {}, {}, "123456");
    ASSERT_TRUE(VideoScreen::Instance() && VideoScreen::Instance()->miracastRunning);
    ASSERT_TRUE(WaitFor([] { return CV_GetSessionState() == CV_SESSION_ADVERTISING; }));
  }
  void TearDown() override {
    VideoScreen::Stop();
    win32_testing::ResetClock();
    MiracastKeys.clear();
  }
  std::string name_;
};

TEST_F(MiracastSessionTest, TransmittersBecomeTilesNamedAfterThemOnlyTheSelectedHeardAndAClickMovesThat) {
  Transmitter first, second;
  ASSERT_EQ(first.Connect(name_, "Pad"), "OK\n");
  first.Stream();
  ASSERT_TRUE(WaitFor([] { return Tiles().count("Pad#1") && Tiles()["Pad#1"].picture; }));
  ASSERT_EQ(second.Connect(name_, "Pad"), "OK\n");
  second.Stream();
  ASSERT_TRUE(WaitFor([] {
    auto t = Tiles();
    return t.count("Pad#2") && t["Pad#2"].picture && t["Pad#1"].rect.w > 0 && t["Pad#2"].rect.w > 0;
  }));
  auto tiles = Tiles();
  EXPECT_EQ(tiles["Pad#1"].caption, "Pad");
  EXPECT_EQ(tiles["Pad#2"].caption, "Pad (2)");
  EXPECT_EQ(tiles["Pad#2"].miracastId, 2);
  EXPECT_TRUE(WaitFor(display_harness::DisplayShown));

  // The first tile came first and is selected: only its connection is heard.
  EXPECT_TRUE(tiles["Pad#1"].selected);
  EXPECT_TRUE(WaitFor([] { return Muted(1) == 0 && Muted(2) == 1; })) << Muted(1) << " " << Muted(2);

  const ChannelRect r = tiles["Pad#2"].rect;
  ASSERT_EQ(Xdotool("mousemove " + std::to_string(r.x + r.w / 2) + " " + std::to_string(r.y + r.h / 2) + " click 1"), 0);
  EXPECT_TRUE(WaitFor([] { return Tiles()["Pad#2"].selected; }));
  EXPECT_TRUE(WaitFor([] { return Muted(1) == 1 && Muted(2) == 0; })) << Muted(1) << " " << Muted(2);

  // The selected transmitter leaves: its tile goes and the other is selected and heard.
  second.Disconnect();
  EXPECT_TRUE(WaitFor([] {
    auto t = Tiles();
    return !t.count("Pad#2") && t.count("Pad#1") && t["Pad#1"].selected;
  }));
  EXPECT_TRUE(WaitFor([] { return Muted(1) == 0; }));
}

TEST_F(MiracastSessionTest, WatchdogRemovesASilentTileAndTheNextFrameBringsItBackUnderItsKey) {
  Transmitter pad;
  ASSERT_EQ(pad.Connect(name_, "Pad"), "OK\n");
  pad.Stream();
  ASSERT_TRUE(WaitFor([] { return Tiles().count("Pad#1") && Tiles()["Pad#1"].picture; }));
  pad.ffmpeg.Stop();
  // What the player still had queued is shown first: the frames end once no new one
  // came for a while (a frame waits for the display's mutex while a pass draws).
  DWORD last = 0, same = GetTickCount();
  ASSERT_TRUE(WaitFor([&] {
    ScreenUse use;
    ScreenLock hold(use.get());
    auto it = use.get()->channels.find("Pad#1");
    const DWORD tick = it == use.get()->channels.end() ? 0 : it->second->lastFrameTick;
    if (tick != last) {
      last = tick;
      same = GetTickCount();
    }
    return GetTickCount() - same > 3000;
  }, 120));
  // Ten seconds without a frame, by the clock of the display.
  win32_testing::SetClockOffset(11000);
  EXPECT_TRUE(WaitFor([] { return Tiles().empty(); }));
  {
    ScreenUse use;
    ScreenLock hold(use.get());
    EXPECT_EQ(MiracastKeys[1], "Pad#1");  // the key outlives the tile
  }
  pad.Stream();
  EXPECT_TRUE(WaitFor([] { return Tiles().count("Pad#1") && Tiles()["Pad#1"].picture; }));
  EXPECT_EQ(Tiles()["Pad#1"].caption, "Miracast#1");  // made again without the name
  EXPECT_EQ(Tiles().size(), 1u);
}

TEST_F(MiracastSessionTest, FramesBeforeALateConnectEventMakeOneTileMovedToTheNamedKey) {
  ID3D11Device* device = D3D11Render::GetDevice();
  ASSERT_NE(device, nullptr);
  D3D11_TEXTURE2D_DESC d{};
  d.Width = 64;
  d.Height = 36;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  ID3D11Texture2D* texture = nullptr;
  ASSERT_TRUE(SUCCEEDED(device->CreateTexture2D(&d, nullptr, &texture)));

  OnMiracastFrame(7, texture, 64, 36);
  OnMiracastFrame(7, texture, 64, 36);
  ASSERT_EQ(Tiles().count("Miracast#7#7"), 1u);
  EXPECT_EQ(Tiles()["Miracast#7#7"].caption, "Miracast#7");
  OnMiracastEvent(7, CV_EVENT_CONNECTED, u"Late", 0, 0);
  auto tiles = Tiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles.begin()->first, "Late#7");
  EXPECT_EQ(tiles.begin()->second.caption, "Late");
  EXPECT_TRUE(tiles.begin()->second.picture);

  // Events of ids without a key, or out of range, change nothing.
  OnMiracastEvent(8, CV_EVENT_DISCONNECTED, u"x", 0, 0);
  OnMiracastEvent(7, 9, u"x", 0, 0);
  OnMiracastFrame(7, nullptr, 64, 36);
  EXPECT_EQ(Tiles().size(), 1u);
  OnMiracastEvent(7, CV_EVENT_DISCONNECTED, u"Late", 0, 0);
  EXPECT_TRUE(Tiles().empty());
  texture->Release();
}

TEST_F(MiracastSessionTest, GarbageAndAStreamThatCannotOpenLeaveTheDisplayRunning) {
  castiva_test::Control garbage;
  ASSERT_TRUE(garbage.Open(name_));
  EXPECT_EQ(garbage.Send("GET / HTTP/1.1\r\n\r\n").substr(0, 4), "ERR ");
  Transmitter noise;
  ASSERT_EQ(noise.Connect(name_, "Noise"), "OK\n");
  ASSERT_TRUE(WaitFor([] { return Tiles().count("Noise#1") == 1; }));
  castiva_test::SendNoise(noise.port, [] { return StreamEnded(1); });
  ASSERT_TRUE(WaitFor([] { return StreamEnded(1); }));
  // The failed stream leaves its tile (without a picture) until the disconnect.
  auto tiles = Tiles();
  EXPECT_EQ(tiles.count("Noise#1"), 1u);
  EXPECT_FALSE(tiles["Noise#1"].picture);
  noise.Disconnect();
  EXPECT_TRUE(WaitFor([] { return Tiles().empty(); }));
  // The display and the sink go on: a transmitter after them is shown.
  Transmitter pad;
  ASSERT_EQ(pad.Connect(name_, "Pad"), "OK\n");
  pad.Stream();
  EXPECT_TRUE(WaitFor([] { return Tiles().count("Pad#2") && Tiles()["Pad#2"].picture; }));
  EXPECT_EQ(CV_GetSessionState(), CV_SESSION_ADVERTISING);
}

}  // namespace
