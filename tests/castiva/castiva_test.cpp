// The Miracast library with the simulated receiver service: transmitters connect over
// the control socket and ffmpeg sends their streams, as a Wi-Fi Display source would.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "castiva/CastivaState.h"
#include "castiva/transmitter.h"
#include "common/pictures/PictureBudget_testing.h"
#include "d3d11/d3d11_testing.h"
#include "win32/win32_testing.h"
#include "winrt/winrt_testing.h"
#include "zenfa/media_test_util.h"

using namespace castiva_test;

namespace {

struct Event {
  int id, event;
  std::string name;
  int width, height;
  bool operator==(const Event& o) const {
    return id == o.id && event == o.event && name == o.name && width == o.width && height == o.height;
  }
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.id << "," << e.event << ",\"" << e.name << "\"," << e.width << "x" << e.height << "}";
}

struct Frame {
  int id;
  ID3D11Texture2D* texture;
  int width, height;
  uint32_t copyStart;  // when its copy into the ring began: its slot and size were chosen
};

std::mutex recorded;
std::vector<Event> events;
std::vector<Frame> frames;
// Runs inside the frame callback, when set (under no lock of the test).
std::function<void(int, ID3D11Texture2D*, int, int)> frameHook;

void OnFrame(int32_t id, ID3D11Texture2D* texture, int32_t width, int32_t height) {
  {
    std::lock_guard<std::mutex> lock(recorded);
    frames.push_back({id, texture, width, height, winrt_testing::LastFrameCopyStartOnThisThread()});
  }
  if (frameHook) frameHook(id, texture, width, height);
}

void OnEvent(int32_t id, int32_t event, const WCHAR* name, int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(recorded);
  events.push_back({id, event, name ? Utf16ToUtf8(name) : "(null)", width, height});
}

std::vector<Event> Events() {
  std::lock_guard<std::mutex> lock(recorded);
  return events;
}
std::vector<Frame> Frames() {
  std::lock_guard<std::mutex> lock(recorded);
  return frames;
}
bool HasEvent(const Event& e) {
  auto all = Events();
  return std::find(all.begin(), all.end(), e) != all.end();
}

ID3D11Device* MakeDevice(UINT flags) {
  ID3D11Device* device = nullptr;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, nullptr, 0, D3D11_SDK_VERSION,
                               &device, nullptr, nullptr)))
    return nullptr;
  ID3D10Multithread* mt = nullptr;
  if (SUCCEEDED(device->QueryInterface(&mt))) {
    mt->SetMultithreadProtected(TRUE);
    mt->Release();
  }
  return device;
}

// The BGRA rows of a texture (read through a staging copy on its device).
std::vector<uint8_t> ReadTexture(ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  ID3D11Device* device = nullptr;
  texture->GetDevice(&device);
  D3D11_TEXTURE2D_DESC sd = desc;
  sd.Usage = D3D11_USAGE_STAGING;
  sd.BindFlags = 0;
  sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  std::vector<uint8_t> out;
  if (SUCCEEDED(device->CreateTexture2D(&sd, nullptr, &staging))) {
    ID3D11DeviceContext* ctx = nullptr;
    device->GetImmediateContext(&ctx);
    ctx->CopyResource(staging, texture);
    D3D11_MAPPED_SUBRESOURCE m;
    if (SUCCEEDED(ctx->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
      out.resize(size_t(desc.Width) * desc.Height * 4);
      for (UINT y = 0; y < desc.Height; y++)
        std::memcpy(out.data() + size_t(y) * desc.Width * 4, static_cast<uint8_t*>(m.pData) + size_t(y) * m.RowPitch,
                    desc.Width * 4);
      ctx->Unmap(staging, 0);
    }
    ctx->Release();
    staging->Release();
  }
  device->Release();
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::shared_ptr<castiva::ReceiverConnection> Record(int id) {
  std::lock_guard<std::mutex> lock(castiva::stateMutex);
  for (auto& [key, r] : castiva::connections)
    if (r->id == id) return r;
  return nullptr;
}

// "Castiva.log" of this process alone: ctest runs each test in a process of its own, at
// the same time, and the log checks must not read another's lines.
class PrivateDataRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/castiva-data.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("PROGRAMDATA", dir, 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};
[[maybe_unused]] ::testing::Environment* const dataRoot = ::testing::AddGlobalTestEnvironment(new PrivateDataRoot);

class CastivaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/castiva-test.XXXXXX";
    runtimeDir_ = mkdtemp(dir);
    setenv("LUMORA_WM_DIR", runtimeDir_.c_str(), 1);
    winrt_testing::Reset();
    win32_testing::ResetClock();
    {
      std::lock_guard<std::mutex> lock(recorded);
      events.clear();
      frames.clear();
    }
    frameHook = nullptr;
    static int counter = 0;
    sink_ = "sink-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    device_ = MakeDevice(D3D11_CREATE_DEVICE_BGRA_SUPPORT);
    ASSERT_NE(device_, nullptr);
    castiva::WriteLog("--- %s", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    logMark_ = ReadAll(castiva::LogPath()).size();
  }
  void TearDown() override {
    CV_Stop();
    frameHook = nullptr;
    win32_testing::ResetClock();
    win32_testing::FailThreadCreation(0);
    winrt_testing::Reset();
    if (device_) device_->Release();
    std::filesystem::remove_all(runtimeDir_);
  }
  int32_t Start() { return CV_Start(Utf8ToUtf16(sink_).c_str(), device_, OnFrame, OnEvent); }
  void StartAdvertising() {
    ASSERT_EQ(Start(), CV_OK);
    ASSERT_TRUE(WaitFor([] { return CV_GetSessionState() != CV_SESSION_IDLE; }));
    ASSERT_EQ(CV_GetSessionState(), CV_SESSION_ADVERTISING) << Log();
  }
  std::string Log() { return ReadAll(castiva::LogPath()).substr(logMark_); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

 public:
  std::string runtimeDir_;
  std::string sink_;
  ID3D11Device* device_ = nullptr;
  size_t logMark_ = 0;
};

TEST_F(CastivaTest, StartAnswersAlreadyRunningNoFrameCallbackAndThreadFailure) {
  // No frame callback: nothing stored, not even the device.
  EXPECT_EQ(CV_Start(u"x", device_, nullptr, OnEvent), CV_ERR_NO_FRAME_CALLBACK);
  EXPECT_EQ(CV_IsRunning(), 0);

  // Either worker's thread failing: 3, nothing running, and a later start works.
  for (int k : {1, 2}) {
    SCOPED_TRACE(k);
    win32_testing::FailThreadCreation(k);
    EXPECT_EQ(Start(), CV_ERR_THREAD_START);
    EXPECT_EQ(CV_IsRunning(), 0);
    win32_testing::FailThreadCreation(0);
  }

  StartAdvertising();
  ID3D11Device* other = MakeDevice(D3D11_CREATE_DEVICE_BGRA_SUPPORT);
  EXPECT_EQ(CV_Start(u"other", other, OnFrame, nullptr), CV_ERR_ALREADY_RUNNING);
  {
    std::lock_guard<std::mutex> lock(castiva::stateMutex);
    EXPECT_EQ(castiva::device, device_);  // the first start's device, name and callbacks stay
    EXPECT_EQ(castiva::friendlyName, Utf8ToUtf16(sink_));
  }
  EXPECT_EQ(castiva::eventCallback.load(), &OnEvent);
  other->Release();
  CV_Stop();
  EXPECT_EQ(CV_IsRunning(), 0);
  EXPECT_EQ(CV_GetSessionState(), CV_SESSION_ADVERTISING);  // the last value stays
  EXPECT_TRUE(LogHas("=== worker start ===")) << Log();
  EXPECT_TRUE(LogHas("=== worker stop ===")) << Log();
}

TEST_F(CastivaTest, EventsInOrderWithIdsFromOneAndAReconnectGetsANewId) {
  StartAdvertising();
  Transmitter pad;
  ASSERT_EQ(pad.Connect(sink_, "Pad", "a4:5e:60:01:02:03"), "OK\n");
  pad.Stream();
  ASSERT_TRUE(WaitFor([] { return Events().size() >= 2; })) << Log();
  auto got = Events();
  EXPECT_EQ(got[0], (Event{1, CV_EVENT_CONNECTED, "Pad", 0, 0}));
  EXPECT_EQ(got[1], (Event{1, CV_EVENT_MEDIA_OPENED, "Pad", 1280, 720}));
  ASSERT_TRUE(WaitFor([] { return Frames().size() >= 3; }));
  pad.Disconnect();
  ASSERT_TRUE(WaitFor([] { return HasEvent({1, CV_EVENT_DISCONNECTED, "Pad", 0, 0}); })) << Log();

  ASSERT_EQ(pad.Connect(sink_, "Pad"), "OK\n");
  ASSERT_TRUE(WaitFor([] { return HasEvent({2, CV_EVENT_CONNECTED, "Pad", 0, 0}); })) << Log();
  EXPECT_EQ(Events().size(), 4u);
  EXPECT_TRUE(LogHas("ConnectionCreated: id=1 name=Pad mac=a4:5e:60:01:02:03")) << Log();
  EXPECT_TRUE(LogHas("MediaSource attached: id=1")) << Log();
  EXPECT_TRUE(LogHas("MediaOpened: id=1 1280x720")) << Log();
  EXPECT_TRUE(LogHas("ring rebuild: id=1 1280x720")) << Log();
  EXPECT_TRUE(LogHas("Disconnected: id=1 name=Pad frames=")) << Log();
  EXPECT_TRUE(LogHas("StartAsync status=0 hr=0x00000000")) << Log();
  EXPECT_TRUE(LogHas("DisconnectAllAndApplySettings status=0 hr=0x00000000")) << Log();
}

TEST_F(CastivaTest, FramesGoToSlotsZeroOneTwoZeroWithFfmpegsOwnPixels) {
  const std::string dir = media_test::FixtureDir("castiva_pixels");
  const std::string clip = dir + "/clip.ts";
  ASSERT_EQ(media_test::Shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=s=1280x720:r=30 -t 1 "
                              "-c:v libx264 -tune zerolatency -pix_fmt yuv420p -g 30 -f mpegts " + clip),
            0);
  const std::string ref = dir + "/ref.bgra";
  ASSERT_EQ(media_test::Shell("ffmpeg -nostdin -loglevel error -i " + clip +
                              " -frames:v 8 -f rawvideo -pix_fmt bgra " + ref),
            0);
  const auto reference = media_test::ReadFile(ref);
  const size_t frameBytes = 1280 * 720 * 4;
  ASSERT_EQ(reference.size(), frameBytes * 8);

  std::vector<std::vector<uint8_t>> seen;
  std::mutex seenMutex;
  frameHook = [&](int, ID3D11Texture2D* texture, int, int) {
    std::lock_guard<std::mutex> lock(seenMutex);
    if (seen.size() < 4) seen.push_back(ReadTexture(texture));
  };
  StartAdvertising();
  Transmitter tx;
  ASSERT_EQ(tx.Connect(sink_, "Clip"), "OK\n");
  tx.ffmpeg.Start({"-re", "-i", clip, "-c", "copy", "-f", "rtp_mpegts", "rtp://127.0.0.1:" + std::to_string(tx.port)});
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen.size() >= 4;
  })) << Log();

  auto got = Frames();
  auto record = Record(1);
  ASSERT_NE(record, nullptr);
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[i].texture, record->textures[i % 3]) << "frame " << i;
  }
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(got[i].width, 1280);
    EXPECT_EQ(got[i].height, 720);
    // The closest of ffmpeg's own first frames, within 3 levels everywhere.
    int best = 256;
    for (int r = 0; r < 8; r++) {
      int worst = 0;
      const uint8_t* a = seen[i].data();
      const uint8_t* b = reference.data() + r * frameBytes;
      for (size_t k = 0; k < frameBytes && worst <= best; k++) worst = std::max(worst, std::abs(int(a[k]) - int(b[k])));
      best = std::min(best, worst);
    }
    EXPECT_LE(best, 3) << "frame " << i;
  }
}

TEST_F(CastivaTest, SizeChangeRebuildsTheRingWithinHalfASecondAndFramesBetweenKeepTheOldSize) {
  StartAdvertising();
  Transmitter tx;
  ASSERT_EQ(tx.Connect(sink_, "Resizer"), "OK\n");
  tx.Stream("1280x720", "1.5");
  ASSERT_TRUE(WaitFor([] { return Frames().size() >= 5; })) << Log();
  tx.ffmpeg.Wait();
  const uint32_t before = winrt_testing::LastNaturalSizeChange();
  tx.Stream("1920x1080", "1.5");
  ASSERT_TRUE(WaitFor([] {
    auto f = Frames();
    return !f.empty() && f.back().width == 1920;
  })) << Log();
  const uint32_t change = winrt_testing::LastNaturalSizeChange();
  ASSERT_NE(change, before);
  auto got = Frames();
  bool large = false;
  for (const auto& f : got) {
    if (f.width == 1920) {
      EXPECT_EQ(f.height, 1080);
      large = true;
      continue;
    }
    EXPECT_FALSE(large) << "a 720p frame after the rebuild";
    EXPECT_EQ(f.height, 720);
    // Frames of the new size before the next check still go out in the old ring. The size
    // is chosen before the frame's copy into its slot, so the copy's own time (a scaled
    // conversion that takes over 100 ms on a loaded machine) does not count.
    if (int32_t(f.copyStart - change) >= 0) EXPECT_LT(f.copyStart - change, 500u + 100u) << "rebuilt too late";
  }
  EXPECT_TRUE(LogHas("ring rebuild: id=1 1920x1080")) << Log();
}

// A ring rebuild that fails part way (the second slot's surface object cannot be made)
// keeps the old ring whole: the frames that follow are handed over in textures of the size
// the callback gives, until a later size check builds the new ring. The clock stands still
// and is moved on by hand, so the test decides when a size check may come.
TEST_F(CastivaTest, AFailedRingRebuildKeepsTheOldRingWhole) {
  std::atomic<int> mismatched{0};
  frameHook = [&](int, ID3D11Texture2D* texture, int width, int height) {
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    if (int(desc.Width) != width || int(desc.Height) != height) ++mismatched;
  };
  StartAdvertising();
  Transmitter tx;
  ASSERT_EQ(tx.Connect(sink_, "Resizer"), "OK\n");
  tx.Stream("1280x720", "1.5");
  ASSERT_TRUE(WaitFor([] { return Frames().size() >= 5; })) << Log();
  tx.ffmpeg.Wait();
  win32_testing::FreezeClock(GetTickCount64() + 1000);  // a size check at the next frame
  winrt_testing::FailSurfaceCreation(2, E_FAIL);
  tx.Stream("1920x1080", "8");
  // Each move of the clock lets one frame check the size; a frame checked and refused its
  // ring is not handed over, so two frames handed over after a move mean the check is done.
  const std::string failed = "CreateDirect3D11SurfaceFromDXGISurface hr=0x80004005";
  size_t moved = Frames().size();
  ASSERT_TRUE(WaitFor([&] {
    if (Frames().size() < moved + 2) return false;
    if (LogHas(failed)) return true;
    win32_testing::AdvanceClock(500);
    moved = Frames().size();
    return false;
  })) << Log();
  EXPECT_FALSE(LogHas("ring rebuild: id=1 1920x1080")) << Log();
  // No size check while the clock stands: the frames go on in the old ring.
  const size_t from = Frames().size();
  ASSERT_TRUE(WaitFor([&] { return Frames().size() >= from + 6; })) << Log();
  win32_testing::AdvanceClock(500);
  ASSERT_TRUE(WaitFor([] { return Frames().back().width == 1920; })) << Log();
  EXPECT_TRUE(LogHas("ring rebuild: id=1 1920x1080")) << Log();
  EXPECT_EQ(mismatched.load(), 0);
  const std::vector<Frame> got = Frames();
  for (size_t i = from; i < from + 6; ++i) EXPECT_EQ(got[i].width, 1280) << "frame " << i;
}

TEST_F(CastivaTest, MutedThenUnmutedInQuickSuccessionLeavesThePlayerUnmuted) {
  StartAdvertising();
  Transmitter tx;
  ASSERT_EQ(tx.Connect(sink_, "Loud"), "OK\n");
  tx.Stream();
  ASSERT_TRUE(WaitFor([] { return winrt_testing::OpenPlayers().size() == 1; }));
  CV_SetMuted(99, 1);  // not connected: ignored
  CV_SetMuted(1, 1);
  ASSERT_TRUE(WaitFor([] {
    auto p = winrt_testing::OpenPlayers();
    return p.size() == 1 && p[0].muted;
  }));
  for (int i = 0; i < 50; i++) {
    CV_SetMuted(1, 1);
    CV_SetMuted(1, 0);
  }
  // Once the queue is empty the last request has been taken; the player shows it once
  // applied, and nothing after it can mute it again.
  ASSERT_TRUE(WaitFor([] {
    bool empty;
    {
      std::lock_guard<std::mutex> lock(castiva::muteMutex);
      empty = castiva::muteQueue.empty();
    }
    auto p = winrt_testing::OpenPlayers();
    return empty && p.size() == 1 && !p[0].muted;
  }));
  EXPECT_FALSE(Record(1)->muted.load());
}

// Set-up failures: what sessionState and the log say.
struct SetupCase {
  const char* name;
  std::function<void(CastivaTest&)> arrange;
  std::function<void(CastivaTest&)> act;
  int32_t state;
  const char* log;
  const char* absent;
};

std::atomic<int> looks{0};
std::atomic<bool> lateLooksCount{false};
std::atomic<int> lateLooks{0};

winrt_testing::StartAnswer Hanging() {
  looks++;
  return {winrt_testing::StartAnswer::Running, 0, S_OK};
}

void HangAndPassTheLimit(CastivaTest&) {
  ASSERT_TRUE(WaitFor([] { return looks >= 2; }));
  win32_testing::AdvanceClock(15000);
}

TEST_F(CastivaTest, SetUpFailuresSetTheSessionStateAndLogWhy) {
  const SetupCase cases[] = {
      {"device without BGRA support",
       [](CastivaTest& t) {
         t.device_->Release();
         t.device_ = MakeDevice(0);
       },
       nullptr, CV_SESSION_FAILED,
       "CreateDirect3D11DeviceFromDXGIDevice hr=0x80070057（传入的设备必须带 D3D11_CREATE_DEVICE_BGRA_SUPPORT）",
       "DisconnectAllAndApplySettings"},
      {"joining the apartment refused: logged and gone past",
       [](CastivaTest&) { winrt_testing::FailApartment(HRESULT(0x80010106u)); }, nullptr, CV_SESSION_ADVERTISING,
       "init_apartment hr=0x80010106（忽略）", "session setup hr="},
      {"settings refused", [](CastivaTest&) { winrt_testing::SetApplySettingsAnswer(3, HRESULT(0x80070005u)); },
       nullptr, CV_SESSION_FAILED, "DisconnectAllAndApplySettings status=3 hr=0x80070005", "StartAsync"},
      {"start failing",
       [](CastivaTest&) {
         winrt_testing::SetStartHook([] {
           return winrt_testing::StartAnswer{winrt_testing::StartAnswer::Failed, 0, E_FAIL};
         });
       },
       nullptr, CV_SESSION_FAILED, "session setup hr=0x80004005 Unspecified error", "StartAsync status"},
      {"start ending with a failure status",
       [](CastivaTest&) {
         winrt_testing::SetStartHook([] {
           return winrt_testing::StartAnswer{winrt_testing::StartAnswer::Completed, 2, HRESULT(0x80070032u)};
         });
       },
       nullptr, CV_SESSION_FAILED, "StartAsync status=2 hr=0x80070032", "超时"},
      {"start hanging 15 s",
       [](CastivaTest&) {
         win32_testing::FreezeClock(GetTickCount64());
         winrt_testing::SetStartHook(Hanging);
       },
       HangAndPassTheLimit, CV_SESSION_FAILED,
       "StartAsync 超时/停机（15s 未返回）：系统 WFD 栈疑似卡死，SSID 不会广播", "StartAsync status"},
      {"start ending in the last poll",
       [](CastivaTest&) {
         win32_testing::FreezeClock(GetTickCount64());
         winrt_testing::SetStartHook([] {
           looks++;
           if (lateLooksCount && ++lateLooks >= 2) return winrt_testing::StartAnswer{};
           return winrt_testing::StartAnswer{winrt_testing::StartAnswer::Running, 0, S_OK};
         });
       },
       [](CastivaTest&) {
         ASSERT_TRUE(WaitFor([] { return looks >= 2; }));
         // The clock passes the limit first: the next look inside the poll still finds
         // the start running, the one after the poll finds it done.
         win32_testing::AdvanceClock(15000);
         lateLooksCount = true;
       },
       CV_SESSION_ADVERTISING, "StartAsync status=0 hr=0x00000000", "超时"},
      {"CV_Stop during a hanging start", [](CastivaTest&) { winrt_testing::SetStartHook(Hanging); },
       [](CastivaTest&) {
         ASSERT_TRUE(WaitFor([] { return looks >= 2; }));
         CV_Stop();
       },
       CV_SESSION_IDLE, "StartAsync 超时/停机（15s 未返回）：系统 WFD 栈疑似卡死，SSID 不会广播", "StartAsync status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    looks = 0;
    lateLooks = 0;
    lateLooksCount = false;
    logMark_ = ReadAll(castiva::LogPath()).size();
    device_->Release();
    device_ = MakeDevice(D3D11_CREATE_DEVICE_BGRA_SUPPORT);
    c.arrange(*this);
    ASSERT_EQ(Start(), CV_OK);
    if (c.act) c.act(*this);
    EXPECT_TRUE(WaitFor([&] { return CV_GetSessionState() == c.state && LogHas(c.log); })) << Log();
    EXPECT_EQ(CV_GetSessionState(), c.state);
    EXPECT_FALSE(LogHas(c.absent)) << Log();
    // A failed session leaves the library started until CV_Stop.
    if (std::string(c.name) != "CV_Stop during a hanging start") EXPECT_EQ(CV_IsRunning(), 1);
    CV_Stop();
    EXPECT_EQ(CV_IsRunning(), 0);
    EXPECT_TRUE(LogHas("=== worker stop ===")) << Log();
    win32_testing::ResetClock();
    winrt_testing::Reset();
  }
}

TEST_F(CastivaTest, StopFinishesWhileAFrameCallbackWaitsForAHostLockWhoseHolderSetsMuted) {
  std::mutex hostLock;
  std::atomic<bool> block{false};
  std::atomic<bool> blocked{false};
  frameHook = [&](int, ID3D11Texture2D*, int, int) {
    if (!block.exchange(false)) return;
    blocked = true;
    std::lock_guard<std::mutex> lock(hostLock);  // as the display's mutex would be taken
  };
  StartAdvertising();
  Transmitter tx;
  ASSERT_EQ(tx.Connect(sink_, "Locked"), "OK\n");
  tx.Stream();
  ASSERT_TRUE(WaitFor([] { return !Frames().empty(); }));

  hostLock.lock();
  block = true;
  ASSERT_TRUE(WaitFor([&] { return blocked.load(); }));
  auto stopping = std::async(std::launch::async, [] { CV_Stop(); });
  // The teardown has begun closing the player, which waits for the blocked callback.
  ASSERT_TRUE(WaitFor([] { return winrt_testing::OpenPlayers().empty(); }));
  auto muting = std::async(std::launch::async, [] { CV_SetMuted(1, 1); });
  const bool muted = muting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  hostLock.unlock();
  const bool stopped = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!muted || !stopped) {
    ADD_FAILURE() << "deadlock: CV_SetMuted " << (muted ? "returned" : "blocked") << ", CV_Stop "
                  << (stopped ? "returned" : "blocked");
    tx.Disconnect();  // no ffmpeg outlives the test
    std::_Exit(1);    // the threads cannot be ended
  }
  EXPECT_EQ(CV_IsRunning(), 0);
}

TEST_F(CastivaTest, RepeatedConnectionEventsLeaveNoPlayerOpenAfterStop) {
  struct Case {
    const char* name;
    bool created, source;
    std::vector<Event> expected;
  };
  const Case cases[] = {
      {"connection reported again", true, false,
       {{1, CV_EVENT_CONNECTED, "Twice", 0, 0}, {1, CV_EVENT_DISCONNECTED, "Twice", 0, 0},
        {2, CV_EVENT_CONNECTED, "Twice", 0, 0}}},
      {"second stream", false, true, {{1, CV_EVENT_CONNECTED, "Twice", 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(recorded);
      events.clear();
    }
    winrt_testing::RepeatConnectionEvents(c.created, c.source);
    StartAdvertising();
    Transmitter tx;
    ASSERT_EQ(tx.Connect(sink_, "Twice"), "OK\n");
    tx.Stream();
    const int lastId = c.created ? 2 : 1;
    ASSERT_TRUE(WaitFor([&] {
      auto r = Record(lastId);
      if (!r) return false;
      std::lock_guard<std::mutex> lock(r->mutex);
      return bool(r->player) && r->frames > 0;
    })) << Log();
    auto got = Events();
    got.erase(std::remove_if(got.begin(), got.end(), [](const Event& e) { return e.event == CV_EVENT_MEDIA_OPENED; }),
              got.end());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(winrt_testing::OpenPlayers().size(), 1u);
    CV_Stop();
    EXPECT_TRUE(winrt_testing::OpenPlayers().empty());
    winrt_testing::RepeatConnectionEvents(false, false);
  }
}

TEST_F(CastivaTest, ChineseTransmitterNameIsWrittenAsUtf8UnderTheCLocale) {
  std::setlocale(LC_ALL, "C");
  StartAdvertising();
  Transmitter tx;
  ASSERT_EQ(tx.Connect(sink_, "教室平板", "a4:5e:60:01:02:03"), "OK\n");
  ASSERT_TRUE(WaitFor([] { return HasEvent({1, CV_EVENT_CONNECTED, "教室平板", 0, 0}); })) << Log();
  tx.Disconnect();
  ASSERT_TRUE(WaitFor([] { return HasEvent({1, CV_EVENT_DISCONNECTED, "教室平板", 0, 0}); })) << Log();
  EXPECT_TRUE(LogHas("ConnectionCreated: id=1 name=教室平板 mac=a4:5e:60:01:02:03")) << Log();
  EXPECT_TRUE(LogHas("Disconnected: id=1 name=教室平板 frames=0")) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("\r\n"), std::string::npos);  // CR LF line ends
}

// The layers' debug lines while it lives.
class DebugLines {
 public:
  DebugLines() {
    win32_testing::SetDebugSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~DebugLines() { win32_testing::SetDebugSink(nullptr); }
  // How many lines hold `text`.
  long Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CastivaTest, GarbageOnTheControlSocketIsRefusedAndTheSinkGoesOn) {
  auto debug = std::make_unique<DebugLines>();
  StartAdvertising();
  const std::string garbage[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "MIRACAST/1\nNAME a\nNAME b\nRTP 127.0.0.1:5004\n\n",
      "MIRACAST/1\nRTP example.com:5004\n\n",
      "MIRACAST/1\nRTP 127.0.0.1:0\n\n",
      "MIRACAST/1\nNAME bad\x01name\nRTP 127.0.0.1:5004\n\n",
      "MIRACAST/1\nNAME x\n\n",
      "MIRACAST/1\nNAME " + std::string(5000, 'A'),
      std::string("MIRACAST/1\nNAME \xff\xfe\nRTP 127.0.0.1:5004\n\n"),
  };
  for (const auto& bytes : garbage) {
    SCOPED_TRACE(bytes.substr(0, 40));
    Control c;
    ASSERT_TRUE(c.Open(sink_));
    EXPECT_EQ(c.Send(bytes).substr(0, 4), "ERR ");
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_GE(debug->Count("refused a transmitter"), 8);
  debug.reset();
  Transmitter tx;
  ASSERT_EQ(tx.Connect(sink_, "After"), "OK\n");
  tx.Stream();
  EXPECT_TRUE(WaitFor([] { return HasEvent({1, CV_EVENT_MEDIA_OPENED, "After", 1280, 720}); })) << Log();
  EXPECT_EQ(CV_GetSessionState(), CV_SESSION_ADVERTISING);
}

TEST_F(CastivaTest, VanishingTransmitterAndUnopenableStreamAreReportedAndTheSinkGoesOn) {
  StartAdvertising();
  {
    Transmitter gone;
    ASSERT_EQ(gone.Connect(sink_, "Gone"), "OK\n");
    gone.Stream();
    ASSERT_TRUE(WaitFor([] { return !Frames().empty(); }));
    winrt_testing::DisconnectTransmitters();  // the link drops under it
    ASSERT_TRUE(WaitFor([] { return HasEvent({1, CV_EVENT_DISCONNECTED, "Gone", 0, 0}); })) << Log();
  }
  Transmitter noise;
  ASSERT_EQ(noise.Connect(sink_, "Noise"), "OK\n");
  castiva_test::SendNoise(noise.port, [] { return HasEvent({2, CV_EVENT_MEDIA_FAILED, "Noise", 0, 0}); });
  EXPECT_TRUE(WaitFor([] { return HasEvent({2, CV_EVENT_MEDIA_FAILED, "Noise", 0, 0}); })) << Log();
  EXPECT_TRUE(LogHas("MediaFailed: id=2 hr=0xc00d36c4")) << Log();
  EXPECT_EQ(CV_IsRunning(), 1);
  EXPECT_EQ(CV_GetSessionState(), CV_SESSION_ADVERTISING);
}

// The stream's port is open to whoever finds it: datagrams from another address than the
// transmitter's (here 127.0.0.2, another host of the loopback network) are never read, so
// no stream of theirs is opened; the transmitter's own stream then plays. A transmitter
// announcing another address of the loopback network sends to it from this machine's
// loopback address, and its stream plays too.
TEST_F(CastivaTest, AStreamFromAnotherAddressThanTheTransmittersIsNeverRead) {
  StartAdvertising();
  Transmitter tx;
  ASSERT_EQ(tx.Connect(sink_, "Pad"), "OK\n");
  Ffmpeg stranger;
  stranger.Start(LiveSource(tx.port, "640x360", "", "127.0.0.2"));
  EXPECT_FALSE(WaitFor([] { return HasEvent({1, CV_EVENT_MEDIA_OPENED, "Pad", 640, 360}) || !Frames().empty(); }, 6000))
      << Log();
  stranger.Stop();
  tx.Stream();
  EXPECT_TRUE(WaitFor([] { return HasEvent({1, CV_EVENT_MEDIA_OPENED, "Pad", 1280, 720}); })) << Log();

  Transmitter other;
  other.host = "127.0.0.5";
  ASSERT_EQ(other.Connect(sink_, "Other", "02:00:00:00:00:08"), "OK\n");
  other.Stream("640x360");
  EXPECT_TRUE(WaitFor([] { return HasEvent({2, CV_EVENT_MEDIA_OPENED, "Other", 640, 360}); })) << Log();
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// A transmitter says its hello as soon as it connects. Of connections that say nothing the
// sink keeps a few, each until its 5 s are up, and closes the rest at once: sixty of them
// cost neither sixty threads nor the sink, and once they are gone a transmitter is served.
TEST_F(CastivaTest, ConnectionsThatSayNoHelloAreKeptOnlyAFewAtATime) {
  auto debug = std::make_unique<DebugLines>();
  StartAdvertising();
  const int before = ThreadCount();
  std::vector<std::unique_ptr<Control>> silent;
  for (int i = 0; i < 60; ++i) {
    silent.push_back(std::make_unique<Control>());
    ASSERT_TRUE(silent.back()->Open(sink_));
  }
  const int during = ThreadCount();
  size_t closed = 0;
  // Those closed at once are closed well within the 5 s the kept ones wait.
  WaitFor([&] {
    closed = std::count_if(silent.begin(), silent.end(), [](const auto& c) { return c->ClosedBySink(); });
    return closed >= 52;
  }, 3000);
  EXPECT_GE(closed, 52u);
  EXPECT_LE(during, before + 8 + 2) << "threads before " << before;
  EXPECT_GT(debug->Count("closed a connection at once"), 0);
  debug.reset();
  silent.clear();
  Transmitter tx;
  ASSERT_TRUE(WaitFor([&] { return tx.Connect(sink_, "After") == "OK\n"; })) << Log();
  tx.Stream();
  EXPECT_TRUE(WaitFor([] { return HasEvent({1, CV_EVENT_MEDIA_OPENED, "After", 1280, 720}); })) << Log();
}

// The ring's three textures are made at the stream's natural size. A size above the
// display's side bound, or a ring that does not fit its transmitter's share of the picture
// budget, gets none: one line in the log however many frames ask again and nothing handed
// to the host, while another transmitter's ring is made and its frames go on.
TEST_F(CastivaTest, ARingAboveTheSideBoundOrBeyondItsShareIsRefusedOnceAndOthersGoOn) {
  StartAdvertising();
  // A share holds one ring of 1280 x 720.
  pictures::testing::SetLimits(pictures::kTotalBytes, 3 * pictures::BgraBytes(1280, 720), pictures::kIdleMs);
  struct Case {
    int width, height;
    std::string share;
    std::string reason;  // after "ring refused: id=N WxH"; none: the ring is made
    int delivered;
  };
  const Case cases[] = {
      {3856, 64, "02:00:00:00:00:01", " (sides up to 3840)", 0},
      {1920, 1080, "02:00:00:00:00:02", " (no room in the picture budget)", 0},
      {1280, 720, "02:00:00:00:00:03", "", 3},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto record = std::make_shared<castiva::ReceiverConnection>();
    record->id = ++id;
    record->share = c.share;
    castiva::MediaPlayer player;
    winrt_testing::SetDecodedFrame(player, c.width, c.height);
    for (int k = 0; k < 3; ++k) castiva::OnVideoFrameAvailable(record, player);
    const std::string line = std::string(c.reason.empty() ? "ring rebuild" : "ring refused") + ": id=" +
                             std::to_string(id) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                             c.reason;
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << log;
    const auto got = Frames();
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const Frame& f) { return f.id == id; }), c.delivered);
  }
  pictures::testing::RestoreLimits();
}

TEST_F(CastivaTest, TheSharedLibraryExportsExactlyTheFiveFunctions) {
  const std::string out =
      media_test::Capture(std::string("nm -D --defined-only ") + LUMORA_BIN_DIR + "/libCastiva.so");
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string address, type, name;
  while (lines >> address >> type >> name) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"CV_GetSessionState", "CV_IsRunning", "CV_SetMuted", "CV_Start", "CV_Stop"}));
}

}  // namespace
