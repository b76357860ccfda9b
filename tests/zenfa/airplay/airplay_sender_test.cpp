// The test sender (tools/airplay-sender) against the connection server: what arrives,
// decrypted, is the clip's frames as ffmpeg reads them. With a whole session, the sender
// pairs with and sets up the stream on a RAOP server and encrypts under the key that
// server hands to the mirroring sessions.
#include "common/hex.h"
#include "zenfa/airplay/test_service.h"
#include "zenfa/airplay/wire_bytes.h"

#include "mycrypt/mycrypt.h"
#include "zenfa/airplay/dnssd.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/raop.h"
#include "zenfa/airplay/sender_names.h"
#include "zenfa/media_test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_service::EchoUri;
using test_service::Service;

const char kKey[] = "00112233445566778899aabbccddeeff";
const char kIv[] = "f0e0d0c0b0a090807060504030201000";

using test_hex::BytesOfHex;

std::string Md5(const std::string& bytes) {
  mycrypt::MD5_CTX ctx;
  mycrypt::MD5_Init(&ctx);
  mycrypt::MD5_Update(&ctx, bytes.data(), bytes.size());
  unsigned char digest[16];
  mycrypt::MD5_Final(digest, &ctx);
  return test_hex::HexOf(digest, sizeof digest);
}

// The MD5 of every packet of the clip's video, as ffmpeg reads them.
std::vector<std::string> ClipPacketMd5s(const std::string& clip) {
  std::istringstream lines(media_test::Capture("ffmpeg -v error -i " + clip + " -map 0:v -c copy -f framemd5 -"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

// The sender's command line (its output and errors together).
std::string SenderCommand(const std::string& clip, const std::string& args) {
  return "timeout 60 /usr/bin/python3 " LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py " + clip + " " +
         args + " 2>&1";
}

std::string Sender(const std::string& clip, unsigned short port, const std::string& extra) {
  return media_test::Capture(SenderCommand(clip, "--port " + std::to_string(port) + " " + extra));
}

// MD5 of each mirroring payload the server handed on, decrypted with one AES-128-CTR key
// stream over all of them in order.
std::vector<std::string> DecryptedMd5s(const std::vector<test_service::Call>& calls,
                                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv) {
  mycrypt::AES_KEY aes;
  mycrypt::AES_set_encrypt_key(key.data(), 128, &aes);
  unsigned char counter[16], stream[16] = {};
  std::copy(iv.begin(), iv.end(), counter);
  unsigned int used = 0;
  std::vector<std::string> md5s;
  for (const auto& call : calls) {
    if (call.slot != "data") continue;
    std::string plain = call.bytes;
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    mycrypt::new_AES_ctr128_encrypt(p, p, plain.size(), &aes, counter, stream, &used);
    md5s.push_back(Md5(plain));
  }
  return md5s;
}

class AirPlaySender : public testing::Test {
 protected:
  // One clip for every test process: made under a name of its own and renamed, so a
  // process running beside this one never reads half a file.
  static void SetUpTestSuite() {
    const std::filesystem::path dir = std::filesystem::path(LUMORA_BINARY_DIR) / "fixtures" / "airplay_sender";
    std::filesystem::create_directories(dir);
    clip_ = (dir / "clip.mp4").string();
    if (std::filesystem::exists(clip_)) return;
    const std::string part = clip_ + ".part" + std::to_string(::getpid()) + ".mp4";
    ASSERT_EQ(media_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=30 -t 2 -c:v libx264 -g 30 " +
                                part),
              0);
    std::filesystem::rename(part, clip_);
  }
  static std::string clip_;
};
std::string AirPlaySender::clip_;

TEST_F(AirPlaySender, StreamModeSendsTheConfigurationThenTheClipsFramesEncrypted) {
  Service server(EchoUri, 1);
  std::string out = Sender(clip_, server.port(), std::string("--key ") + kKey + " --iv " + kIv);
  EXPECT_EQ(out.rfind("sent 60 ", 0), 0u) << out;
  ASSERT_TRUE(server.WaitFor([&] { return server.closed() == 1; }));
  auto calls = server.calls();
  ASSERT_GE(calls.size(), 2u);
  // The avcC record in the clear (version 1, then the SPS's profile).
  EXPECT_EQ(calls[0].slot, "play");
  EXPECT_EQ(uint8_t(calls[0].bytes[0]), 1);
  // One keystream over all frames, in order.
  EXPECT_EQ(DecryptedMd5s(calls, BytesOfHex(kKey), BytesOfHex(kIv)), ClipPacketMd5s(clip_));
}

TEST_F(AirPlaySender, RtpModeSendsWholeRtpPacketsInInterleavedFrames) {
  Service server(EchoUri, 2);
  std::string out = Sender(clip_, server.port(), "--mode rtp --frames 31");
  EXPECT_EQ(out.rfind("sent 31 ", 0), 0u) << out;
  ASSERT_TRUE(server.WaitFor([&] { return server.closed() == 1; }));
  int markers = 0, expected = 0;
  for (const auto& call : server.calls()) {
    if (call.slot != "data") continue;
    EXPECT_EQ(call.unitType, 3);
    ASSERT_GE(call.bytes.size(), 13u);
    EXPECT_LE(call.bytes.size(), 12u + 1400u);
    EXPECT_EQ(uint8_t(call.bytes[1]) & 0x7F, 96);
    EXPECT_EQ(uint8_t(call.bytes[2]) << 8 | uint8_t(call.bytes[3]), expected++);
    markers += (uint8_t(call.bytes[1]) & 0x80) != 0;
  }
  EXPECT_EQ(markers, 31);
}

}  // namespace

// ---- A whole sender session against the RAOP server ------------------------------------

// What the RAOP server handed to the mirroring sessions (its callbacks carry no context).
struct RaopSeen {
  std::mutex mutex;
  std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> keys;
  int stops = 0;
};
RaopSeen g_raop;

void OnKey(conn_head*, const unsigned char* key, const unsigned char* iv) {
  std::lock_guard<std::mutex> lock(g_raop.mutex);
  g_raop.keys.emplace_back(std::vector<unsigned char>(key, key + 16), std::vector<unsigned char>(iv, iv + 16));
}
void OnStop(conn_head*) {
  std::lock_guard<std::mutex> lock(g_raop.mutex);
  ++g_raop.stops;
}

// A RAOP server on an ephemeral port with the slots a sender session reaches.
class RaopServer {
 public:
  RaopServer() {
    receiver_callbacks cb{};
    cb.audio_init = [](const char*, int, int, int, int) {};
    cb.audio_data = [](const void*, const unsigned char*, int, double, int) {};
    cb.audio_stop = [](const char*) {};
    cb.mirroring_key = OnKey;
    cb.mirroring_stop = OnStop;
    raop_ = raop_init(10, &cb);
    EXPECT_NE(raop_, nullptr);
    const unsigned char hwaddr[6] = {0x02, 0x4c, 0x55, 0x4d, 0x4f, 0x52};
    EXPECT_EQ(raop_start(raop_, &port_, hwaddr, 6, nullptr, 1920, 1080), 1);
  }
  ~RaopServer() { raop_destroy(raop_); }
  unsigned short port() const { return port_; }

 private:
  raop_t* raop_ = nullptr;
  unsigned short port_ = 0;
};

// The lines a session prints, "sent" cut to its first word.
std::vector<std::string> Steps(const std::string& out) {
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.rfind("sent ", 0) == 0 ? "sent" : line);
  return lines;
}

struct SessionCase {
  const char* name;
  const char* args;
  std::vector<std::string> steps;
  bool streams;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class AirPlaySenderSession : public AirPlaySender, public testing::WithParamInterface<SessionCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(plist_load(), 1);
    // A fresh device key pair, as every reception makes ("pk" of /info).
    int error = 0;
    dnssd_destroy(dnssd_init(&error));
    sender_names_clear();
    std::lock_guard<std::mutex> lock(g_raop.mutex);
    g_raop.keys.clear();
    g_raop.stops = 0;
  }
};

const std::vector<std::string> kWholeSession = {
    "info",       "pair-setup", "pair-verify verified", "pair-verify done", "setup 200", "stream setup 200 7100",
    "record 200", "volume 200", "sent",                 "teardown 200",     "closed"};

TEST_P(AirPlaySenderSession, RunsAsTheReceiverExpects) {
  const SessionCase& c = GetParam();
  Service mirror(EchoUri, 1);
  RaopServer raop;
  std::string out = media_test::Capture(
      SenderCommand(clip_, "--session --raop-port " + std::to_string(raop.port()) + " --port " +
                               std::to_string(mirror.port()) + " --name 'Group iPad' --teardown " + c.args) +
      "; echo exit $?");
  std::vector<std::string> expected = c.steps;
  expected.push_back(c.streams ? "exit 0" : "exit 3");
  EXPECT_EQ(Steps(out), expected) << out;
  // The close of the sender's RAOP connection reaches the server a moment after the sender
  // ended.
  for (int i = 0; i < 400 && c.streams; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_raop.mutex);
      if (g_raop.stops >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::lock_guard<std::mutex> lock(g_raop.mutex);
  if (!c.streams) {
    // Refused before any stream: no key reached the sessions, no stream was opened.
    EXPECT_TRUE(g_raop.keys.empty());
    EXPECT_EQ(mirror.opened(), 0);
    return;
  }
  // The sender encrypted under the very key the server derived and handed on.
  ASSERT_EQ(g_raop.keys.size(), 1u);
  ASSERT_TRUE(mirror.WaitFor([&] { return mirror.closed() == 1; }));
  EXPECT_EQ(DecryptedMd5s(mirror.calls(), g_raop.keys[0].first, g_raop.keys[0].second), ClipPacketMd5s(clip_));
  // TEARDOWN of the mirroring stream stops it, and the connection's close reports a stop
  // once more: two in all, where the close alone makes one.
  EXPECT_EQ(g_raop.stops, 2);
  char name[SENDER_NAME_SIZE];
  const unsigned char loopback[4] = {127, 0, 0, 1};
  ASSERT_TRUE(sender_names_lookup(loopback, 4, name));
  EXPECT_STREQ(name, "Group iPad");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AirPlaySenderSession,
    testing::Values(
        // From version 230 on, the pairing's shared secret goes into the base key.
        SessionCase{"current_sender", "--agent AirPlay/320.20", kWholeSession, true},
        SessionCase{"version_230_and_the_largest_stream_id", "--agent AirPlay/230 --stream-id 9223372036854775807",
                    kWholeSession, true},
        SessionCase{"version_220_uses_the_session_key", "--agent AirPlay/220.68 --stream-id 0", kWholeSession, true},
        SessionCase{"a_failed_pair_verify_forbids_the_setup",
                    "--pair-verify reverse",
                    {"info", "pair-setup", "pair-verify verified", "pair-verify refused", "setup 403",
                     "refused at setup"},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });
