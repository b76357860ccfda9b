// RAOP audio packets through the audio buffer (queue: decryption and ALAC decoding into the
// slot; dequeue) against the bare ALAC decode of the same frames, on 10 s of 44.1 kHz stereo
// in 4096-sample frames, in one run. Goal: the buffer adds little to the decode, and no
// allocation per packet (the "allocs_per_packet" counter).
#include "../alloc_counter.h"
#include "../ratio.h"
#include "ffmpeg_audio.h"
#include "raop_audio_packets.h"
#include "zenfa/airplay/alac_decoder.h"
#include "zenfa/airplay/raop_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ffmpeg_audio::Encoded;
using raop_packets::Bytes;

constexpr int kRate = 44100;
constexpr const char* kFmtp = "96 4096 0 16 40 10 14 2 255 0 0 44100";

const Encoded& Stream() {
  static Encoded e = ffmpeg_audio::EncodeAlac(ffmpeg_audio::Tone(kRate * 10, 2, 16, true), 2, 16, kRate);
  return e;
}

// The stream as a sender puts it on the wire: RTP packets, encrypted or plain.
const std::vector<Bytes>& Packets(bool encrypted) {
  static std::vector<Bytes> plain, crypted;
  std::vector<Bytes>& out = encrypted ? crypted : plain;
  if (out.empty()) {
    raop_packets::Key key = raop_packets::TestKey();
    uint16_t seq = 0;
    for (const auto& frame : Stream().packets) out.push_back(raop_packets::Rtp(seq++, frame, encrypted ? &key : nullptr));
  }
  return out;
}

void BM_BufferQueueDequeue(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const std::vector<Bytes>& packets = Packets(encrypted);
  raop_packets::Key key = raop_packets::TestKey();
  raop_buffer_t* buffer = raop_buffer_init(kFmtp, key.key, key.iv,
                                           encrypted ? RAOP_ENCRYPTION_RSA : RAOP_ENCRYPTION_NONE, RAOP_CODEC_ALAC);
  if (!buffer) {
    state.SkipWithError("no buffer");
    return;
  }
  int64_t bytes = 0, count = 0;
  const long allocations_before = g_allocations.load();
  for (auto _ : state) {
    // Each pass sends the stream from sequence number 0 again, as after a FLUSH.
    raop_buffer_flush(buffer, 0);
    for (const auto& p : packets) {
      raop_buffer_queue(buffer, p.data(), p.size(), true);
      size_t length = 0;
      const unsigned char* pcm = raop_buffer_dequeue(buffer, &length, false);
      if (!pcm) {
        state.SkipWithError("a packet was not handed out");
        break;
      }
      benchmark::DoNotOptimize(pcm[length - 1]);
      bytes += int64_t(length);
      ++count;
    }
  }
  const long allocations = g_allocations.load() - allocations_before;
  raop_buffer_destroy(buffer);
  state.counters["allocs_per_packet"] = count ? double(allocations) / double(count) : 0;
  state.SetBytesProcessed(bytes);
}

void BM_BareAlacDecode(benchmark::State& state) {
  const Encoded& e = Stream();
  alac_decoder* d = alac_decoder_create(16, 2);
  alac_decoder_configure(d, e.extradata.data() + 12, kAlacConfigBytes);
  std::vector<uint8_t> out(size_t(e.frame_size) * 4);
  int64_t bytes = 0, count = 0;
  const long allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& p : e.packets) {
      int size = int(out.size());
      alac_decoder_decode(d, p.data(), p.size(), out.data(), &size);
      benchmark::DoNotOptimize(out[size_t(size) - 1]);
      bytes += size;
      ++count;
    }
  }
  const long allocations = g_allocations.load() - allocations_before;
  alac_decoder_free(d);
  state.counters["allocs_per_packet"] = count ? double(allocations) / double(count) : 0;
  state.SetBytesProcessed(bytes);
}

// The buffer must hand out exactly what the bare decoder makes, or the comparison is void.
bool SameOutput() {
  const Encoded& e = Stream();
  alac_decoder* d = alac_decoder_create(16, 2);
  alac_decoder_configure(d, e.extradata.data() + 12, kAlacConfigBytes);
  std::vector<uint8_t> out(size_t(e.frame_size) * 4);
  raop_packets::Key key = raop_packets::TestKey();
  raop_buffer_t* buffer = raop_buffer_init(kFmtp, key.key, key.iv, RAOP_ENCRYPTION_RSA, RAOP_CODEC_ALAC);
  bool same = buffer != nullptr;
  const std::vector<Bytes>& packets = Packets(true);
  for (size_t i = 0; same && i < packets.size(); ++i) {
    int size = int(out.size());
    alac_decoder_decode(d, e.packets[i].data(), e.packets[i].size(), out.data(), &size);
    raop_buffer_queue(buffer, packets[i].data(), packets[i].size(), true);
    size_t length = 0;
    const unsigned char* pcm = raop_buffer_dequeue(buffer, &length, false);
    same = pcm && length == size_t(size) && std::equal(out.begin(), out.begin() + size, pcm);
  }
  raop_buffer_destroy(buffer);
  alac_decoder_free(d);
  return same;
}

BENCHMARK(BM_BufferQueueDequeue)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAlacDecode)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferQueueDequeue)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAlacDecode)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!SameOutput()) {
    std::fprintf(stderr, "the buffer's output differs from the bare decode\n");
    return 1;
  }
  return lumora_bench::RunWithRatios(argc, argv, {{"BM_BufferQueueDequeue", "BM_BareAlacDecode"}});
}
