// Zenfa's budget of decoded pictures, end to end: the real program started with "/pro"
// (its allocator's quarantine small, so that its resident memory shows what it holds),
// hostile senders of the test's own on every road into a decoder (7100, "$" video on
// 5000, a RECORD push by ffmpeg, pulls of a server of the test's own), each asking for
// pictures beyond what Zenfa lets one address or all of them hold, and real senders (the
// test AirPlay sender with x264's clips) beside them. What is refused is refused with a
// "pictures: " line on Zenfa's console, the other senders' pictures go on, and Zenfa's
// peak memory stays within the budget; real sizes are all shown.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "common/pictures/PictureBudget.h"
// Before the platform's sockets, whose overloads would make its own calls ambiguous.
#include "zenfa/streaming/rtsp_peer.h"
#include "zenfa/airplay/test_service.h"
#include "zenfa/clip_reader.h"
#include "zenfa/shell/hostile_pictures.h"
#include "zenfa/shell/reception_fixture.h"
#include "zenfa/shell/sender_run.h"

using namespace zenfa_process;
using namespace std::chrono_literals;
using hostile_pictures::Shape;
using test_service::Client;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

constexpr long kBudgetMiB = long(pictures::kTotalBytes >> 20);

// A clip of x264's kind as devices send them: no B pictures, `refs` references, the level
// when one is given.
std::string RealClip(int width, int height, int fps, int seconds, int refs = 3, const std::string& level = "") {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return display_harness::MakeClip(
      "testsrc2_" + size + "_" + std::to_string(fps) + "fps_" + std::to_string(seconds) + "s_" + std::to_string(refs) +
          "refs" + (level.empty() ? "" : "_level" + level),
      "testsrc2=s=" + size + ":r=" + std::to_string(fps), seconds,
      "-preset ultrafast -pix_fmt yuv420p -g 50 -bf 0 -refs " + std::to_string(refs) +
          (level.empty() ? "" : " -level " + level));
}

class ZenfaBudget : public ZenfaReception {
 protected:
  void SetUp() override {
    SmallQuarantine quarantine;  // resident memory shows what Zenfa holds
    ZenfaReception::SetUp();
    pid_ = std::to_string(zenfa_.Pid());
  }
  // Zenfa's lines refusing a charge of `address` so far.
  size_t Refusals(const std::string& address) const {
    const std::string log = ZenfaLog();
    size_t n = 0;
    for (size_t at = log.find("pictures: "); at != std::string::npos; at = log.find("pictures: ", at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      n += line.find(" of " + address + " refused") != std::string::npos;
    }
    return n;
  }
  size_t PictureLines() const { return Count(ZenfaLog(), "pictures: "); }
  // A new peak starts at what Zenfa holds now; that figure.
  long StartPeak() {
    media_test::ResetPeakMemory(pid_);
    return media_test::PeakMemoryMb(pid_);
  }
  long Peak() const { return media_test::PeakMemoryMb(pid_); }
  // Zenfa's peak memory above `before` once it has stopped growing (by no more than 8 MiB
  // in 5 s): by then what came has been decoded, however slowly a loaded machine decodes.
  long SettledPeak(long before) const {
    const auto start = std::chrono::steady_clock::now();
    long mark = Peak();
    auto since = start;
    while (std::chrono::steady_clock::now() - start < 180s) {
      std::this_thread::sleep_for(1s);
      if (Peak() > mark + 8) {
        mark = Peak();
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= 5s) {
        break;
      }
    }
    return Peak() - before;
  }

  std::string pid_;
};

// A hostile sender on 7100 without pairing or SETUP, from an address of its own: its
// configuration, then its pictures ten a second; the connection stays until it goes.
class MirrorAttacker {
 public:
  MirrorAttacker(const std::string& from, const Shape& shape, int pictures)
      : MirrorAttacker(from, hostile_pictures::MakeHugePictures(shape, pictures)) {}
  MirrorAttacker(const std::string& from, hostile_pictures::HugePictures stream)
      : client_(std::make_unique<Client>(7100, from.c_str())),
        thread_([this, h = std::move(stream)] {
          if (!client_->Send(h.configuration)) return;
          for (const std::string& f : h.frames) {
            if (stop_ || !client_->Send(f)) return;
            std::this_thread::sleep_for(100ms);
          }
          done_ = true;
        }) {}
  ~MirrorAttacker() {
    stop_ = true;
    thread_.join();
  }
  bool done() const { return done_; }
  // Zenfa closed the connection.
  bool Closed() { return client_->WaitClosed(0ms); }

 private:
  std::unique_ptr<Client> client_;
  std::atomic<bool> stop_{false}, done_{false};
  std::thread thread_;
};

// The same pictures as "$" video on a RAOP connection, as a sender's "$" mode sends them.
class DollarAttacker {
 public:
  DollarAttacker(const std::string& from, const Shape& shape, int pictures)
      : client_(5000, from.c_str()), thread_([this, p = hostile_pictures::DollarPictures(shape, pictures)] {
          for (const std::string& picture : p) {
            if (stop_ || !client_.Send(picture)) return;
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~DollarAttacker() {
    stop_ = true;
    thread_.join();
  }

 private:
  Client client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same as a stream ffmpeg pushes to 5000 by RTSP RECORD, over and over.
class RecordAttacker {
 public:
  explicit RecordAttacker(const std::string& file)
      : ffmpeg_({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-f", "h264", "-framerate",
                 "10", "-i", file, "-c:v", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                 "rtsp://127.0.0.1:5000/live.sdp/"}) {}
  ~RecordAttacker() {
    ::kill(ffmpeg_.Pid(), SIGINT);  // its TEARDOWN ends the channel
    ffmpeg_.WaitExit(30, nullptr);
  }

 private:
  Child ffmpeg_;
};

// The same served by an RTSP server of the test's own (its parameter sets announced in
// the description, or only in the stream) and pulled by Zenfa (command 9) until pull stop.
class PulledAttacker {
 public:
  PulledAttacker(const std::string& file, bool inBand)
      : server_("--mode file --fps 10 --file " + file + (inBand ? " --in-band" : ""), "misbehaving_rtsp_server.py") {
    EXPECT_GT(server_.port(), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/huge";
    EXPECT_EQ(CopyData(9, nlohmann::json::array({url}).dump()), 1);
  }
  ~PulledAttacker() { EXPECT_EQ(Command(9), 1); }

 private:
  streaming_test::RtspPeer server_;
};

// Every road into a decoder, each asked by one sender for a 3840 x 3840 picture with 10
// references (15 pictures with those reordered and in flight, 458 MiB: more than one
// address's share, though within the level rule and the side bound). Each is refused with
// a "pictures: " line naming the sender's address, Zenfa's peak memory stays well below
// what it asked (an open decoder took over 300 MB), and a device's picture from another
// address goes on moving beside it.
TEST_F(ZenfaBudget, PicturesBeyondAnAddressShareAreRefusedOnEveryRoadWhileAnotherSenderMoves) {
  const Shape shape = hostile_pictures::Square(3840, 10);
  const pictures::DecoderNeed need = pictures::NeedOf({shape.width, shape.height, 1, 8}, shape.refs, -1);
  ASSERT_TRUE(need.allowed);
  ASSERT_GT(need.bytes, pictures::kAddressBytes);
  const std::string file = hostile_pictures::AnnexBFile("budget_3840_10refs", shape, 19);

  SenderRun good(MovingClip(), {"--name", "Good", "--fps", "10", "--hold", "300", "--bind", "127.0.0.3", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return good.Printed("record 200"); })) << good.Output();
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << good.Output();
  ASSERT_TRUE(ScreenMoves(5)) << "the picture does not move to begin with";

  struct Road {
    const char* name;
    const char* address;  // the sender's, as the refusal names it
    std::function<std::shared_ptr<void>()> start;
  };
  const Road roads[] = {
      {"7100", "127.0.0.2", [&] { return std::make_shared<MirrorAttacker>("127.0.0.2", shape, 19); }},
      {"\"$\" video on 5000", "127.0.0.2", [&] { return std::make_shared<DollarAttacker>("127.0.0.2", shape, 19); }},
      {"RECORD push", "127.0.0.1", [&] { return std::make_shared<RecordAttacker>(file); }},
      {"pull, announced", "127.0.0.1", [&] { return std::make_shared<PulledAttacker>(file, false); }},
      {"pull, in the stream only", "127.0.0.1", [&] { return std::make_shared<PulledAttacker>(file, true); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const size_t refusedBefore = Refusals(road.address);
    const long before = StartPeak();
    ASSERT_GT(before, 0);
    {
      std::shared_ptr<void> attacker = road.start();
      EXPECT_TRUE(WaitFor([&] { return Refusals(road.address) > refusedBefore; }, 30)) << ZenfaLog();
      const int changes = ScreenChanges(3);
      EXPECT_GT(changes, 0) << "the device's picture stood still";
      const long peak = SettledPeak(before);
      std::cout << road.name << ": peak memory +" << peak << " MiB, the screen changed " << changes
                << " times in 3 s\n";
      EXPECT_LT(peak, 200);
    }
    std::this_thread::sleep_for(2s);  // its channel goes
  }
  std::cout << ZenfaLog().substr(ZenfaLog().find("pictures: ") == std::string::npos ? 0 : ZenfaLog().find("pictures: "))
            << "\n";
  EXPECT_EQ(good.Output().find("\nsent "), std::string::npos) << good.Output();
  EXPECT_FALSE(good.Printed("closed")) << good.Output();
  EXPECT_EQ(Refusals("127.0.0.3"), 0u) << ZenfaLog();
}

// Ten connections on 7100 from ten addresses, each the parameter sets of a large picture,
// its IDR cut to 300 bytes and 19 P pictures of a few bytes (a few kilobytes in all): ten
// decoders at 16 references of 3840 x 3840 took Zenfa up by 5.66 GB in 8-bit 4:2:0 and
// by 15.8 GB in 10-bit 4:4:4. Parameter sets that store more than any level allows get
// no decoder; those within it and within each address's share are held by the budget's
// total. Either way Zenfa's peak memory stays about a gigabyte above what it held at most,
// and a device's picture ("$" video on 5000) moves on beside them.
TEST_F(ZenfaBudget, TenConnectionsOn7100HoldAtMostTheBudget) {
  const std::string device = MovingClip();
  Child good({"/usr/bin/python3", LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py", device, "--port",
              "5000", "--mode", "rtp", "--bind", "127.0.0.3", "--fps", "10", "--hold", "300"});
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown));
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case cases[] = {
      {"3840 x 3840, 16 references, 8-bit 4:2:0", {3840, 3840, 16, 1, 8}},
      {"3840 x 3840, 16 references, 10-bit 4:4:4", {3840, 3840, 16, 3, 10}},
      {"3840 x 3840, 7 references, 8-bit 4:2:0 (a share each)", {3840, 3840, 7, 1, 8}},
      {"2048 x 2048, 8 references, 10-bit 4:4:4 (a share each)", {2048, 2048, 8, 3, 10}},
  };
  const int connections = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t linesBefore = PictureLines();
    const long before = StartPeak();
    ASSERT_GT(before, 0);
    {
      std::vector<std::unique_ptr<MirrorAttacker>> attackers;
      for (int i = 0; i < connections; ++i)
        attackers.push_back(std::make_unique<MirrorAttacker>("127.0.0." + std::to_string(10 + i), c.shape, 19));
      EXPECT_TRUE(WaitFor([&] {
        for (auto& a : attackers)
          if (!a->done()) return false;
        return true;
      })) << "Zenfa did not take every picture";
      const long peak = SettledPeak(before);
      const int changes = ScreenChanges(3);
      std::cout << connections << " connections, " << c.name << ": peak memory " << before << " -> " << before + peak
                << " MiB (+" << peak << "), " << PictureLines() - linesBefore << " lines, the screen changed "
                << changes << " times in 3 s\n";
      EXPECT_LT(peak, kBudgetMiB + 200);
      EXPECT_GT(PictureLines(), linesBefore) << "nothing was refused";
      EXPECT_GT(changes, 0) << "the device's picture stood still";
    }
    std::this_thread::sleep_for(3s);  // their channels go
  }
  std::cout << ZenfaLog() << "\n";
  EXPECT_EQ(Refusals("127.0.0.3"), 0u);
}

// A sender on 7100 whose configuration says one reference while its slices use an SPS of
// 16, each time followed in its access unit by an SPS of id 1 with one reference that no
// slice uses: that SPS, the IDR and 17 P pictures; then the same again with another sample
// aspect ratio in the SPS used (FFmpeg sets the decoder up anew for it and asks its format,
// the pictures' shape unchanged), the IDR and 3 P pictures. A frame per access unit.
hostile_pictures::HugePictures UnusedSpsStream(const Shape& shape) {
  h264_bits::Sps configured = hostile_pictures::SpsOf(shape);
  configured.refs = 1;
  h264_bits::Sps used = configured, unused = configured;
  used.refs = 16;
  unused.spsId = 1;
  h264_bits::Sps reshaped = used;
  reshaped.sarWidth = 2;
  reshaped.sarHeight = 1;
  const uint64_t macroblocks = uint64_t(shape.width / 16) * uint64_t(shape.height / 16);
  std::vector<std::vector<std::vector<uint8_t>>> units;
  for (const auto& [sps, pictures] : {std::pair{used, 17}, std::pair{reshaped, 3}}) {
    units.push_back({h264_bits::BuildSps(sps), h264_bits::BuildSps(unused), h264_bits::BuildPps(),
                     h264_bits::BuildIdr(sps, macroblocks, 300)});
    for (int i = 1; i <= pictures; ++i) units.push_back({h264_bits::BuildSkippedP(macroblocks, i)});
  }
  return hostile_pictures::MirrorStream(configured, units);
}

// Such senders, one after another from addresses of their own. A decoder is charged for
// what the SPS its slices use lets it keep, whichever SPS came last in the packet: charged
// by the unused one, 3840 x 2160 decoders were charged for 6 pictures, grew to the 17 they
// took and went back to 6 when set up anew, while FFmpeg kept the buffers of the 17 (seven
// such senders took Zenfa up by 1,900 MiB with nothing refused); and 3840 x 3840 with 16
// references, more than any level allows, was decoded up to its address's share.
TEST_F(ZenfaBudget, AChargeFollowsTheParameterSetsThePicturesUse) {
  struct Case {
    const char* name;
    Shape shape;
    int connections;
    long bound;  // MiB above Zenfa's figure before
  };
  const Case cases[] = {
      {"3840 x 2160", {3840, 2160}, 7, kBudgetMiB + 200},
      {"3840 x 3840 (no level allows 16 references)", {3840, 3840}, 1, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t linesBefore = PictureLines();
    const long before = StartPeak();
    ASSERT_GT(before, 0);
    {
      std::vector<std::unique_ptr<MirrorAttacker>> attackers;
      for (int i = 0; i < c.connections; ++i) {
        attackers.push_back(std::make_unique<MirrorAttacker>("127.0.0." + std::to_string(20 + i), UnusedSpsStream(c.shape)));
        EXPECT_TRUE(WaitFor([&] { return attackers.back()->done(); })) << "Zenfa did not take every picture";
        SettledPeak(before);  // decoded before the next comes
      }
      const long peak = SettledPeak(before);
      std::cout << c.connections << " connections, " << c.name << ": peak memory " << before << " -> "
                << before + peak << " MiB (+" << peak << "), " << PictureLines() - linesBefore << " lines\n";
      EXPECT_LT(peak, c.bound);
      EXPECT_GT(PictureLines(), linesBefore) << "nothing was refused";
    }
    std::this_thread::sleep_for(3s);  // their channels go
  }
  std::cout << ZenfaLog() << "\n";
}

// The budget's charge for a clip's decoder, as Zenfa reckons it from its configuration.
uint64_t ChargeOf(const std::string& clip) {
  const media_test::Clip c = media_test::ReadClip(clip);
  return pictures::NeedOfConfiguration(c.config.data(), c.config.size()).bytes;
}

// Four connections on 7100 from four addresses, each of a 3840 x 3840 picture with 6
// references (339 MiB a decoder): three fit the budget's total, and what they leave does
// not fit a device's 1920 x 1080 stream. Once they have shown no new picture for 5 s,
// while they still hold their connections, a device that mirrors from another address
// (trying again while it is refused) is given the charge of the one idle longest: the line
// saying so names both, and its picture is shown and moves.
TEST_F(ZenfaBudget, AnIdleDecodersChargeGoesToANewSender) {
  const Shape shape = hostile_pictures::Square(3840, 6);
  const uint64_t attacker = pictures::NeedOf({shape.width, shape.height, 1, 8}, shape.refs, -1).bytes;
  const std::string clip = RealClip(1920, 1080, 10, 60);
  const uint64_t device = ChargeOf(clip);
  ASSERT_LE(3 * attacker, pictures::kTotalBytes);
  ASSERT_GT(3 * attacker + device, pictures::kTotalBytes) << "the device would fit beside them";

  std::vector<std::unique_ptr<MirrorAttacker>> attackers;
  for (int i = 0; i < 4; ++i)
    attackers.push_back(std::make_unique<MirrorAttacker>("127.0.0." + std::to_string(10 + i), shape, 19));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& a : attackers)
      if (!a->done()) return false;
    return true;
  })) << "Zenfa did not take every picture";
  // Decoding their pictures takes them several seconds more (over ten on a loaded
  // machine); till they have been idle for 5 s a device is refused. It tries again, as its
  // user would, each time a whole session, until one is admitted.
  const auto quiet = std::chrono::steady_clock::now();
  std::unique_ptr<SenderRun> good;
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() - quiet < 90s) {
    const size_t refused = Refusals("127.0.0.3");
    good = std::make_unique<SenderRun>(
        clip, std::vector<std::string>{"--name", "Device", "--fps", "10", "--hold", "120", "--bind", "127.0.0.3"});
    ASSERT_TRUE(WaitFor([&] { return good->Printed("record 200"); })) << good->Output();
    ASSERT_TRUE(WaitFor([&] {
      admitted = Count(ZenfaLog(), " up to decoder of 127.0.0.3") > 0;
      return admitted || Refusals("127.0.0.3") > refused;
    })) << ZenfaLog();
    if (!admitted) {
      good.reset();
      std::this_thread::sleep_for(2s);
    }
  }
  ASSERT_TRUE(admitted) << ZenfaLog();
  std::cout << "admitted " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - quiet).count()
            << " s after the last picture was sent\n";
  const int changes = ScreenChanges(3);
  EXPECT_GT(changes, 0) << "the device's picture does not move";
  for (auto& a : attackers) EXPECT_FALSE(a->Closed()) << "an idle sender's connection was closed";
  std::cout << ZenfaLog() << "\n";
}

// Sixteen devices mirroring 1920 x 1080 (x264, 3 references) from sixteen addresses, ten
// on 7100 and six as "$" video on 5000 (a port serves ten connections at a time): every
// tile (4 x 4 of 160 x 90 on the 640 x 360 screen) shows its picture, nothing is refused.
TEST_F(ZenfaBudget, SixteenTilesOf1080pAreAllShown) {
  const std::string clip = RealClip(1920, 1080, 5, 4);
  ASSERT_FALSE(clip.empty());
  std::cout << "1920 x 1080 with 3 references: charged " << (ChargeOf(clip) >> 20) << " MiB a sender\n";
  const long before = StartPeak();
  std::vector<std::unique_ptr<Child>> senders;
  for (int i = 0; i < 16; ++i) {
    const bool onMirroringPort = i < 10;
    senders.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py", clip,
                                 "--port", onMirroringPort ? "7100" : "5000", "--mode", onMirroringPort ? "stream" : "rtp",
                                 "--bind", "127.0.0." + std::to_string(10 + i), "--fps", "5", "--hold", "120"}));
  }
  // Every tile shows a picture: testsrc2's colours below the caption and the projection
  // code's banner (72 pixels high, centred), at most a few points dark.
  auto shown = [](const display_harness::Screenshot& shot, int column, int row) {
    int lit = 0, points = 0;
    for (int y = row * 90 + 50; y < row * 90 + 88; y += 4)
      for (int x = column * 160 + 8; x < column * 160 + 156; x += 16) {
        if (y < 72 && x >= kBannerLeft && x < kReceptionWidth - kBannerLeft) continue;
        ++points;
        lit += Luma(shot.At(x, y)) > 12;
      }
    return lit * 3 >= points * 2;
  };
  display_harness::Screenshot shot;
  const bool all = WaitFor([&] {
    shot = display_harness::Grab(kReceptionWidth, kReceptionHeight);
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 4; ++column)
        if (!shown(shot, column, row)) return false;
    return true;
  }, 120);
  const long peak = Peak() - before;
  std::cout << "16 tiles of 1920 x 1080: peak memory " << before << " -> " << before + peak << " MiB (+" << peak
            << ")\n";
  EXPECT_TRUE(all);
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column) EXPECT_TRUE(shown(shot, column, row)) << "tile " << column << "," << row;
  EXPECT_EQ(PictureLines(), 0u) << ZenfaLog();
}

// One device of 3840 x 2160 at level 5.1's reference count (5), and one whose screen
// turns from landscape to portrait in its stream (a new configuration of another size):
// each is shown whole, nothing refused.
TEST_F(ZenfaBudget, A3840x2160SenderAndATurnedScreenAreShown) {
  const std::string uhd = RealClip(3840, 2160, 2, 5, 5, "5.1");
  ASSERT_FALSE(uhd.empty());
  std::cout << "3840 x 2160 at level 5.1: charged " << (ChargeOf(uhd) >> 20) << " MiB\n";
  // Lit at points over the whole screen, or only in its middle (a portrait tile is 202
  // pixels wide on the 640 x 360 screen).
  auto lit = [](int x) {
    const display_harness::Screenshot shot = display_harness::Grab(kReceptionWidth, kReceptionHeight);
    int n = 0;
    for (int y = 200; y < 350; y += 10) n += Luma(shot.At(x, y)) > 12;
    return n >= 8;
  };
  {
    const long before = StartPeak();
    SenderRun big(uhd, {"--name", "UHD", "--fps", "2", "--hold", "120", "--teardown"});
    EXPECT_TRUE(WaitFor([&] { return lit(40) && lit(320) && lit(600); }, 120)) << big.Output();
    std::cout << "3840 x 2160: peak memory " << before << " -> " << Peak() << " MiB (+" << Peak() - before << ")\n";
    big.Trigger();
    EXPECT_TRUE(WaitFor([&] { return big.Printed("teardown 200"); })) << big.Output();
    big.Release();
    EXPECT_EQ(big.Finish(60), 0) << big.Output();
  }
  ASSERT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); }));
  const std::string portrait = RealClip(360, 640, 10, 10);
  SenderRun turning(MovingClip(), {"--then", portrait, "--frames", "40", "--fps", "10", "--hold", "120", "--teardown"});
  EXPECT_TRUE(WaitFor([&] { return lit(40) && lit(320); })) << turning.Output();
  EXPECT_TRUE(WaitFor([&] { return !lit(40) && lit(320) && !lit(600); })) << turning.Output();
  EXPECT_EQ(PictureLines(), 0u) << ZenfaLog();
}

}  // namespace
