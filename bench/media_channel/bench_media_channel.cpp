// The media channel's cost over bare decoding, and the H.264 unpacker's over copying.
// - BM_PushVideoToFrame: AVCC samples through PushVideo, the packet queue and the decoder
//   thread until every frame has come out, against BM_BareDecode: the same packets sent
//   and received in a plain FFmpeg loop with the same decoder settings. Goal: within 5%.
// - BM_Unpacker: RTP packets of a noisy picture (mostly FU-A, from rtph264pay) through the H.264
//   unpacker, against BM_Memcpy of the same payload bytes.
// The clips are made at start with ffmpeg and gst-launch-1.0 into the build folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "../ratio.h"
#include "zenfa/clip_reader.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/media_test_util.h"
#include "zenfa/rtp/h264_unpacker.h"
#include "zenfa/rtp/rtp_packet.h"

namespace {

using media_test::Bytes;

struct Fixtures {
  media_test::Clip clip;          // 1280x720, 60 frames, AVCC
  std::vector<Bytes> rtpPackets;  // 1280x720, 60 frames, mtu 1400
  bool ok = false;
};

const Fixtures& Get() {
  static const Fixtures f = [] {
    Fixtures x;
    const std::string dir = media_test::FixtureDir("bench_media_channel");
    const bool clip = media_test::Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
                                        "-frames:v 60 -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 30 "
                                        "-pix_fmt yuv420p " + dir + "/clip.mp4") == 0;
    const bool rtp = media_test::Shell("gst-launch-1.0 -q videotestsrc num-buffers=60 pattern=snow ! "
                                       "video/x-raw,width=1280,height=720,framerate=30/1 ! x264enc bframes=0 "
                                       "bitrate=20000 speed-preset=veryfast tune=zerolatency ! rtph264pay pt=96 mtu=1400 "
                                       "config-interval=-1 ! rtpstreampay ! filesink location=" + dir + "/clip.rtp") == 0;
    if (clip) x.clip = media_test::ReadClip(dir + "/clip.mp4");
    if (rtp) x.rtpPackets = media_test::ReadRtpStream(dir + "/clip.rtp");
    x.ok = !x.clip.packets.empty() && !x.rtpPackets.empty();
    return x;
  }();
  return f;
}

void BM_BareDecode(benchmark::State& state) {
  const Fixtures& f = Get();
  if (!f.ok) return state.SkipWithError("no fixtures");
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(f.clip.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, f.clip.config.data(), f.clip.config.size());
  ctx->extradata_size = static_cast<int>(f.clip.config.size());
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = 0;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t frames = 0;
  for (auto _ : state) {
    for (const Bytes& p : f.clip.packets) {
      av_new_packet(pkt, static_cast<int>(p.size()));
      std::memcpy(pkt->data, p.data(), p.size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
    }
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

void BM_PushVideoToFrame(benchmark::State& state) {
  const Fixtures& f = Get();
  if (!f.ok) return state.SkipWithError("no fixtures");
  MediaChannel ch;
  if (!InitVideo(&ch, f.clip.config.data(), static_cast<int32_t>(f.clip.config.size())))
    return state.SkipWithError("no decoder");
  uint32_t expected = 0;
  for (auto _ : state) {
    for (const Bytes& p : f.clip.packets) {
      // Keep well below the overflow limit of 64: a live sender never runs that far ahead.
      // The waits sleep, as a receiving thread does in recv, leaving the cores to decoding.
      while (fifo_count(&ch.packetQueue) >= 32) std::this_thread::sleep_for(std::chrono::microseconds(50));
      PushVideo(&ch, p.data(), static_cast<uint32_t>(p.size()), VIDEO_UNIT_AVCC);
    }
    expected += static_cast<uint32_t>(f.clip.packets.size());
    while (ch.framesSinceOpen < expected) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}

int Discard(void*, const void*, int, uint32_t, int) { return 0; }

void BM_Unpacker(benchmark::State& state) {
  const Fixtures& f = Get();
  if (!f.ok) return state.SkipWithError("no fixtures");
  rtp_payload_handler handler{nullptr, nullptr, &Discard};
  h264_unpacker* u = h264_unpacker_create(&handler, nullptr);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const Bytes& p : f.rtpPackets) {
      h264_unpacker_input(u, p.data(), static_cast<int>(p.size()));
      bytes += static_cast<int64_t>(p.size());
    }
  }
  state.SetBytesProcessed(bytes);
  h264_unpacker_destroy(u);
}

void BM_Memcpy(benchmark::State& state) {
  const Fixtures& f = Get();
  if (!f.ok) return state.SkipWithError("no fixtures");
  std::vector<uint8_t> out(8 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    size_t pos = 0;
    for (const Bytes& p : f.rtpPackets) {
      rtp_packet pkt;
      if (rtp_packet_parse(&pkt, p.data(), static_cast<int>(p.size())) != 0) continue;
      if (pos + static_cast<size_t>(pkt.payloadLength) > out.size()) pos = 0;
      std::memcpy(out.data() + pos, pkt.payload, static_cast<size_t>(pkt.payloadLength));
      pos += static_cast<size_t>(pkt.payloadLength);
      // A frame ends at its marker, and the next one is gathered from the buffer's start
      // again, as the unpacker does: the copy stays in the same cache lines.
      if (pkt.header.marker) pos = 0;
      bytes += static_cast<int64_t>(p.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_BareDecode)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PushVideoToFrame)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(1400)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Unpacker)->Arg(1400)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return lumora_bench::RunWithRatios(argc, argv,
                                     {{"BM_PushVideoToFrame", "BM_BareDecode"}, {"BM_Unpacker", "BM_Memcpy"}});
}
