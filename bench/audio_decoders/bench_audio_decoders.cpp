// The audio decoders on 10 s of 44.1 kHz stereo against libavcodec in the same run:
// our ALAC decoder against libavcodec's (goal: at most 1.5x its time, and no allocation per
// frame: the "allocs_per_frame" counter), and the AAC wrapper, conversion to s16 included,
// against bare libavcodec send/receive on the same received bytes (goal: under 5% more).
#include "../alloc_counter.h"
#include "../ratio.h"
#include "ffmpeg_audio.h"
#include "zenfa/airplay/aac_decoder.h"
#include "zenfa/airplay/alac_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <vector>

namespace {

using ffmpeg_audio::Encoded;

constexpr int kRate = 44100;
constexpr int kChannels = 2;

const Encoded& AlacStream(int seconds) {
  static Encoded e = ffmpeg_audio::EncodeAlac(ffmpeg_audio::Tone(kRate * seconds, kChannels, 16, true), kChannels,
                                              16, kRate);
  return e;
}

const Encoded& AacStream(int seconds) {
  static Encoded e = [&] {
    std::vector<int16_t> pcm;
    for (int32_t v : ffmpeg_audio::Tone(kRate * seconds, kChannels, 16, false)) pcm.push_back(int16_t(v));
    return ffmpeg_audio::EncodeAacLc(pcm, kChannels, kRate, 128000);
  }();
  return e;
}

struct Codec {
  AVCodecContext* c = nullptr;
  AVFrame* frame = av_frame_alloc();
  std::vector<AVPacket*> packets;
  Codec(AVCodecID id, const Encoded& e) {
    const AVCodec* codec = avcodec_find_decoder(id);
    c = avcodec_alloc_context3(codec);
    c->sample_rate = kRate;
    av_channel_layout_default(&c->ch_layout, kChannels);
    c->extradata = static_cast<uint8_t*>(av_mallocz(e.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(e.extradata.begin(), e.extradata.end(), c->extradata);
    c->extradata_size = int(e.extradata.size());
    avcodec_open2(c, codec, nullptr);
    for (const auto& p : e.packets) {
      AVPacket* pkt = av_packet_alloc();
      av_new_packet(pkt, int(p.size()));
      std::copy(p.begin(), p.end(), pkt->data);
      packets.push_back(pkt);
    }
  }
  ~Codec() {
    for (AVPacket* p : packets) av_packet_free(&p);
    av_frame_free(&frame);
    avcodec_free_context(&c);
  }
  // Bare libavcodec: send every packet, take every frame.
  int64_t DecodeAll() {
    int64_t samples = 0;
    for (AVPacket* p : packets) {
      if (avcodec_send_packet(c, p) < 0) continue;
      samples += Receive();
    }
    return samples;
  }
  // The same from the bytes as a receiver holds them: each packet points at the received
  // bytes, and libavcodec copies them into a padded buffer of its own, as the wrapper has it.
  int64_t DecodeAllFromBytes(const Encoded& e) {
    int64_t samples = 0;
    AVPacket* pkt = av_packet_alloc();
    for (const auto& bytes : e.packets) {
      pkt->data = const_cast<uint8_t*>(bytes.data());
      pkt->size = int(bytes.size());
      if (avcodec_send_packet(c, pkt) < 0) continue;
      samples += Receive();
    }
    av_packet_free(&pkt);
    return samples;
  }
  int64_t Receive() {
    int64_t samples = 0;
    while (avcodec_receive_frame(c, frame) == 0) {
      samples += frame->nb_samples;
      av_frame_unref(frame);
    }
    return samples;
  }
};

void BM_AlacOurs(benchmark::State& state) {
  const Encoded& e = AlacStream(int(state.range(0)));
  alac_decoder* d = alac_decoder_create(16, kChannels);
  alac_decoder_configure(d, e.extradata.data() + 12, kAlacConfigBytes);
  std::vector<uint8_t> out(size_t(e.frame_size) * kChannels * 2);
  int64_t frames = 0, samples = 0;
  const long allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& p : e.packets) {
      int size = int(out.size());
      alac_decoder_decode(d, p.data(), p.size(), out.data(), &size);
      samples += size / (kChannels * 2);
      ++frames;
    }
    benchmark::DoNotOptimize(out.data());
  }
  const long allocations = g_allocations.load() - allocations_before;
  alac_decoder_free(d);
  state.counters["allocs_per_frame"] = frames ? double(allocations) / double(frames) : 0;
  state.SetItemsProcessed(samples);
}

void BM_AlacLibavcodec(benchmark::State& state) {
  Codec codec(AV_CODEC_ID_ALAC, AlacStream(int(state.range(0))));
  int64_t samples = 0, frames = 0;
  const long allocations_before = g_allocations.load();
  for (auto _ : state) {
    samples += codec.DecodeAll();
    frames += int64_t(codec.packets.size());
  }
  // The same counter on the baseline shows that it sees allocations where there are some.
  state.counters["allocs_per_frame"] = frames ? double(g_allocations.load() - allocations_before) / double(frames) : 0;
  state.SetItemsProcessed(samples);
}

void BM_AacWrapper(benchmark::State& state) {
  const Encoded& e = AacStream(int(state.range(0)));
  aac_decoder* d = aac_decoder_create();
  aac_decoder_open(d, 4);  // LC 44100 stereo: the stream's own configuration
  d->preset = 4;
  std::vector<uint8_t> out(16384);
  int64_t samples = 0;
  for (auto _ : state) {
    for (const auto& p : e.packets) {
      int size = int(out.size());
      aac_decoder_decode(d, p.data(), int(p.size()), out.data(), &size);
      samples += size / (kChannels * 2);
    }
    benchmark::DoNotOptimize(out.data());
  }
  aac_decoder_free(d);
  state.SetItemsProcessed(samples);
}

void BM_AacLibavcodec(benchmark::State& state) {
  const Encoded& e = AacStream(int(state.range(0)));
  Codec codec(AV_CODEC_ID_AAC, e);
  int64_t samples = 0;
  for (auto _ : state) samples += codec.DecodeAllFromBytes(e);
  state.SetItemsProcessed(samples);
}

BENCHMARK(BM_AlacOurs)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlacLibavcodec)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacWrapper)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacLibavcodec)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return lumora_bench::RunWithRatios(argc, argv,
                                     {{"BM_AlacOurs", "BM_AlacLibavcodec"}, {"BM_AacWrapper", "BM_AacLibavcodec"}});
}
