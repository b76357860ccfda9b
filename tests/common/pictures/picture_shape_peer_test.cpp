// The picture budget against real streams made by x264 at test time: what it reads of
// their parameter sets equals what ffprobe reads, and the charge those parameter sets
// give covers what FFmpeg's decoder really allocates for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/pictures/PictureBudget.h"
#include "zenfa/ffmpeg/FfmpegHandles.h"
#include "zenfa/media_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using media_test::Bytes;

struct Clip {
  const char* name;
  const char* size;
  const char* args;
};

const Clip kClips[] = {
    {"x264 defaults", "640x360", "-pix_fmt yuv420p"},
    {"no B-frames, one reference", "1280x720", "-pix_fmt yuv420p -bf 0 -refs 1"},
    {"five references, pyramid", "640x480", "-pix_fmt yuv420p -refs 5 -bf 3 -x264-params b-pyramid=normal"},
    {"baseline", "352x288", "-pix_fmt yuv420p -profile:v baseline"},
    {"4:2:2", "320x240", "-pix_fmt yuv422p"},
    {"4:4:4 at 10 bits", "321x241", "-pix_fmt yuv444p10le"},
    {"monochrome", "176x144", "-pix_fmt gray"},
    {"interlaced", "320x240", "-pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1"},
    {"sixteen references, no B-frames", "320x240", "-pix_fmt yuv420p -refs 16 -bf 0"},
    {"key pictures alone, no reordering said", "320x240", "-pix_fmt yuv444p10le -g 1 -bf 0 -profile:v high444"},
};

std::string Make(const Clip& c, const std::string& dir) {
  std::string file = dir + "/clip" + std::to_string(&c - kClips) + ".264";
  const int made = media_test::Shell(std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=") +
                                     c.size + ":rate=25 -frames:v 30 -c:v libx264 -preset veryfast " + c.args + " " +
                                     file);
  return made == 0 ? file : "";
}

// A clip made and read: its file, its bytes and what the budget reads of its SPS.
struct Read {
  std::string file;
  Bytes stream;
  pictures::SpsShape sps;
  bool ok = false;
};
Read MakeAndRead(const Clip& c, const std::string& dir) {
  Read r;
  r.file = Make(c, dir);
  if (r.file.empty()) return r;
  r.stream = media_test::ReadFile(r.file);
  r.ok = pictures::ReadSpsShape(r.stream.data(), r.stream.size(), &r.sps);
  return r;
}

// A decoder whose buffers are counted as FFmpeg takes and gives them back.
struct Counted {
  int live = 0, peak = 0;
  uint64_t largestPicture = 0;
};

struct Wrapped {
  Counted* counted;
  AVBufferRef* original;
};

void Released(void* opaque, uint8_t*) {
  auto* w = static_cast<Wrapped*>(opaque);
  --w->counted->live;
  av_buffer_unref(&w->original);
  delete w;
}

int CountedBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* counted = static_cast<Counted*>(context->opaque);
  const int r = avcodec_default_get_buffer2(context, frame, flags);
  if (r < 0) return r;
  uint64_t bytes = 0;
  for (AVBufferRef* b : frame->buf)
    if (b) bytes += b->size;
  counted->largestPicture = std::max(counted->largestPicture, bytes);
  counted->peak = std::max(counted->peak, ++counted->live);
  auto* w = new Wrapped{counted, frame->buf[0]};
  frame->buf[0] = av_buffer_create(w->original->data, w->original->size, Released, w, 0);
  return 0;
}

// Decodes the whole stream as a channel does (slice threads, packets as the parser cuts
// them), the newest picture held as the display holds it.
Counted Decode(const Bytes& stream) {
  Counted counted;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContextPtr context(avcodec_alloc_context3(codec));
  context->opaque = &counted;
  context->get_buffer2 = CountedBuffer;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  EXPECT_EQ(avcodec_open2(context.get(), codec, nullptr), 0);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacketPtr packet(av_packet_alloc());
  AVFramePtr frame(av_frame_alloc()), shown(av_frame_alloc());
  auto drain = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      av_frame_unref(shown.get());
      av_frame_move_ref(shown.get(), frame.get());
    }
  };
  const uint8_t* p = stream.data();
  int left = static_cast<int>(stream.size());
  while (left > 0) {
    uint8_t* out = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(parser, context.get(), &out, &outSize, p, left, 0, 0, 0);
    p += used;
    left -= used;
    if (outSize > 0) {
      packet->data = out;
      packet->size = outSize;
      avcodec_send_packet(context.get(), packet.get());
      drain();
    }
  }
  avcodec_send_packet(context.get(), nullptr);
  drain();
  av_parser_close(parser);
  return counted;
}

// The first value FFmpeg's header trace gives a field of the stream's first SPS, or
// `absent` when the SPS has no such field.
int64_t Traced(const std::string& trace, const std::string& field, int64_t absent) {
  const size_t at = trace.find(" " + field + " ");
  if (at == std::string::npos) return absent;
  const size_t eq = trace.find("= ", at);
  return eq == std::string::npos ? absent : std::stoll(trace.substr(eq + 2));
}

TEST(PictureShapePeer, ReadsWhatFfmpegsHeaderTraceReadsOfRealStreams) {
  const std::string dir = media_test::FixtureDir("picture_shape_peer/read");
  for (const Clip& c : kClips) {
    const Read clip = MakeAndRead(c, dir);
    ASSERT_TRUE(clip.ok) << c.name;
    const std::string& file = clip.file;
    const pictures::SpsShape& sps = clip.sps;
    // The trace of the first access unit only: its SPS comes first.
    const std::string trace = media_test::Capture("ffmpeg -nostdin -hide_banner -i " + file +
                                                  " -frames:v 1 -c copy -bsf:v trace_headers -f null - 2>&1");
    ASSERT_NE(trace.find("max_num_ref_frames"), std::string::npos) << trace;
    const int64_t frameMbsOnly = Traced(trace, "frame_mbs_only_flag", 1);
    EXPECT_EQ(sps.codedWidth, 16 * (Traced(trace, "pic_width_in_mbs_minus1", -1) + 1)) << c.name;
    EXPECT_EQ(sps.codedHeight, 16 * (2 - frameMbsOnly) * (Traced(trace, "pic_height_in_map_units_minus1", -1) + 1))
        << c.name;
    EXPECT_EQ(sps.chromaFormat, Traced(trace, "chroma_format_idc", 1)) << c.name;
    EXPECT_EQ(sps.bitDepth, 8 + Traced(trace, "bit_depth_luma_minus8", 0)) << c.name;
    EXPECT_EQ(sps.levelIdc, Traced(trace, "level_idc", -1)) << c.name;
    EXPECT_EQ(sps.refFrames, Traced(trace, "max_num_ref_frames", -1)) << c.name;
    EXPECT_EQ(sps.reorderFrames, Traced(trace, "max_num_reorder_frames", -1)) << c.name;
    EXPECT_EQ(sps.decFrameBuffering, Traced(trace, "max_dec_frame_buffering", -1)) << c.name;
  }
}

TEST(PictureShapePeer, TheChargeOfRealStreamsCoversWhatTheDecoderAllocates) {
  const std::string dir = media_test::FixtureDir("picture_shape_peer/decode");
  for (const Clip& c : kClips) {
    const Read clip = MakeAndRead(c, dir);
    ASSERT_TRUE(clip.ok) << c.name;
    const pictures::SpsShape& sps = clip.sps;
    const pictures::DecoderNeed need = pictures::NeedOf(sps);
    ASSERT_TRUE(need.allowed) << c.name << ": " << need.refusal;
    const Counted counted = Decode(clip.stream);
    const uint64_t picture = pictures::PictureBytes(need.shape) - pictures::PictureTablesBytes(sps.codedWidth, sps.codedHeight);
    EXPECT_GE(picture, counted.largestPicture) << c.name;
    // Not much more either: the budget is shared, and an estimate far above what is used
    // would refuse real senders (the padding weighs more in a small picture).
    EXPECT_LE(picture, counted.largestPicture * 5 / 4 + (64 << 10)) << c.name;
    EXPECT_GE(need.pictures, counted.peak) << c.name;
    std::printf("%-36s %d pictures at most (charged %lld), %llu bytes each (charged %llu)\n", c.name, counted.peak,
                static_cast<long long>(need.pictures), static_cast<unsigned long long>(counted.largestPicture),
                static_cast<unsigned long long>(picture));
  }
}

}  // namespace
