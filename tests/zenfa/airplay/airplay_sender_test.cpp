// The test sender (tools/airplay-sender) against the connection server: what arrives,
// decrypted, is the clip's frames as ffmpeg reads them.
#include "zenfa/airplay/test_service.h"
#include "zenfa/airplay/wire_bytes.h"

#include "mycrypt/mycrypt.h"
#include "zenfa/media_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_service::EchoUri;
using test_service::Service;

const char kKey[] = "00112233445566778899aabbccddeeff";
const char kIv[] = "f0e0d0c0b0a090807060504030201000";

std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Md5(const std::string& bytes) {
  mycrypt::MD5_CTX ctx;
  mycrypt::MD5_Init(&ctx);
  mycrypt::MD5_Update(&ctx, bytes.data(), bytes.size());
  unsigned char digest[16];
  mycrypt::MD5_Final(digest, &ctx);
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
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

std::string Sender(const std::string& clip, unsigned short port, const std::string& extra) {
  return media_test::Capture("timeout 60 /usr/bin/python3 " LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py " +
                             clip + " --port " + std::to_string(port) + " " + extra + " 2>&1");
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
  auto key = Hex(kKey), iv = Hex(kIv);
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
  EXPECT_EQ(md5s, ClipPacketMd5s(clip_));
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
