// The H.264 unpacker against real packetisers: GStreamer's rtph264pay in its aggregation
// modes and MTUs (with rtph264depay on the same packets as the oracle), and FFmpeg's RTP
// muxer over loopback UDP (with the source stream's own NAL units as the oracle).
#include <gtest/gtest.h>

#include <algorithm>

#include "zenfa/ffmpeg_rtp.h"
#include "zenfa/media_test_util.h"
#include "zenfa/rtp/h264_unpacker.h"
#include "zenfa/rtp/rtp_payload.h"

using namespace media_test;

namespace {

// Collects what the unpacker delivers: one entry in units per delivered NAL unit, with the flags
// of that delivery at the same index in flags.
struct Nals {
  std::vector<Bytes> units;
  std::vector<int> flags;
  // Matches the handler's delivery signature; ctx is the Nals being filled, and returning 0
  // accepts every unit.
  static int OnPacket(void* ctx, const void* data, int bytes, uint32_t, int flags) {
    auto* self = static_cast<Nals*>(ctx);
    const auto* p = static_cast<const uint8_t*>(data);
    // Trailing zero bytes are dropped before storing, so a unit that arrives with zero padding
    // compares equal to the same unit without it.
    Bytes nal(p, p + bytes);
    while (!nal.empty() && nal.back() == 0) nal.pop_back();
    self->units.push_back(std::move(nal));
    self->flags.push_back(flags);
    return 0;
  }
};

// Feeds the packets to one H.264 unpacker in the given order and returns everything it delivered;
// the payload type 96 and name "H264" pick the unpacker.
Nals Unpack(const std::vector<Bytes>& packets) {
  Nals out;
  rtp_payload_handler handler{nullptr, nullptr, &Nals::OnPacket};
  rtp_unpacker* u = rtp_unpacker_create(96, "H264", &handler, &out);
  for (const Bytes& p : packets) rtp_unpacker_input(u, p.data(), static_cast<int>(p.size()));
  rtp_unpacker_destroy(u);
  return out;
}

// Reads byte 12, the first payload byte after a 12-byte header with no CSRCs or extension, and
// keeps its low five bits; 0x7C gives 0x7C & 0x1F = 28.
int CountType(const std::vector<Bytes>& packets, int type) {
  int n = 0;
  for (const Bytes& p : packets)
    if (p.size() > 12 && (p[12] & 0x1F) == type) ++n;
  return n;
}

// A pipeline prefix ending in "! " so a payloader can follow it; each of the 45 frames is cut into
// four slices, giving several NAL units per picture.
const char* kSource =
    "videotestsrc num-buffers=45 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
    "x264enc key-int-max=15 bframes=0 speed-preset=ultrafast tune=zerolatency option-string=slices=4 ! ";

// rtph264depay with alignment=nal, run on the very packets our unpacker reads, writes the
// reference NAL units, so both sides see the same packets.
TEST(RtpH264Peer, GstreamerPacketsGiveTheNalUnitsOfRtph264depay) {
  struct Case {
    const char* name;
    const char* pay;
    int mustSeeType;  // a packet type the case must exercise
  };
  // MTU 200 is too small for most slices and forces fragmentation units (type 28); MTU 1400 with
  // aggregation lets small units share an aggregation packet (type 24).
  const Case cases[] = {
      {"mtu200-none", "mtu=200 aggregate-mode=none", 28},
      {"mtu1400-zero-latency", "mtu=1400 aggregate-mode=zero-latency", 24},
      {"mtu1400-max-stap", "mtu=1400 aggregate-mode=max-stap", 24},
      {"mtu200-max-stap", "mtu=200 aggregate-mode=max-stap", 28},
  };
  for (const Case& c : cases) {
    const std::string dir = FixtureDir(std::string("rtp_gst_") + c.name);
    const std::string rtp = dir + "/clip.rtp", ref = dir + "/ref.264";
    ASSERT_EQ(Shell(std::string("gst-launch-1.0 -q ") + kSource + "rtph264pay pt=96 config-interval=-1 " + c.pay +
                  " ! rtpstreampay ! filesink location=" + rtp),
              0)
        << c.name;
    ASSERT_EQ(Shell("gst-launch-1.0 -q filesrc location=" + rtp +
                  " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96'"
                  " ! rtpstreamdepay ! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=nal"
                  " ! filesink location=" + ref),
              0)
        << c.name;
    const std::vector<Bytes> packets = ReadRtpStream(rtp);
    // At least one packet per frame, so 45 frames need more than 45.
    ASSERT_GT(packets.size(), 45u) << c.name;
    EXPECT_GT(CountType(packets, c.mustSeeType), 0) << c.name;
    const std::vector<Bytes> expected = SplitAnnexB(ReadFile(ref));
    const Nals got = Unpack(packets);
    ASSERT_EQ(got.units.size(), expected.size()) << c.name;
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got.units[i], expected[i]) << c.name << " NAL " << i;
    // The loss flag follows the sequence numbers (rtph264pay in max-stap mode may skip
    // one): a clean sequence flags nothing, a gap flags something.
    bool gap = false;
    // The difference is taken as uint16_t, so a wrap from 65535 to 0 still counts as a step of 1
    // and is no gap.
    for (size_t i = 1; i < packets.size(); ++i)
      gap |= static_cast<uint16_t>((packets[i][2] << 8 | packets[i][3]) - (packets[i - 1][2] << 8 | packets[i - 1][3])) != 1;
    int flagged = 0;
    for (int f : got.flags) flagged += f;
    EXPECT_EQ(flagged > 0, gap) << c.name;
  }
}

TEST(RtpH264Peer, DroppedAndReorderedPacketsSetTheLossFlag) {
  const std::string dir = FixtureDir("rtp_gst_loss");
  const std::string rtp = dir + "/clip.rtp";
  ASSERT_EQ(Shell(std::string("gst-launch-1.0 -q ") + kSource +
                "rtph264pay pt=96 config-interval=-1 mtu=200 aggregate-mode=none ! rtpstreampay ! filesink location=" +
                rtp),
            0);
  const std::vector<Bytes> packets = ReadRtpStream(rtp);
  const Nals clean = Unpack(packets);
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
  };
  std::vector<Bytes> dropped = packets, swapped = packets;
  // The middle packet is removed in one copy and swapped with its successor in the other, so each
  // case has exactly one break in the sequence.
  const size_t k = packets.size() / 2;
  dropped.erase(dropped.begin() + static_cast<long>(k));
  std::swap(swapped[k], swapped[k + 1]);
  for (const Case& c : {Case{"dropped", dropped}, Case{"reordered", swapped}}) {
    const Nals got = Unpack(c.packets);
    int flagged = 0;
    for (int f : got.flags) flagged += f;
    EXPECT_GE(flagged, 1) << c.name;
    // Whatever is delivered is a NAL unit of the clean stream, never a broken splice.
    for (const Bytes& nal : got.units)
      EXPECT_NE(std::find(clean.units.begin(), clean.units.end(), nal), clean.units.end()) << c.name;
  }
}

// FFmpeg's RTP muxer gets a packet size of 600, small enough that four slices of 320x240 still
// need fragmentation units, which the type-28 count checks.
TEST(RtpH264Peer, FfmpegRtpMuxerPacketsGiveTheSourceNalUnits) {
  const std::string dir = FixtureDir("rtp_ffmpeg");
  const std::string src = dir + "/clip.264";
  ASSERT_EQ(Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 30 "
                "-c:v libx264 -bf 0 -g 10 -x264-params slices=4 " + src),
            0);
  const std::vector<Bytes> packets = FfmpegRtpPackets(src, 600);
  ASSERT_FALSE(packets.empty());
  EXPECT_GT(CountType(packets, 28), 0);
  const Nals got = Unpack(packets);
  const std::vector<Bytes> expected = SplitAnnexB(ReadFile(src));
  // The oracle is the source file's own Annex-B units, in the order the encoder wrote them.
  ASSERT_EQ(got.units.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got.units[i], expected[i]) << "NAL " << i;
}

}  // namespace
