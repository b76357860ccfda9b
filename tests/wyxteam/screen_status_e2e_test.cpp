// The classroom host's screen statuses steering the real Zenfa, started beside a
// companion window (tools/wmsg listen as the group client's overlay): its RTSP screen
// server read by ffprobe while this group is the source, gone once it is not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "screen_status_fixture.h"

namespace {

// The codec of the video that ffprobe reads from Zenfa's RTSP server, or its error.
// The server starts and stops just after Zenfa's answer, so callers wait for it.
std::string Probe() {
  std::string cmd = "ffprobe -v error -rtsp_transport tcp -timeout 20000000 -select_streams v:0 "
                    "-show_entries stream=codec_name -of csv=p=0 rtsp://127.0.0.1:8554/live.sdp 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class ScreenStatusWithZenfa : public ScreenStatus {
 protected:
  // Zenfa readies GStreamer from its start and starts the server once it is ready, and
  // the group client asks whether the server is live 3 s after it turned it on. An
  // installed Zenfa finds its plug-in registry in the user's cache folder; the fixture
  // gives every test a cache folder of its own, so each Zenfa would scan every plug-in from
  // scratch first (2 s on a quiet machine, 4 to 8 s under load) and the server might not be
  // live yet when asked. These Zenfas share one registry in the build folder instead, built
  // by gst-inspect-1.0 before the first of them starts.
  static void SetUpTestSuite() {
    ScreenStatus::SetUpTestSuite();
    setenv("GST_REGISTRY_1_0", kGstRegistry.c_str(), 1);
    registryBuilt_ = std::system("timeout 300 gst-inspect-1.0 fakesink >/dev/null 2>&1") == 0;
  }
  static void TearDownTestSuite() {
    unsetenv("GST_REGISTRY_1_0");
    ScreenStatus::TearDownTestSuite();
  }
  void SetUp() override {
    ScreenStatus::SetUp();
    ASSERT_TRUE(registryBuilt_ && std::filesystem::exists(kGstRegistry)) << kGstRegistry;
    // No session bus: libdbus would fork to start one inside the sanitized Zenfa.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
    // Without its companion's window, Zenfa closes itself.
    companion_ = std::make_unique<FakeZenfa>(std::vector<std::string>{"--reply", "1"}, "FMTTeamMainForm",
                                             "TeamMainForm");
  }
  void TearDown() override {
    MainDm.reset();
    zenfa_process_.reset();
    companion_.reset();
    ScreenStatus::TearDown();
  }
  void StartZenfa() {
    zenfa_process_ = std::make_unique<ChildProcess>(std::vector<std::string>{std::string(LUMORA_BIN_DIR) + "/Zenfa"});
    ASSERT_TRUE(Eventually([] { return FindWindowW(u"FMTZenfaForm", u"ZenfaForm") != nullptr; }, 60000));
  }

  static inline const std::string kGstRegistry = std::string(LUMORA_BINARY_DIR) + "/screen-status-gst-registry.bin";
  static inline bool registryBuilt_ = false;
  std::unique_ptr<FakeZenfa> companion_;
  std::unique_ptr<ChildProcess> zenfa_process_;
};

TEST_F(ScreenStatusWithZenfa, SyncSourceServesItsScreenAndStopEndsIt) {
  StartZenfa();
  Connect(7);
  PushStatus(Status(SM_SYNC, {7}));
  ASSERT_TRUE(LogHas("SetZenfaServer(1) 已发送到 Zenfa, Res=1", 60000)) << Log();
  EXPECT_TRUE(Eventually([] { return Probe().substr(0, 4) == "h264"; }, 60000)) << Probe();
  EXPECT_TRUE(LogHas("RTSP 服务器回查: Zenfa 直播状态=1")) << Log();

  PushStatus(Status(SM_STOP, {}));
  ASSERT_TRUE(LogHas("SetZenfaServer(0) 已发送到 Zenfa, Res=1", 60000)) << Log();
  EXPECT_TRUE(Eventually([] { return Probe().substr(0, 4) != "h264"; }, 60000));
}

TEST_F(ScreenStatusWithZenfa, StatusWaitsForZenfaToStartAndReceivingTurnsTheServerOff) {
  Connect(7);
  // Zenfa is not running yet: the status waits for it.
  PushStatus(Status(SM_PUBLISH, {7}));
  ASSERT_TRUE(LogHas("到达时 Zenfa 窗口未找到"));
  StartZenfa();
  ASSERT_TRUE(LogHas("SetZenfaServer(1) 已发送到 Zenfa, Res=1", 60000)) << Log();
  EXPECT_TRUE(LogHas("重试第"));
  EXPECT_TRUE(Eventually([] { return Probe().substr(0, 4) == "h264"; }, 60000)) << Probe();
  // Another group becomes the source: this group's server goes off.
  PushStatus(Status(SM_SYNC, {6}));
  ASSERT_TRUE(LogHas("SetZenfaServer(0) 已发送到 Zenfa, Res=1", 60000)) << Log();
  EXPECT_TRUE(Eventually([] { return Probe().substr(0, 4) != "h264"; }, 60000));
  EXPECT_TRUE(LogHas("SM_SYNC: 本机是接收端，拉流源=10.0.0.6"));
}

}  // namespace
