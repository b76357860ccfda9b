#include "zenfa/airplay/sdp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using SdpPtr = std::unique_ptr<sdp_t, decltype(&sdp_destroy)>;
SdpPtr Parse(const std::string& text) { return SdpPtr(sdp_init(text.data(), text.size()), sdp_destroy); }

// A field equals the expected text, or both are absent.
bool SameText(const char* got, const char* want) {
  return (got == nullptr && want == nullptr) || (got && want && std::string(got) == want);
}

const char* kAnnounce =
    "v=0\r\n"
    "o=iTunes 3413821438 0 IN IP4 192.168.1.20\r\n"
    "s=iTunes\r\n"
    "c=IN IP4 192.168.1.10\r\n"
    "t=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 AppleLossless\r\n"
    "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"
    "a=rsaaeskey:AAAA\r\n"
    "a=aesiv:first\r\n"
    "a=rtpmap:97 L16/44100/2\r\n"
    "a=aesiv:second\r\n"
    "a=min-latency:11025\r\n";

// The ANNOUNCE body of PulseAudio 16.1's RAOP sink (module-raop-sink, encryption=none,
// codec=ALAC), as it sent it to a listener on loopback: no key, no IV, so a plain stream.
const char* kPulseAudioAnnounce =
    "v=0\r\n"
    "o=iTunes 1373640651 0 IN IP4 127.0.0.1\r\n"
    "s=iTunes\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 AppleLossless\r\n"
    "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";

TEST(Sdp, FieldsOfAnnounceBodies) {
  struct Case {
    const char* sender;
    const char* text;
    const char* origin;
    const char* connection;
    const char* rsaaeskey;
    const char* aesiv;
    const char* min_latency;
  } cases[] = {
      // Repeated lines: the first rtpmap and the last aesiv count.
      {"iTunes", kAnnounce, "iTunes 3413821438 0 IN IP4 192.168.1.20", "IN IP4 192.168.1.10", "AAAA", "second",
       "11025"},
      {"PulseAudio", kPulseAudioAnnounce, "iTunes 1373640651 0 IN IP4 127.0.0.1", "IN IP4 127.0.0.1", nullptr, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    auto sdp = Parse(c.text);
    ASSERT_TRUE(sdp);
    EXPECT_STREQ(sdp_get_version(sdp.get()), "0");
    EXPECT_STREQ(sdp_get_origin(sdp.get()), c.origin);
    EXPECT_STREQ(sdp_get_session_name(sdp.get()), "iTunes");
    EXPECT_STREQ(sdp_get_connection(sdp.get()), c.connection);
    EXPECT_STREQ(sdp_get_time(sdp.get()), "0 0");
    EXPECT_STREQ(sdp_get_media(sdp.get()), "audio 0 RTP/AVP 96");
    EXPECT_STREQ(sdp_get_rtpmap(sdp.get()), "96 AppleLossless");
    EXPECT_STREQ(sdp_get_fmtp(sdp.get()), "96 352 0 16 40 10 14 2 255 0 0 44100");
    EXPECT_TRUE(SameText(sdp_get_rsaaeskey(sdp.get()), c.rsaaeskey));
    EXPECT_TRUE(SameText(sdp_get_aesiv(sdp.get()), c.aesiv));
    EXPECT_TRUE(SameText(sdp_get_min_latency(sdp.get()), c.min_latency));
    EXPECT_EQ(sdp_get_fpaeskey(sdp.get()), nullptr);
  }
}

TEST(Sdp, LineEndsAndUnusableLines) {
  struct Case {
    std::string text;
    const char* media;
    const char* fmtp;
  } cases[] = {
      {"m=audio 1\nx\n", "audio 1", nullptr},                  // LF only
      {"m=audio 1\r\n", "audio 1", nullptr},                   // CR LF
      {"m=audio 1", nullptr, nullptr},                         // last line without LF is lost
      {"a=fmtp\na=fmtp:1 2\n", nullptr, "1 2"},                // "a=fmtp" without ":" ignored
      {"M=video\nm\n=\nz=1\nb=AS:50\n", nullptr, nullptr},     // not a-v lower case, or too short
      {"m=a\nm=b\r\n", "b", nullptr},                          // later m= replaces
      {std::string("m=one\n\0m=two\n", 13), "one", nullptr},   // the text ends at its first zero
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto sdp = Parse(c.text);
    ASSERT_TRUE(sdp);
    EXPECT_TRUE(SameText(sdp_get_media(sdp.get()), c.media)) << testing::PrintToString(c.text);
    EXPECT_TRUE(SameText(sdp_get_fmtp(sdp.get()), c.fmtp)) << testing::PrintToString(c.text);
    const char* m = sdp_get_media(sdp.get());
    if (m) EXPECT_EQ(std::string(m).find_first_of("\r\n"), std::string::npos);
  }
}

TEST(Sdp, NullTextGivesAnEmptyRecord) {
  SdpPtr sdp(sdp_init(nullptr, 5), sdp_destroy);
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp_get_version(sdp.get()), nullptr);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ffmpeg writes the description of the RTP session it sends.
TEST(Sdp, DescriptionWrittenByFfmpeg) {
  std::string out = std::string(LUMORA_BINARY_DIR) + "/sdp-ffmpeg-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sdp";
  std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.2 "
      "-c:a aac -b:a 64k -f rtp -sdp_file " + out + " rtp://127.0.0.1:45678 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = ReadFile(out);
  ASSERT_FALSE(text.empty());
  auto sdp = Parse(text);
  ASSERT_TRUE(sdp);
  EXPECT_STREQ(sdp_get_version(sdp.get()), "0");
  ASSERT_NE(sdp_get_media(sdp.get()), nullptr);
  EXPECT_EQ(std::string(sdp_get_media(sdp.get())).rfind("audio 45678 RTP/AVP ", 0), 0u);
  ASSERT_NE(sdp_get_rtpmap(sdp.get()), nullptr);
  EXPECT_NE(std::string(sdp_get_rtpmap(sdp.get())).find("MPEG4-GENERIC/44100"), std::string::npos);
  ASSERT_NE(sdp_get_fmtp(sdp.get()), nullptr);
  EXPECT_NE(std::string(sdp_get_fmtp(sdp.get())).find("config="), std::string::npos);
  EXPECT_EQ(sdp_get_aesiv(sdp.get()), nullptr);
}

// GStreamer's RTSP server describes a video and an audio stream: the parser keeps the
// first rtpmap and fmtp (the video's) and the last media and connection lines, and each
// media section's own.
TEST(Sdp, DescriptionServedByGstreamerRtspServer) {
  std::string cmd = "timeout 60 /usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/zenfa/airplay/gst_describe.py";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  ASSERT_NE(text.find("m=audio"), std::string::npos) << text;
  auto sdp = Parse(text);
  ASSERT_TRUE(sdp);
  EXPECT_STREQ(sdp_get_session_name(sdp.get()), "Session streamed with GStreamer");
  EXPECT_STREQ(sdp_get_rtpmap(sdp.get()), "96 H264/90000");
  ASSERT_NE(sdp_get_fmtp(sdp.get()), nullptr);
  EXPECT_EQ(std::string(sdp_get_fmtp(sdp.get())).rfind("96 packetization-mode=1;", 0), 0u);
  EXPECT_STREQ(sdp_get_media(sdp.get()), "audio 0 RTP/AVP 97");
  EXPECT_STREQ(sdp_get_connection(sdp.get()), "IN IP4 0.0.0.0");
  EXPECT_STREQ(sdp_get_time(sdp.get()), "0 0");
  // Each section by itself; the session's own "a=control:*" belongs to none.
  ASSERT_EQ(sdp_get_section_count(sdp.get()), 2);
  EXPECT_STREQ(sdp_get_section_media(sdp.get(), 0), "video 0 RTP/AVP 96");
  EXPECT_STREQ(sdp_get_section_rtpmap(sdp.get(), 0), "96 H264/90000");
  EXPECT_STREQ(sdp_get_section_fmtp(sdp.get(), 0), sdp_get_fmtp(sdp.get()));
  EXPECT_STREQ(sdp_get_section_control(sdp.get(), 0), "stream=0");
  EXPECT_STREQ(sdp_get_section_media(sdp.get(), 1), "audio 0 RTP/AVP 97");
  EXPECT_STREQ(sdp_get_section_rtpmap(sdp.get(), 1), "97 MPEG4-GENERIC/44100/1");
  ASSERT_NE(sdp_get_section_fmtp(sdp.get(), 1), nullptr);
  EXPECT_EQ(std::string(sdp_get_section_fmtp(sdp.get(), 1)).rfind("97 streamtype=5;", 0), 0u);
  EXPECT_STREQ(sdp_get_section_control(sdp.get(), 1), "stream=1");
}

// The announcement of ffmpeg 5.1's RTSP muxer pushing a clip with its sound track first
// ("-map 0:a -map 0:v"), as it sent it to a listener on loopback.
const char* kFfmpegSoundFirstAnnounce =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat LIBAVFORMAT_VERSION\r\n"
    "m=audio 0 RTP/AVP 96\r\n"
    "b=AS:69\r\n"
    "a=rtpmap:96 MPEG4-GENERIC/44100/1\r\n"
    "a=fmtp:96 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=120856E500\r\n"
    "a=control:streamid=0\r\n"
    "m=video 0 RTP/AVP 97\r\n"
    "b=AS:21\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=fmtp:97 packetization-mode=1; sprop-parameter-sets=Z0LADdoFB+wEQAAAAwBAAAAPA8UKqA==,aM4PyA==; "
    "profile-level-id=42C00D\r\n"
    "a=control:streamid=1\r\n";

// Media sections: each "m=" line opens one, which holds the attribute lines up to the
// next; within it the first rtpmap, fmtp and control count. The field getters are not
// moved by them.
TEST(Sdp, MediaSectionsHoldTheirOwnAttributes) {
  struct Section {
    const char* media;
    const char* rtpmap;
    const char* fmtp;
    const char* control;
  };
  std::string many;
  for (int i = 0; i < SDP_MAX_SECTIONS + 1; ++i)
    many += "m=audio " + std::to_string(i) + "\na=control:s" + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<Section> sections;
  } cases[] = {
      {"ffmpeg, sound first",
       kFfmpegSoundFirstAnnounce,
       {{"audio 0 RTP/AVP 96", "96 MPEG4-GENERIC/44100/1",
         "96 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=120856E500",
         "streamid=0"},
        {"video 0 RTP/AVP 97", "97 H264/90000",
         "97 packetization-mode=1; sprop-parameter-sets=Z0LADdoFB+wEQAAAAwBAAAAPA8UKqA==,aM4PyA==; "
         "profile-level-id=42C00D",
         "streamid=1"}}},
      {"a RAOP sender's audio", kPulseAudioAnnounce,
       {{"audio 0 RTP/AVP 96", "96 AppleLossless", "96 352 0 16 40 10 14 2 255 0 0 44100", nullptr}}},
      {"no section", "v=0\na=rtpmap:96 H264/90000\na=control:*\n", {}},
      // Attributes before the first "m=" are the session's.
      {"session attributes first", "a=rtpmap:96 L16\na=fmtp:96 x\nm=video 0 RTP/AVP 96\n",
       {{"video 0 RTP/AVP 96", nullptr, nullptr, nullptr}}},
      // A second rtpmap, fmtp or control of a section does not replace its first.
      {"repeated attributes",
       "m=video 0 RTP/AVP 96 97\na=rtpmap:96 H264/90000\na=rtpmap:97 VP8/90000\na=fmtp:96 a\na=fmtp:97 b\n"
       "a=control:one\na=control:two\nm=audio 0 RTP/AVP 0\n",
       {{"video 0 RTP/AVP 96 97", "96 H264/90000", "96 a", "one"}, {"audio 0 RTP/AVP 0", nullptr, nullptr, nullptr}}},
      {"CR LF and a last line without LF",
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 0\r\na=control:lost",
       {{"video 0 RTP/AVP 96", "96 H264/90000", nullptr, nullptr}, {"audio 0 RTP/AVP 0", nullptr, nullptr, nullptr}}},
      {"an attribute without ':'", "m=video 0\na=control\na=fmtp\n", {{"video 0", nullptr, nullptr, nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sdp = Parse(c.text);
    ASSERT_TRUE(sdp);
    ASSERT_EQ(sdp_get_section_count(sdp.get()), int(c.sections.size()));
    for (int i = 0; i < int(c.sections.size()); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(SameText(sdp_get_section_media(sdp.get(), i), c.sections[i].media));
      EXPECT_TRUE(SameText(sdp_get_section_rtpmap(sdp.get(), i), c.sections[i].rtpmap));
      EXPECT_TRUE(SameText(sdp_get_section_fmtp(sdp.get(), i), c.sections[i].fmtp));
      EXPECT_TRUE(SameText(sdp_get_section_control(sdp.get(), i), c.sections[i].control));
    }
    // No section past the last, nor before the first.
    for (int i : {-1, int(c.sections.size())}) {
      EXPECT_EQ(sdp_get_section_media(sdp.get(), i), nullptr);
      EXPECT_EQ(sdp_get_section_rtpmap(sdp.get(), i), nullptr);
      EXPECT_EQ(sdp_get_section_fmtp(sdp.get(), i), nullptr);
      EXPECT_EQ(sdp_get_section_control(sdp.get(), i), nullptr);
    }
  }
  // The whole text's fields of the sound-first announcement stay the first rtpmap and fmtp
  // (the sound's) and the last media line (the picture's).
  auto sdp = Parse(kFfmpegSoundFirstAnnounce);
  EXPECT_STREQ(sdp_get_rtpmap(sdp.get()), "96 MPEG4-GENERIC/44100/1");
  EXPECT_STREQ(sdp_get_media(sdp.get()), "video 0 RTP/AVP 97");

  // Sections past the limit are not counted, and their attributes go to no other section.
  sdp = Parse(many);
  ASSERT_EQ(sdp_get_section_count(sdp.get()), SDP_MAX_SECTIONS);
  EXPECT_STREQ(sdp_get_section_control(sdp.get(), SDP_MAX_SECTIONS - 1),
               ("s" + std::to_string(SDP_MAX_SECTIONS - 1)).c_str());
  EXPECT_EQ(sdp_get_section_media(sdp.get(), SDP_MAX_SECTIONS), nullptr);
  EXPECT_STREQ(sdp_get_media(sdp.get()), ("audio " + std::to_string(SDP_MAX_SECTIONS)).c_str());
  // No record gives no section.
  EXPECT_EQ(sdp_get_section_count(nullptr), 0);
  EXPECT_EQ(sdp_get_section_media(nullptr, 0), nullptr);
}

}  // namespace
