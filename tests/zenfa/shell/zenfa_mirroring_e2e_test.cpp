// A device mirroring its screen to Zenfa, end to end: the program started with "/pro" and
// the test sender (tools/airplay-sender --session) doing what a device does: pairing and
// SETUP on port 5000, then the stream on the data port the answer names (7100). The X
// screen shows the sender's picture as ffmpeg decodes it, captioned with the name the
// sender gave in SETUP, and TEARDOWN ends the tile. A sender whose pair-verify failed is
// refused its SETUP while PulseAudio's RAOP sink, on another connection, streams on. A
// Miracast transmitter (tools/miracast-tx) reaches the display through the program's own
// libCastiva.so.
#include "common/hex.h"
#include "common/private_locale.h"
#include "zenfa/airplay/hostile_plists.h"
#include "zenfa/airplay/pulse_raop_sender.h"
#include "zenfa/shell/reception_fixture.h"
#include "zenfa/shell/sender_run.h"

#include <regex>
#include <sstream>
#include <thread>

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

const char kSenderName[] = "王老师的 iPad";

using ZenfaMirroring = ZenfaReception;

TEST_F(ZenfaMirroring, SendersPictureShowsWithItsNameAndTeardownEndsIt) {
  SenderRun sender(BarsClip(), {"--name", kSenderName, "--fps", "30", "--hold", "120", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return sender.Printed("record 200"); })) << sender.Output();
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << sender.Output();

  // The picture is the sender's, as ffmpeg decodes it.
  const display_harness::Screenshot frame = FfmpegFrame(BarsClip());
  const auto points = FlatPoints(frame);
  ASSERT_GT(points.size(), 200u);
  display_harness::Screenshot shot;
  EXPECT_TRUE(ScreenShowsFrame(frame, points, &shot));

  // The tile's caption is the name the sender gave in SETUP, not its address.
  const std::vector<double> d = CaptionDistances(shot, {kSenderName, "127.0.0.1"});
  ASSERT_EQ(d.size(), 2u);
  const double name = d[0], address = d[1];
  EXPECT_LT(name, 3.0);
  EXPECT_LT(name * 3, address) << "name " << name << ", address " << address;

  // TEARDOWN alone ends the tile: the stream's connection is still open.
  sender.Trigger();
  ASSERT_TRUE(WaitFor([&] { return sender.Printed("teardown 200"); })) << sender.Output();
  EXPECT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); }));
  EXPECT_FALSE(sender.Printed("closed"));
  sender.Release();
  EXPECT_EQ(sender.Finish(), 0) << sender.Output();
  EXPECT_NE(Count(ZenfaLog(), "http request TEARDOWN"), 0u);
}

// A device that turns its screen sends, on the same stream, the configuration of the other
// orientation: the landscape picture (1920 x 1080) that filled the screen is followed by
// the portrait one (1080 x 1920), shown whole between black bars.
TEST_F(ZenfaMirroring, ASendersTurnToPortraitRebuildsItsDecoderAndShowsThePortraitPicture) {
  const std::string landscape = display_harness::MakeClip("smptebars_1920x1080", "smptebars=s=1920x1080:r=30", 2);
  const std::string portrait = display_harness::MakeClip("smptebars_1080x1920", "smptebars=s=1080x1920:r=30", 2);
  ASSERT_FALSE(landscape.empty());
  ASSERT_FALSE(portrait.empty());
  SenderRun sender(landscape, {"--then", portrait, "--frames", "50", "--fps", "10", "--hold", "120", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return sender.Printed("record 200"); })) << sender.Output();
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << sender.Output();
  // Left, middle and right of the screen at half height: bars across it, then bars in
  // the middle alone.
  auto lit = [](const display_harness::Screenshot& shot, int x) {
    const display_harness::Rgb c = shot.At(x, kReceptionHeight / 2);
    return std::max({c.r, c.g, c.b}) > 60;  // the bars' blue is dark, but not black
  };
  display_harness::Screenshot shot;
  auto seen = [&] {
    std::string colours;
    for (int x : {40, kReceptionWidth / 2, kReceptionWidth - 40})
      colours += " " + display_fixture::Str(shot.At(x, kReceptionHeight / 2));
    return "left, middle, right:" + colours;
  };
  EXPECT_TRUE(WaitFor([&] {
    shot = display_harness::Grab(kReceptionWidth, kReceptionHeight);
    return lit(shot, 40) && lit(shot, kReceptionWidth / 2) && lit(shot, kReceptionWidth - 40);
  })) << "the landscape picture never filled the screen; " << seen();
  EXPECT_TRUE(WaitFor([&] {
    shot = display_harness::Grab(kReceptionWidth, kReceptionHeight);
    return !lit(shot, 40) && lit(shot, kReceptionWidth / 2) && !lit(shot, kReceptionWidth - 40);
  })) << "the portrait picture never showed; " << seen();
  EXPECT_TRUE(WaitFor([&] { return sender.Output().find("\nsent 100 ") != std::string::npos; })) << sender.Output();
  sender.Trigger();
  EXPECT_TRUE(WaitFor([&] { return sender.Printed("teardown 200"); })) << sender.Output();
  sender.Release();
  EXPECT_EQ(sender.Finish(), 0) << sender.Output();
}

// A Miracast transmitter through the program's own libCastiva.so (the library it loads at
// start, with only its five exports): the sink is advertised under the receiver name,
// the transmitter's picture fills the display as ffmpeg decodes the bars it sends, and its
// leaving ends the tile.
TEST_F(ZenfaMirroring, AMiracastTransmittersPictureComesThroughTheProgramsLibrary) {
  const std::string maps = ReadAll("/proc/" + std::to_string(zenfa_.Pid()) + "/maps");
  ASSERT_NE(maps.find("/libCastiva.so"), std::string::npos);
  // The receiver name is "QX-" and the loopback adapter's address.
  const std::string out = (DataFolder().parent_path().parent_path() / "miracast-tx.log").string();
  Child tx({Bin("miracast-tx"), "--sink", "QX-525400123456", "--name", "Pad", "--seconds", "20", "--", "-f", "lavfi",
            "-i", "smptebars=s=640x360:r=30"},
           out);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("connected") != std::string::npos; })) << ReadAll(out);
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << ReadAll(out);

  const display_harness::Screenshot frame = FfmpegFrame(BarsClip());
  const auto points = FlatPoints(frame);
  ASSERT_GT(points.size(), 200u);
  display_harness::Screenshot shot;
  EXPECT_TRUE(ScreenShowsFrame(frame, points, &shot));
  int code = -1;
  ASSERT_TRUE(tx.WaitExit(120, &code));
  EXPECT_EQ(code, 0) << ReadAll(out);
  EXPECT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); }, 60));
  EXPECT_TRUE(zenfa_.Running());
}

// PulseAudio's sink sends a sync packet on its control port every second while it
// streams; the receiver's audio thread logs the first it takes, and counts the rest in a
// line of its own when it ends.
constexpr const char* kSyncTaken = "Got control packet of type 0x54";
constexpr const char* kControlCounted = "Control packets: ";

TEST_F(ZenfaMirroring, ASenderWhosePairVerifyFailedIsRefusedWhilePulseAudioStreamsOn) {
  std::unique_ptr<pulse_raop::PulseSender> pulse;
  bool played = false;
  std::thread tone;
  // PulseAudio's sink sometimes aborts on an assertion of its own while it sets its session
  // up (seen under load, before any audio): such a crashed sender gets one more try.
  bool streaming = false;
  for (int attempt = 0; attempt < 2 && !streaming; ++attempt) {
    pulse = std::make_unique<pulse_raop::PulseSender>(5000, "UDP");
    tone = std::thread([&] { played = pulse->PlayTone(15); });
    streaming = WaitFor([&] { return Count(ZenfaLog(), kSyncTaken) >= 1 || pulse->SinkAborted(); }) &&
                !pulse->SinkAborted();
    if (!streaming) tone.join();
  }
  ASSERT_TRUE(streaming) << ZenfaLog();

  // The pair-verify fails (the sender signs the keys in the wrong order): SETUP gets 403.
  SenderRun refused(BarsClip(), {"--pair-verify", "reverse", "--name", "Intruder"});
  EXPECT_EQ(refused.Finish(), 3);
  std::istringstream lines(refused.Output());
  std::vector<std::string> steps;
  for (std::string line; std::getline(lines, line);) steps.push_back(line);
  EXPECT_EQ(steps, (std::vector<std::string>{"info", "pair-setup", "pair-verify verified", "pair-verify refused",
                                               "setup 403", "refused at setup"}));

  // PulseAudio streams on: its tone is taken whole, and its sync packets kept coming to the
  // end of its 15 s, one a second (counted when its receiver ended with its connection).
  tone.join();
  EXPECT_TRUE(played);
  EXPECT_EQ(Count(ZenfaLog(), "http request TEARDOWN"), 0u);
  pulse.reset();
  long counted = 0;
  EXPECT_TRUE(WaitFor([&] {
    const std::string log = ZenfaLog();
    const size_t at = log.rfind(kControlCounted);
    if (at == std::string::npos) return false;
    counted = std::atol(log.c_str() + at + std::string(kControlCounted).size());
    return true;
  })) << ZenfaLog();
  EXPECT_GE(counted, 10) << ZenfaLog();

  // And Zenfa runs on: the next sender's whole session is served.
  SenderRun next(BarsClip(), {"--frames", "10", "--teardown"});
  EXPECT_EQ(next.Finish(), 0) << next.Output();
  EXPECT_TRUE(next.Printed("teardown 200")) << next.Output();
}

// Requests sent in order on one connection to the RAOP port by the python3 RTSP client,
// each reply awaited at most `timeout` seconds; its report.
nlohmann::json Rtsp(const nlohmann::json& requests, double timeout) {
  const std::string file = (DataFolder().parent_path().parent_path() / "rtsp-requests.json").string();
  std::ofstream(file) << requests.dump();
  const std::string out = media_test::Capture("/usr/bin/python3 " LUMORA_SOURCE_DIR
                                              "/tests/zenfa/airplay/raop_rtsp_client.py 5000 " +
                                              std::to_string(timeout) + " < " + file);
  return nlohmann::json::parse(out, nullptr, false);
}

// The most memory a process has held so far (its peak resident set), in MiB.
long PeakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

// Property lists no sender writes, as SETUP and TEARDOWN bodies after a SETUP that gave the
// connection its key: 100,000 nested arrays (the library's recursion overflowed the stack),
// 23 arrays each naming the next twice (2^23 nodes), a loop, an array of 100,000 objects,
// a "streams" array naming one audio stream 800 times (800 receivers started in turn;
// 4,003 nodes, within the property-list limits), and an array naming one 256 KiB data
// object or string 4,000 times (a 270 KB body the library copied into a gigabyte, answered
// "200 OK" seconds later). Each is answered 400 without delay, the reason logged, the
// connection kept, Zenfa's memory hardly grown. A name of UTF-16 holding U+0000 (the
// library's getter asserted on it, ending Zenfa) is read as no list at all: 200. Then a
// whole session is served.
TEST_F(ZenfaMirroring, PropertyListsPastTheLimitsAreRefusedAndASessionFollows) {
  using hostile_plist::AsciiObject, hostile_plist::DataObject, hostile_plist::Shared;
  const char kCostly[] = "with a property list holding more than four times its length and 64 KiB: refused";
  struct {
    const char* method;
    std::string body;
    std::string logged;  // with the answer 400; none: answered 200, nothing read
  } cases[] = {
      {"SETUP", hostile_plist::Nested(100000), "SETUP with a property list nested deeper than 32 levels: refused"},
      {"SETUP", hostile_plist::Doubling(23), "SETUP with a property list of more than 4096 nodes: refused"},
      {"SETUP", hostile_plist::DictionaryLoop(), "SETUP with a property list nested deeper than 32 levels: refused"},
      {"SETUP", hostile_plist::ManyObjects(100000), "SETUP with a property list of more than 4096 nodes: refused"},
      {"SETUP", hostile_plist::SharedStreams(800), "SETUP with a \"streams\" array of more than 8 elements: refused"},
      {"TEARDOWN", hostile_plist::Nested(100000),
       "TEARDOWN with a property list nested deeper than 32 levels: refused"},
      {"SETUP", Shared(DataObject(256 << 10), 4000), "SETUP " + std::string(kCostly)},
      {"SETUP", Shared(AsciiObject(256 << 10), 4000), "SETUP " + std::string(kCostly)},
      {"TEARDOWN", Shared(DataObject(256 << 10), 4000), "TEARDOWN " + std::string(kCostly)},
      // The library asserted reading such a name: the process ended.
      {"SETUP", hostile_plist::Utf16Name({'i', 0, 'P'}), ""},
  };
  int cseq = 0;
  nlohmann::json requests = nlohmann::json::array(
      {{{"method", "SETUP"},
        {"url", "rtsp://127.0.0.1/1"},
        {"headers", {{"CSeq", std::to_string(++cseq)}, {"Content-Type", "application/x-apple-binary-plist"}}},
        {"body_plist", "{'ekey': bytes(72), 'eiv': bytes(16)}"}}});
  for (const auto& c : cases) {
    requests.push_back({{"method", c.method},
                        {"url", "rtsp://127.0.0.1/1"},
                        {"headers",
                         {{"CSeq", std::to_string(++cseq)},
                          {"Content-Type", "application/x-apple-binary-plist"},
                          {"User-Agent", "AirPlay/320.20"}}},
                        {"body_hex", test_hex::HexOf(c.body)}});
  }
  requests.push_back({{"method", "OPTIONS"}, {"url", "*"}, {"headers", {{"CSeq", std::to_string(++cseq)}}}});
  const long peakBefore = PeakMiB(zenfa_.Pid());
  ASSERT_GT(peakBefore, 0);
  const nlohmann::json report = Rtsp(requests, 5.0);
  ASSERT_TRUE(report.is_object()) << ZenfaLog();
  const nlohmann::json& replies = report["replies"];
  ASSERT_EQ(replies.size(), std::size(cases) + 2);
  EXPECT_EQ(replies[0]["status"], 200);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(replies[i + 1]["status"], cases[i].logged.empty() ? 200 : 400)
        << cases[i].logged << ": " << replies[i + 1].dump();
    EXPECT_NE(ZenfaLog().find(cases[i].logged), std::string::npos) << cases[i].logged;
  }
  EXPECT_EQ(replies[std::size(cases) + 1]["status"], 200);
  EXPECT_FALSE(report["closed_at_end"]);
  // A generous ceiling: the bodies themselves are a few megabytes in all.
  EXPECT_LT(PeakMiB(zenfa_.Pid()) - peakBefore, 200) << "peak before " << peakBefore << " MiB";
  int code = 0;
  EXPECT_FALSE(zenfa_.WaitExit(1, &code)) << "Zenfa ended with " << code;

  SenderRun next(BarsClip(), {"--frames", "10", "--teardown"});
  EXPECT_EQ(next.Finish(), 0) << next.Output();
  EXPECT_TRUE(next.Printed("teardown 200")) << next.Output();
}

// Zenfa in German, as the forms layer takes the process locale from the environment:
// month and day names of another language, a decimal comma.
class ZenfaInGerman : public ZenfaReception {
 protected:
  void SetUp() override {
    const std::string locales = private_locale::GermanLocaleFolder();
    ASSERT_FALSE(locales.empty());
    env_ = {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"};
    ZenfaReception::SetUp();
  }
};

// The protocol texts stay the senders': "Date" in the English asctime form, "volume:
// -20.5" read as -20.5 dB (not -20), "/playback-info" a property list plistlib reads,
// "/device-info" with its members in order. A sender that sets its audio stream up a
// second time is told the ports its receiver already listens on, the connection kept. And
// a whole device session (pairing, SETUP, mirroring, TEARDOWN) is served.
TEST_F(ZenfaInGerman, ProtocolTextsStayTheSendersAndASecondAudioSetupGetsTheRunningPorts) {
  const std::string sdp =
      "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
  const std::string transport = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002";
  auto request = [cseq = 0](const std::string& method, nlohmann::json headers = nlohmann::json::object()) mutable {
    headers["CSeq"] = std::to_string(++cseq);
    return nlohmann::json{{"method", method}, {"url", "rtsp://127.0.0.1/1"}, {"headers", headers}};
  };
  nlohmann::json announce = request("ANNOUNCE", {{"Content-Type", "application/sdp"}});
  announce["body_text"] = sdp;
  nlohmann::json volume = request("SET_PARAMETER", {{"Content-Type", "text/parameters"}});
  volume["body_text"] = "volume: -20.5\r\n";
  const nlohmann::json report =
      Rtsp(nlohmann::json::array({request("OPTIONS"), announce, request("SETUP", {{"Transport", transport}}),
                                  request("SETUP", {{"Transport", transport}}), volume}),
           10.0);
  ASSERT_TRUE(report.is_object()) << ZenfaLog();
  const nlohmann::json& r = report["replies"];
  ASSERT_EQ(r.size(), 5u);
  const std::regex asctime("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                           "[ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] 20[0-9][0-9]");
  for (const auto& reply : r) {
    ASSERT_EQ(reply["status"], 200) << reply.dump();
    const std::string date = reply["headers"]["Date"];
    EXPECT_TRUE(std::regex_match(date, asctime)) << date;
  }
  const std::string first = r[2]["headers"]["Transport"], second = r[3]["headers"]["Transport"];
  EXPECT_NE(first.find(";control_port="), std::string::npos) << first;
  EXPECT_EQ(second, first);
  EXPECT_FALSE(report["closed_at_end"]);
  // Zenfa's own log line is German (a decimal comma): the volume was read whole.
  EXPECT_TRUE(WaitFor([&] { return ZenfaLog().find("set volume: 109,77") != std::string::npos; }, 10)) << ZenfaLog();
  EXPECT_NE(ZenfaLog().find("SETUP while the audio receiver runs: its ports are reported"), std::string::npos);

  const std::string info = media_test::Capture(
      "curl -s --max-time 10 http://127.0.0.1:7000/playback-info | /usr/bin/python3 -c 'import plistlib,sys; "
      "d=plistlib.loads(sys.stdin.buffer.read()); print(d[\"duration\"], d[\"position\"], d[\"rate\"])'");
  EXPECT_EQ(info, "0.0 0.0 0.0\n");
  const std::string device = media_test::Capture("curl -s --max-time 10 http://127.0.0.1:7000/device-info");
  EXPECT_TRUE(std::regex_match(device, std::regex(R"(\{"device_id":"[0-9a-f:]{17}","pk":"[0-9a-f]{64}","name":"[^"]+"\})")))
      << device;

  SenderRun sender(BarsClip(), {"--name", kSenderName, "--frames", "30", "--teardown"});
  EXPECT_EQ(sender.Finish(), 0) << sender.Output();
  for (const char* step : {"pair-verify done", "setup 200", "stream setup 200 7100", "record 200", "volume 200",
                           "teardown 200"})
    EXPECT_TRUE(sender.Printed(step)) << step << "\n" << sender.Output();
}

}  // namespace
