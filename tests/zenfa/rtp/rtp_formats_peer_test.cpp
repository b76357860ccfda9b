// Every packer against GStreamer's depayloader of its format, and GStreamer's payloader
// against every unpacker: frames made by real encoders go through both directions and
// must come out as they went in.
#include "zenfa/rtp/rtp_payload.h"

#include <gtest/gtest.h>

#include "common/run_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const fs::path& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Files of a multifilesink run, in order.
std::vector<Bytes> ReadFrames(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Bytes> frames;
  for (const auto& f : files) frames.push_back(ReadFile(f));
  return frames;
}

// RFC 4571 framing, as rtpstreampay writes it: a 16-bit length before each packet.
std::vector<Bytes> ReadStream(const Bytes& s) {
  std::vector<Bytes> packets;
  for (size_t pos = 0; pos + 2 <= s.size();) {
    const size_t len = size_t(s[pos]) << 8 | s[pos + 1];
    pos += 2;
    if (len > s.size() - pos) break;
    packets.emplace_back(s.begin() + long(pos), s.begin() + long(pos + len));
    pos += len;
  }
  return packets;
}

// NAL units of an Annex-B stream, without start codes or trailing zeros.
std::vector<Bytes> Nals(const Bytes& s) {
  std::vector<Bytes> out;
  size_t start = std::string::npos;
  auto close = [&](size_t end) {
    while (end > start && s[end - 1] == 0) --end;
    if (end > start) out.emplace_back(s.begin() + long(start), s.begin() + long(end));
  };
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) close(i);
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos) close(s.size());
  return out;
}

Bytes StripAdts(const Bytes& f) {
  if (f.size() > 9 && f[0] == 0xFF && (f[1] & 0xF0) == 0xF0) {
    const size_t h = (f[1] & 1) ? 7 : 9;
    return Bytes(f.begin() + long(h), f.end());
  }
  return f;
}

Bytes Concat(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

enum class Compare { Frames, Nal, Bytes };

struct Format {
  const char* name;          // test label and encoding name
  int payloadType;
  int clockRate;
  const char* fixture;       // gst pipeline whose output buffers are the frames
  const char* pay;           // gst parser + payloader fed with the concatenated frames
  const char* depay;         // gst depayloader (+ caps) turning our packets back into frames
  Compare compare;
  bool adts;                 // frames carry ADTS headers the formats strip
  const char* frameCaps = nullptr;  // frames without framing of their own: fed one file a buffer
  // GStreamer's LATM depayloader cannot read the short StreamMuxConfig its own payloader
  // announces and then passes payloads on whole; our packets must give what GStreamer's
  // own packets give through it.
  bool sameAsReferencePayloader = false;
  // GStreamer's MPEG-4 payloader moves the configuration into its caps, so its packets
  // carry less than the frames: our unpacker must give what its depayloader gives.
  bool unpackLikeReferenceDepayloader = false;
};

const Format kFormats[] = {
    {"H264", 96, 90000,
     "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
     "x264enc key-int-max=10 bframes=0 option-string=slices=4 ! video/x-h264,stream-format=byte-stream,alignment=au",
     "h264parse ! rtph264pay mtu=600 aggregate-mode=none", "rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au",
     Compare::Nal, false},
    {"H265", 96, 90000,
     "videotestsrc num-buffers=12 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
     "x265enc key-int-max=6 option-string=slices=2 ! video/x-h265,stream-format=byte-stream,alignment=au",
     "h265parse ! rtph265pay mtu=700", "rtph265depay ! video/x-h265,stream-format=byte-stream,alignment=au",
     Compare::Nal, false},
    {"VP8", 96, 90000,
     "videotestsrc num-buffers=15 ! video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc deadline=1 keyframe-max-dist=5",
     "rtpvp8pay mtu=800", "rtpvp8depay", Compare::Frames, false, "video/x-vp8,width=320,height=240,framerate=30/1"},
    {"VP9", 96, 90000,
     "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240,framerate=30/1 ! vp9enc deadline=1 keyframe-max-dist=5",
     "rtpvp9pay mtu=800", "rtpvp9depay", Compare::Frames, false, "video/x-vp9,width=320,height=240,framerate=30/1"},
    {"MP4V-ES", 96, 90000,
     "videotestsrc num-buffers=15 ! video/x-raw,width=320,height=240,framerate=30/1 ! avenc_mpeg4 gop-size=5 ! "
     "mpeg4videoparse",
     "mpeg4videoparse ! rtpmp4vpay mtu=800 config-interval=0", "rtpmp4vdepay", Compare::Bytes, false,
     "video/mpeg,mpegversion=4,systemstream=false,width=320,height=240,framerate=30/1", false, true},
    {"mpeg4-generic", 96, 44100,
     "audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! avenc_aac ! aacparse ! "
     "audio/mpeg,stream-format=adts",
     "aacparse ! rtpmp4gpay", "rtpmp4gdepay", Compare::Frames, true},
    {"MP4A-LATM", 96, 44100,
     "audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! avenc_aac ! aacparse ! "
     "audio/mpeg,stream-format=adts",
     "aacparse ! rtpmp4apay", "rtpmp4adepay", Compare::Frames, true, nullptr, true},
    {"MPA", 14, 90000, "audiotestsrc num-buffers=20 ! lamemp3enc ! mpegaudioparse", "mpegaudioparse ! rtpmpapay",
     "rtpmpadepay", Compare::Bytes, false},
    {"MPV", 32, 90000, "filesrc location=@M2V@ ! mpegvideoparse",
     "mpegvideoparse ! rtpmpvpay mtu=700", "rtpmpvdepay", Compare::Bytes, false},
    {"MP2T", 33, 90000,
     "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240 ! x264enc ! mpegtsmux alignment=7",
     "tsparse ! rtpmp2tpay", "rtpmp2tdepay", Compare::Bytes, false},
};

class RtpFormats : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    std::string label = GetParam().name;
    std::replace(label.begin(), label.end(), '-', '_');
    // One folder per test: ctest runs the two directions of a format at the same time.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::path(LUMORA_BINARY_DIR) / "rtp-formats" / (label + "-" + test.substr(0, test.find('/')));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    int rc = 0;
    std::string fixture = GetParam().fixture;
    if (size_t at = fixture.find("@M2V@"); at != std::string::npos) {
      // GStreamer's MPEG-2 encoder refuses its test source here; ffmpeg's makes the stream.
      const std::string m2v = (dir_ / "clip.m2v").string();
      RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 12 "
            "-c:v mpeg2video -g 4 -f mpeg2video " + m2v, &rc);
      ASSERT_EQ(rc, 0);
      fixture.replace(at, 5, m2v);
    }
    RunCommand("gst-launch-1.0 -q " + fixture + " ! multifilesink location=" +
              (dir_ / "f%05d").string() + " 2>&1",
          &rc);
    ASSERT_EQ(rc, 0);
    frames_ = ReadFrames(dir_, "f");
    ASSERT_GT(frames_.size(), 3u);
    WriteFile(dir_ / "all.bin", Concat(frames_));
  }

  // What the other side must give back for our frames.
  std::vector<Bytes> Expected() const {
    std::vector<Bytes> e;
    for (const auto& f : frames_) e.push_back(GetParam().adts ? StripAdts(f) : f);
    return e;
  }

  void ExpectSame(const std::vector<Bytes>& got, const std::vector<Bytes>& want) const {
    switch (GetParam().compare) {
      case Compare::Frames:
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
        break;
      case Compare::Nal: {
        ASSERT_EQ(got.size(), want.size()) << "access units";
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Nals(got[i]), Nals(want[i])) << "access unit " << i;
        break;
      }
      case Compare::Bytes:
        EXPECT_EQ(Concat(got), Concat(want));
        break;
    }
  }

  // The frames as a GStreamer source: the concatenated file, or one file a buffer.
  std::string Source() const {
    if (!GetParam().frameCaps) return "filesrc location=" + (dir_ / "all.bin").string();
    return "multifilesrc location=" + (dir_ / "f%05d").string() + " index=0 caps=" + GetParam().frameCaps;
  }

  // Caps of GStreamer's own payloader for this stream, minus what differs per stream and
  // the parameter sets (which would make the depayloader insert them again).
  std::string PayloaderCaps() const {
    std::string out = RunCommand("gst-launch-1.0 -v " + Source() + " ! " + std::string(GetParam().pay) + " ! fakesink 2>&1");
    std::smatch m;
    std::string caps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find("caps = application/x-rtp,");
      if (at != std::string::npos && line.find("Pay") != std::string::npos) caps = line.substr(at + 7);
    }
    for (const char* field : {"ssrc", "timestamp-offset", "seqnum-offset", "a-framerate", "sprop-parameter-sets",
                              "sprop-vps", "sprop-sps", "sprop-pps"})
      caps = std::regex_replace(
          caps, std::regex(std::string(", ") + field + "=\\([a-z]+\\)(\"([^\"\\\\]|\\\\.)*\"|[^,]*)"), "");
    return caps;
  }

  fs::path dir_;
  std::vector<Bytes> frames_;
};

struct Collected {
  std::vector<Bytes> frames;
  std::vector<int> flags;
};

int CollectFrame(void* ctx, const void* data, int bytes, uint32_t, int flags) {
  auto* c = static_cast<Collected*>(ctx);
  const auto* p = static_cast<const uint8_t*>(data);
  c->frames.emplace_back(p, p + bytes);
  c->flags.push_back(flags);
  return 0;
}

struct PackedStream {
  Bytes rtpStream;  // RFC 4571 framed
  int packets = 0;
  int largest = 0;
};

void* AllocPacket(void*, int bytes) { return std::malloc(size_t(bytes)); }
void FreePacket(void*, void* p) { std::free(p); }
int CollectPacket(void* ctx, const void* data, int bytes, uint32_t, int) {
  auto* s = static_cast<PackedStream*>(ctx);
  s->rtpStream.push_back(uint8_t(bytes >> 8));
  s->rtpStream.push_back(uint8_t(bytes));
  const auto* p = static_cast<const uint8_t*>(data);
  s->rtpStream.insert(s->rtpStream.end(), p, p + bytes);
  s->packets++;
  s->largest = std::max(s->largest, bytes);
  return 0;
}

TEST_P(RtpFormats, OurPacketsDepayloadedByGstreamerGiveTheFrames) {
  const Format& f = GetParam();
  PackedStream stream;
  rtp_payload_handler h{AllocPacket, FreePacket, CollectPacket};
  rtp_packer* packer = rtp_packer_create(f.payloadType, f.payloadType >= 96 ? f.name : nullptr, 1000, 0x1234, &h, &stream);
  ASSERT_NE(packer, nullptr);
  // The layer's codec table reaches the packer through rtp_codec_lookup; feed it directly.
  rtp_codec codec;
  ASSERT_EQ(rtp_codec_lookup(f.payloadType, f.payloadType >= 96 ? f.name : nullptr, &codec), 0);
  rtp_packer_destroy(packer);
  void* state = codec.packer->create(1400, uint8_t(f.payloadType), 1000, 0x1234, &h, &stream);
  ASSERT_NE(state, nullptr);
  for (size_t i = 0; i < frames_.size(); ++i)
    ASSERT_EQ(codec.packer->input(state, frames_[i].data(), int(frames_[i].size()), uint32_t(i * 3000)), 0);
  codec.packer->destroy(state);
  EXPECT_LE(stream.largest, 1400);
  WriteFile(dir_ / "ours.rtps", stream.rtpStream);

  const std::string caps = PayloaderCaps();
  ASSERT_FALSE(caps.empty());
  int rc = 0;
  std::string log = RunCommand("gst-launch-1.0 -q filesrc location=" + (dir_ / "ours.rtps").string() +
                              " ! application/x-rtp-stream ! rtpstreamdepay ! '" + caps + "' ! " + f.depay +
                              " ! multifilesink location=" + (dir_ / "d%05d").string() + " 2>&1",
                          &rc);
  ASSERT_EQ(rc, 0) << log;
  std::vector<Bytes> expected = Expected();
  if (f.sameAsReferencePayloader) {
    log = RunCommand("gst-launch-1.0 -q " + Source() + " ! " + f.pay + " ! " + f.depay + " ! multifilesink location=" +
                    (dir_ / "r%05d").string() + " 2>&1",
                &rc);
    ASSERT_EQ(rc, 0) << log;
    expected = ReadFrames(dir_, "r");
  }
  ExpectSame(ReadFrames(dir_, "d"), expected);
}

TEST_P(RtpFormats, GstreamerPacketsUnpackedByOursGiveTheFrames) {
  const Format& f = GetParam();
  int rc = 0;
  std::string log = RunCommand("gst-launch-1.0 -q " + Source() + " ! " + f.pay +
                              " ! rtpstreampay ! filesink location=" + (dir_ / "gst.rtps").string() + " 2>&1",
                          &rc);
  ASSERT_EQ(rc, 0) << log;
  auto packets = ReadStream(ReadFile(dir_ / "gst.rtps"));
  ASSERT_FALSE(packets.empty());
  Collected got;
  rtp_payload_handler h{nullptr, nullptr, CollectFrame};
  rtp_unpacker* u = rtp_unpacker_create(f.payloadType, f.payloadType >= 96 ? f.name : nullptr, &h, &got);
  ASSERT_NE(u, nullptr);
  for (const auto& p : packets) rtp_unpacker_input(u, p.data(), int(p.size()));
  // Formats that deliver on a timestamp change hold their last frame: an empty packet
  // with a new timestamp flushes it.
  if (!packets.empty()) {
    Bytes last = packets.back();
    last.resize(12);
    uint16_t seq = uint16_t((last[2] << 8 | last[3]) + 1);
    last[2] = uint8_t(seq >> 8);
    last[3] = uint8_t(seq);
    last[1] &= 0x7F;
    last[4] ^= 0x80;
    rtp_unpacker_input(u, last.data(), int(last.size()));
  }
  rtp_unpacker_destroy(u);
  // H.264 and H.265 unpackers give NAL units: gather them per access unit by timestamp.
  if (f.unpackLikeReferenceDepayloader) {
    int rc2 = 0;
    log = RunCommand("gst-launch-1.0 -q " + Source() + " ! " + f.pay + " ! " + f.depay + " ! multifilesink location=" +
                    (dir_ / "r%05d").string() + " 2>&1",
                &rc2);
    ASSERT_EQ(rc2, 0) << log;
    ExpectSame(got.frames, ReadFrames(dir_, "r"));
  } else if (f.compare == Compare::Nal) {
    std::vector<Bytes> nals;
    for (const auto& fr : Expected())
      for (const auto& n : Nals(fr)) nals.push_back(n);
    std::vector<Bytes> gotNals;
    for (const auto& n : got.frames)
      if (!n.empty()) gotNals.push_back(n);
    // The payloader may drop access-unit delimiters and add nothing else.
    auto isAud = [&](const Bytes& n) {
      return f.name == std::string("H264") ? (n[0] & 0x1F) == 9 : ((n[0] >> 1) & 0x3F) == 35;
    };
    nals.erase(std::remove_if(nals.begin(), nals.end(), isAud), nals.end());
    gotNals.erase(std::remove_if(gotNals.begin(), gotNals.end(), isAud), gotNals.end());
    EXPECT_EQ(gotNals, nals);
  } else {
    ExpectSame(got.frames, Expected());
  }
  for (int fl : got.flags) EXPECT_EQ(fl, 0);
}

INSTANTIATE_TEST_SUITE_P(Peer, RtpFormats, ::testing::ValuesIn(kFormats), [](const auto& info) {
  std::string n = info.param.name;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

}  // namespace
