// What the RAOP handlers read out of requests: versions, Transport, RTP-Info and
// "text/parameters" values as tables, and SETUP bodies written by python3's plistlib.
#include "common/hex.h"
#include "common/private_locale.h"
#include "hostile_plists.h"
#include "zenfa/airplay/raop_parse.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zenfa/airplay/airplay_playback.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/media_test_util.h"

namespace {

TEST(RaopParse, SenderVersions) {
  struct {
    const char* agent;
    double version;
  } cases[] = {{"AirPlay/320.20", 320.2}, {"AirPlay/230", 230}, {"AirPlay/229.99", 229.99},
               {"AirPlay/220.68 (iOS)", 220.68}, {"iTunes/12 AirPlay/400", 0}, {"AirPlay/", 0},
               {"AirPlay/nan", 0}, {"AirPlay/inf", 0}, {"airplay/320", 0}, {nullptr, 0}, {"", 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(raop_sender_version(c.agent), c.version) << (c.agent ? c.agent : "null");
}

TEST(RaopParse, TransportValues) {
  struct {
    const char* value;
    bool tcp;
    unsigned short control, timing;
  } cases[] = {
      {"RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002", false, 6001, 6002},
      {"RTP/AVP/TCP;unicast;interleaved=0-1;mode=record", true, 0, 0},
      {"RTP/AVP/UDP;control_port=1;control_port=2", false, 2, 0},
      {"RTP/AVP/UDP;control_port=65535;timing_port=65536", false, 65535, 0},
      {"RTP/AVP/UDP;control_port=-5;timing_port=99999999999999999999", false, 0, 0},
      {"RTP/AVP/UDP; control_port=7", false, 0, 0},
      {"", false, 0, 0},
      {nullptr, false, 0, 0},
  };
  for (const auto& c : cases) {
    raop_transport t = raop_parse_transport(c.value);
    EXPECT_EQ(t.tcp, c.tcp) << (c.value ? c.value : "null");
    EXPECT_EQ(t.control_port, c.control) << (c.value ? c.value : "null");
    EXPECT_EQ(t.timing_port, c.timing) << (c.value ? c.value : "null");
  }
}

// A pushed screen's announcement as ffmpeg and the push client write it; audio, other video
// codecs and near misses are not one.
TEST(RaopParse, AnnouncedH264Video) {
  struct {
    const char* media;
    const char* rtpmap;
    bool video;
  } cases[] = {{"video 0 RTP/AVP 96", "96 H264/90000", true},
               {"video 0 RTP/AVP/TCP 96", "96 h264/90000", true},
               {"video 0 RTP/AVP 97", "97 H264/90000 ", true},
               {"audio 0 RTP/AVP 96", "96 H264/90000", false},
               {"video 0 RTP/AVP 96", "96 AppleLossless", false},
               {"video 0 RTP/AVP 96", "96 H265/90000", false},
               {"video 0 RTP/AVP 96", "96 H264/90000/2", false},
               {"video 0 RTP/AVP 96", "96 H264", false},
               {"video 0 RTP/AVP 96", "H264/90000", false},
               {"video 0 RTP/AVP 96", "96H264/90000", false},
               {"videos 0 RTP/AVP 96", "96 H264/90000", false},
               {"video 0 RTP/AVP 96", nullptr, false},
               {nullptr, "96 H264/90000", false}};
  for (const auto& c : cases)
    EXPECT_EQ(raop_announces_h264_video(c.media, c.rtpmap), c.video)
        << (c.media ? c.media : "null") << " / " << (c.rtpmap ? c.rtpmap : "null");
}

// A SETUP's URL names a section by its control: relative after a "/" (ffmpeg's
// "live.sdp//streamid=1", the push client's "live.sdp/stream=0") or absolute; a name that
// only ends alike, an empty control and null texts name nothing.
TEST(RaopParse, SetupUrlNamesASectionByItsControl) {
  struct {
    const char* url;
    const char* control;
    bool named;
  } cases[] = {{"rtsp://10.0.0.5:5000/live.sdp//streamid=1", "streamid=1", true},
               {"rtsp://10.0.0.5:5000/live.sdp/stream=0", "stream=0", true},
               {"rtsp://10.0.0.5:5000/live.sdp/trackID=2", "rtsp://10.0.0.5:5000/live.sdp/trackID=2", true},
               {"rtsp://10.0.0.5:5000/live.sdp//streamid=11", "streamid=1", false},
               {"rtsp://10.0.0.5:5000/live.sdp//streamid=1", "streamid=11", false},
               {"rtsp://10.0.0.5:5000/live.sdp/xstream=0", "stream=0", false},
               {"rtsp://10.0.0.5:5000/live.sdp/stream=0/", "stream=0", false},
               {"rtsp://10.0.0.5:5000/live.sdp/", "", false},
               {"stream=0", "stream=0", true},
               {nullptr, "stream=0", false},
               {"rtsp://10.0.0.5:5000/stream=0", nullptr, false}};
  for (const auto& c : cases)
    EXPECT_EQ(raop_url_names_control(c.url, c.control), c.named)
        << (c.url ? c.url : "null") << " / " << (c.control ? c.control : "null");
}

// -42 is an ordinary (if absurd) sender value: it must empty the buffer like any number
// that is no sequence number, never be mistaken for "no flush".
TEST(RaopParse, RtpInfoGivesTheNextPacketOrEverything) {
  struct {
    const char* value;
    int next;
  } cases[] = {{"seq=100;rtptime=12345", 100}, {"seq=0", 0}, {"seq=65535", 65535}, {"seq=65536", -1},
               {"seq=-42", -1}, {"seq=", -1}, {"rtptime=1;seq=5", -1}, {nullptr, -1}};
  for (const auto& c : cases) EXPECT_EQ(raop_parse_rtp_info(c.value), c.next) << (c.value ? c.value : "null");
}

TEST(RaopParse, TextParameters) {
  struct {
    std::string body;
    raop_parameter_kind kind;
    float volume;
    uint32_t start, current, end;
  } cases[] = {
      {"volume: -20.000000\r\n", raop_parameter_kind::volume, -20.0f, 0, 0, 0},
      {"volume: 0", raop_parameter_kind::volume, 0.0f, 0, 0, 0},
      {"volume: ", raop_parameter_kind::none, 0, 0, 0, 0},
      {"progress: 1/2/3\r\n", raop_parameter_kind::progress, 0, 1, 2, 3},
      {"progress: 4294967295/0/7", raop_parameter_kind::progress, 0, 4294967295u, 0, 7},
      {"progress: 4294967296/0/7", raop_parameter_kind::none, 0, 0, 0, 0},
      {"progress: 1/2", raop_parameter_kind::none, 0, 0, 0, 0},
      {"progress: -1/2/3", raop_parameter_kind::none, 0, 0, 0, 0},
      {"Volume: -3", raop_parameter_kind::none, 0, 0, 0, 0},
      {std::string("volume: -1\0junk", 15), raop_parameter_kind::volume, -1.0f, 0, 0, 0},
  };
  for (const auto& c : cases) {
    raop_parameters p = raop_parse_text_parameters(c.body.data(), c.body.size());
    EXPECT_EQ(int(p.kind), int(c.kind)) << c.body;
    if (c.kind == raop_parameter_kind::volume) EXPECT_FLOAT_EQ(p.volume, c.volume) << c.body;
    EXPECT_EQ(p.start, c.start) << c.body;
    EXPECT_EQ(p.current, c.current) << c.body;
    EXPECT_EQ(p.end, c.end) << c.body;
  }
  raop_parameters nan = raop_parse_text_parameters("volume: nan", 11);
  EXPECT_TRUE(std::isnan(nan.volume));  // parsed; the receiver ignores it
}

// The forms layer sets the process locale from the environment; numbers of the protocol
// must read the same under a language that writes a decimal comma.
TEST(RaopParse, NumbersReadTheSameUnderACommaDecimalLocale) {
  const std::string folder = private_locale::GermanLocaleFolder();
  ASSERT_FALSE(folder.empty());
  setenv("LOCPATH", folder.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char written[16];
  std::snprintf(written, sizeof written, "%.1f", 0.5);
  EXPECT_STREQ(written, "0,5");  // the locale is in force

  raop_parameters volume = raop_parse_text_parameters("volume: -20.5\r\n", 15);
  EXPECT_EQ(int(volume.kind), int(raop_parameter_kind::volume));
  EXPECT_FLOAT_EQ(volume.volume, -20.5f);
  EXPECT_DOUBLE_EQ(raop_sender_version("AirPlay/229.99"), 229.99);
  long ms = 0;
  EXPECT_TRUE(airplay_read_scrub("/scrub?position=12.7", &ms));
  EXPECT_EQ(ms, 12700);
  const std::string body = "Content-Location: http://10.0.0.5/v.mp4\nStart-Position: 0.25\n";
  airplay_play_request play;
  EXPECT_TRUE(airplay_read_play("text/parameters", body.data(), int(body.size()), &play));
  EXPECT_FLOAT_EQ(play.start_seconds, 0.25f);

  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

// A binary property list written by python3's plistlib from a Python expression.
std::string Plist(const std::string& expression) {
  std::string hex = media_test::Capture("/usr/bin/python3 -c 'import plistlib,sys; sys.stdout.write(plistlib.dumps(" +
                                        expression + ", fmt=plistlib.FMT_BINARY).hex())'");
  const std::vector<unsigned char> bytes = test_hex::BytesOfHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

TEST(RaopParse, SetupBodiesFromPlistlib) {
  ASSERT_EQ(plist_load(), 1);
  raop_setup_body b;
  std::string first = Plist("{\"name\": \"小组的 iPad\", \"eiv\": bytes(range(16)), \"ekey\": bytes(72), \"et\": 32}");
  ASSERT_TRUE(raop_parse_setup_plist(first.data(), first.size(), &b));
  EXPECT_TRUE(b.has_name);
  EXPECT_STREQ(b.name, "小组的 iPad");
  EXPECT_TRUE(b.has_eiv);
  EXPECT_EQ(b.eiv_length, 16u);
  EXPECT_EQ(b.eiv[15], 15);
  EXPECT_TRUE(b.has_ekey);
  EXPECT_EQ(b.ekey_length, 72u);
  EXPECT_FALSE(b.has_streams);

  std::string streams = Plist(
      "{\"streams\": [{\"type\": 110, \"streamConnectionID\": 18446744073709551615}, {\"controlPort\": 6001}, "
      "{\"type\": 96, \"controlPort\": 6002, \"audioFormat\": 0x1000000}, \"odd\"]}");
  ASSERT_TRUE(raop_parse_setup_plist(streams.data(), streams.size(), &b));
  ASSERT_TRUE(b.has_streams);
  ASSERT_EQ(b.streams.size(), 4u);
  EXPECT_EQ(b.streams[0].type, 110u);
  EXPECT_TRUE(b.streams[0].has_connection_id);
  EXPECT_EQ(b.streams[0].connection_id, 18446744073709551615ull);
  EXPECT_EQ(b.streams[1].type, 110u);  // no type: the one before it
  EXPECT_EQ(b.streams[2].type, 96u);
  EXPECT_EQ(b.streams[2].control_port, 6002u);
  EXPECT_EQ(b.streams[2].audio_format, 0x1000000u);
  EXPECT_EQ(b.streams[3].type, 96u);
  EXPECT_FALSE(b.has_name);

  // Lengths are kept as they came, so the handler can refuse them.
  std::string odd = Plist("{\"eiv\": bytes(15), \"ekey\": bytes(200), \"name\": 7, \"streams\": []}");
  ASSERT_TRUE(raop_parse_setup_plist(odd.data(), odd.size(), &b));
  EXPECT_EQ(b.eiv_length, 15u);
  EXPECT_EQ(b.ekey_length, 200u);
  EXPECT_FALSE(b.has_name);
  EXPECT_FALSE(b.has_streams);

  // At most 8 streams: a longer array is refused, whatever its elements.
  std::string eight = hostile_plist::SharedStreams(8);
  ASSERT_TRUE(raop_parse_setup_plist(eight.data(), eight.size(), &b));
  ASSERT_EQ(b.streams.size(), 8u);
  EXPECT_EQ(b.streams[7].type, 96u);
  EXPECT_EQ(b.streams[7].audio_format, 0x40000u);
  EXPECT_EQ(b.refusal, nullptr);
  // 800 stays within the property-list limits (4,003 nodes), so the array's own limit refuses it.
  for (uint64_t members : {9, 800}) {
    std::string many = hostile_plist::SharedStreams(members);
    EXPECT_FALSE(raop_parse_setup_plist(many.data(), many.size(), &b)) << members;
    EXPECT_STREQ(b.refusal, "a \"streams\" array of more than 8 elements") << members;
  }
  std::string deep = hostile_plist::Nested(33);
  EXPECT_FALSE(raop_parse_setup_plist(deep.data(), deep.size(), &b));
  EXPECT_STREQ(b.refusal, "a property list nested deeper than 32 levels");
  // A name the library could not hand out without ending the process is no list at all.
  std::string zero = hostile_plist::Utf16Name({'i', 0, 'P'});
  EXPECT_FALSE(raop_parse_setup_plist(zero.data(), zero.size(), &b));
  EXPECT_EQ(b.refusal, nullptr);
  EXPECT_FALSE(b.has_name);
  std::string costly = hostile_plist::Shared(hostile_plist::AsciiObject(64 << 10), 100);
  EXPECT_FALSE(raop_parse_setup_plist(costly.data(), costly.size(), &b));
  EXPECT_STREQ(b.refusal, "a property list holding more than four times its length and 64 KiB");

  std::string empty = Plist("{}");
  EXPECT_FALSE(raop_parse_setup_plist(empty.data(), empty.size(), &b));
  std::string list = Plist("[1, 2]");
  EXPECT_FALSE(raop_parse_setup_plist(list.data(), list.size(), &b));
  EXPECT_FALSE(raop_parse_setup_plist("not a plist", 11, &b));
  EXPECT_FALSE(raop_parse_setup_plist(nullptr, 0, &b));
}

}  // namespace
