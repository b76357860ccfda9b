// AirPlay mirroring sessions end to end: the test sender (tools/airplay-sender) streams
// an ffmpeg-made clip to a connection server whose callbacks are the receiver sessions of
// a running VideoScreen; the channel's decoded frames are compared with ffmpeg's own
// decode, and the display under Xvfb is looked at.
#include "common/hex.h"
#include "common/key_traces.h"
#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/http_server.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/sender_names.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/display/decode_harness.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/display/h264_bits.h"
#include "zenfa/display/screen/ReceiverSessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/base64.h>
}

#include <openssl/evp.h>

namespace {

// A small screen: the display's passes are cheap, so the frames can be watched as they
// come out of the decoder.
constexpr const char* kDesktop = "800x600";
constexpr int kDesktopWidth = 800, kDesktopHeight = 600;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop(kDesktop));

using display_harness::WaitFor;

const char kKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kIv[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const unsigned char kLoopback[4] = {127, 0, 0, 1};

using test_hex::BytesOfHex;

std::string Clip(const std::string& name, const std::string& source) {
  const std::string dir = std::string(LUMORA_BINARY_DIR) + "/fixtures/mirroring";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name + ".mp4";
  if (!std::filesystem::exists(path)) {
    const std::string tmp = path + ".part" + std::to_string(::getpid()) + ".mp4";
    if (media_test::Shell("ffmpeg -nostdin -v error -y -f lavfi -i " + source + " -t 2 -c:v libx264 -g 30 " + tmp) != 0)
      return "";
    std::filesystem::rename(tmp, path);
  }
  return path;
}

const std::string& MovingClip() {
  static const std::string path = Clip("testsrc2_640x360", "testsrc2=s=640x360:r=30");
  return path;
}
const std::string& BlueClip() {
  static const std::string path = Clip("blue_640x360", "color=c=blue:s=640x360:r=30");
  return path;
}

// A connection record as the AirPlay service or the RAOP server makes one.
struct SenderConn {
  conn_head head;
};

// The sender tool, run in the background.
class SenderProcess : public display_harness::Background {
 public:
  explicit SenderProcess(const std::string& args)
      : Background("/usr/bin/python3 " LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py " + args) {}
  // Whether every frame is out.
  bool Sent() { return Printed("sent "); }
};

using display_harness::Captions;

// Senders' addresses the form's accept callback was asked about, and its answer.
struct Accepts {
  std::mutex lock;
  std::vector<std::string> asked;
  bool answer = true;
  static bool Ask(void* data, const char* address) {
    auto* self = static_cast<Accepts*>(data);
    std::lock_guard<std::mutex> hold(self->lock);
    self->asked.push_back(address);
    return self->answer;
  }
};

class MirroringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before the display starts: once it runs, a child's exit status may no longer
    // reach system().
    ASSERT_FALSE(MovingClip().empty());
    ASSERT_FALSE(BlueClip().empty());
    LastCloseTick.Clear();
    ASSERT_EQ(net_startup(), 0);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    VideoScreen::Start("Group 3", mac, 1920, 1080, {&Accepts::Ask, &accepts}, captions.Closure(), "");
    ASSERT_TRUE(VideoScreen::Instance());
    // The record the display object filled as it started with receivers.
    ASSERT_EQ(ReceiverCallbacks.context, VideoScreen::Instance());
    ASSERT_NE(ReceiverCallbacks.mirroring_play, nullptr);
    log_ = logger_create();
    logger_set_level(log_, LOGGER_INFO);
    conn_head_init(&raop_.head, CONN_TYPE_RAOP, kLoopback, 4);
  }
  void TearDown() override {
    for (http_server* s : servers_) http_server_destroy(s);
    logger_destroy(log_);
    VideoScreen::Stop();
    net_cleanup();
  }

  static conn_head* Open(void*, const unsigned char*, int, const unsigned char* remote, int length) {
    auto* c = new SenderConn{};
    conn_head_init(&c->head, CONN_TYPE_AIRPLAY, remote, length);
    return &c->head;
  }
  static void Request(conn_head*, http_request*, http_response** response) { *response = nullptr; }
  static void Close(conn_head* conn) { delete reinterpret_cast<SenderConn*>(conn); }

  // A connection server of the kind (1: the mirroring stream) calling the sessions.
  unsigned short Serve(int kind) {
    http_server_callbacks callbacks{this, &ReceiverCallbacks, Open, Request, Close, nullptr};
    http_server* server = http_server_create(log_, &callbacks, 10, kind);
    unsigned short port = 0;
    EXPECT_EQ(http_server_start(server, &port), 1);
    servers_.push_back(server);
    return port;
  }
  // Everything the sender printed, once the server has let it go: why no session came.
  std::string Ended(SenderProcess& sender) {
    for (http_server* s : servers_) http_server_drop_connections(s);
    return "sender: " + sender.Finish();
  }
  // What the RAOP connection's SETUP hands on: the stream key and IV.
  void SetKey(const std::string& key, const std::string& iv) {
    auto k = BytesOfHex(key), i = BytesOfHex(iv);
    ReceiverCallbacks.mirroring_key(&raop_.head, k.data(), i.data());
  }
  MediaChannel* Channel(const std::string& key = "127.0.0.1") { return display_harness::ChannelOf(key); }
  // Hashes of the channel's frames by their number, read as they come out, until the
  // sender has ended and no frame came for a while.
  std::map<uint32_t, std::string> Watch(MediaChannel* channel, SenderProcess& sender, uint32_t want) {
    std::map<uint32_t, std::string> seen;
    auto quiet = std::chrono::steady_clock::now();
    uint32_t last = 0;
    while (true) {
      const uint32_t n = channel->framesSinceOpen;
      if (n != last) {
        // The newest frame is number n; a frame may be passed over while the decoder runs
        // ahead, but none may differ from ffmpeg's of the same number.
        std::string md5 = decode_harness::CurrentMd5(*channel);
        if (channel->framesSinceOpen == n) seen[n] = md5;
        last = n;
        quiet = std::chrono::steady_clock::now();
      }
      if (n >= want) break;
      const auto idle = std::chrono::steady_clock::now() - quiet;
      if ((sender.Sent() && idle > std::chrono::seconds(3)) || idle > std::chrono::seconds(30)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seen;
  }
  // Every frame seen is ffmpeg's frame of the same number, and the channel decoded all
  // but those a B-frame decoder still holds when the stream pauses.
  void ExpectFfmpegFrames(MediaChannel* channel, const std::map<uint32_t, std::string>& seen) {
    const std::vector<std::string> ffmpeg = decode_harness::FfmpegFrameMd5(MovingClip());
    ASSERT_EQ(ffmpeg.size(), 60u);
    EXPECT_GE(channel->framesSinceOpen, 57u);
    EXPECT_GE(seen.size(), 3u);  // how many are caught depends on the machine's load
    for (const auto& [n, md5] : seen) {
      ASSERT_GE(n, 1u);
      ASSERT_LE(n, ffmpeg.size());
      EXPECT_EQ(md5, ffmpeg[n - 1]) << "frame " << n;
    }
  }

  Captions captions;
  Accepts accepts;
  logger* log_ = nullptr;
  std::vector<http_server*> servers_;
  SenderConn raop_{};
};

TEST_F(MirroringSession, EncryptedStreamFramesDecodeToFfmpegsFrames) {
  SetKey(kKey, kIv);
  const unsigned short port = Serve(1);
  SenderProcess sender(MovingClip() + " --port " + std::to_string(port) + " --key " + kKey + " --iv " + kIv +
                       " --fps 10 --hold 60");
  ASSERT_TRUE(WaitFor([&] { return Channel() != nullptr; })) << Ended(sender);
  MediaChannel* channel = Channel();
  // Frames still inside the decoder when the stream pauses stay there: B-frames.
  ExpectFfmpegFrames(channel, Watch(channel, sender, 57));
  EXPECT_EQ(channel->caption, "127.0.0.1");
  http_server_drop_connections(servers_[0]);
  EXPECT_NE(sender.Finish().find("sent 60 "), std::string::npos);
  // The close of the mirroring connection ends the session.
  EXPECT_TRUE(WaitFor([&] { return Channel() == nullptr; }));
}

TEST_F(MirroringSession, EncryptedRtpInInterleavedFramesDecodesToFfmpegsFrames) {
  SetKey(kKey, kIv);
  const unsigned short port = Serve(0);
  SenderProcess sender(MovingClip() + " --mode rtp --port " + std::to_string(port) + " --key " + kKey + " --iv " + kIv +
                       " --fps 10 --hold 60");
  ASSERT_TRUE(WaitFor([&] { return Channel() != nullptr; })) << Ended(sender);
  ExpectFfmpegFrames(Channel(), Watch(Channel(), sender, 57));
  http_server_drop_connections(servers_[0]);
  sender.Finish();
  // A request connection that carried mirroring data ends it when it closes.
  EXPECT_TRUE(WaitFor([&] { return Channel() == nullptr; }));
}

// A sender's video encrypted with AES-128 in counter mode, one key stream over all its
// bytes in order, as a sender encrypts it (OpenSSL).
class SenderStream {
 public:
  SenderStream(const std::string& key, const std::string& iv) {
    const auto k = BytesOfHex(key), i = BytesOfHex(iv);
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, k.data(), i.data());
  }
  ~SenderStream() { EVP_CIPHER_CTX_free(ctx_); }
  SenderStream(const SenderStream&) = delete;
  SenderStream& operator=(const SenderStream&) = delete;
  std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> out(plain.size());
    int n = 0;
    EVP_EncryptUpdate(ctx_, out.data(), &n, plain.data(), int(plain.size()));
    return out;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
};

// A second key for a sender whose cipher is in use (part of a key-stream block spent)
// replaces it: the video that follows is decrypted from the new IV's first byte on.
TEST_F(MirroringSession, ASecondKeyReplacesALiveCipherAndStartsAtItsIv) {
  const std::string clipPath = display_harness::MakeClip("testsrc2_320_second_key", "testsrc2=s=320x240:r=30");
  ASSERT_FALSE(clipPath.empty());
  const media_test::Clip clip = media_test::ReadClip(clipPath);
  ASSERT_EQ(clip.packets.size(), 30u);
  const std::vector<std::string> ffmpeg = decode_harness::FfmpegFrameMd5(clipPath);
  ASSERT_EQ(ffmpeg.size(), 30u);
  ReceiverCallbacks.mirroring_play(&raop_.head, 320, 240, clip.config.data(), int(clip.config.size()), 0, 0,
                                   ~UINT_PTR(0));
  MediaChannel* channel = Channel();
  ASSERT_NE(channel, nullptr);
  const auto send = [&](SenderStream& stream, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> bytes = stream.Encrypt(clip.packets[i]);
      ReceiverCallbacks.mirroring_data(&raop_.head, bytes.data(), int(bytes.size()), 0, 0, ~UINT_PTR(0));
    }
  };
  // The first key, for the first frames of the clip.
  SetKey(kKey, kIv);
  SenderStream first(kKey, kIv);
  size_t spent = 0;
  for (size_t i = 0; i < 10; ++i) spent += clip.packets[i].size();
  ASSERT_NE(spent % 16, 0u);  // the cipher stops inside a key-stream block
  send(first, 10);
  ASSERT_TRUE(WaitFor([&] { return channel->framesSinceOpen >= 10; }, 30)) << channel->framesSinceOpen;
  // The second key: the whole clip again, from its first byte under the new key stream.
  const char key2[] = "000102030405060708090a0b0c0d0e0f";
  const char iv2[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  SetKey(key2, iv2);
  SenderStream second(key2, iv2);
  send(second, 30);
  ASSERT_TRUE(WaitFor([&] { return channel->framesSinceOpen >= 40; }, 30)) << channel->framesSinceOpen;
  EXPECT_EQ(decode_harness::CurrentMd5(*channel), ffmpeg[29]);
}

// What the sessions take from a sender tells that its stream flows (stream_traffic.h),
// and nothing else does: a configuration whose parameter sets read, a picture whose
// units fit (once decrypted), an RTP packet of video. A configuration or a picture of one
// byte, an empty one, a picture decrypted with another key and a cut RTP header prove
// nothing.
TEST_F(MirroringSession, OnlyWhatTheSessionsTakeTellsThatTheSendersStreamFlows) {
  const h264_bits::Sps sps{.widthMbsMinus1 = 19, .heightMapUnitsMinus1 = 14, .refs = 1};
  std::vector<uint8_t> config = h264_bits::AvcConfig(h264_bits::BuildSps(sps), h264_bits::BuildPps());
  config.push_back(0);  // the connection server hands a configuration on with one byte more
  const std::vector<uint8_t> picture = h264_bits::Avcc({h264_bits::BuildSkippedP(20 * 15, 1)});
  const std::vector<uint8_t> rtp = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x41, 0x9a};
  struct Case {
    const char* name;
    bool configuration;  // mirroring_play, else mirroring_data
    std::vector<uint8_t> bytes;
    int unitType;
    bool keyed;  // the sender's stream key set (the bytes are not encrypted under it)
    bool flows;
  };
  const Case cases[] = {
      {"a configuration that reads", true, config, 0, false, true},
      {"a configuration of one byte", true, {0x01}, 0, false, false},
      {"a picture whose units fit", false, picture, 0, false, true},
      {"a picture of one byte", false, {0x00}, 0, false, false},
      {"an empty picture", false, {}, 0, false, false},
      {"a picture decrypted with another key", false, picture, 0, true, false},
      {"an RTP packet of video", false, rtp, 3, false, true},
      {"a cut RTP header", false, {0x80, 0x60, 0}, 3, false, false},
  };
  for (const Case& c : cases) {
    stream_traffic_clear();
    if (c.keyed) SetKey(kKey, kIv);
    std::vector<uint8_t> bytes = c.bytes;
    if (c.configuration)
      ReceiverCallbacks.mirroring_play(&raop_.head, 0, 0, bytes.data(), int(bytes.size()), 1, 0, ~UINT_PTR(0));
    else
      ReceiverCallbacks.mirroring_data(&raop_.head, bytes.data(), int(bytes.size()), c.unitType, 0, ~UINT_PTR(0));
    EXPECT_EQ(stream_traffic_flows(kLoopback, 4), c.flows) << c.name;
    ReceiverCallbacks.mirroring_stop(&raop_.head);  // its channel and key go
  }
}

TEST_F(MirroringSession, AWrongKeyGivesNoFrameAndDisturbsNothing) {
  SetKey("000102030405060708090a0b0c0d0e0f", kIv);
  const unsigned short port = Serve(1);
  {
    SenderProcess sender(MovingClip() + " --port " + std::to_string(port) + " --key " + kKey + " --iv " + kIv +
                         " --frames 30 --hold 60");
    ASSERT_TRUE(WaitFor([&] { return sender.Sent(); }));
    // The sender is still connected (its hold): the channel exists, with no picture. The
    // server may take the frames a while after the sender has handed them to its socket.
    ASSERT_TRUE(WaitFor([&] { return Channel() != nullptr; })) << Ended(sender);
    MediaChannel* channel = Channel();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // time to decode, were there anything
    EXPECT_EQ(channel->framesSinceOpen, 0u);
    http_server_drop_connections(servers_[0]);
  }
  ASSERT_TRUE(WaitFor([&] { return Channel() == nullptr; }));
  // The right key, and the same server, display and sender address work at once.
  SetKey(kKey, kIv);
  SenderProcess sender(MovingClip() + " --port " + std::to_string(port) + " --key " + kKey + " --iv " + kIv +
                       " --fps 10 --hold 60");
  ASSERT_TRUE(WaitFor([&] { return Channel() != nullptr; })) << Ended(sender);
  ExpectFfmpegFrames(Channel(), Watch(Channel(), sender, 57));
  http_server_drop_connections(servers_[0]);
}

TEST_F(MirroringSession, TheDisplayShowsThePictureWithItsCaption) {
  struct Case {
    const char* what;
    const char* formCaption;  // null: the form knows no caption for the address
    const char* shown;
  };
  const Case cases[] = {
      {"the form's caption", "三组", "三组"},
      {"else the address", nullptr, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    captions.Set("127.0.0.1", c.formCaption ? c.formCaption : "");
    SetKey(kKey, kIv);
    const unsigned short port = Serve(1);
    SenderProcess sender(BlueClip() + " --port " + std::to_string(port) + " --key " + kKey + " --iv " + kIv +
                         " --fps 30 --hold 60");
    ASSERT_TRUE(WaitFor([&] { return Channel() != nullptr && Channel()->framesSinceOpen > 0; }))
        << Ended(sender);
    EXPECT_EQ(Channel()->caption, c.shown);
    ASSERT_TRUE(WaitFor(display_harness::DisplayShown));
    // One channel fills the display; its caption is white text in a black box at the
    // tile's top left.
    display_harness::Screenshot shot;
    auto blue = [](const display_harness::Rgb& p) { return p.b > 200 && p.r < 40 && p.g < 40; };
    EXPECT_TRUE(WaitFor([&] {
      shot = display_harness::Grab(kDesktopWidth, kDesktopHeight);
      return blue(shot.At(400, 400));
    })) << display_fixture::Str(shot.At(400, 400));
    ChannelRect tile;
    {
      ScreenLock hold(VideoScreen::Instance());
      MediaChannel* channel = Channel();
      ASSERT_NE(channel, nullptr) << sender.Finish();
      tile = channel->rect;
    }
    int white = 0, black = 0;
    for (int y = tile.y + 4; y < tile.y + 38; ++y)
      for (int x = tile.x + 4; x < tile.x + 60; ++x) {
        const display_harness::Rgb p = shot.At(x, y);
        if (display_harness::Near(p, {255, 255, 255}, 40)) ++white;
        if (display_harness::Near(p, {0, 0, 0}, 40)) ++black;
      }
    EXPECT_GT(white, 20);
    EXPECT_GT(black, 200);
    http_server_drop_connections(servers_.back());
    ASSERT_TRUE(WaitFor([&] { return Channel() == nullptr; }));
    sender.Finish();
  }
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::vector<char> out(AV_BASE64_SIZE(bytes.size()));
  av_base64_encode(out.data(), int(out.size()), bytes.data(), int(bytes.size()));
  return out.data();
}

std::vector<uint8_t> Record(const std::string& key = "127.0.0.1") {
  VideoScreen* s = VideoScreen::Instance();
  ScreenLock hold(s);
  auto it = s->paramSets.find(key);
  if (it == s->paramSets.end()) return {};
  return std::vector<uint8_t>(it->second->bytes, it->second->bytes + it->second->length);
}

TEST_F(MirroringSession, FmtpParameterSetsAreKeptOrRefused) {
  const std::vector<uint8_t> example = {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE};
  const std::string long60 = Base64(std::vector<uint8_t>(60, 0x67)), long61 = Base64(std::vector<uint8_t>(61, 0x68));
  struct Case {
    const char* what;
    std::string fmtp;
    std::vector<uint8_t> record;  // empty: the earlier record stays
  };
  const Case cases[] = {
      {"the example", "packetization-mode=1; sprop-parameter-sets=Z2Q=,aO4=", example},
      {"quoted, tabs, the last one wins", "\tsprop-parameter-sets=aO4=,Z2Q=;\"sprop-parameter-sets=Z2Q=,aO4=\"", example},
      {"without a comma the whole value is the PPS", "sprop-parameter-sets=aO4=", {0, 0, 0, 1, 0, 0, 0, 1, 0x68, 0xEE}},
      {"exactly 128 bytes", "sprop-parameter-sets=" + long60 + "," + Base64(std::vector<uint8_t>(60, 0x68)), {}},
      {"over 128 bytes", "sprop-parameter-sets=" + long60 + "," + long61, {}},
      {"broken Base64", "sprop-parameter-sets=Z2Q!,aO4=", {}},
      {"no parameter sets: an audio format", "96 352 0 16 40 10 14 2 255 0 0 44100", {}},
      {"a name that only begins alike", "sprop-parameter-sets-x=Z2Q=,aO4=", {}},
  };
  const std::vector<uint8_t> earlier = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0x01};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiverCallbacks.stream_announce(&raop_.head, "sprop-parameter-sets=Z0I=,aAE=");
    ASSERT_EQ(Record(), earlier);
    ReceiverCallbacks.stream_announce(&raop_.head, c.fmtp.c_str());
    std::vector<uint8_t> want = c.record.empty() ? earlier : c.record;
    if (std::string(c.what) == "exactly 128 bytes") {
      want = {0, 0, 0, 1};
      want.insert(want.end(), 60, 0x67);
      want.insert(want.end(), {0, 0, 0, 1});
      want.insert(want.end(), 60, 0x68);
    }
    EXPECT_EQ(Record(), want);
  }
}

// Every address that announces parameter sets gets a record, and only the user's close of
// the display emptied them: a thousand announcing addresses leave at most 32 records, the
// oldest of senders without a channel giving way, never the record of a sender that shows
// one.
TEST_F(MirroringSession, ParameterSetsOfManyAnnouncingAddressesStayBounded) {
  ReceiverCallbacks.stream_announce(&raop_.head, "sprop-parameter-sets=Z0I=,aAE=");
  ReceiverCallbacks.mirroring_play(&raop_.head, 0, 0, nullptr, 0, 1, 0, ~UINT_PTR(0));
  ASSERT_NE(Channel(), nullptr);
  for (int i = 0; i < 1000; ++i) {
    SenderConn sender{};
    const unsigned char a[4] = {10, 1, uint8_t(i >> 8), uint8_t(i)};
    conn_head_init(&sender.head, CONN_TYPE_RAOP, a, 4);
    ReceiverCallbacks.stream_announce(&sender.head, "sprop-parameter-sets=Z2Q=,aO4=");
  }
  {
    VideoScreen* s = VideoScreen::Instance();
    ScreenLock hold(s);
    EXPECT_EQ(s->paramSets.size(), 32u);
    // The 31 newest (the 969th to the 999th) beside it; the older ones went.
    EXPECT_EQ(s->paramSets.count("10.1.3.231"), 1u);
    EXPECT_EQ(s->paramSets.count("10.1.3.201"), 1u);
    EXPECT_EQ(s->paramSets.count("10.1.3.200"), 0u);
    EXPECT_EQ(s->paramSets.count("10.1.0.0"), 0u);
  }
  // The sender with a channel kept its own, the first of all.
  EXPECT_EQ(Record(), (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0x01}));
  ReceiverCallbacks.mirroring_stop(&raop_.head);
}

// A sender's stream key lives in its cipher: a cipher replaced by the next key, or erased
// when the sender goes, is wiped before its memory goes back to the allocator.
TEST_F(MirroringSession, AReplacedOrErasedCipherLeavesNoKeyInFreedMemory) {
#if !KEY_TRACES_WATCHED
  GTEST_SKIP() << "reads freed blocks through the address sanitizer's free hook";
#else
  ASSERT_TRUE(key_traces::hooked);
  const std::vector<unsigned char> first = BytesOfHex(kKey), second = BytesOfHex("000102030405060708090a0b0c0d0e0f"),
                                   iv = BytesOfHex(kIv);
  ReceiverCallbacks.mirroring_key(&raop_.head, first.data(), iv.data());
  {
    key_traces::FreedWatch watch(first.data());
    ReceiverCallbacks.mirroring_key(&raop_.head, second.data(), iv.data());
    EXPECT_FALSE(watch.Seen()) << "the replaced cipher";
  }
  {
    key_traces::FreedWatch watch(second.data());
    ReceiverCallbacks.mirroring_stop(&raop_.head);
    EXPECT_FALSE(watch.Seen()) << "the erased cipher";
  }
  VideoScreen* s = VideoScreen::Instance();
  ScreenLock hold(s);
  EXPECT_EQ(s->ciphers.count("127.0.0.1"), 0u);
#endif
}

TEST_F(MirroringSession, AnnouncedParameterSetsReplaceTheConfigurationOfTheStart) {
  // The clip's own SPS and PPS, announced; the start then brings a configuration that
  // is no configuration at all.
  const media_test::Clip clip = media_test::ReadClip(MovingClip());
  ASSERT_GT(clip.config.size(), 8u);
  const uint8_t* c = clip.config.data();
  const size_t spsLength = size_t(c[6]) << 8 | c[7];
  const size_t ppsAt = 8 + spsLength;
  const size_t ppsLength = size_t(c[ppsAt + 1]) << 8 | c[ppsAt + 2];
  const std::vector<uint8_t> sps(c + 8, c + 8 + spsLength), pps(c + ppsAt + 3, c + ppsAt + 3 + ppsLength);
  const std::string fmtp = "packetization-mode=1;sprop-parameter-sets=" + Base64(sps) + "," + Base64(pps);
  ReceiverCallbacks.stream_announce(&raop_.head, fmtp.c_str());
  const unsigned char garbage[16] = {0xFF, 0xFF, 0xFF, 0xFF};
  ReceiverCallbacks.mirroring_play(&raop_.head, 0, 0, garbage, sizeof garbage, 1, 0, 77);
  MediaChannel* channel = Channel();
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(channel->decoderRunning);
  EXPECT_EQ(channel->socket, 77);
  EXPECT_EQ(VideoScreen::Instance()->selected, nullptr);  // a start selects nothing  // a RAOP connection's socket is kept
  // Unencrypted AVCC frames (no key for this sender) decode with the announced sets.
  for (const auto& p : clip.packets) {
    std::vector<uint8_t> unit = p;
    ReceiverCallbacks.mirroring_data(&raop_.head, unit.data(), int(unit.size()), 0, 0, 77);
  }
  EXPECT_TRUE(WaitFor([&] { return channel->framesSinceOpen >= 50; }));
  channel->LockDecoder();
  ASSERT_NE(channel->currentFrame, nullptr);
  EXPECT_EQ(channel->currentFrame->width, 640);
  EXPECT_EQ(channel->currentFrame->height, 360);
  channel->UnlockDecoder();
  ReceiverCallbacks.mirroring_stop(&raop_.head);
  EXPECT_EQ(Channel(), nullptr);
  // Closing the last channel leaves the audio output silent and nothing selected.
  VideoScreen* s = VideoScreen::Instance();
  EXPECT_EQ(s->audioIdle, 1);
  EXPECT_EQ(s->selected, nullptr);
  EXPECT_EQ(s->audioFrameSamples, -1);
  EXPECT_EQ(s->audioRate, -1);
  // The parameter sets stay for the sender's next start.
  EXPECT_FALSE(Record().empty());
}

TEST_F(MirroringSession, NewSendersAreAcceptedRefusedOrAskedAbout) {
  const unsigned char address[4] = {192, 168, 1, 20};
  // The form is asked with the address text.
  accepts.answer = false;
  EXPECT_EQ(ReceiverCallbacks.conn_accept(&raop_.head, address, 4), 0);
  accepts.answer = true;
  EXPECT_EQ(ReceiverCallbacks.conn_accept(&raop_.head, address, 4), 1);
  EXPECT_EQ(accepts.asked, (std::vector<std::string>{"192.168.1.20", "192.168.1.20"}));
  // Within 3 s of the user's closing of the display nobody is asked or accepted.
  LastCloseTick.Mark();
  EXPECT_EQ(ReceiverCallbacks.conn_accept(&raop_.head, address, 4), 0);
  LastCloseTick.Mark(timeGetTime() - 3001);
  EXPECT_EQ(ReceiverCallbacks.conn_accept(&raop_.head, address, 4), 1);
  LastCloseTick.Clear();
  // At 16 channels a 17th sender is refused even when the form would accept it.
  std::vector<SenderConn> senders(16);
  for (int i = 0; i < 16; ++i) {
    const unsigned char a[4] = {10, 0, 1, uint8_t(i + 1)};
    conn_head_init(&senders[size_t(i)].head, CONN_TYPE_AIRPLAY, a, 4);
    ReceiverCallbacks.mirroring_play(&senders[size_t(i)].head, 0, 0, nullptr, 0, 1, 0, 0);
  }
  accepts.asked.clear();
  EXPECT_EQ(ReceiverCallbacks.conn_accept(&raop_.head, address, 4), 0);
  EXPECT_TRUE(accepts.asked.empty());
  for (auto& sender : senders) ReceiverCallbacks.mirroring_stop(&sender.head);
  EXPECT_EQ(ReceiverCallbacks.conn_accept(&raop_.head, address, 4), 1);
}

TEST_F(MirroringSession, WithinThreeSecondsOfTheUsersCloseStartsAndPacketsAreIgnored) {
  unsigned char unit[8] = {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
  LastCloseTick.Mark();
  ReceiverCallbacks.mirroring_play(&raop_.head, 0, 0, nullptr, 0, 1, 0, 0);
  ReceiverCallbacks.mirroring_data(&raop_.head, unit, sizeof unit, 0, 0, 0);
  EXPECT_EQ(Channel(), nullptr);
  LastCloseTick.Mark(timeGetTime() - 3001);
  ReceiverCallbacks.mirroring_data(&raop_.head, unit, sizeof unit, 0, 0, 0);
  EXPECT_NE(Channel(), nullptr);  // a packet before any start makes the channel
  ReceiverCallbacks.mirroring_stop(&raop_.head);
  LastCloseTick.Clear();
}

TEST_F(MirroringSession, CaptionsComeFromTheConnectionTheFormOrTheAddress) {
  captions.Set("10.0.0.7", "一组");
  captions.Set("10.0.0.9", "九组");  // the sender's own name comes first
  const unsigned char named[4] = {10, 0, 0, 9};
  sender_names_clear();
  sender_names_set(named, 4, "Phone");
  struct Case {
    const char* what;
    std::vector<uint8_t> address;
    const char* clientName;
    std::string caption;
  };
  const Case cases[] = {
      {"the sender's own name first", {10, 0, 0, 7}, "Pad", "Pad"},
      {"then the name the RAOP server keeps for the address", {10, 0, 0, 9}, "", "Phone"},
      {"then the form's caption", {10, 0, 0, 7}, "", "一组"},
      {"else the address", {10, 0, 0, 8}, "", "10.0.0.8"},
      {"an IPv6 address in eight full groups",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55},
       "",
       "fe80:0000:0000:0000:0211:22ff:fe33:4455"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SenderConn conn{};
    conn_head_init(&conn.head, CONN_TYPE_AIRPLAY, c.address.data(), int(c.address.size()));
    conn_head_set_client_name(&conn.head, c.clientName);
    std::string key = FormatPeerAddress(c.address.data(), int32_t(c.address.size()));
    VideoScreen* s = VideoScreen::Instance();
    ScreenLock lock(s);
    EXPECT_EQ(GetClientCaption(s, &conn.head, CONN_TYPE_AIRPLAY, key), c.caption);
  }
  EXPECT_EQ(FormatPeerAddress(kLoopback, 3), "");
}

}  // namespace
