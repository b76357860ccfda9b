// The RTP audio receiver against a python3 sender streaming ffmpeg-made ALAC (4096-sample
// frames) over UDP or interleaved TCP, plain or AES-encrypted: the PCM at audio_data equals
// ffmpeg's decode of the file, losses are asked for with the exact 8-byte requests on the
// sender's control port, reordering is repaired, and requests stored by the RTSP side are
// carried out on the receiver's thread.
#include "zenfa/airplay/raop_rtp.h"
#include "zenfa/airplay/raop_rtp_testing.h"
#include "zenfa/airplay/stream_traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include "zenfa/media_test_util.h"
#include "audio_recorder.h"
#include "raop_audio_packets.h"
#include "zenfa/airplay/netutils.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kFmtp = "96 4096 0 16 40 10 14 2 255 0 0 44100";
constexpr size_t kFrameBytes = 4096 * 4;

struct RtpFree {
  void operator()(raop_rtp_t* r) const { raop_rtp_destroy(r); }
};
using RtpPtr = std::unique_ptr<raop_rtp_t, RtpFree>;

// A 3 s stereo 440 Hz tone as ALAC in an MP4 file, and ffmpeg's decode of it.
struct Clip {
  std::string path;
  Bytes pcm;
  size_t frames = 0;
};

const Clip& TheClip() {
  static Clip clip = [] {
    Clip c;
    // One folder per process: ctest runs the cases of this program side by side.
    static std::string dir = media_test::FixtureDir("raop_rtp_" + std::to_string(getpid()));
    std::atexit([] { std::filesystem::remove_all(dir); });
    c.path = dir + "/tone.m4a";
    media_test::Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 3 "
                      "-c:a alac -sample_fmt s16p " + c.path);
    media_test::Shell("ffmpeg -v error -y -i " + c.path + " -f s16le -ac 2 " + dir + "/tone.pcm");
    c.pcm = media_test::ReadFile(dir + "/tone.pcm");
    c.frames = (c.pcm.size() + kFrameBytes - 1) / kFrameBytes;
    return c;
  }();
  return clip;
}

// A UDP port that is free now (the sender binds it for its control socket).
unsigned short FreeUdpPort() {
  unsigned short port = 0;
  SOCKET s = net_bind_socket(&port, 0, 1);
  closesocket(s);
  return port;
}

std::string SenderCommand() {
  return std::string("/usr/bin/python3 ") + LUMORA_SOURCE_DIR + "/tests/zenfa/airplay/raop_audio_sender.py --file " +
         TheClip().path;
}

// The resend requests the sender saw, as hex texts.
std::vector<std::string> Resends(const std::string& json) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = json.find("\"80d5", at)) != std::string::npos) {
    out.push_back(json.substr(at + 1, 16));
    at += 17;
  }
  return out;
}

class RaopRtp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(net_startup(), 0);
    g_rec.Reset();
    log_ = logger_create();
    logger_set_level(log_, LOGGER_DEBUG);
    logger_set_callback(log_, [](void* self, int, const char* text) {
      auto* lines = static_cast<std::vector<std::string>*>(self);
      std::lock_guard<std::mutex> lock(g_rec.mutex);
      lines->push_back(text);
    }, &log_lines_);
  }
  void TearDown() override {
    rtp_.reset();
    logger_destroy(log_);
    net_cleanup();
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    for (const auto& l : log_lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  RtpPtr Make(bool encrypted) {
    receiver_callbacks cb = Callbacks();
    raop_packets::Key k = raop_packets::TestKey();
    return RtpPtr(raop_rtp_create(log_, &cb, "IN IP4 127.0.0.1", "96 AppleLossless", kFmtp,
                                  encrypted ? k.key : nullptr, encrypted ? k.iv : nullptr));
  }
  bool WaitForPcm(size_t bytes) {
    return g_rec.WaitFor([&] { return g_rec.pcm.size() >= bytes; });
  }

  logger* log_ = nullptr;
  std::vector<std::string> log_lines_;
  RtpPtr rtp_;
};

struct UdpCase {
  const char* name;
  bool encrypted;
  int first_seq;
  std::string drop;
  std::string swap;
  bool control;  // the sender gave a control port (and answers resend requests)
  int timing_packets;
  bool check_resends;
  std::vector<std::string> resends;  // exact requests expected when checked
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.name; }

class RaopRtpUdp : public RaopRtp, public ::testing::WithParamInterface<UdpCase> {};

TEST_P(RaopRtpUdp, PlaysWhatFfmpegDecodes) {
  const UdpCase& c = GetParam();
  const Clip& clip = TheClip();
  ASSERT_GT(clip.frames, 20u);
  rtp_ = Make(c.encrypted);
  ASSERT_TRUE(rtp_);
  unsigned short sender_control = c.control ? FreeUdpPort() : 0;
  unsigned short cport = 0, tport = 0, dport = 0;
  ASSERT_EQ(raop_rtp_start(rtp_.get(), true, sender_control, 0, &cport, &tport, &dport), 0);
  ASSERT_NE(cport, 0);
  ASSERT_NE(tport, 0);
  ASSERT_NE(dport, 0);

  raop_packets::Key k = raop_packets::TestKey();
  std::string cmd = SenderCommand() + " --data-port " + std::to_string(dport) + " --control-port " +
                    std::to_string(cport) + " --first-seq " + std::to_string(c.first_seq);
  if (c.control) cmd += " --resend --control-socket-port " + std::to_string(sender_control);
  if (c.encrypted) cmd += " --key " + HexOf(k.key, 16) + " --iv " + HexOf(k.iv, 16);
  if (!c.drop.empty()) cmd += " --drop " + c.drop;
  if (!c.swap.empty()) cmd += " --swap " + c.swap;
  if (c.timing_packets) cmd += " --timing-port " + std::to_string(tport) + " --timing-count " + std::to_string(c.timing_packets);
  std::string report = media_test::Capture(cmd);
  ASSERT_NE(report.find("\"sent\""), std::string::npos) << cmd;

  Bytes expected = clip.pcm;
  if (!c.control) {
    // Without a control port nothing is asked for again: a loss is silence at once.
    for (const auto& index : {c.drop}) {
      size_t start = 0;
      while (start < index.size()) {
        size_t comma = index.find(',', start);
        size_t i = std::stoul(index.substr(start, comma - start));
        std::fill(expected.begin() + long(i * kFrameBytes), expected.begin() + long((i + 1) * kFrameBytes), 0);
        start = comma == std::string::npos ? index.size() : comma + 1;
      }
    }
  }
  // The last frame is short and is handed out only when a later packet comes: all full
  // frames before it must be there.
  size_t full = (clip.frames - 1) * kFrameBytes;
  ASSERT_TRUE(WaitForPcm(full)) << "got " << g_rec.pcm.size() << " of " << full;
  raop_rtp_stop(rtp_.get());
  {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    ASSERT_GE(g_rec.pcm.size(), full);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + long(full), g_rec.pcm.begin()))
        << "PCM differs from ffmpeg's decode";
    EXPECT_EQ(g_rec.inits, 1);
    EXPECT_EQ(g_rec.stops, 1);
    EXPECT_EQ(g_rec.events.front(), "init 16 2 44100 0");
    EXPECT_EQ(g_rec.host, "127.0.0.1");
    EXPECT_TRUE(g_rec.one_thread);
  }
  if (!c.control) {
    EXPECT_TRUE(Resends(report).empty()) << report;
  }
  if (c.check_resends) EXPECT_EQ(Resends(report), c.resends) << report;
  if (c.timing_packets) {
    // Every one was read: the first is logged, the rest counted when the receiver ends.
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    EXPECT_EQ(std::count_if(log_lines_.begin(), log_lines_.end(),
                            [](const std::string& l) { return l.find("Dropped timing packet of 32 bytes") == 0; }),
              1);
    const std::string counted = "Timing packets dropped: " + std::to_string(c.timing_packets - 1) + " more not logged";
    EXPECT_EQ(std::count(log_lines_.begin(), log_lines_.end(), counted), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaopRtpUdp,
    ::testing::Values(
        UdpCase{"plain_stream_in_order", false, 0, "", "", true, 0, true, {}},
        // Sequence numbers wrap at 65,536 inside the stream: 65533 and the run 2, 3 are lost.
        UdpCase{"losses_are_asked_for_on_the_control_port_and_repaired",
                true, 65530, "3,8,9", "", true, 0, true, {"80d50000fffd0001", "80d5000100020002"}},
        UdpCase{"reordered_packets_come_out_in_order", true, 100, "", "4,10,17", true, 0, false, {}},
        UdpCase{"without_a_control_port_a_loss_is_silence", false, 7, "5,6", "", false, 0, false, {}},
        // Timing packets are read and dropped: a timing socket left readable would starve data.
        UdpCase{"timing_packets_do_not_starve_the_data", false, 0, "", "", true, 20, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RaopRtp, AudioFromAnotherAddressIsNotPlayed) {
  const Clip& clip = TheClip();
  rtp_ = Make(false);
  ASSERT_TRUE(rtp_);
  unsigned short cport = 0, tport = 0, dport = 0;
  ASSERT_EQ(raop_rtp_start(rtp_.get(), true, 0, 0, &cport, &tport, &dport), 0);
  std::string base = SenderCommand() + " --data-port " + std::to_string(dport) + " --control-port " +
                     std::to_string(cport);
  media_test::Capture(base + " --source 127.0.0.2 --resend --linger-ms 50");
  media_test::Capture(base + " --first-seq 1000");
  size_t full = (clip.frames - 1) * kFrameBytes;
  ASSERT_TRUE(WaitForPcm(full));
  raop_rtp_stop(rtp_.get());
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  // One copy of the clip: the stranger's packets were not played.
  EXPECT_TRUE(std::equal(clip.pcm.begin(), clip.pcm.begin() + long(full), g_rec.pcm.begin()));
  EXPECT_LT(g_rec.pcm.size(), clip.pcm.size() + kFrameBytes);
  bool warned = false;
  for (const auto& l : log_lines_) warned |= l.find("other than the sender's") != std::string::npos;
  EXPECT_TRUE(warned);
}

// A connection to the TCP port from a peer of the network (here 127.0.0.2), that connects
// before the sender and sends frames of its own, and many more after it, are refused:
// closed at once, their frames never played, logged once and then counted. The sender's
// connection, from its own address, is taken and its whole clip played.
TEST_F(RaopRtp, TcpConnectionsFromAnotherAddressAreRefusedAndTheSendersPlays) {
  const Clip& clip = TheClip();
  rtp_ = Make(false);
  ASSERT_TRUE(rtp_);
  unsigned short cport = 0, tport = 0, dport = 0;
  ASSERT_EQ(raop_rtp_start(rtp_.get(), false, 0, 0, &cport, &tport, &dport), 0);
  // The intruder streams the clip too, from 127.0.0.2: none of it may play.
  const std::string intruder = media_test::Capture(SenderCommand() + " --tcp-port " + std::to_string(dport) +
                                                   " --source 127.0.0.2");
  EXPECT_NE(intruder.find("\"sent\""), std::string::npos) << intruder;
  auto refused = [&](const char* from) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    bool closed = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(dport);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    closed = closed && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    char byte;
    closed = closed && net_wait_readable(s, 5000000) == 1 && recv(s, &byte, 1, 0) <= 0;
    closesocket(s);
    return closed;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(refused("127.0.0.2")) << i;
  {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    EXPECT_EQ(g_rec.pcm.size(), 0u);
  }
  media_test::Capture(SenderCommand() + " --tcp-port " + std::to_string(dport));
  ASSERT_TRUE(WaitForPcm(clip.pcm.size())) << g_rec.pcm.size() << " of " << clip.pcm.size();
  raop_rtp_stop(rtp_.get());
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_TRUE(g_rec.pcm == clip.pcm);
  EXPECT_EQ(g_rec.inits, 1);
  EXPECT_EQ(g_rec.stops, 1);
  const auto lines = [&](const std::string& text) {
    return std::count_if(log_lines_.begin(), log_lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(lines("Refusing a connection to the audio port from an address other than the sender's"), 1);
  EXPECT_EQ(lines("Connections to the audio port from other addresses refused: 20 more not logged"), 1);
  EXPECT_EQ(lines("Accepting client"), 1);
}

struct TcpCase {
  const char* name;
  int frames_per_write;
  int pad_last_to;
  int bad_channel_at;  // -1: none
};

void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.name; }

class RaopRtpTcp : public RaopRtp, public ::testing::WithParamInterface<TcpCase> {};

TEST_P(RaopRtpTcp, PlaysEveryFrame) {
  const TcpCase& c = GetParam();
  const Clip& clip = TheClip();
  rtp_ = Make(true);
  ASSERT_TRUE(rtp_);
  unsigned short cport = 1, tport = 1, dport = 0;
  ASSERT_EQ(raop_rtp_start(rtp_.get(), false, 0, 0, &cport, &tport, &dport), 0);
  EXPECT_EQ(cport, 0);
  EXPECT_EQ(tport, 0);
  raop_packets::Key k = raop_packets::TestKey();
  std::string cmd = SenderCommand() + " --tcp-port " + std::to_string(dport) + " --key " + HexOf(k.key, 16) +
                    " --iv " + HexOf(k.iv, 16) + " --frames-per-write " + std::to_string(c.frames_per_write) +
                    " --pad-last-to " + std::to_string(c.pad_last_to) + " --bad-channel-at " +
                    std::to_string(c.bad_channel_at);
  media_test::Capture(cmd);
  if (c.bad_channel_at >= 0) {
    // The stream ends at the foreign frame: what came before it is played, then audio_stop.
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.stops == 1; }));
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    size_t played = size_t(c.bad_channel_at) * kFrameBytes;
    ASSERT_EQ(g_rec.pcm.size(), played);
    EXPECT_TRUE(std::equal(clip.pcm.begin(), clip.pcm.begin() + long(played), g_rec.pcm.begin()));
  } else {
    // Every frame is played at once, the short last one too.
    ASSERT_TRUE(WaitForPcm(clip.pcm.size())) << g_rec.pcm.size() << " of " << clip.pcm.size();
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    EXPECT_TRUE(g_rec.pcm == clip.pcm);
    EXPECT_EQ(g_rec.events.front(), "init 16 2 44100 1");
  }
  raop_rtp_stop(rtp_.get());
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.stops, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaopRtpTcp,
    ::testing::Values(TcpCase{"one_frame_per_write", 1, 0, -1},
                      // Several frames in one receive are all played, not one per receive.
                      TcpCase{"many_frames_per_write", 7, 0, -1},
                      // A frame of 4 + 32,768 bytes fits what the reader holds.
                      TcpCase{"largest_frame", 3, 32768, -1},
                      TcpCase{"a_frame_on_channel_1_ends_the_stream", 1, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RaopRtp, StoredRequestsRunOnTheReceiversThread) {
  rtp_ = Make(false);
  ASSERT_TRUE(rtp_);
  unsigned short cport = 0, tport = 0, dport = 0;
  ASSERT_EQ(raop_rtp_start(rtp_.get(), true, 0, 0, &cport, &tport, &dport), 0);
  ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.inits == 1; }));
  // A second start of a running receiver starts nothing and reports its ports.
  unsigned short c2 = 0, t2 = 0, d2 = 0;
  EXPECT_EQ(raop_rtp_start(rtp_.get(), true, 6001, 6002, &c2, &t2, &d2), 1);
  EXPECT_EQ(std::vector<unsigned short>({c2, t2, d2}), std::vector<unsigned short>({cport, tport, dport}));

  struct {
    float db;
    std::string expect;  // empty: no call
  } volumes[] = {{0.0f, "volume 128"},   {-144.0f, "volume 0"}, {-30.0f, "volume 102"},
                 {12.0f, "volume 128"},  {-500.0f, "volume 0"}, {std::numeric_limits<float>::quiet_NaN(), ""},
                 {-72.0f, "volume 64"}};
  for (const auto& v : volumes) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(g_rec.mutex);
      before = g_rec.events.size();
    }
    raop_rtp_set_volume(rtp_.get(), v.db);
    if (v.expect.empty()) {
      // Nothing is stored: a progress request sent after it is the next event.
      raop_rtp_set_progress(rtp_.get(), 9, 9, 9);
      ASSERT_TRUE(g_rec.WaitFor([&] { return g_rec.events.size() > before; }));
      std::lock_guard<std::mutex> lock(g_rec.mutex);
      EXPECT_EQ(g_rec.events[before], "progress 9 9 9") << "volume " << v.db;
    } else {
      ASSERT_TRUE(g_rec.WaitFor([&] { return g_rec.events.size() > before; }));
      std::lock_guard<std::mutex> lock(g_rec.mutex);
      EXPECT_EQ(g_rec.events[before], v.expect) << "volume " << v.db;
    }
  }
  raop_rtp_set_metadata(rtp_.get(), "minm", 4);
  raop_rtp_set_metadata(rtp_.get(), "", 0);  // empty: ignored
  raop_rtp_set_coverart(rtp_.get(), "\xff\xd8\xff", 3);
  raop_rtp_set_remote(rtp_.get(), "1A2B", "3000");
  raop_rtp_set_progress(rtp_.get(), 1, 2, 3);
  raop_rtp_flush(rtp_.get(), -1);
  const std::vector<std::string> expected = {"metadata minm", "cover art 3", "remote 1A2B 3000", "progress 1 2 3",
                                             "flush"};
  auto count = [](const std::string& e) {
    return std::count(g_rec.events.begin(), g_rec.events.end(), e);
  };
  ASSERT_TRUE(g_rec.WaitFor([&] {
    for (const auto& e : expected)
      if (count(e) != 1) return false;
    return true;
  }));
  raop_rtp_stop(rtp_.get());
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  for (const auto& e : expected) EXPECT_EQ(count(e), 1) << e;
  EXPECT_EQ(g_rec.events.back(), "stop");
  EXPECT_TRUE(g_rec.one_thread);
  EXPECT_EQ(g_rec.stops, 1);
}

// The packets of the sender's audio stream tell that the sender still streams, so that its
// RAOP connections keep their slots while its sound flows: a data or control packet (from
// the sender's address: the others never reach the handlers), a frame of its TCP
// connection, a timing packet from its own address. A packet too short to be RTP, and a
// timing packet from another address, tell nothing.
TEST_F(RaopRtp, TheSendersOwnPacketsTellThatItStreams) {
  const unsigned char sender[4] = {127, 0, 0, 1};
  const std::string packet = "\x80\x60" + std::string(10, '\0');  // 12 bytes: an RTP header
  auto tcpFrame = [](const std::string& rtp) {
    return std::string("$\0", 2) + char(rtp.size() >> 8) + char(rtp.size() & 0xFF) + rtp;
  };
  // A datagram to the running receiver's timing port, from an address of the loopback.
  auto timing = [&](const char* from) {
    unsigned short cport = 0, tport = 0, dport = 0;
    if (raop_rtp_start(rtp_.get(), true, 0, 0, &cport, &tport, &dport) != 0) return false;
    const SOCKET fd = SOCKET(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in source{}, to{};
    source.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(tport);
    const std::string datagram = "\x80\xd2" + std::string(30, '\0');
    const bool sent = bind(fd, reinterpret_cast<const sockaddr*>(&source), int(sizeof source)) == 0 &&
                      sendto(fd, datagram.data(), int(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                             int(sizeof to)) == int(datagram.size());
    closesocket(fd);
    // The receiver's thread reads it within a pass or two.
    for (int i = 0; i < 100 && sent && !stream_traffic_flows(sender, 4); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    raop_rtp_stop(rtp_.get());
    return sent;
  };
  struct Case {
    const char* name;
    std::function<bool()> send;
    bool streams;
  };
  const Case cases[] = {
      {"a data packet",
       [&] { raop_rtp_handle_data(rtp_.get(), "127.0.0.1", reinterpret_cast<const unsigned char*>(packet.data()), 12);
             return true; },
       true},
      {"a data packet of 11 bytes",
       [&] { raop_rtp_handle_data(rtp_.get(), "127.0.0.1", reinterpret_cast<const unsigned char*>(packet.data()), 11);
             return true; },
       false},
      {"a control packet",
       [&] { raop_rtp_handle_control(rtp_.get(), reinterpret_cast<const unsigned char*>(packet.data()), 12);
             return true; },
       true},
      {"a frame on the TCP connection",
       [&] {
         std::string hold = tcpFrame(packet);
         hold.resize(RAOP_TCP_HOLD);
         size_t held = 4 + packet.size();
         return raop_rtp_tcp_frames(rtp_.get(), "127.0.0.1", reinterpret_cast<unsigned char*>(hold.data()), &held) == 0;
       },
       true},
      {"a timing packet from the sender", [&] { return timing("127.0.0.1"); }, true},
      {"a timing packet from another address", [&] { return timing("127.0.0.2"); }, false},
  };
  for (const Case& c : cases) {
    stream_traffic_clear();
    rtp_ = Make(false);
    ASSERT_TRUE(rtp_) << c.name;
    ASSERT_TRUE(c.send()) << c.name;
    EXPECT_EQ(stream_traffic_flows(sender, 4), c.streams) << c.name;
    rtp_.reset();
  }
}

TEST_F(RaopRtp, UnusableRemoteTextsMakeNoReceiver) {
  receiver_callbacks cb = Callbacks();
  for (const char* remote : {"", "IN", "IN IP4", "OUT IP4 127.0.0.1", "IN IP5 127.0.0.1", "IN IP4 300.1.2.3",
                             "IN IP4 host.example", "IN IP6 ::1x"}) {
    RtpPtr r(raop_rtp_create(log_, &cb, remote, "96 AppleLossless", kFmtp, nullptr, nullptr));
    EXPECT_FALSE(r) << remote;
  }
  RtpPtr v6(raop_rtp_create(log_, &cb, "IN IP6 ::1", "96 AppleLossless", kFmtp, nullptr, nullptr));
  EXPECT_TRUE(v6);
  receiver_callbacks missing = cb;
  missing.audio_stop = nullptr;
  RtpPtr r(raop_rtp_create(log_, &missing, "IN IP4 127.0.0.1", "96 AppleLossless", kFmtp, nullptr, nullptr));
  EXPECT_FALSE(r);
}

}  // namespace
