// The RAOP audio buffer against ALAC frames made by libavcodec's encoder and checked against
// libavcodec's decoder: packet order, gaps, silence, resends, flushes, decryption of whole
// blocks, plain streams, and the configurations it refuses.
#include "zenfa/airplay/raop_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/key_traces.h"
#include "ffmpeg_audio.h"
#include "raop_audio_packets.h"

namespace {

using raop_packets::Bytes;
using raop_packets::Key;

// Lets std::unique_ptr release a buffer through raop_buffer_destroy, so a buffer is freed even
// when an ASSERT returns from the test early.
struct BufferFree {
  void operator()(raop_buffer_t* b) const { raop_buffer_destroy(b); }
};
using BufferPtr = std::unique_ptr<raop_buffer_t, BufferFree>;

// Samples per channel in each fixture frame; the decoded tone is cut into blocks of this many
// stereo samples.
constexpr int kFrame = 4096;
// 4096 samples × 2 channels × 2 bytes = 16,384 bytes: the length of each decoded block and of a
// block of silence.
constexpr size_t kFrameBytes = kFrame * 2 * 2;

// 8 ALAC frames of a stereo tone and libavcodec's decode of each.
struct AlacFixture {
  std::string fmtp;
  std::vector<Bytes> frames;
  // Index i holds the decode of frames[i], so a block handed out can be checked against the frame
  // that went in.
  std::vector<Bytes> pcm;  // little-endian s16 of each frame
};

const AlacFixture& Fixture() {
  // A function-local static built by a lambda: the encode and decode run once, on first use, and
  // every test shares the result.
  static AlacFixture f = [] {
    AlacFixture out;
    // Eight frames' worth of 16-bit stereo tone at 44,100 Hz, so there are eight distinct frames
    // to tell packets apart by.
    ffmpeg_audio::Encoded e =
        ffmpeg_audio::EncodeAlac(ffmpeg_audio::Tone(kFrame * 8, 2, 16, true), 2, 16, 44100);
    ffmpeg_audio::Pcm decoded = ffmpeg_audio::DecodeAlac(e, 2, 16, 44100);
    // The numbers of the fmtp as the encoder wrote them in its configuration record.
    const uint8_t* r = e.extradata.data() + 12;
    // Assembles four bytes most significant first; for example 00 00 10 00 gives 4096.
    auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    out.fmtp = "96 " + std::to_string(be32(r)) + " " + std::to_string(r[4]) + " " + std::to_string(r[5]) + " " +
               std::to_string(r[6]) + " " + std::to_string(r[7]) + " " + std::to_string(r[8]) + " " +
               std::to_string(r[9]) + " " + std::to_string(r[10] << 8 | r[11]) + " " + std::to_string(be32(r + 12)) +
               " " + std::to_string(be32(r + 16)) + " " + std::to_string(be32(r + 20));
    for (auto& p : e.packets) out.frames.push_back(p);
    // Splits the decoder's interleaved samples into one block per frame: frame i starts at sample
    // i × 4096 × 2.
    for (size_t i = 0; i < out.frames.size(); ++i) {
      Bytes pcm(kFrameBytes);
      for (size_t s = 0; s < size_t(kFrame) * 2; ++s) {
        int16_t v = int16_t(decoded[i * kFrame * 2 + s]);
        // Writes each sample low byte first; for example -2 (0xFFFE) becomes FE FF, the layout the
        // buffer hands out.
        pcm[2 * s] = uint8_t(v);
        pcm[2 * s + 1] = uint8_t(uint16_t(v) >> 8);
      }
      out.pcm.push_back(std::move(pcm));
    }
    return out;
  }();
  return f;
}

// What one step of a case does and expects.
enum class Op { Queue, QueueRange, Dequeue, DequeueNoResend, Resends, Flush };
// One step of a scripted case; the helper functions below build each kind.
struct Step {
  Op op;
  int a = 0;           // sequence number, range start, or flush value
  int b = 0;           // range end (inclusive)
  int expect = 0;      // Queue: the result; Dequeue: the sequence number expected, kSilence or kNone
  std::vector<std::pair<int, int>> resends = {};  // Resends: the requests expected
};
// Both are negative, so neither can be mistaken for a sequence number in 0 to 65535.
constexpr int kSilence = -1;
constexpr int kNone = -2;

// The expected result defaults to 1 (accepted); Q(seq, 0) expects the packet to be ignored.
Step Q(int seq, int expect = 1) { return {Op::Queue, seq, 0, expect}; }
Step QR(int from, int to) { return {Op::QueueRange, from, to, 1}; }
Step D(int expect) { return {Op::Dequeue, 0, 0, expect}; }
Step DN(int expect) { return {Op::DequeueNoResend, 0, 0, expect}; }
Step R(std::vector<std::pair<int, int>> expect) { return {Op::Resends, 0, 0, 0, std::move(expect)}; }
// The flush value is passed as given, so -1 reaches raop_buffer_flush unchanged.
Step F(int next) { return {Op::Flush, next}; }

struct OrderCase {
  const char* name;
  std::vector<Step> steps;
};

// Matches the callback raop_buffer_handle_resends takes; the context is the vector each step
// collects requests into, as (first sequence number, count).
void RecordResend(void* context, unsigned short seq, unsigned short count) {
  static_cast<std::vector<std::pair<int, int>>*>(context)->push_back({seq, count});
}

// Makes gtest print a case by its name instead of dumping its steps.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class BufferOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(BufferOrder, HandsOutBlocksInSequenceOrder) {
  const AlacFixture& f = Fixture();
  Key key = raop_packets::TestKey();
  // RSA encryption makes each queued packet go through decryption with the test key before it is
  // decoded.
  BufferPtr buffer(raop_buffer_init(f.fmtp.c_str(), key.key, key.iv, RAOP_ENCRYPTION_RSA, RAOP_CODEC_ALAC));
  ASSERT_TRUE(buffer);
  // Maps any sequence number to a fixture frame by its remainder mod 8; for example 65535 % 8 = 7,
  // so even wrapped numbers have a frame.
  auto frame_of = [&](int seq) { return size_t(seq) % f.frames.size(); };
  int index = 0;
  for (const Step& s : GetParam().steps) {
    // Tags failures with the step index, since one case runs many steps.
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (s.op) {
      case Op::Queue: {
        // The int is truncated to 16 bits, as a sequence number on the wire.
        Bytes p = raop_packets::Rtp(uint16_t(s.a), f.frames[frame_of(s.a)], &key);
        EXPECT_EQ(raop_buffer_queue(buffer.get(), p.data(), p.size(), true), s.expect) << "seq " << s.a;
        break;
      }
      case Op::QueueRange:
        for (int seq = s.a; seq <= s.b; ++seq) {
          Bytes p = raop_packets::Rtp(uint16_t(seq), f.frames[frame_of(seq)], &key);
          ASSERT_EQ(raop_buffer_queue(buffer.get(), p.data(), p.size(), true), 1) << "seq " << seq;
        }
        break;
      case Op::Dequeue:
      case Op::DequeueNoResend: {
        // An arbitrary starting value, so a block of the expected length shows the call wrote the
        // length.
        size_t length = 12345;
        // Passing true asks for no resend wait: a missing packet comes out as silence at once, as
        // the case without resends expects.
        const unsigned char* pcm = raop_buffer_dequeue(buffer.get(), &length, s.op == Op::DequeueNoResend);
        if (s.expect == kNone) {
          EXPECT_EQ(pcm, nullptr);
        } else if (s.expect == kSilence) {
          ASSERT_NE(pcm, nullptr);
          ASSERT_EQ(length, kFrameBytes);
          // Silence is one frame length of zero bytes.
          EXPECT_EQ(Bytes(pcm, pcm + length), Bytes(kFrameBytes, 0));
        } else {
          ASSERT_NE(pcm, nullptr) << "expected seq " << s.expect;
          ASSERT_EQ(length, kFrameBytes);
          // Compares with == so a mismatch reports the sequence number rather than printing 16,384
          // bytes.
          EXPECT_TRUE(Bytes(pcm, pcm + length) == f.pcm[frame_of(s.expect)]) << "expected seq " << s.expect;
        }
        break;
      }
      case Op::Resends: {
        std::vector<std::pair<int, int>> got;
        raop_buffer_handle_resends(buffer.get(), RecordResend, &got);
        // Both an expected list and an empty one are compared exactly, so a repeated request for
        // the same gap fails the step.
        EXPECT_EQ(got, s.resends);
        break;
      }
      case Op::Flush:
        raop_buffer_flush(buffer.get(), s.a);
        break;
    }
  }
}

// One Dequeue step per sequence number from `from` to `to`, expecting each packet in turn.
std::vector<Step> DrainFrom(int from, int to) {
  std::vector<Step> steps;
  for (int seq = from; seq <= to; ++seq) steps.push_back(D(seq));
  return steps;
}

// Concatenates step lists, so a long case can be built from literal parts and DrainFrom runs.
std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Each case is a script of steps run in order against a fresh buffer; its name states the rule it
// checks, for example that 37 − 5 = 32 restarts the window while 36 − 5 = 31 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferOrder,
    ::testing::Values(
        OrderCase{"reordered_5_7_6_come_out_5_6_7", {Q(5), Q(7), Q(6), D(5), D(6), D(7), D(kNone)}},
        OrderCase{"a_gap_waits_and_is_asked_for_once",
                  {Q(5), Q(7), D(5), D(kNone), R({{6, 1}}), R({}), D(kNone), Q(6), D(6), D(7), D(kNone)}},
        OrderCase{"a_run_of_gaps_is_asked_for_in_one_request",
                  {Q(10), Q(14), D(10), R({{11, 3}}), Q(12), R({}), D(kNone)}},
        OrderCase{"a_packet_32_ahead_restarts_the_window_there", {Q(5), Q(6), Q(37), D(37), D(kNone)}},
        OrderCase{"a_packet_31_ahead_stays_in_the_window", {Q(5), Q(36), D(5), D(kNone)}},
        OrderCase{"a_gap_becomes_silence_once_32_packets_wait",
                  {Q(0), D(0), QR(3, 32), D(kSilence), D(kNone), Q(33), D(kSilence), D(3), D(4)}},
        OrderCase{"without_resends_a_gap_is_silence_at_once",
                  {Q(5), Q(7), DN(5), DN(kSilence), DN(7), DN(kNone)}},
        OrderCase{"duplicates_and_old_packets_are_ignored",
                  {Q(5), Q(5, 0), Q(4, 0), D(5), Q(5, 0), D(kNone), Q(6), D(6)}},
        OrderCase{"sequence_numbers_wrap", {Q(65534), Q(0), Q(65535), D(65534), D(65535), D(0), D(kNone)}},
        OrderCase{"flush_100_makes_100_the_next_packet",
                  {Q(5), Q(6), F(100), D(kNone), Q(99, 0), Q(100), D(100), D(kNone)}},
        OrderCase{"flush_minus_1_empties_the_buffer", {Q(5), Q(7), F(-1), D(kNone), Q(9), D(9), D(kNone)}},
        OrderCase{"a_restart_far_below_the_window_is_taken_after_three_packets",
                  {Q(1000), D(1000), Q(10, 0), Q(11, 0), Q(12), D(12), Q(13), D(13)}},
        OrderCase{"late_packets_near_the_window_never_restart_it",
                  {Q(1000), D(1000), Q(990, 0), Q(991, 0), Q(992, 0), Q(993, 0), D(kNone), Q(1001), D(1001)}},
        OrderCase{"a_far_packet_between_good_ones_does_not_count_towards_a_restart",
                  {Q(1000), D(1000), Q(10, 0), Q(11, 0), Q(1001), Q(12, 0), Q(13, 0), D(1001), Q(1002), D(1002)}},
        // A slot handed out as silence must not keep its resend mark: the gap that later
        // falls on the same slot (33 = 1 + 32) is asked for again.
        OrderCase{"a_slot_released_as_silence_can_be_asked_for_again",
                  Join({{Q(0), D(0), Q(2), R({{1, 1}}), QR(3, 32), D(kSilence)},
                        DrainFrom(2, 32),
                        {Q(34), R({{33, 1}})}})},
        OrderCase{"a_flushed_gap_can_be_asked_for_again",
                  {Q(0), Q(2), D(0), R({{1, 1}}), F(33), Q(34), R({{33, 1}})}}),
    [](const auto& info) { return std::string(info.param.name); });

// Payloads with a partial block at the end: only whole 16-byte blocks are encrypted.
struct CryptCase {
  const char* name;
  int frame_length;       // samples per frame of the verbatim frame (0: a real encoded frame)
  size_t payload_bytes;   // padded length of the verbatim frame
  int encryption;
  bool encrypt;           // whether the sender encrypted the whole blocks
};

void PrintTo(const CryptCase& c, std::ostream* os) { *os << c.name; }

class BufferCrypt : public ::testing::TestWithParam<CryptCase> {};

// One packet with sequence number 7, queued and then handed out, must decode to the samples the
// sender meant, whether its whole blocks were encrypted or not.
TEST_P(BufferCrypt, DecodesWhatTheSenderMeant) {
  const CryptCase& c = GetParam();
  Key key = raop_packets::TestKey();
  Bytes payload;
  Bytes expected;
  std::string fmtp;
  // A frame length of 0 takes the real encoded frame 1 from the fixture, which must end in a
  // partial 16-byte block.
  if (c.frame_length == 0) {
    const AlacFixture& f = Fixture();
    fmtp = f.fmtp;
    payload = f.frames[1];
    ASSERT_NE(payload.size() % 16, 0u) << "the fixture frame should end in a partial block";
    expected = f.pcm[1];
  } else {
    std::vector<int16_t> samples;
    // Samples 1000, -2000, 3000, … alternate in sign and grow, so a wrong byte shows; four stereo
    // samples reach -8000, well inside 16 bits.
    for (int i = 0; i < c.frame_length * 2; ++i) samples.push_back(int16_t(1000 * (i + 1) * (i % 2 ? -1 : 1)));
    // The frame's header is 23 bits and its end mark 3 bits; 2 stereo samples add 64 bits, 90 bits
    // in all, or 12 bytes padded to 15 (27 with the RTP header); 4 stereo samples make 154 bits,
    // or 20 bytes.
    payload = raop_packets::VerbatimAlac(samples, c.payload_bytes);
    ASSERT_EQ(payload.size(), c.payload_bytes);
    for (int16_t s : samples) {
      expected.push_back(uint8_t(s));
      expected.push_back(uint8_t(uint16_t(s) >> 8));
    }
    // The first number is the frame length the verbatim frame leaves to the configuration, so the
    // decoder reads exactly these samples.
    fmtp = "96 " + std::to_string(c.frame_length) + " 0 16 40 10 14 2 255 0 0 44100";
  }
  BufferPtr buffer(raop_buffer_init(fmtp.c_str(), key.key, key.iv, c.encryption, RAOP_CODEC_ALAC));
  ASSERT_TRUE(buffer);
  // A sender that did not encrypt passes no key, so the payload goes out plain.
  Bytes packet = raop_packets::Rtp(7, payload, c.encrypt ? &key : nullptr);
  ASSERT_EQ(raop_buffer_queue(buffer.get(), packet.data(), packet.size(), true), 1);
  size_t length = 0;
  const unsigned char* pcm = raop_buffer_dequeue(buffer.get(), &length, false);
  ASSERT_NE(pcm, nullptr);
  EXPECT_TRUE(Bytes(pcm, pcm + length) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferCrypt,
    ::testing::Values(
        // 27 bytes in all: no whole block, so nothing is decrypted.
        CryptCase{"packet_of_27_bytes_is_read_plain", 2, 15, RAOP_ENCRYPTION_RSA, true},
        // 20 bytes: the first 16 decrypted, the last 4 as they came.
        CryptCase{"payload_of_20_bytes_has_16_decrypted", 4, 20, RAOP_ENCRYPTION_RSA, true},
        CryptCase{"encoded_frame_with_a_partial_last_block", 0, 0, RAOP_ENCRYPTION_RSA, true},
        CryptCase{"fairplay_type_decrypts_the_same_way", 0, 0, RAOP_ENCRYPTION_FAIRPLAY, true},
        CryptCase{"plain_stream_is_copied", 0, 0, RAOP_ENCRYPTION_NONE, false},
        CryptCase{"plain_stream_of_20_bytes", 4, 20, RAOP_ENCRYPTION_NONE, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Lengths 0 and 11 are shorter than the 12-byte RTP header, and 32,769 is one past the largest
// accepted; all three must return -1.
TEST(RaopBuffer, PacketLengthsOutsideTwelveTo32768AreRefused) {
  const AlacFixture& f = Fixture();
  BufferPtr buffer(raop_buffer_init(f.fmtp.c_str(), nullptr, nullptr, RAOP_ENCRYPTION_NONE, RAOP_CODEC_ALAC));
  ASSERT_TRUE(buffer);
  Bytes big(32769, 0);
  // 0x80 is RTP version 2, as in the header Rtp writes.
  big[0] = 0x80;
  struct {
    size_t length;
    int expect;
  } cases[] = {{0, -1}, {11, -1}, {32769, -1}, {12, 1}, {32768, 1}};
  uint16_t seq = 1;
  for (const auto& c : cases) {
    // The number advances only after an accepted packet, so the next accepted one is new rather
    // than a duplicate, which would return 0.
    big[2] = uint8_t(seq >> 8);
    big[3] = uint8_t(seq);
    EXPECT_EQ(raop_buffer_queue(buffer.get(), big.data(), c.length, true), c.expect) << c.length;
    if (c.expect == 1) ++seq;
  }
  // A header alone decodes to nothing; it is handed out as an empty block.
  size_t length = 99;
  // This is sequence number 1, the 12-byte packet with no payload.
  EXPECT_NE(raop_buffer_dequeue(buffer.get(), &length, false), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(RaopBuffer, TcpNumberingFollowsTheBuffer) {
  const AlacFixture& f = Fixture();
  BufferPtr buffer(raop_buffer_init(f.fmtp.c_str(), nullptr, nullptr, RAOP_ENCRYPTION_NONE, RAOP_CODEC_ALAC));
  ASSERT_TRUE(buffer);
  // The numbers in the packets are ignored: each frame is the next.
  for (size_t i = 0; i < f.frames.size(); ++i) {
    // Numbers fall by 3 each time (777, 774, …), so if the buffer ordered by them every packet
    // after the first would look old.
    Bytes p = raop_packets::Rtp(uint16_t(777 - i * 3), f.frames[i]);
    // false: the stream is TCP, and the buffer numbers packets itself.
    ASSERT_EQ(raop_buffer_queue(buffer.get(), p.data(), p.size(), false), 1);
    size_t length = 0;
    const unsigned char* pcm = raop_buffer_dequeue(buffer.get(), &length, true);
    ASSERT_NE(pcm, nullptr);
    EXPECT_TRUE(Bytes(pcm, pcm + length) == f.pcm[i]) << i;
  }
}

struct InitCase {
  const char* name;
  const char* fmtp;
  int encryption;
  int codec;
  bool made;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class BufferInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(BufferInit, MakesOnlyStreamsItCanPlay) {
  const InitCase& c = GetParam();
  Key key = raop_packets::TestKey();
  BufferPtr buffer(raop_buffer_init(c.fmtp, key.key, key.iv, c.encryption, c.codec));
  // Checks only whether a buffer was made; the cases give the limits, such as a frame length from
  // 1 to 16,384 and only 16-bit, stereo, 44,100 Hz ALAC.
  EXPECT_EQ(buffer != nullptr, c.made);
  // The ALAC configuration is read only for a made ALAC buffer.
  if (buffer && c.codec == RAOP_CODEC_ALAC) {
    const raop_alac_config* config = raop_buffer_get_config(buffer.get());
    EXPECT_EQ(config->bit_depth, 16);
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->sample_rate, 44100u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferInit,
    ::testing::Values(
        InitCase{"usual_alac", "96 352 0 16 40 10 14 2 255 0 0 44100", 1, RAOP_CODEC_ALAC, true},
        InitCase{"alac_4096_plain", "96 4096 0 16 40 10 14 2 255 0 0 44100", 0, RAOP_CODEC_ALAC, true},
        InitCase{"alac_largest_frame", "96 16384 0 16 40 10 14 2 255 0 0 44100", 3, RAOP_CODEC_ALAC, true},
        InitCase{"alac_frame_too_long", "96 16385 0 16 40 10 14 2 255 0 0 44100", 1, RAOP_CODEC_ALAC, false},
        InitCase{"alac_frame_of_zero", "96 0 0 16 40 10 14 2 255 0 0 44100", 1, RAOP_CODEC_ALAC, false},
        InitCase{"alac_24_bit", "96 352 0 24 40 10 14 2 255 0 0 44100", 1, RAOP_CODEC_ALAC, false},
        InitCase{"alac_mono", "96 352 0 16 40 10 14 1 255 0 0 44100", 1, RAOP_CODEC_ALAC, false},
        InitCase{"alac_48000", "96 352 0 16 40 10 14 2 255 0 0 48000", 1, RAOP_CODEC_ALAC, false},
        InitCase{"alac_number_missing", "96 352 0 16 40 10 14 2 255 0 0", 1, RAOP_CODEC_ALAC, false},
        InitCase{"alac_negative_number", "96 352 0 16 40 10 14 2 -255 0 0 44100", 1, RAOP_CODEC_ALAC, false},
        InitCase{"alac_number_too_big_for_its_field", "96 352 0 272 40 10 14 2 255 0 0 44100", 1, RAOP_CODEC_ALAC,
                 false},
        InitCase{"alac_frame_length_past_32_bits", "96 4294967648 0 16 40 10 14 2 255 0 0 44100", 1,
                 RAOP_CODEC_ALAC, false},
        InitCase{"aac_main_lines_read_as_alac", "96 mode=AAC-main; constantDuration=1024", 1, RAOP_CODEC_ALAC, false},
        InitCase{"alac_without_fmtp", nullptr, 1, RAOP_CODEC_ALAC, false},
        InitCase{"aac_eld", "96 mode=AAC-eld; constantDuration=480", 1, RAOP_CODEC_AAC_ELD, true},
        InitCase{"unknown_codec", "96 352 0 16 40 10 14 2 255 0 0 44100", 1, 2, false},
        InitCase{"unknown_encryption", "96 352 0 16 40 10 14 2 255 0 0 44100", 2, RAOP_CODEC_ALAC, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing AAC-ELD packet lasts as long as the decoder's frames: one ELD frame (480
// samples, 1,920 bytes) before any packet decoded, the decoded length after.
TEST(RaopBuffer, MissingAacPacketIsSilenceOfTheDecodedLength) {
  // No key or IV, since the stream is plain.
  BufferPtr buffer(raop_buffer_init("96 mode=AAC-eld; constantDuration=480", nullptr, nullptr,
                                    RAOP_ENCRYPTION_NONE, RAOP_CODEC_AAC_ELD));
  ASSERT_TRUE(buffer);
  // Forty bytes that are not a real AAC frame; the buffer accepts them all the same.
  Bytes junk(40, 0x5a);
  Bytes p = raop_packets::Rtp(2, junk);
  ASSERT_EQ(raop_buffer_queue(buffer.get(), p.data(), p.size(), true), 1);
  Bytes q = raop_packets::Rtp(4, junk);
  ASSERT_EQ(raop_buffer_queue(buffer.get(), q.data(), q.size(), true), 1);
  size_t length = 0;
  // Sequence number 2, whatever its decode gave.
  ASSERT_NE(raop_buffer_dequeue(buffer.get(), &length, true), nullptr);  // 2
  // Sequence number 3 never came: 480 samples × 2 channels × 2 bytes = 1,920 bytes of silence.
  const unsigned char* gap = raop_buffer_dequeue(buffer.get(), &length, true);  // 3
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(length, 1920u);
  EXPECT_EQ(Bytes(gap, gap + length), Bytes(1920, 0));

  // Real AAC frames (LC, from libavcodec): whatever length the decoder makes of them, a gap
  // after them lasts as long.
  std::vector<int16_t> tone(1024 * 40 * 2);
  // (i × 37) % 2000 is 0 to 1999, and after the subtraction the cast to int16_t gives -1000 to
  // 999.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t((i * 37) % 2000 - 1000);
  ffmpeg_audio::Encoded lc = ffmpeg_audio::EncodeAacLc(tone, 2, 44100, 128000);
  ASSERT_FALSE(lc.packets.empty());
  // Empties the buffer, so that jumping to sequence number 100 starts afresh.
  raop_buffer_flush(buffer.get(), -1);
  uint16_t seq = 100;
  size_t decoded = 0;
  // The decoder may give nothing for its first packets: up to eight passes over the packets run
  // until one decodes to a nonzero length.
  for (int round = 0; round < 8 && decoded == 0; ++round) {
    for (const auto& packet : lc.packets) {
      Bytes r = raop_packets::Rtp(seq++, packet);
      raop_buffer_queue(buffer.get(), r.data(), r.size(), true);
      // Drains every block now available, keeping the latest nonzero length.
      while (raop_buffer_dequeue(buffer.get(), &length, true))
        if (length > 0) decoded = length;
      if (decoded) break;
    }
  }
  ASSERT_GT(decoded, 0u);
  // A length equal to 1,920 could not tell the decoded length from the ELD default.
  ASSERT_NE(decoded, 1920u) << "pick frames that decode to another length";
  // Skips one sequence number, so the next dequeue meets a gap.
  ++seq;  // one packet lost
  Bytes r = raop_packets::Rtp(seq, Bytes(40, 0x5a));
  ASSERT_EQ(raop_buffer_queue(buffer.get(), r.data(), r.size(), true), 1);
  gap = raop_buffer_dequeue(buffer.get(), &length, true);
  ASSERT_NE(gap, nullptr);
  // The gap's silence takes the length the last decoded packet had.
  EXPECT_EQ(length, decoded);
  EXPECT_EQ(Bytes(gap, gap + length), Bytes(decoded, 0));
}

}  // namespace

// ---- the stream's key after use --------------------------------------------------------

// The buffer keeps its own copy of the stream's key and IV, and each packet expands the
// key into a cipher context: neither may stay behind once used, not in a freed buffer and
// not on the stack of the receiver's thread after a packet was decrypted.
TEST(RaopBuffer, TheStreamsKeyStaysNeitherInFreedMemoryNorOnTheStack) {
#if !KEY_TRACES_WATCHED
  // Without the sanitizer hook, freed blocks cannot be read, so the test is skipped rather than
  // passing vacuously.
  GTEST_SKIP() << "reads freed blocks through the address sanitizer's free hook";
#else
  ASSERT_TRUE(key_traces::hooked);
  const AlacFixture& f = Fixture();
  Key key = raop_packets::TestKey();
  BufferPtr buffer(raop_buffer_init(f.fmtp.c_str(), key.key, key.iv, RAOP_ENCRYPTION_RSA, RAOP_CODEC_ALAC));
  ASSERT_TRUE(buffer);
  const Bytes packet = raop_packets::Rtp(1, f.frames[0], &key);

  // Clears the stack below this frame first, so any copy of the key found later was left by the
  // queue call.
  key_traces::ScrubStackBelow();
  ASSERT_FALSE(key_traces::OnTheStackBelow(key.key));  // the scrub reached as far as the search
  // Queueing decrypts the packet on this thread's stack.
  ASSERT_EQ(raop_buffer_queue(buffer.get(), packet.data(), packet.size(), true), 1);
  EXPECT_FALSE(key_traces::OnTheStackBelow(key.key)) << "the key after a packet was decrypted";
  size_t length = 0;
  const unsigned char* pcm = raop_buffer_dequeue(buffer.get(), &length, false);
  ASSERT_NE(pcm, nullptr);
  // Proves the packet really went through decryption before the stack is judged clean of the key.
  EXPECT_TRUE(Bytes(pcm, pcm + length) == f.pcm[0]);  // it was decrypted

  // Each secret is checked in its own fresh buffer that never saw a packet, so the key and the IV
  // are each checked alone.
  for (const uint8_t* secret : {key.key, key.iv}) {
    BufferPtr other(raop_buffer_init(f.fmtp.c_str(), key.key, key.iv, RAOP_ENCRYPTION_RSA, RAOP_CODEC_ALAC));
    ASSERT_TRUE(other);
    // Watches blocks freed while it lives for the given bytes.
    key_traces::FreedWatch watch(secret);
    other.reset();
    EXPECT_FALSE(watch.Seen()) << (secret == key.key ? "the key" : "the IV") << " in a freed block";
  }
  // The buffer that decrypted a packet, checked last for the key in its freed memory.
  key_traces::FreedWatch watch(key.key);
  buffer.reset();
  EXPECT_FALSE(watch.Seen()) << "the key in a freed block after a packet";
#endif
}
