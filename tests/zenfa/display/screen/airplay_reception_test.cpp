// Reception started through the display object, seen from the network: both services
// announced to avahi-daemon (in the program's own network namespace) and browsed with
// avahi-browse, the AirPlay ports answering curl, the announcement withdrawn by the
// shell's calls and by a close of the display, every port and record gone after a stop,
// start failures undone, and senders' host names found through avahi-publish.
#include <gtest/gtest.h>

#include "common/avahi_browse.h"
#include "common/keep_libdbus.h"
#include "common/mdns_namespace.h"
#include "common/run_command.h"
#include "zenfa/airplay/dnssd.h"
#include "zenfa/display/device/DebugLog_testing.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/display/screen/ReceiverHooks.h"

#include "win32/win32_testing.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "win32/winsock2.h"

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

using display_harness::WaitFor;

const uint8_t kMac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const char kRaopName[] = "0A1B2C3D4E5F@Group 3";
const unsigned short kAirPlayPorts[] = {7000, 7100, 55556, 55557};

bool Listening(unsigned short port) {
  return !RunCommand("ss -ltnH 'sport = :" + std::to_string(port) + "'").empty();
}

bool AnyAirPlayPortListening() {
  for (unsigned short port : kAirPlayPorts)
    if (Listening(port)) return true;
  return false;
}

std::string ServerInfo() {
  return RunCommand("curl -s --max-time 10 http://127.0.0.1:7000/server-info | /usr/bin/python3 -c "
                    "'import plistlib,sys; print(plistlib.loads(sys.stdin.buffer.read())[\"version\"])'");
}

std::string RedClip() { return display_harness::MakeClip("red_640x360", "color=c=red:s=640x360:r=25"); }

class AirPlayReception : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop points the system bus nowhere; these tests talk to the namespace's.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ProjectionCode.Set("");
    LastCloseTick.Clear();
  }
  void TearDown() override {
    VideoScreen::Stop();
    win32_testing::MapLibrary("dnssd.dll", "");
  }
  std::string Log() { return log_.Text(); }
  static void Start() { VideoScreen::Start("Group 3", kMac, 1920, 1080, AcceptClosure{}, CaptionClosure{}, "123456"); }
  static std::string StartError() {
    try {
      Start();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  display_harness::DebugLogCapture log_;
};

TEST_F(AirPlayReception, StartAnnouncesBothServicesServesAirPlayAndStopLeavesNothing) {
  Start();
  auto raop = WaitForService("_raop._tcp", kRaopName, true);
  ASSERT_TRUE(raop.has_value());
  EXPECT_EQ(raop->port, 5000);
  auto airplay = WaitForService("_airplay._tcp", "Group 3", true);
  ASSERT_TRUE(airplay.has_value());
  EXPECT_EQ(airplay->port, 7000);
  EXPECT_EQ(airplay->txt.at("deviceid"), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(raop->txt.at("pk"), airplay->txt.at("pk"));
  EXPECT_EQ(ServerInfo(), "110.92\n");
  EXPECT_TRUE(Listening(7100));
  const bool firstAlt = Listening(55556);

  VideoScreen::Stop();
  EXPECT_FALSE(WaitForService("_airplay._tcp", "Group 3", false).has_value());
  EXPECT_FALSE(WaitForService("_raop._tcp", kRaopName, false).has_value());
  EXPECT_FALSE(AnyAirPlayPortListening());

  // A second reception announces again under a fresh key and the other alternate port.
  Start();
  auto again = WaitForService("_airplay._tcp", "Group 3", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->txt.at("pk"), airplay->txt.at("pk"));
  EXPECT_NE(Listening(55556), firstAlt);
}

TEST_F(AirPlayReception, TheShellWithdrawsAndRegistersAirPlayUnderTheStoredName) {
  Start();
  ASSERT_TRUE(WaitForService("_airplay._tcp", "Group 3", true).has_value());
  VideoScreen::UnregisterAirPlay();
  EXPECT_FALSE(WaitForService("_airplay._tcp", "Group 3", false).has_value());
  EXPECT_TRUE(WaitForService("_raop._tcp", kRaopName, true).has_value());
  VideoScreen::UnregisterAirPlay();  // twice is harmless

  VideoScreen::RegisterAirPlay("TELVARO-123456");
  EXPECT_TRUE(WaitForService("_airplay._tcp", "Group 3", true).has_value());
  EXPECT_FALSE(WaitForService("_airplay._tcp", "TELVARO-123456", false).has_value());
}

TEST_F(AirPlayReception, AClosedDisplayWithdrawsAirPlayAndKeepsRaop) {
  Start();
  ASSERT_TRUE(WaitForService("_airplay._tcp", "Group 3", true).has_value());
  ASSERT_NE(display_harness::FeedClip("10.0.0.1", "one", RedClip()), nullptr);
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown));
  ASSERT_EQ(display_harness::Xdotool("mousemove 1915 2 click 1"), 0);
  ASSERT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); }));
  EXPECT_FALSE(WaitForService("_airplay._tcp", "Group 3", false).has_value());
  EXPECT_TRUE(WaitForService("_raop._tcp", kRaopName, true).has_value());
  // Reception itself goes on: the shell decides what follows.
  EXPECT_EQ(ServerInfo(), "110.92\n");
}

TEST_F(AirPlayReception, APortInUseFailsTheStartNamingItAndLeavesNothing) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7100);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const std::string error = StartError();
  ::close(holder);
  EXPECT_NE(error.find("7100"), std::string::npos) << error;
  EXPECT_FALSE(VideoScreen::IsRunning());
  EXPECT_FALSE(AnyAirPlayPortListening());
  EXPECT_TRUE(BrowseServices("_raop._tcp").empty());
}

TEST_F(AirPlayReception, WithoutTheDnsSdLibraryTheStartFailsAfterUndoingEverything) {
  win32_testing::MapLibrary("dnssd.dll", "/nonexistent/libdns_sd.so.1");
  EXPECT_EQ(StartError(), "Bonjour服务未启动，请启动该服务");
  EXPECT_FALSE(VideoScreen::IsRunning());
  EXPECT_FALSE(AnyAirPlayPortListening());
  // Nothing was left half-started: the next start with the library works.
  win32_testing::MapLibrary("dnssd.dll", "");
  Start();
  EXPECT_TRUE(WaitForService("_airplay._tcp", "Group 3", true).has_value());
}

TEST_F(AirPlayReception, ASendersChannelIsCaptionedByItsHostNameWhileItStillShowsItsAddress) {
  AvahiPublisher phone({"-a", "phone-1.local", "127.0.0.2"});
  AvahiPublisher pad({"-a", "pad-2.local", "127.0.0.3"});
  char name[64];
  ASSERT_TRUE(WaitFor([&] { return dnssd_lookup_host_name("127.0.0.2", name, sizeof name, 200) == 0; }, 20));
  ASSERT_TRUE(WaitFor([&] { return dnssd_lookup_host_name("127.0.0.3", name, sizeof name, 200) == 0; }, 20));
  Start();

  MediaChannel* channel = display_harness::FeedClip("127.0.0.2", "127.0.0.2", RedClip());
  ASSERT_NE(channel, nullptr);
  StartClientNameLookup("127.0.0.2");
  VideoScreen* s = VideoScreen::Instance();
  EXPECT_TRUE(WaitFor([&] {
    ScreenLock hold(s);
    return channel->caption == "phone-1";
  }, 20));
  EXPECT_NE(Log().find("airplay client name via mDNS PTR: phone-1"), std::string::npos);

  // A caption that is no longer the address is kept.
  MediaChannel* named = display_harness::FeedClip("127.0.0.3", "Group 5", RedClip());
  ASSERT_NE(named, nullptr);
  ClientNameLookupThread("127.0.0.3");
  {
    ScreenLock hold(s);
    EXPECT_EQ(named->caption, "Group 5");
  }
  // A channel that went away is not made again by a late answer.
  {
    ScreenLock hold(s);
    RemoveChannel(s, "127.0.0.3");
  }
  ClientNameLookupThread("127.0.0.3");
  ScreenLock hold(s);
  EXPECT_EQ(s->channels.count("127.0.0.3"), 0u);
}

}  // namespace

int main(int argc, char** argv) { return MdnsTestMain(argc, argv); }
