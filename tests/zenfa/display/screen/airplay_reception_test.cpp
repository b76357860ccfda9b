// Reception started through the display object, seen from the network: both services
// announced to avahi-daemon (in the program's own network namespace) and browsed with
// avahi-browse, the RAOP server answering a python3 RTSP client and the AirPlay ports
// answering curl, the announcement withdrawn by the shell's calls and by a close of the
// display, which also closes the senders' connections, every port and record gone after a
// stop, start failures undone, and senders' host names found through avahi-publish.
#include <gtest/gtest.h>

#include "common/avahi_browse.h"
#include "common/keep_libdbus.h"
#include "common/mdns_namespace.h"
#include "common/raop_info.h"
#include "common/run_command.h"
#include "zenfa/airplay/dnssd.h"
#include "zenfa/display/device/DebugLog_testing.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/display/screen/ReceiverHooks.h"

#include "win32/win32_testing.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include <poll.h>

#include "win32/winsock2.h"

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

using display_harness::WaitFor;

const uint8_t kMac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const char kRaopName[] = "0A1B2C3D4E5F@Group 3";
const unsigned short kReceptionPorts[] = {5000, 7000, 7100, 55556, 55557};

bool Listening(unsigned short port) {
  return !RunCommand("ss -ltnH 'sport = :" + std::to_string(port) + "'").empty();
}

bool AnyReceptionPortListening() {
  for (unsigned short port : kReceptionPorts)
    if (Listening(port)) return true;
  return false;
}

// A sender's connection to a port of reception: one request sent and answered (none for
// an empty request: connected only), then left open until the server closes it.
class SenderConnection {
 public:
  SenderConnection(unsigned short port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    answered_ = request.empty() ||
                (::send(fd_, static_cast<const void*>(request.data()), request.size(), MSG_NOSIGNAL) ==
                     ssize_t(request.size()) &&
                 Read(10000) > 0);
  }
  ~SenderConnection() { ::close(fd_); }
  bool Answered() const { return answered_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, static_cast<const void*>(bytes.data()), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Whether the server closed the connection within 10 s.
  bool ClosedByServer() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = Read(1000);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }

 private:
  // Waits up to `ms` for bytes: their count, 0 at the end of the stream, -1 for none.
  ssize_t Read(int ms) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, ms) != 1) return -1;
    char bytes[4096];
    return ::recv(fd_, static_cast<void*>(bytes), sizeof bytes, 0);
  }
  int fd_;
  bool answered_ = false;
};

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
  // An odd size: the RAOP server reports it as given, the display rounds it.
  static void Start() { VideoScreen::Start("Group 3", kMac, 1921, 1081, AcceptClosure{}, CaptionClosure{}, "123456"); }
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
  EXPECT_EQ(RaopInfo(), raop->txt.at("pk") + " 1921 1081\n");
  EXPECT_TRUE(Listening(7100));
  const bool firstAlt = Listening(55556);

  VideoScreen::Stop();
  EXPECT_FALSE(WaitForService("_airplay._tcp", "Group 3", false).has_value());
  EXPECT_FALSE(WaitForService("_raop._tcp", kRaopName, false).has_value());
  EXPECT_FALSE(AnyReceptionPortListening());

  // A second reception announces again under a fresh key and the other alternate port.
  Start();
  auto again = WaitForService("_airplay._tcp", "Group 3", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->txt.at("pk"), airplay->txt.at("pk"));
  EXPECT_NE(Listening(55556), firstAlt);
}

// The servers' threads wait up to 1 s for their sockets; a stop wakes them instead of
// waiting that out (reception stopped and started over takes no seconds). Half a second
// bounds the stop while senders are connected to every port, one of them in the middle of
// an interleaved frame, leaving a loaded machine room.
TEST_F(AirPlayReception, StopWithSendersOnEveryPortReturnsWithinHalfTheServersWait) {
  Start();
  ASSERT_TRUE(WaitForService("_raop._tcp", kRaopName, true).has_value());
  SenderConnection raopSender(5000, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  SenderConnection airplaySender(7000, "GET /server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  SenderConnection inFrame(5000, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  SenderConnection mirrorSender(7100, "");
  SenderConnection altSender(Listening(55556) ? 55556 : 55557, "");
  ASSERT_TRUE(raopSender.Answered());
  ASSERT_TRUE(airplaySender.Answered());
  ASSERT_TRUE(inFrame.Answered());
  ASSERT_TRUE(mirrorSender.Answered());
  ASSERT_TRUE(altSender.Answered());
  ASSERT_TRUE(inFrame.Send(std::string("$\0\0\x10", 4) + "abc"));  // 13 bytes of the frame never come
  const auto start = std::chrono::steady_clock::now();
  VideoScreen::Stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
  for (SenderConnection* sender : {&raopSender, &airplaySender, &inFrame, &mirrorSender, &altSender})
    EXPECT_TRUE(sender->ClosedByServer());
  EXPECT_FALSE(AnyReceptionPortListening());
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
  SenderConnection raopSender(5000, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  SenderConnection airplaySender(7000, "GET /server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(raopSender.Answered());
  ASSERT_TRUE(airplaySender.Answered());
  ASSERT_EQ(display_harness::Xdotool("mousemove 1915 2 click 1"), 0);
  ASSERT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); }));
  // The close ends every sender's connection.
  EXPECT_TRUE(raopSender.ClosedByServer());
  EXPECT_TRUE(airplaySender.ClosedByServer());
  EXPECT_FALSE(WaitForService("_airplay._tcp", "Group 3", false).has_value());
  EXPECT_TRUE(WaitForService("_raop._tcp", kRaopName, true).has_value());
  // Reception itself goes on: the shell decides what follows.
  EXPECT_EQ(ServerInfo(), "110.92\n");
  EXPECT_NE(RaopInfo(), "");
}

TEST_F(AirPlayReception, APortInUseFailsTheStartNamingItAndLeavesNothing) {
  // The RAOP port (nothing started yet), the AirPlay port (the RAOP server started) and
  // the mirroring port (the RAOP server and part of the AirPlay service started).
  for (unsigned short port : {5000, 7000, 7100}) {
    SCOPED_TRACE(port);
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    const std::string error = StartError();
    ::close(holder);
    EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
    EXPECT_FALSE(VideoScreen::IsRunning());
    EXPECT_FALSE(AnyReceptionPortListening());
    EXPECT_TRUE(BrowseServices("_raop._tcp").empty());
  }
  // Nothing was left half-started: the next start works.
  Start();
  EXPECT_NE(RaopInfo(), "");
}

TEST_F(AirPlayReception, WithoutTheDnsSdLibraryTheStartFailsAfterUndoingEverything) {
  win32_testing::MapLibrary("dnssd.dll", "/nonexistent/libdns_sd.so.1");
  EXPECT_EQ(StartError(), "Bonjour服务未启动，请启动该服务");
  EXPECT_FALSE(VideoScreen::IsRunning());
  EXPECT_FALSE(AnyReceptionPortListening());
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

  // The look-up of the second sender answers: a channel still captioned by its address
  // takes the name.
  const auto answers = [&] {
    return dnssd_lookup_host_name("127.0.0.3", name, sizeof name, 2000) == 0 && std::string(name) == "pad-2";
  };
  MediaChannel* named = display_harness::FeedClip("127.0.0.3", "127.0.0.3", RedClip());
  ASSERT_NE(named, nullptr);
  ClientNameLookupThread("127.0.0.3");
  {
    ScreenLock hold(s);
    ASSERT_EQ(named->caption, "pad-2");
    // A caption that is no longer the address...
    named->caption = "Group 5";
  }
  // ... is kept, although the look-up answers.
  ASSERT_TRUE(answers());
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
  ASSERT_TRUE(answers());
  ClientNameLookupThread("127.0.0.3");
  ScreenLock hold(s);
  EXPECT_EQ(s->channels.count("127.0.0.3"), 0u);
}

}  // namespace

int main(int argc, char** argv) { return MdnsTestMain(argc, argv); }
