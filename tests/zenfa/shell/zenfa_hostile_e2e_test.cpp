// Zenfa's receiving ports against hostile and broken senders, end to end: the program
// started with "/pro", a device mirroring to it (tools/airplay-sender) and, beside it,
// senders the test plays from other loopback addresses (127.0.0.2 and up): ones that
// begin a frame and stop or trickle, ones that never read their answers, ones that
// connect and send nothing or nothing but line ends, ones that hold every slot and fall
// silent. Whatever they do, the picture keeps moving, the request ports answer at once
// (or, when every slot is held, once a silent one may be freed), reception stops when
// asked and the user's close of the display goes through.
#include "zenfa/airplay/http_framing.h"
#include "zenfa/airplay/http_server.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/airplay/test_service.h"
#include "zenfa/airplay/wire_bytes.h"
#include "zenfa/clip_reader.h"
#include "zenfa/display/audio_harness.h"
#include "zenfa/display/h264_bits.h"
#include "zenfa/shell/hostile_pictures.h"
#include "zenfa/shell/reception_fixture.h"
#include "zenfa/shell/sender_run.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace zenfa_process;
using namespace std::chrono_literals;
using test_service::Client;
using hostile_pictures::HugePictures;
using hostile_pictures::MakeHugePictures;
using hostile_pictures::MirrorFrame;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds until a new client from 127.0.0.3 is served, -1 when that took over 8 s: a
// request answered on 5000 and 7000; on 7100 a mirroring header announcing more than the
// largest frame, which closes the connection at once.
double ServedSeconds(unsigned short port) {
  auto start = std::chrono::steady_clock::now();
  Client client(port, "127.0.0.3");
  if (!client.connected()) return -1;
  if (port == 7100) {
    if (!client.Send(wire_bytes::MirrorHeader(MIRROR_MAX_PAYLOAD + 1, 0)) || !client.WaitClosed(8s)) return -1;
    return SecondsSince(start);
  }
  const bool rtsp = port == 5000;
  const std::string request =
      rtsp ? "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n" : "GET /server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string answer = rtsp ? "RTSP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  if (!client.Send(request)) return -1;
  if (client.ReadUntil(answer, 8s).find(answer) == std::string::npos) return -1;
  return SecondsSince(start);
}

// Times for new clients to be served on 5000, 7000 and 7100, recorded over several rounds.
class ServedTimes {
 public:
  void Probe() {
    for (unsigned short port : {5000, 7000, 7100}) times_[port].push_back(ServedSeconds(port));
  }
  // Every client was served, half of them at once (under a second). An occasional slow
  // one is the loaded machine's (Zenfa here runs under the sanitizers beside other tests);
  // a connection held by another holds most of them for seconds, or for ever. A test may
  // give 7100 a bound of its own (see below).
  void Expect(const std::string& context, double median7100 = 1.0) {
    for (auto& [port, times] : times_) {
      std::sort(times.begin(), times.end());
      std::cout << context << ": on " << port << " served in " << times.front() << " to " << times.back()
                << " s, median " << times[times.size() / 2] << " s\n";
      EXPECT_GE(times.front(), 0) << context << ": a client was not served on " << port;
      EXPECT_LT(times[times.size() / 2], port == 7100 ? median7100 : 1.0) << context << ": the median client on " << port;
    }
  }

 private:
  std::map<unsigned short, std::vector<double>> times_;
};

// Over seven rounds half a second apart, while an attack goes on: new clients are served
// at once on every port, and the device's picture keeps moving.
void ExpectServedAndMoving(const std::string& context, double median7100 = 1.0) {
  auto moves = std::async(std::launch::async, ScreenChanges, 7);
  ServedTimes served;
  for (int round = 0; round < 7; ++round) {
    served.Probe();
    std::this_thread::sleep_for(500ms);
  }
  served.Expect(context, median7100);
  const int changes = moves.get();
  std::cout << context << ": the screen changed " << changes << " times in 7 s\n";
  EXPECT_GT(changes, 0) << context << ": the picture stood still";
}

// A sender that begins a frame and then stops, or sends one byte more every 0.8 s, over
// and over: whenever Zenfa closes its connection it connects again and begins anew.
class Staller {
 public:
  Staller(unsigned short port, std::string begun, bool trickles)
      : port_(port), begun_(std::move(begun)), trickles_(trickles), thread_([this] { Run(); }) {}
  ~Staller() {
    stop_ = true;
    thread_.join();
  }
  int closed() const { return closed_; }

 private:
  void Run() {
    while (!stop_) {
      Client client(port_, "127.0.0.2");
      if (!client.connected() || !client.Send(begun_)) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      auto next = std::chrono::steady_clock::now() + 800ms;
      while (!stop_) {
        if (client.WaitClosed(100ms)) {
          ++closed_;
          break;
        }
        if (trickles_ && std::chrono::steady_clock::now() >= next) {
          client.Send("x");
          next += 800ms;
        }
      }
    }
  }
  unsigned short port_;
  std::string begun_;
  bool trickles_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Sends requests and never reads an answer, until closed or shut down by the test.
class Deaf {
 public:
  Deaf(unsigned short port, const std::string& request)
      : client_(port, "127.0.0.2", 4096), thread_([this, request] {
          std::string all;
          for (int i = 0; i < 20000; ++i) all += request;
          client_.Send(all);  // waits while Zenfa reads nothing more; fails once closed
        }) {}
  ~Deaf() {
    shutdown(client_.socket(), SD_BOTH);
    thread_.join();
  }

 private:
  Client client_;
  std::thread thread_;
};

class ZenfaHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before Zenfa runs, so a child's exit status reaches system().
    ASSERT_FALSE(MovingClip().empty());
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    LoopbackLan("hostile");
    SmallQuarantine quarantine;  // resident memory shows what Zenfa holds
    log_ = (DataFolder().parent_path().parent_path() / "zenfa-stdout.log").string();
    zenfa_.Start({Bin("Zenfa"), "/pro"}, log_);
    ASSERT_TRUE(WaitFor([] { return WindowExists(u"FMTZenfaForm", u"ZenfaForm"); }));
    ASSERT_TRUE(WaitFor([] { return Listening(5000) && Listening(7000) && Listening(7100); })) << ZenfaLog();
  }
  void TearDown() override { zenfa_.Stop(); }
  std::string ZenfaLog() const { return ReadAll(log_); }
  // Waits until Zenfa has logged no further line containing `what` for half a second
  // (and at least one): it stopped doing that.
  bool Settled(const std::string& what) {
    size_t seen = 0;
    return WaitFor([&] {
      const size_t now = Count(ZenfaLog(), what);
      if (now == 0 || now != seen) {
        seen = now;
        std::this_thread::sleep_for(500ms);
        return false;
      }
      return true;
    }, 180);
  }

  Child zenfa_;
  std::string log_;
};

// While a sender stalls or trickles inside a frame, over and over (a mirroring payload
// announcing 4 MiB after 100 bytes, a mirroring payload a byte every 0.8 s, "$" frames
// announcing 65,535 bytes on 5000 and 7000 then nothing or a byte every 0.8 s), every port
// serves a new client at once and a device's mirrored picture keeps moving.
TEST_F(ZenfaHostile, StallingAndTricklingSendersHoldNoPortAndFreezeNoPicture) {
  SenderRun good(MovingClip(), {"--name", "Good", "--fps", "10", "--hold", "120", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return good.Printed("record 200"); })) << good.Output();
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << good.Output();
  ASSERT_TRUE(ScreenMoves(5)) << "the picture does not move to begin with";

  struct Case {
    const char* name;
    unsigned short port;
    std::string begun;
    bool trickles;
  };
  const std::string dollar = std::string("$\0\xff\xff", 4);
  const Case cases[] = {
      {"7100, 4 MiB announced, 100 bytes sent", 7100, wire_bytes::MirrorHeader(MIRROR_MAX_PAYLOAD, 0) + std::string(100, 'x'),
       false},
      {"7100, a byte every 0.8 s", 7100, wire_bytes::MirrorHeader(1000, 0), true},
      {"5000, a $ frame of 65,535 announced", 5000, dollar, false},
      {"5000, a $ frame a byte every 0.8 s", 5000, dollar, true},
      {"7000, a $ frame of 65,535 announced", 7000, dollar, false},
      {"7000, a $ frame a byte every 0.8 s", 7000, dollar, true},
  };
  for (const auto& c : cases) {
    Staller staller(c.port, c.begun, c.trickles);
    ExpectServedAndMoving(c.name);
  }
  // The device streamed through it all, its connections never closed.
  EXPECT_EQ(good.Output().find("\nsent "), std::string::npos) << good.Output();
  EXPECT_FALSE(good.Printed("closed")) << good.Output();
  EXPECT_TRUE(display_harness::DisplayShown());
}

// A 16000 x 16000 picture with 16 references announced on 7100, its cut IDR and eight P
// pictures of 10 bytes, 0.8 s apart: half a kilobyte took Zenfa's memory up by a
// gigabyte and held its display. No decoder is set up for a picture the display cannot
// draw: Zenfa's peak memory stays within 200 MiB of what it held, and a device's picture
// shows after it.
TEST_F(ZenfaHostile, HugePicturesOn7100CostNoMemory) {
  const std::string pid = std::to_string(zenfa_.Pid());
  media_test::ResetPeakMemory(pid);
  const long before = media_test::PeakMemoryMb(pid);
  ASSERT_GT(before, 0);
  const HugePictures huge = MakeHugePictures(16000, 8);
  {
    Client hostile(7100, "127.0.0.2");
    ASSERT_TRUE(hostile.connected());
    ASSERT_TRUE(hostile.Send(huge.configuration));
    for (const std::string& frame : huge.frames) {
      ASSERT_TRUE(hostile.Send(frame));
      std::this_thread::sleep_for(800ms);
    }
    std::this_thread::sleep_for(5s);  // time to decode what came
  }
  const long peak = media_test::PeakMemoryMb(pid) - before;
  std::cout << huge.bytes << " bytes on 7100: peak memory +" << peak << " MiB\n";
  EXPECT_LT(peak, 200) << huge.bytes << " bytes";
  EXPECT_TRUE(zenfa_.Running());

  SenderRun good(MovingClip(), {"--fps", "10", "--frames", "20", "--hold", "60", "--teardown"});
  EXPECT_TRUE(WaitFor(display_harness::DisplayShown)) << good.Output();
  good.Trigger();
  EXPECT_TRUE(WaitFor([&] { return good.Printed("teardown 200"); })) << good.Output();
  good.Release();
  EXPECT_EQ(good.Finish(60), 0) << good.Output();
}

// A configuration every second on one 7100 connection, alternating between two sizes,
// each with its IDR: above the bound (16000 and 15984, IDRs cut to 300 bytes, about 480
// bytes a second) and at it (3840 and 3824, grey IDRs of 57 kB). Its decoder is rebuilt (or refused) on its own
// channel, never under the display's lock: new clients on 5000 and 7000 are answered at
// once throughout, and a device's mirrored picture keeps moving beside it.
TEST_F(ZenfaHostile, ConfigurationsOfChangingSizesEverySecondHoldNoOtherSender) {
  SenderRun good(MovingClip(), {"--name", "Good", "--fps", "10", "--hold", "120", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return good.Printed("record 200"); })) << good.Output();
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << good.Output();
  struct Case {
    const char* name;
    int sides[2];
    bool cutIdr;
  };
  for (const Case& c : {Case{"16000 and 15984", {16000, 15984}, true}, Case{"3840 and 3824", {3840, 3824}, false}}) {
    const HugePictures sizes[2] = {MakeHugePictures(c.sides[0], 0, c.cutIdr), MakeHugePictures(c.sides[1], 0, c.cutIdr)};
    std::atomic<bool> stop{false};
    std::thread hostile([&] {
      Client client(7100, "127.0.0.2");
      for (int i = 0; !stop && client.connected(); ++i) {
        const HugePictures& h = sizes[i % 2];
        if (!client.Send(h.configuration)) break;
        for (const std::string& frame : h.frames)
          if (!client.Send(frame)) return;
        for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
      }
    });
    ExpectServedAndMoving(c.name);
    stop = true;
    hostile.join();
  }
  EXPECT_EQ(good.Output().find("\nsent "), std::string::npos) << good.Output();
  EXPECT_FALSE(good.Printed("closed")) << good.Output();
}

// A sender on 7100, without pairing or SETUP, of 3840 x 3840 pictures slow to decode (key
// frames of noise of about 3.4 MB each), sent back to back as fast as Zenfa takes them:
// its channel decodes one after the other while the display draws the picture before, so
// new clients on 5000, 7000 and 7100 are answered at once and a device's mirrored picture
// keeps moving beside it.
TEST_F(ZenfaHostile, PicturesSlowToDecodeCostTheirOwnTileOnly) {
  const std::string heavy = display_harness::MakeClip("noise_3840x3840_intra", "testsrc2=s=3840x3840:r=2,noise=alls=30:allf=t",
                                                      1, "-preset superfast -qp 36 -g 1 -pix_fmt yuv420p -bf 0");
  const media_test::Clip clip = media_test::ReadClip(heavy);
  ASSERT_FALSE(clip.packets.empty()) << heavy;
  const std::string configuration = MirrorFrame(clip.config, 1);
  std::vector<std::string> pictures;
  for (const auto& p : clip.packets) {
    ASSERT_LE(p.size(), size_t{MIRROR_MAX_PAYLOAD});
    pictures.push_back(MirrorFrame(p, 0));
  }
  SenderRun good(MovingClip(), {"--name", "Good", "--fps", "10", "--hold", "120", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return good.Printed("record 200"); })) << good.Output();
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << good.Output();
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread hostile([&] {
    Client client(7100, "127.0.0.2");
    const DWORD limit = 10000;  // each send bounded, should Zenfa stop reading
    setsockopt(client.socket(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    if (!client.Send(configuration)) return;
    for (size_t i = 0; !stop && client.Send(pictures[i % pictures.size()]); ++i) ++sent;
  });
  const auto start = std::chrono::steady_clock::now();
  // 7100's own thread reads the hostile sender's 3.4 MB frames between its newcomers, and
  // the display scales its 3840 x 3840 tile: a newcomer there waited 0.45 s alone and
  // 0.9 s on a loaded machine (2.1 s when the display waited for the decodes).
  ExpectServedAndMoving("3840 x 3840 pictures slow to decode", 1.5);
  const double seconds = SecondsSince(start);
  stop = true;
  hostile.join();
  std::cout << sent << " pictures of about " << pictures[0].size() / 1000 << " kB sent in " << seconds << " s\n";
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(good.Output().find("\nsent "), std::string::npos) << good.Output();
  EXPECT_FALSE(good.Printed("closed")) << good.Output();
}

// A configuration (type 1) on 7100 whose payload is Annex-B: the parameter sets of a
// 3840 x 2160 (or 3824 x 2160) picture and that picture, an IDR of noise that x264 codes
// in about 3.9 MB (CABAC at QP 35), which takes the decoder a second or so.
std::string NoiseConfiguration(int width) {
  const std::string size = std::to_string(width) + "x2160";
  const std::string clip = display_harness::MakeClip("noise_idr_qp35_" + size, "nullsrc=s=" + size + ",geq=random(1)*255:128:128",
                                                     1, "-preset veryfast -qp 35 -frames:v 1", ".h264");
  return clip.empty() ? "" : MirrorFrame(media_test::ReadFile(clip), 1);
}

// Configurations of those two sizes, alternating as fast as Zenfa reads them: each is a
// rebuild, whose decoder decodes the picture away from the display's lock while the next
// ones are queued; 64 of them held more than 200 MB for one sender. The queue's bytes are
// bounded beside its count: Zenfa's peak memory stays within 200 MiB of what it held, new
// clients are served at once and a device's picture keeps moving.
TEST_F(ZenfaHostile, LargeConfigurationsFasterThanTheyDecodeHoldBoundedMemory) {
  const std::string configurations[2] = {NoiseConfiguration(3840), NoiseConfiguration(3824)};
  ASSERT_GT(configurations[0].size(), 3500000u);
  ASSERT_GT(configurations[1].size(), 3500000u);
  SenderRun good(MovingClip(), {"--name", "Good", "--fps", "10", "--hold", "120", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return good.Printed("record 200"); })) << good.Output();
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << good.Output();
  const std::string pid = std::to_string(zenfa_.Pid());
  media_test::ResetPeakMemory(pid);
  const long before = media_test::PeakMemoryMb(pid);
  ASSERT_GT(before, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread hostile([&] {
    Client client(7100, "127.0.0.2");
    for (int i = 0; !stop && client.connected() && client.Send(configurations[i % 2]); ++i) ++sent;
  });
  ExpectServedAndMoving("large configurations");
  stop = true;
  hostile.join();
  const long peak = media_test::PeakMemoryMb(pid) - before;
  std::cout << sent << " configurations of 3.9 MB on 7100: peak memory +" << peak << " MiB\n";
  EXPECT_GT(sent, 16) << "Zenfa took too few to fill the queue twice";
  EXPECT_LT(peak, 200);
  EXPECT_EQ(good.Output().find("\nsent "), std::string::npos) << good.Output();
  EXPECT_FALSE(good.Printed("closed")) << good.Output();
}

// Peers that send requests to 5000 and 7000 and never read an answer hold nobody: another
// client is answered at once, and reception stops when the shell asks.
TEST_F(ZenfaHostile, PeersThatNeverReadHoldNoOneAndReceptionStops) {
  Deaf raop(5000, "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  Deaf airplay(7000, "GET /server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Zenfa stops answering them once their windows are full.
  ASSERT_TRUE(Settled("http request GET /info")) << Count(ZenfaLog(), "http request GET /info") << " answered";
  ASSERT_TRUE(Settled("uri: /server-info")) << Count(ZenfaLog(), "uri: /server-info") << " answered";
  ServedTimes served;
  for (int round = 0; round < 3; ++round) served.Probe();
  served.Expect("beside peers that never read");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Command(10), 1);
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_TRUE(WaitFor([] { return !Listening(5000) && !Listening(7000) && !Listening(7100); }, 10));
}

// A sender whose video came in "$" frames on 5000 stops reading while it sends requests:
// its connection's window fills, and the user closes the display. The session-closed
// message for that sender cannot go out; the close goes through all the same (the
// window hides, reception stops) and a sender after it is served.
TEST_F(ZenfaHostile, TheUsersCloseGoesThroughWhileASenderOn5000DoesNotRead) {
  const std::string out = log_ + ".sender";
  Child sender({"/usr/bin/python3", LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py", MovingClip(),
                "--port", "5000", "--mode", "rtp", "--fps", "10", "--frames", "30", "--unread", "200000", "--hold",
                "60"},
               out);
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << ReadAll(out);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("unread\n") != std::string::npos; })) << ReadAll(out);
  ASSERT_TRUE(Settled("http request GET /info")) << Count(ZenfaLog(), "http request GET /info") << " answered";
  ASSERT_EQ(ReadAll(out).find("unread sent"), std::string::npos) << "the sender's requests all went out";

  ASSERT_EQ(display_harness::Xdotool("mousemove " + std::to_string(kReceptionWidth - 4) + " 4 click 1"), 0);
  auto clicked = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); }, 10));
  EXPECT_LT(SecondsSince(clicked), 3.0);
  // The close came while the sender's window was full: the server had not yet given up
  // on its answers.
  EXPECT_EQ(Count(ZenfaLog(), "did not take its reply"), 0u);
  EXPECT_TRUE(WaitFor([] { return !Listening(5000) && !Listening(7100); }, 10)) << "reception did not stop";
  EXPECT_TRUE(WaitFor([&] { return ReadAll(out).find("unread closed") != std::string::npos; }, 10));

  // Reception again, and a device's whole session through it.
  std::this_thread::sleep_for(3s);  // senders are refused for 3 s after the user's close
  ASSERT_EQ(CopyData(7, ""), 1);
  ASSERT_TRUE(WaitFor([] { return Listening(5000) && Listening(7100); })) << ZenfaLog();
  SenderRun next(MovingClip(), {"--frames", "20", "--teardown"});
  EXPECT_EQ(next.Finish(60), 0) << next.Output();
  EXPECT_TRUE(next.Printed("teardown 200")) << next.Output();
}

// A request with 20,000 headers on 5000 is answered 400 at once and closed, and the next
// client is served at once too.
TEST_F(ZenfaHostile, ARequestWithTwentyThousandHeadersIsRefusedAtOnce) {
  std::string request = "GET /info RTSP/1.0\r\nCSeq: 5\r\n";
  for (int i = 0; i < 20000; ++i) request += "a:\r\n";
  request += "\r\n";
  Client big(5000, "127.0.0.2");
  auto start = std::chrono::steady_clock::now();
  big.Send(request);  // cut short when Zenfa closes first
  EXPECT_TRUE(big.WaitClosed(60s));
  EXPECT_LT(SecondsSince(start), 2.0);
  const std::string answer = "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n";
  EXPECT_EQ(big.received().substr(0, answer.size()), answer);
  ServedTimes served;
  for (int round = 0; round < 3; ++round) served.Probe();
  served.Expect("after 20,000 headers");
}

// Ten connections from one address that send nothing, on 5000 and on 7100: a device's
// whole session from another address is served all the same, its picture shown, and the
// ten are closed once they have sent nothing for 10 s.
TEST_F(ZenfaHostile, TenIdleConnectionsOfOneAddressLockNoSenderOut) {
  std::vector<std::unique_ptr<Client>> idle;
  auto opened = std::chrono::steady_clock::now();
  for (unsigned short port : {5000, 7100})
    for (int i = 0; i < 10; ++i) {
      idle.push_back(std::make_unique<Client>(port, "127.0.0.2"));
      ASSERT_TRUE(idle.back()->connected());
    }
  std::this_thread::sleep_for(500ms);  // all taken by Zenfa

  SenderRun good(MovingClip(), {"--name", "Good", "--fps", "10", "--frames", "100", "--hold", "120", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return good.Printed("record 200"); }, 20)) << good.Output();
  EXPECT_TRUE(WaitFor(display_harness::DisplayShown, 20)) << good.Output();
  EXPECT_TRUE(ScreenMoves(3));

  for (auto& client : idle) EXPECT_TRUE(client->WaitClosed(15s));
  EXPECT_LT(SecondsSince(opened), 20.0);
  EXPECT_GE(Count(ZenfaLog(), "sent no whole request"), 18u) << ZenfaLog();
  EXPECT_TRUE(WaitFor([&] { return good.Output().find("\nsent 100 ") != std::string::npos; })) << good.Output();
  good.Trigger();
  EXPECT_TRUE(WaitFor([&] { return good.Printed("teardown 200"); })) << good.Output();
  good.Release();
  EXPECT_EQ(good.Finish(), 0) << good.Output();
}

// The raw AAC frames of an ADTS file, headers stripped.
std::vector<std::string> AdtsFrames(const std::string& path) {
  const std::vector<uint8_t> data = media_test::ReadFile(path);
  std::vector<std::string> frames;
  for (size_t at = 0; at + 7 <= data.size();) {
    const size_t header = (data[at + 1] & 1) ? 7 : 9;
    const size_t length = (size_t(data[at + 3] & 3) << 11) | (size_t(data[at + 4]) << 3) | (data[at + 5] >> 5);
    if (data[at] != 0xFF || length <= header || at + length > data.size()) break;
    frames.emplace_back(data.begin() + long(at + header), data.begin() + long(at + length));
    at += length;
  }
  return frames;
}

// A binary property list made by Python's plistlib from a Python literal.
std::string BinaryPlist(const std::string& literal) {
  return media_test::Capture("/usr/bin/python3 -c \"import plistlib, sys; sys.stdout.buffer.write(plistlib.dumps(" +
                             literal + ", fmt=plistlib.FMT_BINARY))\"");
}

// Sends a request and reads its answer's head: true when one came within the limit.
bool AnsweredOn(Client& client, const std::string& request, std::chrono::milliseconds limit) {
  const size_t before = client.received().size();
  return client.Send(request) && client.ReadUntil("\r\n\r\n", limit).size() > before;
}

// Whether a newcomer from 127.0.0.1 is served on the port within the limit: a request
// answered on 5000 and 7000; on 7100 a mirroring header announcing more than the largest
// frame, which its slot's connection closes at once.
bool NewcomerServed(Client& newcomer, unsigned short port, std::chrono::milliseconds limit) {
  if (port == 7100) return newcomer.Send(wire_bytes::MirrorHeader(MIRROR_MAX_PAYLOAD + 1, 0)) && newcomer.WaitClosed(limit);
  const std::string request =
      port == 5000 ? "GET /info RTSP/1.0\r\nCSeq: 9\r\n\r\n" : "GET /server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string answer = port == 5000 ? "RTSP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  return newcomer.Send(request) && newcomer.ReadUntil(answer, limit).find(answer) != std::string::npos;
}

// Every slot of a port taken by ten connections, five from 127.0.0.2 and five from
// 127.0.0.3, each making one claim to run a stream (or none) and then falling silent: a
// newcomer from 127.0.0.1 is served once the silent longest has been silent for the bound,
// in its place. What was set up or claimed once proves nothing: an OPTIONS, an empty "$"
// frame on 5000 and on 7000, a SETUP of a mirroring stream with nothing after it, a
// mirroring frame of one byte. Nor does it while the two addresses stream on another port
// meanwhile (a configuration that reads every 2 s on 7100, video in "$" frames on 7000):
// a frame the sessions refused (an empty "$" frame, audio on 7000, a one-byte picture)
// belongs to no stream; and frames of another type on a 7100 connection that carried no
// stream are no stream's traffic. Then streams that flow: a sender whose AAC flows in "$"
// frames of channel 2 on 5000 keeps its quiet control connection (the silent longest of
// the other address goes), and a sender that mirrors keeps its slot on 7100 while its
// screen is still (its session kept alive by requests), until it leaves the network
// without closing: its slot goes to the newcomer once its traffic stopped for the bound,
// while the senders that keep streaming keep theirs.
TEST_F(ZenfaHostile, AConnectionRunsAStreamOnlyWhileItsTrafficFlows) {
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string emptyFrame("$\0\0\0", 4);
  const std::string plist = BinaryPlist(
      "{'ekey': bytes(72), 'eiv': bytes(16), 'streams': [{'type': 110, 'streamConnectionID': 1}]}");
  ASSERT_GT(plist.size(), 72u);
  const std::string setup = "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: "
                            "application/x-apple-binary-plist\r\nContent-Length: " +
                            std::to_string(plist.size()) + "\r\n\r\n" + plist;
  constexpr auto kSilence = std::chrono::milliseconds(HTTP_SERVER_SILENCE_MS);
  constexpr auto kTraffic = std::chrono::milliseconds(STREAM_TRAFFIC_MS);
  const auto kLate = 8s;  // a loaded machine's margin

  // What each of the two addresses sends every 2 s on another port meanwhile, on a
  // connection of its own.
  struct Elsewhere {
    unsigned short port = 0;  // 0: nothing
    std::string bytes;
  };
  const Elsewhere picture{7100, MakeHugePictures(320, 0).configuration};
  const std::vector<uint8_t> sps = h264_bits::BuildSps(h264_bits::Sps{});
  const std::string rtp = std::string("\x80\xe0\0\x01\0\0\0\0\0\0\0\x07", 12) + std::string(sps.begin(), sps.end());
  const Elsewhere video{7000, wire_bytes::Frame(0, rtp)};
  const Elsewhere otherType{7100, wire_bytes::MirrorHeader(1, 2) + "x"};

  struct Claim {
    const char* name;
    unsigned short port;
    std::string bytes;
    bool answered;  // a request whose answer is read back
    Elsewhere elsewhere = {};
  };
  const Claim claims[] = {
      {"5000, OPTIONS", 5000, options, true},
      {"5000, an empty $ frame", 5000, emptyFrame, false},
      {"7000, an empty $ frame", 7000, emptyFrame, false},
      {"5000, a SETUP of a mirroring stream, nothing after it", 5000, setup, true},
      {"7100, a mirroring frame of one byte", 7100, wire_bytes::MirrorHeader(1, 0) + "x", false},
      {"5000, an empty $ frame, their picture flowing on 7100", 5000, emptyFrame, false, picture},
      {"7000, audio in a $ frame, their picture flowing on 7100", 7000, wire_bytes::Frame(2, std::string(20, 'a')),
       false, picture},
      {"7100, a mirroring frame of one byte, their video flowing on 7000", 7100, wire_bytes::MirrorHeader(1, 0) + "x",
       false, video},
      {"5000, a SETUP of a mirroring stream, frames of another type on 7100", 5000, setup, true, otherType},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Client>> elsewhere;
    if (c.elsewhere.port)
      for (const char* from : {"127.0.0.2", "127.0.0.3"}) elsewhere.push_back(std::make_unique<Client>(c.elsewhere.port, from));
    std::atomic<bool> stop{false};
    std::thread flowing([&] {
      while (!stop && !elsewhere.empty()) {
        for (auto& e : elsewhere) e->Send(c.elsewhere.bytes);
        for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(500ms);  // their first frames taken
    std::vector<std::unique_ptr<Client>> held;
    auto claimed = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      held.push_back(std::make_unique<Client>(c.port, i < 5 ? "127.0.0.2" : "127.0.0.3"));
      if (c.answered)
        ASSERT_TRUE(AnsweredOn(*held.back(), c.bytes, 10s)) << i << "\n" << held.back()->received();
      else
        ASSERT_TRUE(held.back()->Send(c.bytes)) << i;
      if (i == 0) claimed = std::chrono::steady_clock::now();
    }
    Client newcomer(c.port);
    EXPECT_TRUE(NewcomerServed(newcomer, c.port, kSilence + kLate)) << ZenfaLog();
    const double waited = SecondsSince(claimed);
    std::cout << c.name << ": the newcomer was served " << waited << " s after the first claim\n";
    EXPECT_GT(waited, HTTP_SERVER_SILENCE_MS / 1000.0 - 1);
    EXPECT_TRUE(held[0]->WaitClosed(2s)) << "the silent longest keeps its slot";
    for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->WaitClosed(0ms)) << i;
    stop = true;
    flowing.join();
  }

  {
    SCOPED_TRACE("5000, AAC in $ frames of channel 2");
    // The sender's picture on 7100 makes its tile; its sound comes on a connection of its
    // own on 5000, beside its quiet control connection, the oldest of all.
    Child picture({"/usr/bin/python3", LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py", MovingClip(),
                   "--mode", "stream", "--port", "7100", "--bind", "127.0.0.2", "--fps", "10", "--frames", "20",
                   "--hold", "120"},
                  log_ + ".picture");
    ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << ReadAll(log_ + ".picture");
    const std::vector<std::string> frames = AdtsFrames(audio_harness::AacTone(60));
    ASSERT_GT(frames.size(), 1000u);
    std::vector<std::unique_ptr<Client>> held;
    auto open = [&](const char* from) {
      held.push_back(std::make_unique<Client>(5000, from));
      return AnsweredOn(*held.back(), options, 10s);
    };
    ASSERT_TRUE(open("127.0.0.2"));  // the quiet control connection
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(open("127.0.0.3")) << i;
    ASSERT_TRUE(open("127.0.0.2"));  // the sound's
    Client& sound = *held.back();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(open("127.0.0.2")) << i;
    std::atomic<bool> stop{false};
    std::thread aac([&] {
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; i < frames.size() && !stop; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1024 * 1000000 / 48000));
        const std::string payload = std::string(16, '\0') + frames[i];
        if (!sound.Send(wire_bytes::Frame(2, payload))) return;
      }
    });
    Client newcomer(5000);
    EXPECT_TRUE(NewcomerServed(newcomer, 5000, kSilence + kLate)) << ZenfaLog();
    std::cout << "AAC on channel 2: the newcomer was served " << SecondsSince(opened) << " s after the first connection\n";
    EXPECT_TRUE(held[1]->WaitClosed(2s)) << "the other address's silent longest keeps its slot";
    stop = true;
    aac.join();
    for (size_t i = 0; i < held.size(); ++i)
      if (i != 1) EXPECT_FALSE(held[i]->WaitClosed(0ms)) << i << " of the sender whose AAC flows was closed";
  }

  {
    SCOPED_TRACE("7100, a mirroring sender whose screen is still, then gone");
    SenderRun tablet(MovingClip(), {"--bind", "127.0.0.2", "--fps", "10", "--frames", "20", "--hold", "120"});
    ASSERT_TRUE(WaitFor([&] { return tablet.Output().find("\nsent 20 ") != std::string::npos; })) << tablet.Output();
    // Nine connections from two other addresses that keep streaming: a configuration that
    // reads, every 2 s.
    const std::string configuration = MakeHugePictures(320, 0).configuration;
    std::vector<std::unique_ptr<Client>> streaming;
    for (int i = 0; i < 9; ++i) {
      streaming.push_back(std::make_unique<Client>(7100, i < 5 ? "127.0.0.3" : "127.0.0.4"));
      ASSERT_TRUE(streaming.back()->Send(configuration)) << i;
    }
    std::atomic<bool> stop{false};
    std::thread keep([&] {
      while (!stop) {
        for (auto& s : streaming) s->Send(configuration);
        for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    // The tablet's screen is still: its 7100 connection is silent past the bound, its
    // session alive; the newcomer waits.
    Client newcomer(7100);
    EXPECT_FALSE(NewcomerServed(newcomer, 7100, kSilence + 2s)) << "the still screen lost its slot";
    // It leaves the network: nothing more comes from it, and its connections stay open.
    ASSERT_EQ(::kill(tablet.Pid(), SIGSTOP), 0);
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(newcomer.WaitClosed(kTraffic + kLate)) << ZenfaLog();
    const double waited = SecondsSince(gone);
    std::cout << "a tablet gone: its slot on 7100 freed after " << waited << " s\n";
    EXPECT_GT(waited, STREAM_TRAFFIC_MS / 1000.0 - 3);
    ::kill(tablet.Pid(), SIGCONT);
    stop = true;
    keep.join();
    for (size_t i = 0; i < streaming.size(); ++i) EXPECT_FALSE(streaming[i]->WaitClosed(0ms)) << i << " kept streaming";
  }
}

// A device mirrors a still screen (its session kept alive by requests, its 7100 connection
// silent since its last picture) while the other slots of 7100 are held by connections that
// talk and a newcomer waits: 300 other addresses, each connecting once with a frame of
// another type (38 kB in all, in a quarter of a second), pushed its traffic out of a table
// of 256 senders, and its mirroring connection was closed for the newcomer. Its slot stays
// through rounds of such churn, and the newcomer waits.
TEST_F(ZenfaHostile, AChurnOfAddressesClosesNoStillScreen) {
  SenderRun tablet(MovingClip(), {"--bind", "127.0.0.2", "--fps", "10", "--frames", "20", "--hold", "120"});
  ASSERT_TRUE(WaitFor([&] { return tablet.Output().find("\nsent 20 ") != std::string::npos; })) << tablet.Output();
  const auto stillSince = std::chrono::steady_clock::now();
  const std::string otherType = wire_bytes::MirrorHeader(1, 2) + "x";
  // Six connections that talk every 2 s; three slots are left for the churn, and filled
  // after each round.
  std::mutex talkingLock;
  std::vector<std::unique_ptr<Client>> talking;
  auto talk = [&](int count) {
    std::lock_guard<std::mutex> hold(talkingLock);
    for (int i = 0; i < count; ++i) {
      talking.push_back(std::make_unique<Client>(7100, talking.size() % 2 ? "127.0.0.3" : "127.0.0.4"));
      ASSERT_TRUE(talking.back()->Send(otherType));
    }
  };
  talk(6);
  std::atomic<bool> stop{false};
  std::thread keep([&] {
    while (!stop) {
      {
        std::lock_guard<std::mutex> hold(talkingLock);
        for (auto& t : talking) t->Send(otherType);
      }
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_until(stillSince + std::chrono::milliseconds(HTTP_SERVER_SILENCE_MS) + 1s);

  constexpr int kAddresses = 300;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> next{0};
    auto churn = [&] {
      for (int i; (i = next++) < kAddresses;) {
        const std::string from = "127.0." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250);
        Client once(7100, from.c_str());
        if (once.Send(otherType)) shutdown(once.socket(), SD_SEND);
        once.WaitClosed(5s);
      }
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread churns[3] = {std::thread(churn), std::thread(churn), std::thread(churn)};
    for (auto& t : churns) t.join();
    std::cout << "round " << round << ": " << kAddresses << " addresses in " << SecondsSince(start) << " s\n";
    talk(3);
    Client newcomer(7100);
    EXPECT_FALSE(NewcomerServed(newcomer, 7100, 3s)) << ZenfaLog();
    std::lock_guard<std::mutex> hold(talkingLock);
    talking.resize(6);
  }
  stop = true;
  keep.join();
  EXPECT_FALSE(tablet.Printed("closed")) << tablet.Output();
  EXPECT_EQ(Count(ZenfaLog(), "running no stream, for a newcomer"), 0u);
}

// A new connection to 5000 that sends nothing but line ends, nonstop from four threads,
// is closed as one that sends nothing: 10 s after it was accepted. Meanwhile a first
// mirroring frame of 4 MiB on 7100, sent in 12 s (above the slowest rate allowed, so past
// the 10 s of a first request), is taken whole and its connection served on.
TEST_F(ZenfaHostile, ALineEndFloodIsClosedAndASlowFirstFrameIsTakenWhole) {
  Client flood(5000, "127.0.0.2");
  ASSERT_TRUE(flood.connected());
  const auto floodStart = std::chrono::steady_clock::now();
  std::string lineEnds;
  for (int i = 0; i < 256 * 1024; ++i) lineEnds += "\r\n";
  std::vector<std::thread> floods;
  for (int i = 0; i < 4; ++i)
    floods.emplace_back([&] {
      while (flood.Send(lineEnds)) {
      }
    });

  Client slow(7100, "127.0.0.3");
  ASSERT_TRUE(slow.Send(wire_bytes::MirrorHeader(MIRROR_MAX_PAYLOAD, 2)));  // a type that is read and dropped
  const auto frameStart = std::chrono::steady_clock::now();
  constexpr int kPieces = 48;  // one every 250 ms: 12 s
  bool sent = true;
  for (int i = 0; i < kPieces && sent; ++i) {
    std::this_thread::sleep_until(frameStart + i * 250ms);
    const size_t from = size_t(MIRROR_MAX_PAYLOAD) * i / kPieces, to = size_t(MIRROR_MAX_PAYLOAD) * (i + 1) / kPieces;
    sent = slow.Send(std::string(to - from, char('a' + i % 26)));
  }
  const double frameSeconds = SecondsSince(frameStart);
  EXPECT_TRUE(sent) << "the slow frame's connection closed " << SecondsSince(frameStart) << " s after its header";
  EXPECT_GT(frameSeconds, HTTP_SERVER_FIRST_REQUEST_MS / 1000.0);
  EXPECT_FALSE(slow.WaitClosed(1500ms)) << "the slow frame's connection closed once the frame was whole";

  EXPECT_TRUE(flood.WaitClosed(15s));
  EXPECT_LT(SecondsSince(floodStart), HTTP_SERVER_FIRST_REQUEST_MS / 1000.0 + 8);
  shutdown(flood.socket(), SD_BOTH);
  for (auto& t : floods) t.join();
  EXPECT_EQ(Count(ZenfaLog(), "sent no whole request"), 1u) << ZenfaLog();
}

}  // namespace
