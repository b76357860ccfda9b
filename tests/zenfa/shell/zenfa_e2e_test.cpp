// Zenfa as a whole program under a private X server, driven by tools/wmsg: the command
// tables, the status notification, the single instance and the "/pro" hand-over, the
// companion watch, the crash log and the clean-up of old logs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <utility>
#include <thread>

#include "winrt/miracast_wire.h"
#include "zenfa/shell/ProjectionCode.h"
#include "zenfa/shell/zenfa_process.h"
#include "zenfa/streaming/RtspServer.h"
#include "zenfa/streaming/streaming_test_util.h"

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

// The code Zenfa shows, found by asking it about every code 127.0.0.1 can have.
std::string CurrentCodeFor(const char* address) {
  std::string found;
  for (uint32_t r = 0; r < 15; ++r) {
    const std::string code = MakeProjectionCode(address, r);
    if (CopyData(8, code) == 1) {
      EXPECT_TRUE(found.empty()) << "two codes match";
      found = code;
    }
  }
  return found;
}

class ZenfaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Without a session bus address, libdbus (under SDL's start) forks to launch one; in a
    // sanitized process that fork can hang on the allocator's lock and, holding a copy of
    // the single-instance lock, make every later Zenfa a second instance. Tests run with
    // no session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
  }
};

struct CommandCase {
  int code;
  long long argument;
  long long reply;
};

struct DataCase {
  int code;
  const char* body;
  long long reply;
  int dwData = 24;
};

TEST_F(ZenfaProgram, EveryCommandOfBothTablesAnswers) {
  Companioned run;
  ASSERT_TRUE(run.up);

  const CommandCase commands[] = {
      {0, 0, 0}, {1, 0, 1}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0},  {6, 0, 0},  {7, 0, 1},
      {8, 0, 0},  // nothing live
      {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 0}, {2, 2, 1}, {2, 0, 1}, {1, 7, 1},
  };
  for (const CommandCase& c : commands)
    EXPECT_EQ(Command(c.code, c.argument), c.reply) << "WM_ZENFA_CMD " << c.code << " lParam " << c.argument;

  const DataCase data[] = {
      {3, "", 0},
      {10, "", 0},
      {8, "", 1},  // no projection code yet: an empty text equals it
      {8, "", 1, 7},  // dwData is never read
      {8, "123456", 0},
      {4, "[]", 1},
      {4, R"([{"ip":"192.168.1.8","name":"1 组"},{"ip":"192.168.1.9","name":"2 组"}])", 1},
      {4, R"([{"ip":"192.168.1.8","name":"3 组"},5])", 0},
      {4, R"([{"ip":"192.168.1.8"}])", 0},
      {4, "not json", 0},
      {4, R"({"ip":"1.2.3.4","name":"x"})", 0},
      {5, "[1]", 0},
      {5, R"({"name":"x"})", 0},
      {5, "{", 0},
      {6, R"(["http://127.0.0.1/x","RTSP://127.0.0.1/x",5])", 0},  // no URL starts with "rtsp"
      {6, "[]", 0},
      {6, "rtsp", 0},
      {9, "[]", 0},
      {9, R"(["ftp://x"])", 0},
  };
  for (const DataCase& c : data)
    EXPECT_EQ(CopyData(c.code, c.body, c.dwData), c.reply) << "WM_COPYDATA " << c.code << " " << c.body;
  // An empty pull list opens no display.
  EXPECT_FALSE(WindowExists(u"SDL_app", u"Lumora"));

  // Reception without a code: the receivers and the display object start, no code.
  EXPECT_EQ(CopyData(5, R"({"ssid":"教室"})"), 1);
  EXPECT_EQ(CopyData(8, ""), 1);
  EXPECT_EQ(Command(11), 1);
  EXPECT_EQ(Command(1), 1);
  EXPECT_TRUE(run.zenfa.process.Running());
}

TEST_F(ZenfaProgram, ProjectionCodeStartsReceptionAndIsComparedByCommand8) {
  LoopbackLan("code");
  Companioned run;
  ASSERT_TRUE(run.up);
  EXPECT_EQ(CurrentCodeFor("127.0.0.1"), "");

  ASSERT_EQ(CopyData(7, ""), 1);
  const std::string code = CurrentCodeFor("127.0.0.1");
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(CopyData(8, ""), 0);
  EXPECT_EQ(CopyData(8, code.substr(0, 8)), 0);
  EXPECT_EQ(CopyData(8, code + " "), 0);
  // The help window shows while the display window is absent.
  EXPECT_TRUE(WaitFor([] { return WindowVisible(u"FMTProjectionForm", nullptr); }));

  // A new code replaces the old one while reception runs.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(CopyData(7, ""), 1);
    if (CurrentCodeFor("127.0.0.1") != code) break;
  }
  EXPECT_NE(CurrentCodeFor("127.0.0.1"), code);

  // Command 10 stops reception and forgets the code; the help window goes.
  EXPECT_EQ(Command(10), 1);
  EXPECT_EQ(CopyData(8, ""), 1);
  EXPECT_TRUE(WaitFor([] { return !WindowVisible(u"FMTProjectionForm", nullptr); }));
}

// A network namespace of the test's own with two Ethernet cards that have IPv4 addresses
// and default gateways: a veth pair named eth0 and eth1, described by /sys and /proc
// trees of the fixture. This thread (and so every program it starts) is in it while the
// object lives. With two such adapters the help window opens the network check modally.
class TwoAdapters {
 public:
  explicit TwoAdapters(const std::string& name) {
    using namespace net_fixture;
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    if (media_test::Shell("ip link set lo up && ip link add eth0 type veth peer name eth1 && "
                          "ip addr add 192.168.1.20/24 dev eth0 && ip addr add 192.168.8.30/24 dev eth1 && "
                          "ip link set eth0 up && ip link set eth1 up") != 0)
      return;
    fs::path root = fs::path(LUMORA_BINARY_DIR) / "shell-e2e-net" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    Device(root / "sys", "pci0000:00/0000:00:03.0", "pci", {{"vendor", "0x8086"}, {"device", "0x100e"}});
    Device(root / "sys", "pci0000:00/0000:00:05.0", "pci", {{"vendor", "0x8086"}, {"device", "0x10d3"}});
    AddNic(root / "sys", {"eth0", int(if_nametoindex("eth0")), 1, "52:54:00:12:34:56", "pci0000:00/0000:00:03.0",
                          false, false, true, true, "Intel Ethernet"});
    AddNic(root / "sys", {"eth1", int(if_nametoindex("eth1")), 1, "52:54:00:ab:cd:ef", "pci0000:00/0000:00:05.0",
                          false, false, true, true, "Intel Ethernet 2"});
    Put(root / "proc" / "net" / "route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth1\t00000000\t0108A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
    for (auto& [name, value] : saved_)
      if (const char* v = std::getenv(name)) value = v;
    setenv("LUMORA_SYSFS_ROOT", (root / "sys").c_str(), 1);
    setenv("LUMORA_PROCFS_ROOT", (root / "proc").c_str(), 1);
    ok = true;
  }
  ~TwoAdapters() {
    if (entered_) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) close(original_);
    if (ok)
      for (const auto& [name, value] : saved_) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
      }
  }
  bool ok = false;

 private:
  int original_ = -1;
  bool entered_ = false;
  // The fixture trees the programs read, as they were before.
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"LUMORA_SYSFS_ROOT", {}},
                                                                   {"LUMORA_PROCFS_ROOT", {}}};
};

// The group client waits 300 ms for these replies; starting reception takes longer, and
// with a code the help window then opens the network-check dialog modally. Each answers
// before it starts anything; later messages are answered from inside the dialog's loop.
TEST_F(ZenfaProgram, ReceptionStartsAnswerWithinTheSendersWaitBeforeTheModalNetworkCheck) {
  TwoAdapters network("modal");
  ASSERT_TRUE(network.ok) << "no network namespace of the test's own";
  struct Case {
    const char* what;
    std::function<long long()> send;
    bool dialog;  // reception with a code shows the help window, and so the dialog
  } cases[] = {
      {"copydata 7", [] { return CopyData(7, "", 24, 300); }, true},
      {"start message",
       [] {
         nlohmann::json r = Wmsg(std::string("send ") + kZenfa + " WM_ZENFA_PRO_START --timeout 300");
         return r.is_object() && r.value("ok", false) ? r["result"].get<long long>() : -1;
       },
       true},
      {"copydata 5", [] { return CopyData(5, R"({"ssid":"教室"})", 24, 300); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Companioned run;
    ASSERT_TRUE(run.up);
    // The window exists before the program's message loop runs (its help window is still
    // being made then): the sender's wait is measured against a program that answers.
    ASSERT_EQ(Command(1), 1);
    EXPECT_EQ(c.send(), 1);
    if (c.dialog) EXPECT_TRUE(WaitFor([] { return WindowVisible(u"FMTNetCheckForm", nullptr); }));
    // Reception did start, and the program answers its next messages.
    EXPECT_EQ(Command(11), 1);
    EXPECT_EQ(Command(1), 1);
    EXPECT_TRUE(run.zenfa.process.Running());
  }
}

// A loopback port that accepts and answers every connection with bytes that are no
// protocol at all, then closes it.
class GarbagePeer {
 public:
  GarbagePeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::string junk;
      for (int i = 0; i < 4096; ++i) junk += char((i * 7919 + 13) & 0xFF);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~GarbagePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Whatever another program sends, every message is answered and the program runs on (a
// sanitizer report would end it, and the next command would find no window).
TEST_F(ZenfaProgram, BadInputIsAnsweredAndTheProgramRunsOn) {
  Companioned run;
  ASSERT_TRUE(run.up);
  GarbagePeer garbage;
  ASSERT_GT(garbage.port(), 0);
  const std::string longUrl = "rtsp://127.0.0.1/" + std::string(3000, 'a');
  // 10 MiB once sent as UTF-16: one JSON text of a single long string, not a URL.
  const std::string tenMiB = "[\"" + std::string((5 << 20) - 4, 'x') + "\"]";
  // Nesting 2.5 million arrays deep, closed, and 5 million unclosed (each 10 MiB as
  // UTF-16); objects nested a million deep.
  const std::string deepClosed = std::string(2500000, '[') + std::string(2500000, ']');
  const std::string deepOpen(5000000, '[');
  std::string deepObjects;
  for (int i = 0; i < 1000000; ++i) deepObjects += "{\"a\":";
  // Within the limit, and brackets inside strings (escaped quotes too) do not count.
  const std::string nestedField =
      R"([{"ip":"1.2.3.5","name":"x","extra":)" + std::string(60, '[') + std::string(60, ']') + "}]";
  const std::string bracketsInName = R"([{"ip":"1.2.3.6","name":"\")" + std::string(1000, '[') + "\"}]";
  auto list = [](const std::string& url) { return nlohmann::json::array({url}).dump(); };
  const DataCase data[] = {
      {4, "", 0},
      {4, "{[", 0},
      {4, R"([{"ip":1,"name":2}])", 0},
      {4, R"([{"ip":"1.2.3.4","name":null}])", 0},
      {4, tenMiB.c_str(), 0},
      {6, "", 0},
      {6, "{\"a\":", 0},
      {6, R"({"url":"rtsp://127.0.0.1/x"})", 0},
      {6, R"([5, null, {}])", 0},
      {6, tenMiB.c_str(), 0},
      {9, "", 0},
      {9, R"([1, 2])", 0},
      {9, tenMiB.c_str(), 0},
      {8, tenMiB.c_str(), 0},
      {4, deepClosed.c_str(), 0},
      {4, deepOpen.c_str(), 0},
      {5, deepObjects.c_str(), 0},
      {6, deepClosed.c_str(), 0},
      {9, deepOpen.c_str(), 0},
      {9, deepClosed.c_str(), 0},
      {4, nestedField.c_str(), 1},
      {4, bracketsInName.c_str(), 1},
      {0, "x", 0},
      {11, "x", 0},
      {99, "[]", 0},
      {1 << 20, "", 0},
  };
  for (const DataCase& c : data) {
    EXPECT_EQ(CopyData(c.code, c.body), c.reply) << "WM_COPYDATA " << c.code << " " << std::string(c.body).substr(0, 40);
    ASSERT_EQ(Command(1), 1) << "after WM_COPYDATA " << c.code;
  }
  // URLs with blanks, control characters or 3,000 bytes start nothing.
  const std::string badUrls[] = {"rtsp://127.0.0.1/a b", "rtsp://127.0.0.1/a\x01/b", "rtsp://127.0.0.1/a\r\nX: 1",
                                 "rtsp:// /x", longUrl};
  for (const std::string& url : badUrls) {
    for (int code : {6, 9}) {
      EXPECT_EQ(CopyData(code, list(url)), 0) << code << " " << url.substr(0, 40);
      ASSERT_EQ(Command(1), 1) << "after WM_COPYDATA " << code;
    }
  }
  for (int code : {0, 13, 99, 4096}) EXPECT_EQ(Command(code, 1), 0) << "WM_ZENFA_CMD " << code;
  // A port that answers with garbage: pulling from it and pushing to it fail and retry,
  // and the program goes on answering.
  const std::string peer = "rtsp://127.0.0.1:" + std::to_string(garbage.port()) + "/live.sdp";
  EXPECT_EQ(CopyData(9, list(peer)), 1);
  EXPECT_EQ(CopyData(6, list(peer)), 1);
  ASSERT_TRUE(WaitFor([&] { return garbage.accepted() >= 4; }, 60));
  EXPECT_EQ(Command(1), 1);
  EXPECT_EQ(Command(9), 1);   // pull stop
  EXPECT_EQ(Command(7), 1);   // push stop
  EXPECT_EQ(Command(1), 1);
  EXPECT_TRUE(run.zenfa.process.Running());
}

TEST_F(ZenfaProgram, ShowTimerFollowsTheDisplayWindow) {
  LoopbackLan("show");
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(CopyData(7, ""), 1);
  EXPECT_TRUE(WaitFor([] { return WindowVisible(u"FMTProjectionForm", nullptr); }));
  {
    Listener display("SDL_app", "Lumora");  // a visible display window
    EXPECT_TRUE(WaitFor([] { return !WindowVisible(u"FMTProjectionForm", nullptr); }));
  }
  EXPECT_TRUE(WaitFor([] { return WindowVisible(u"FMTProjectionForm", nullptr); }));
  {
    Listener hidden("SDL_app", "Lumora", "--hidden");  // there but not visible
    EXPECT_TRUE(WaitFor([] { return WindowVisible(u"FMTProjectionForm", nullptr); }));
  }
}

// Whether a TCP client reaches 127.0.0.1:8554.
bool ServerAnswers() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8554);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

TEST_F(ZenfaProgram, RtspServerCommandAnswersAtOnceAndReportsWhatCameOfTheStart) {
  Listener team("FMTTeamMainForm", "TeamMainForm");
  Listener status("FMTLumoraStatusForm", "LumoraStatus");
  Zenfa zenfa;
  ASSERT_TRUE(zenfa.Up());

  // The reply comes before the server's start (see the forms test of command 2).
  nlohmann::json r = Wmsg(std::string("send ") + kZenfa + " WM_USER+100 2 1 --timeout 20000");
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r.value("result", -1), 1);

  ASSERT_TRUE(WaitFor([&] { return status.Messages().size() >= 1; }));
  nlohmann::json started = status.Messages()[0];
  EXPECT_EQ(started["wParam"], 8);
  EXPECT_EQ(started["dwData"], 24);
  // The server runs, and says so; ffprobe reads the screen from it.
  EXPECT_EQ(started["text"], R"({"Type":1,"Code":1,"Msg":""})");
  EXPECT_TRUE(ServerAnswers());
  EXPECT_EQ(Command(8), 1);
  const std::string probe = media_test::Capture(
      "ffprobe -v error -rtsp_transport tcp -timeout 20000000 -select_streams v:0 -show_entries stream=codec_name "
      "-of csv=p=0 rtsp://127.0.0.1:8554/live.sdp");
  EXPECT_EQ(probe.substr(0, 4), "h264") << probe;
  // Command 11 leaves the server running.
  EXPECT_EQ(Command(11), 1);
  EXPECT_EQ(Command(8), 1);

  EXPECT_EQ(Command(2, 0), 1);
  ASSERT_TRUE(WaitFor([&] { return status.Messages().size() >= 2; }));
  EXPECT_EQ(status.Messages()[1]["text"], R"({"Type":1,"Code":0,"Msg":""})");
  EXPECT_FALSE(ServerAnswers());
}

// The first start after GStreamer was installed or updated finds no plug-in registry, and
// building it takes seconds. The window goes on answering meanwhile: a server command sent
// then is answered, every later message is answered within the senders' 300 ms, and the
// server starts and says so once GStreamer is ready.
TEST_F(ZenfaProgram, WindowAnswersWhileGstreamerBuildsItsRegistryAtTheFirstStart) {
  const fs::path registry = DataFolder() / "new-gst-registry.bin";
  setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
  Listener status("FMTLumoraStatusForm", "LumoraStatus");
  Companioned run;
  unsetenv("GST_REGISTRY_1_0");
  ASSERT_TRUE(run.up);
  ASSERT_FALSE(fs::exists(registry)) << "the registry was built before the command came";
  EXPECT_EQ(Command(2, 1), 1);
  int asked = 0, unanswered = 0;
  const auto start = std::chrono::steady_clock::now();
  while (status.Messages().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    nlohmann::json r = Wmsg(std::string("send ") + kZenfa + " WM_USER+100 1 0 --timeout 300");
    ++asked;
    if (!r.is_object() || !r.value("ok", false) || r.value("result", -1) != 1) ++unanswered;
  }
  EXPECT_EQ(unanswered, 0) << "of " << asked;
  ASSERT_EQ(status.Messages().size(), 1u);
  EXPECT_EQ(status.Messages()[0]["text"], R"({"Type":1,"Code":1,"Msg":""})");
  EXPECT_TRUE(fs::exists(registry));
  EXPECT_TRUE(ServerAnswers());
  EXPECT_EQ(Command(2, 0), 1);
}

TEST_F(ZenfaProgram, RtspServerThatCannotStartIsReportedStopped) {
  // Another program holds the port: the start fails, and the notification says so.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // connections of an earlier test may still linger on the port
  setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8554);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  Listener status("FMTLumoraStatusForm", "LumoraStatus");
  Companioned run;
  ASSERT_TRUE(run.up);
  EXPECT_EQ(Command(2, 1), 1);
  ASSERT_TRUE(WaitFor([&] { return status.Messages().size() >= 1; }));
  EXPECT_EQ(status.Messages()[0]["text"], R"({"Type":1,"Code":0,"Msg":""})");
  EXPECT_EQ(Command(8), 0);
  close(busy);
}

// A client of the screen server sends `head`, then `filler` over and over (in sends of
// about 64 KiB), up to `bytes` in all for at most `seconds`, until the server takes no
// more. The connection stays open.
struct Flood {
  int fd = -1;
  size_t sent = 0;
  Flood(const std::string& head, const std::string& filler, size_t bytes, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8554);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string piece;
    while (piece.size() + filler.size() <= 65536) piece += filler;
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
    while (sent < bytes && std::chrono::steady_clock::now() < end) {
      const ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  ~Flood() { close(fd); }
  // What the server answered, read until it closes the connection (`closed`) or is
  // silent for 5 s.
  std::string Answer(bool* closed) const { return streaming_test::ReadUntilQuiet(fd, 5, closed); }
};

// How many times `text` appears in a file so far.
size_t CountInFile(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

// Anyone on the network reaches the screen server: a request over 64 KiB, whether its
// body is announced huge or its header lines never end, is answered 413 and its
// connection closed after a few KiB, and logged (the first; the others are counted).
// Zenfa's memory stays where it was, and the readers of the screen go on receiving it:
// ffmpeg over interleaved TCP past its first keep-alive request (at 30 s), ffmpeg over
// UDP, and GStreamer's rtspsrc, which sends its RTCP reports on the RTSP connection.
TEST_F(ZenfaProgram, ScreenServerKeepsNoHugeRequestAndItsReadersGoOn) {
  SmallQuarantine quarantine;  // resident memory shows what Zenfa holds
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(Command(2, 1), 1);
  ASSERT_TRUE(WaitFor([] { return ServerAnswers(); }));
  const std::string url = "rtsp://127.0.0.1:8554/live.sdp";
  const auto readersStart = std::chrono::steady_clock::now();
  const std::string tcpProgress = (DataFolder() / "reader-tcp.txt").string();
  const std::string udpProgress = (DataFolder() / "reader-udp.txt").string();
  const std::string gstOutput = (DataFolder() / "reader-gst.txt").string();
  Child tcp({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-progress",
             tcpProgress, "-f", "null", "-"});
  Child udp({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i", url, "-progress",
             udpProgress, "-f", "null", "-"});
  Child gst({"/usr/bin/gst-launch-1.0", "-v", "rtspsrc", "location=" + url, "protocols=tcp", "!", "rtph264depay", "!",
             "h264parse", "!", "fakesink", "silent=false"},
            gstOutput);
  const auto received = [&] {
    return std::array<long, 3>{FramesRead(tcpProgress), FramesRead(udpProgress),
                               long(CountInFile(gstOutput, "last-message = chain"))};
  };
  ASSERT_TRUE(WaitFor([&] { return received()[0] > 0 && received()[1] > 0 && received()[2] > 0; }, 60))
      << "a reader got no frame";

  struct Case {
    const char* what;
    std::string head, filler;
    int seconds;  // of sending at most
  };
  const std::string options = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n";
  const Case cases[] = {
      {"a body of 2 GB announced", "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 2000000000\r\n\r\n",
       "a", 60},
      {"header lines that never end", options, "X: y\r\n", 20},
      {"a header line that never ends", options + "X-Note: ", "a", 20},
  };
  const std::string log = (DataFolder() / "RtspServer.log").string();
  const size_t refusedBefore = CountInFile(log, "a request over 65536 bytes, closed");
  const long before = ResidentKiB(run.zenfa.process.Pid());
  ASSERT_GT(before, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flood flood(c.head, c.filler, size_t(200) << 20, c.seconds);
    const long grown = ResidentKiB(run.zenfa.process.Pid()) - before;
    std::printf("%s: %zu bytes sent, resident memory %+ld KiB\n", c.what, flood.sent, grown);
    EXPECT_LT(grown, 64 * 1024);
    EXPECT_LT(flood.sent, size_t(16) << 20);
    bool closed = false;
    EXPECT_EQ(flood.Answer(&closed).rfind("RTSP/1.0 413 ", 0), 0u);
    EXPECT_TRUE(closed);
  }
  // The first is written, the others are counted (written as the server stops).
  EXPECT_EQ(CountInFile(log, "a request over 65536 bytes, closed") - refusedBefore, 1u);

  // As many clients as the server takes beside the three readers each begin a request of
  // 60 KiB and never finish it: each is closed 10 s after its first byte, and logged (the
  // first; the others are counted), and what they held goes back (all but what the
  // sanitizer's quarantine keeps).
  const int count = RtspServer::kMaxClients - 3;
  const std::string unfinished = (DataFolder() / "unfinished.txt").string();
  const size_t overdueBefore = CountInFile(log, "a request not whole within 10 s, closed");
  Child clients({"/usr/bin/python3", LUMORA_SOURCE_DIR "/tests/zenfa/streaming/unfinished_requests.py", "--count",
                 std::to_string(count), "--bytes", "61440", "--wait", "40"},
                unfinished);
  ASSERT_TRUE(WaitFor([&] { return CountInFile(unfinished, "SENT " + std::to_string(count)) == 1; }, 60))
      << "the clients could not connect";
  usleep(1000000);
  const long held = ResidentKiB(run.zenfa.process.Pid()) - before;
  ASSERT_TRUE(WaitFor([&] { return CountInFile(unfinished, "CLOSED ") == 1; }, 60));
  const long after = ResidentKiB(run.zenfa.process.Pid()) - before;
  std::ifstream report(unfinished);
  std::string word;
  int closedCount = -1;
  double soonest = -1, latest = -1;
  while (report >> word)
    if (word == "CLOSED") report >> closedCount >> word >> soonest >> word >> latest;
  std::printf("%d unfinished requests: resident memory %+ld KiB while held, %+ld KiB after; %d closed %.1f-%.1f s "
              "after their first byte\n",
              count, held, after, closedCount, soonest, latest);
  EXPECT_EQ(closedCount, count);
  EXPECT_GE(soonest, 9.5);
  EXPECT_LT(latest, 16);
  EXPECT_LT(after, 16 * 1024);
  EXPECT_EQ(CountInFile(log, "a request not whole within 10 s, closed") - overdueBefore, 1u);

  // Past ffmpeg's keep-alive, every reader still receives.
  while (std::chrono::steady_clock::now() - readersStart < std::chrono::seconds(35)) usleep(200000);
  const std::array<long, 3> now = received();
  EXPECT_TRUE(WaitFor([&] { return received()[0] > now[0] + 30; }, 30)) << "the TCP reader no longer receives";
  EXPECT_TRUE(WaitFor([&] { return received()[1] > now[1] + 30; }, 30)) << "the UDP reader no longer receives";
  EXPECT_TRUE(WaitFor([&] { return received()[2] > now[2] + 30; }, 30)) << "rtspsrc no longer receives";
  EXPECT_TRUE(tcp.Running());
  EXPECT_TRUE(udp.Running());
  EXPECT_TRUE(gst.Running());
  EXPECT_EQ(Command(2, 0), 1);
  // The server stops after the command's answer, and counts what it did not write.
  EXPECT_TRUE(WaitFor(
      [&] {
        return CountInFile(log, "requests over the size bound, closed: " + std::to_string(std::size(cases) - 1) +
                                    " more not logged") == 1 &&
               CountInFile(log, "requests not whole in time, closed: " + std::to_string(count - 1) +
                                    " more not logged") == 1;
      },
      30))
      << ReadAll(log);
}

// What idle_clients.py reported: "OPEN n CLOSED n LATEST seconds".
struct IdleReport {
  int open = -1, closed = -1;
  double latest = -1;
};
IdleReport ReadIdleReport(const std::string& path) {
  IdleReport r;
  std::ifstream in(path);
  std::string word;
  while (in >> word)
    if (word == "OPEN") in >> r.open >> word >> r.closed >> word >> r.latest;
  return r;
}

// The screen server takes RtspServer::kMaxClients clients at once. Three hundred clients
// that stay idle, beside a reader: all but the server's count are closed as soon as they
// connect (it kept every client, 113 KB each with a frame and a request begun). The first
// refused has a line in "RtspServer.log", the others are counted, and the count is written
// as the server stops; so with two thousand connections that each send a request that does
// not parse, sixteen at a time: a peer connecting over and over wrote a line for each
// connection (16 connecting threads: 11,848 lines, 663 KB, in 10 s). Then as many clients as it takes that each send one 64
// KiB frame (as a reader's RTCP comes) before they stay idle: they hold no frame space, so
// Zenfa's memory grows by far less than their frames from what the idle ones took (each
// kept its frame space for its whole life). The reader receives throughout; once the idle
// clients go, a new reader reads the stream.
TEST_F(ZenfaProgram, ScreenServerTakesABoundedNumberOfClientsAndIdleOnesHoldNoFrame) {
  SmallQuarantine noQuarantine(0);  // a block given back is used again, as without the sanitizer
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(Command(2, 1), 1);
  ASSERT_TRUE(WaitFor([] { return ServerAnswers(); }));
  const std::string url = "rtsp://127.0.0.1:8554/live.sdp";
  const std::string progress = (DataFolder() / "reader.txt").string();
  Child reader({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-progress", progress,
                "-f", "null", "-"});
  ASSERT_TRUE(WaitFor([&] { return FramesRead(progress) > 0; }, 60)) << "the reader got no frame";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string log = (DataFolder() / "RtspServer.log").string();
  const std::string refusal = "client 127.0.0.1: more than " + std::to_string(RtspServer::kMaxClients) +
                              " clients at once, refused";
  ASSERT_EQ(CountInFile(log, refusal), 0u);
  const long before = ResidentKiB(run.zenfa.process.Pid());
  const int kept = RtspServer::kMaxClients - 1;  // beside the reader

  // Idle clients, held until `clients` goes; what became of them.
  // The framed clients send one after another, 50 ms apart: sent all at once, a loaded
  // server reads a piece of each before it ends any, and so holds every frame's space at
  // the same moment, which resident memory keeps after they are given back.
  const auto connect = [&](int count, int frame, const std::string& name, std::unique_ptr<Child>& clients) {
    const std::string report = (DataFolder() / name).string();
    clients = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", LUMORA_SOURCE_DIR "/tests/zenfa/streaming/idle_clients.py",
                                 "--count", std::to_string(count), "--frame", std::to_string(frame), "--gap",
                                 frame ? "0.05" : "0"},
        report);
    EXPECT_TRUE(WaitFor([&] { return CountInFile(report, "OPEN ") == 1; }, 120)) << "the clients could not connect";
    return ReadIdleReport(report);
  };
  std::unique_ptr<Child> clients;
  const IdleReport idle = connect(300, 0, "idle.txt", clients);
  const long idleHeld = ResidentKiB(run.zenfa.process.Pid()) - before;
  std::printf("300 idle clients beside a reader: %d kept, %d closed (the latest %.1f s after it connected); resident "
              "memory %+ld KiB, %.1f KiB a client kept\n",
              idle.open, idle.closed, idle.latest, idleHeld, double(idleHeld) / std::max(idle.open, 1));
  EXPECT_EQ(idle.open, kept);
  EXPECT_EQ(idle.closed, 300 - kept);
  EXPECT_LT(idle.latest, 2);
  EXPECT_EQ(CountInFile(log, refusal), 1u) << ReadAll(log);

  // The server has room again once it has seen them go: one more client is kept.
  clients.reset();
  EXPECT_TRUE(WaitFor([&] { return connect(kept, 0, "room.txt", clients).open == kept; }, 30));
  clients.reset();
  EXPECT_TRUE(WaitFor([&] { return connect(kept, 65535, "framed.txt", clients).open == kept; }, 30));
  const long framedHeld = ResidentKiB(run.zenfa.process.Pid()) - before;
  std::printf("%d clients of one 64 KiB frame each: resident memory %+ld KiB, %+ld KiB from the idle ones\n", kept,
              framedHeld, framedHeld - idleHeld);
  // Half the frames they sent: what a frame space kept by each would take.
  EXPECT_LT(framedHeld - idleHeld, 32L * kept);

  const long frames = FramesRead(progress);
  EXPECT_TRUE(WaitFor([&] { return FramesRead(progress) > frames + 30; }, 30)) << "the reader no longer receives";
  // The idle clients go: a new reader is served once the server has seen them go.
  clients.reset();
  std::string probe;
  EXPECT_TRUE(WaitFor(
      [&] {
        probe = media_test::Capture("ffprobe -v error -rtsp_transport tcp -timeout 20000000 -select_streams v:0 "
                                    "-show_entries stream=codec_name -of csv=p=0 " + url);
        return probe.rfind("h264", 0) == 0;
      },
      30))
      << probe;
  EXPECT_TRUE(reader.Running());

  const int bad = 2000;
  const std::string badReport = (DataFolder() / "bad.txt").string();
  Child badClients({"/usr/bin/python3", LUMORA_SOURCE_DIR "/tests/zenfa/streaming/bad_requests.py", "--count",
                    std::to_string(bad), "--parallel", "16"},
                   badReport);
  ASSERT_TRUE(WaitFor([&] { return CountInFile(badReport, "CLOSED " + std::to_string(bad)) == 1; }, 240))
      << ReadAll(badReport);
  const std::string unparsed = "client 127.0.0.1: a request that does not parse, closed";
  EXPECT_EQ(CountInFile(log, unparsed), 1u);
  EXPECT_EQ(CountInFile(log, refusal), 1u);
  EXPECT_EQ(Command(2, 0), 1);
  // The server stops after the command's answer; the connections after the first of each
  // kind are counted in one line each (the refused ones at least the idle ones: a client
  // of the later rounds may have come before the server saw the idle ones go).
  const std::regex refusedCount("clients refused as more than the server takes at once: ([0-9]+) more not logged");
  const std::regex unparsedCount("requests that do not parse, closed: ([0-9]+) more not logged");
  std::string text;
  std::smatch refusedMatch, unparsedMatch;
  ASSERT_TRUE(WaitFor(
      [&] {
        text = ReadAll(log);
        return std::regex_search(text, refusedMatch, refusedCount) && std::regex_search(text, unparsedMatch, unparsedCount);
      },
      30))
      << text;
  EXPECT_GE(std::stoi(refusedMatch[1]), idle.closed - 1) << text;
  EXPECT_EQ(std::stoi(unparsedMatch[1]), bad - 1) << text;
  EXPECT_EQ(CountInFile(log, refusal), 1u);
  EXPECT_EQ(CountInFile(log, unparsed), 1u);
}

struct InstanceCase {
  std::vector<std::string> args;
  bool handsOver;
};

TEST_F(ZenfaProgram, SecondInstanceExitsAndHandsOverOnlyAnExactProStart) {
  LoopbackLan("second");
  Companioned run;
  ASSERT_TRUE(run.up);
  const InstanceCase cases[] = {
      {{}, false}, {{"/PRO"}, false}, {{"x", "/pro"}, false}, {{"/pro"}, true},
  };
  for (const InstanceCase& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    Zenfa second(c.args);
    int code = -1;
    ASSERT_TRUE(second.process.WaitExit(30, &code)) << name;
    EXPECT_EQ(code, 0) << name;
    if (c.handsOver) {
      // The first instance starts reception with a code.
      EXPECT_TRUE(WaitFor([] { return CopyData(8, "") == 0; })) << name;
      EXPECT_EQ(CurrentCodeFor("127.0.0.1").size(), 9u);
    } else {
      EXPECT_EQ(CopyData(8, ""), 1) << name;
    }
  }
  EXPECT_TRUE(run.zenfa.process.Running());
}

TEST_F(ZenfaProgram, ProStartWaitsForTheFirstInstancesWindowAndPostsOnce) {
  // The first instance holds the mutex but has no window yet (this test process).
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\ZenfaSingleInstance");
  ASSERT_NE(mutex, nullptr);
  std::unique_ptr<void, BOOL (*)(HANDLE)> release(mutex, CloseHandle);  // on every way out
  ASSERT_NE(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  Zenfa second({"/pro"});
  // Its window comes while the second instance is still looking.
  Listener first("FMTZenfaForm", "ZenfaForm");
  int code = -1;
  ASSERT_TRUE(second.process.WaitExit(60, &code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(WaitFor([&] { return !first.Messages().empty(); }));
  const auto messages = first.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["name"], "WM_ZENFA_PRO_START");
  EXPECT_EQ(messages[0]["wParam"], 0);
  EXPECT_EQ(messages[0]["lParam"], 0);
  EXPECT_EQ(messages[0]["sent"], false);
}

TEST_F(ZenfaProgram, ProStartWhileReceptionRunsKeepsTheCode) {
  LoopbackLan("prorun");
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(CopyData(7, ""), 1);
  const std::string code = CurrentCodeFor("127.0.0.1");
  nlohmann::json r = Wmsg(std::string("send ") + kZenfa + " WM_ZENFA_PRO_START");
  EXPECT_EQ(r.value("result", -1), 1);
  EXPECT_EQ(CurrentCodeFor("127.0.0.1"), code);
}

TEST_F(ZenfaProgram, StartedWithProShowsTheHelpWindowWithACode) {
  LoopbackLan("pro");
  Zenfa zenfa({"/pro"});  // no companion: the watch is off with an argument
  ASSERT_TRUE(zenfa.Up());
  EXPECT_TRUE(WaitFor([] { return WindowVisible(u"FMTProjectionForm", nullptr); }));
  EXPECT_EQ(CurrentCodeFor("127.0.0.1").size(), 9u);
  EXPECT_FALSE(WindowVisible(u"FMTZenfaForm", u"ZenfaForm"));
  EXPECT_TRUE(zenfa.process.Running());
}

TEST_F(ZenfaProgram, ProStartWithoutAdapterListIsWrittenToTheBootLog) {
  // A machine whose adapter list is empty: no code can be made.
  fs::path root = fs::path(LUMORA_BINARY_DIR) / "shell-e2e-net" / ("empty-" + std::to_string(::getpid()));
  fs::create_directories(root / "sys" / "class" / "net");
  fs::create_directories(root / "proc" / "net");
  setenv("LUMORA_SYSFS_ROOT", (root / "sys").c_str(), 1);
  setenv("LUMORA_PROCFS_ROOT", (root / "proc").c_str(), 1);
  Zenfa zenfa({"/pro"});
  ASSERT_TRUE(zenfa.Up());
  EXPECT_TRUE(WaitFor([] {
    return ReadAll(DataFolder() / "zenfa_boot.log").find("CanShow /pro StartAirplay exception: GetAdaptersInfo FAIL!") !=
           std::string::npos;
  }));
  EXPECT_EQ(CopyData(8, ""), 1);  // no code
  EXPECT_EQ(Command(1), 1);       // and the program runs on
}

TEST_F(ZenfaProgram, WithoutCompanionItClosesItselfAndSaysSo) {
  Zenfa zenfa;
  int code = -1;
  ASSERT_TRUE(zenfa.process.WaitExit(60, &code));
  EXPECT_EQ(code, 0);
  const std::string log = ReadAll(DataFolder() / "zenfa_boot.log");
  EXPECT_NE(log.find("watchdog: no companion process ("), std::string::npos) << log;
  EXPECT_NE(log.find("), auto close"), std::string::npos) << log;
}

TEST_F(ZenfaProgram, OldLogsAreGoneAfterStartAndTheCrashLogStays) {
  fs::create_directories(DataFolder() / "kept.log");
  for (const char* f : {"RtspServer.log", "zenfa_boot.log", "Castiva.log", "eld_dump.bin", "zenfa_crash.txt",
                        "notes.txt"})
    std::ofstream(DataFolder() / f) << "old\n";
  Companioned run;
  ASSERT_TRUE(run.up);
  for (const char* gone : {"RtspServer.log", "zenfa_boot.log", "Castiva.log", "eld_dump.bin"})
    EXPECT_FALSE(fs::exists(DataFolder() / gone)) << gone;
  for (const char* kept : {"zenfa_crash.txt", "notes.txt", "kept.log"})
    EXPECT_TRUE(fs::exists(DataFolder() / kept)) << kept;
}

// Points of the projection help window, centred on the 1920 x 1080 screen; its panels lie
// on a background placed 5 pixels in.
constexpr int kPanelX = (1920 - 1288) / 2 + 5, kPanelY = (1080 - 728) / 2 + 5;
using display_harness::Grab;
using display_harness::Near;
using display_harness::Rgb;

bool Gray(Rgb c, int value) { return Near(c, {value, value, value}, 4); }

// Whether an accent-coloured text is drawn in a rectangle of the panel.
bool AccentTextIn(const display_harness::Screenshot& shot, int x, int y, int w, int h) {
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      Rgb c = shot.At(kPanelX + x + i, kPanelY + y + j);
      if (c.g > 180 && c.b > 170 && c.r < 150) return true;
    }
  return false;
}

// A listening socket where the receiver service advertises the sink of a name: another
// receiver holding the name, so the service refuses to start a session under it.
class SinkNameTaken {
 public:
  explicit SinkNameTaken(const std::string& name) {
    const std::string path = miracast_wire::SinkSocketPath(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    unlink(path.c_str());
    ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    path_ = path;
  }
  ~SinkNameTaken() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok = false;

 private:
  int fd_ = -1;
  std::string path_;
};

TEST_F(ZenfaProgram, ProjectionWindowShowsCodeKeysNetworkAndGreyDirectPanels) {
  struct State {
    const char* what;
    bool refused;
    Rgb android, windows;
  };
  // The Android and Windows icons are grey, with their warnings, unless the Miracast
  // service advertises the sink.
  const State states[] = {
      {"service refusing", true, {162, 162, 162}, {129, 129, 129}},
      {"advertising", false, {0x3D, 0xDC, 0x84}, {0x3A, 0x8D, 0xFF}},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.what);
    LoopbackLan("shot");
    // The receiver name comes from the loopback adapter's address.
    std::unique_ptr<SinkNameTaken> taken;
    if (state.refused) {
      taken = std::make_unique<SinkNameTaken>("QX-525400123456");
      ASSERT_TRUE(taken->ok);
    }
    Companioned run;
    ASSERT_TRUE(run.up);
    ASSERT_EQ(CopyData(7, ""), 1);
    ASSERT_EQ(CurrentCodeFor("127.0.0.1").size(), 9u);

    // Nine keys of 62 pixels, 11 apart so that the ninth fits the 649-pixel key row.
    const Rgb keyFill{0x1A, 0x4A, 0x8A}, row{0x11, 0x2A, 0x52};
    const int keysX = kPanelX + 36, keysY = kPanelY + 184;
    const int androidX = kPanelX + 750 + 15, androidY = kPanelY + 394 + 25;
    display_harness::Screenshot shot;
    // The network timer (every 3 s) sets the direct panels.
    ASSERT_TRUE(WaitFor([&] {
      shot = Grab();
      return Near(shot.At(keysX + 8 * 73 + 5, keysY + 8), keyFill, 6) && Near(shot.At(androidX, androidY), state.android, 6);
    })) << "ninth key and Android icon";
    for (int i = 0; i < 9; ++i) {
      EXPECT_TRUE(Near(shot.At(keysX + i * 73 + 5, keysY + 8), keyFill, 6)) << "key " << i;
      if (i < 8) EXPECT_TRUE(Near(shot.At(keysX + i * 73 + 67, keysY + 49), row, 6)) << "gap after key " << i;
    }
    EXPECT_TRUE(Near(shot.At(keysX + 8 * 73 + 57, keysY + 49), keyFill, 6)) << "the ninth key is whole";
    EXPECT_TRUE(Near(shot.At(keysX + 9 * 73 + 5, keysY + 49), row, 6)) << "no tenth key";

    EXPECT_TRUE(Near(shot.At(androidX, androidY), state.android, 6)) << "Android icon";
    EXPECT_TRUE(Near(shot.At(kPanelX + 750 + 3, kPanelY + 545 + 20), state.windows, 6)) << "Windows icon";
    // The Apple icon keeps its colour while a network is connected.
    EXPECT_TRUE(Near(shot.At(kPanelX + 750 + 9, kPanelY + 238 + 25), {0xFF, 0x9F, 0x43}, 6)) << "Apple icon";
    // The plain code, the receiver name and the spaced code are drawn.
    EXPECT_TRUE(AccentTextIn(shot, 500, 618, 170, 20)) << "KeyLabel2";
    EXPECT_TRUE(AccentTextIn(shot, 1084, 289, 180, 20)) << "ServiceLabel1";
  }
}

TEST_F(ZenfaProgram, ProjectionWindowWithoutNetworkHidesCodeTextsAndGreysTheAppleIcon) {
  LoopbackLan("offline", /*carrier=*/false);
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(CopyData(7, ""), 1);
  // The network timer (every 3 s) finds no network.
  display_harness::Screenshot shot;
  EXPECT_TRUE(WaitFor([&] {
    shot = Grab();
    return Gray(shot.At(kPanelX + 750 + 9, kPanelY + 238 + 25), 177);
  })) << "Apple icon";
  EXPECT_FALSE(AccentTextIn(shot, 500, 618, 170, 20)) << "KeyLabel2";
  EXPECT_FALSE(AccentTextIn(shot, 1084, 289, 180, 20)) << "ServiceLabel1";
}

struct CrashCase {
  const char* trigger;
  const char* tag;
  const char* code;
  bool exitsWith3;
};

TEST_F(ZenfaProgram, CrashAddsExactlyOneLine) {
  const CrashCase cases[] = {
      {"segv", "SEH", "0xC0000005", false},
      {"abort", "SIGABRT", "0x00000000", true},
      {"terminate", "std::terminate", "0x00000000", true},
  };
  fs::create_directories(DataFolder());
  std::ofstream(DataFolder() / "zenfa_crash.txt", std::ios::binary) << "earlier line\r\n";
  size_t lines = 1;
  for (const CrashCase& c : cases) {
    setenv("LUMORA_TEST_CRASH", c.trigger, 1);
    Zenfa zenfa({"x"});
    int code = -1;
    ASSERT_TRUE(zenfa.process.WaitExit(60, &code)) << c.trigger;
    unsetenv("LUMORA_TEST_CRASH");
    if (c.exitsWith3) EXPECT_EQ(code, 3) << c.trigger;
    else EXPECT_NE(code, 0) << c.trigger;

    const std::string text = ReadAll(DataFolder() / "zenfa_crash.txt");
    std::vector<std::string> all;
    for (size_t p = 0, e; (e = text.find("\r\n", p)) != std::string::npos; p = e + 2) all.push_back(text.substr(p, e - p));
    ++lines;
    ASSERT_EQ(all.size(), lines) << text;
    EXPECT_EQ(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n"), 0);
    EXPECT_EQ(all[0], "earlier line");
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC tid=\d+ )" + std::string(c.tag == std::string("std::terminate") ? "std::terminate" : c.tag) +
                          " code=" + c.code + R"( addr=.+)");
    EXPECT_TRUE(std::regex_match(all.back(), line)) << all.back();
  }
}

}  // namespace

