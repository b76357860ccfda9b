// Reception on a machine without a DNS-SD daemon: the registrations are refused, the
// console says so, and the AirPlay ports serve all the same. (Outside the namespace of
// airplay_reception_test: the bus library keeps the first bus address a process uses.)
#include <gtest/gtest.h>

#include "common/keep_libdbus.h"
#include "common/run_command.h"
#include "zenfa/display/device/DebugLog_testing.h"
#include "zenfa/display/display_harness.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

TEST(AirPlayUnannounced, WithoutADaemonReceptionRunsUnannouncedAndSaysSo) {
  // The desktop pointed the system bus nowhere: no daemon can be reached.
  ASSERT_NE(getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
  display_harness::DebugLogCapture log;
  std::fflush(stdout);
  char path[] = "/tmp/reception-log-XXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(1);
  dup2(file, 1);
  const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  VideoScreen::Start("Group 3", mac, 640, 360, AcceptClosure{}, CaptionClosure{}, "123456");
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string console(8192, '\0');
  console.resize(size_t(std::max<ssize_t>(0, pread(file, console.data(), console.size(), 0))));
  close(file);
  unlink(path);

  EXPECT_TRUE(VideoScreen::HasReceivers());
  EXPECT_NE(console.find("_raop._tcp \"0A1B2C3D4E5F@Group 3\" not announced"), std::string::npos) << console;
  EXPECT_NE(console.find("_airplay._tcp \"Group 3\" not announced"), std::string::npos) << console;
  EXPECT_NE(log.Text().find("_airplay._tcp not announced"), std::string::npos) << log.Text();
  EXPECT_EQ(RunCommand("curl -s --max-time 10 http://127.0.0.1:7000/server-info | /usr/bin/python3 -c "
                       "'import plistlib,sys; print(plistlib.loads(sys.stdin.buffer.read())[\"version\"])'"),
            "110.92\n");
  VideoScreen::Stop();
}

}  // namespace
