// MediaChannel's video input without a decoder (what PushVideo queues), and ParseSpsSize
// on hand-built parameter sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/h264_bits.h"
#include "zenfa/rtp/rtp_test_util.h"

namespace {

using h264_bits::AnnexB;
using h264_bits::Avcc;
using h264_bits::BuildSps;
using h264_bits::Sps;

// Joins the parts in order into one buffer; an empty list gives an empty buffer. The tests use it
// to forge containers byte by byte where the helpers would only build well-formed ones.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Writes v big-endian, most significant byte first, as the 4-byte AVCC length prefix. For example,
// 4 becomes {0, 0, 0, 4}.
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
// Keeps only the low 16 bits of v, so a size above 65535 would wrap. Every size passed here is far
// below that.
Bytes Be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Short fixed units reused by the tests below. The expectations compare them byte for byte after
// framing, so their contents matter only as payloads.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kP = {0x41, 0x9A, 0x02};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};

// Pops every queued unit.
std::vector<Bytes> Drain(MediaChannel& c) {
  // Takes ownership of each popped unit: it unrefs the buffer and deletes the unit, so the queue
  // is empty afterwards and nothing leaks.
  std::vector<Bytes> out;
  while (fifo_link* l = fifo_pop(&c.packetQueue)) {
    VideoUnit* u = FIFO_ITEM(l, VideoUnit, link);
    // Copies only the first u->size bytes of the unit's buffer, which is what the decoder would be
    // handed.
    out.emplace_back(u->buffer->data, u->buffer->data + u->size);
    av_buffer_unref(&u->buffer);
    delete u;
  }
  return out;
}

void Push(MediaChannel& c, const Bytes& b, uint32_t type) {
  // Narrows the size to uint32_t, the type PushVideo takes.
  PushVideo(&c, b.data(), static_cast<uint32_t>(b.size()), type);
}

TEST(PushVideoAvcc, LengthsMustAddUpExactly) {
  struct Case {
    const char* name;
    Bytes unit;
    std::vector<Bytes> queued;
  };
  // Three length-prefixed units whose lengths add up exactly to the buffer's size. That is 3 × 4
  // prefix bytes plus 6 + 4 + 4 payload bytes, giving 26 bytes.
  const Bytes good = Avcc({kSps, kPps, kIdr});
  Bytes lastPastEnd = good;
  // 26 − 4 − 1 = 21 is the low byte of the last unit's length prefix. Raising it from 4 to 5 makes
  // that unit claim one byte more than the 4 that remain.
  lastPastEnd[good.size() - kIdr.size() - 1] += 1;
  // Every malformed case expects nothing queued, so the whole sample is dropped. Even the good
  // unit ahead of a wrapping length is not kept. 0xFFFFFFFC + 4 wraps to 0 in 32 bits, so a sum
  // done in uint32_t would look in bounds.
  const Case cases[] = {
      {"lengths add up: start codes replace them", good, {AnnexB({kSps, kPps, kIdr})}},
      {"first length 0", Cat({Be32(0), kIdr}), {}},
      {"last length points past the end", lastPastEnd, {}},
      {"two bytes left after the last unit", Cat({good, {0, 0}}), {}},
      {"shorter than a length", {0, 0, 1}, {}},
      {"length that wraps a 32-bit sum", Cat({Be32(0xFFFFFFFC), kIdr}), {}},
      {"length after a good unit that wraps", Cat({Avcc({kIdr}), Be32(0xFFFFFFFF), kP}), {}},
  };
  for (const Case& c : cases) {
    // A fresh channel per case, so no queue contents carry over between cases.
    MediaChannel ch;
    Push(ch, c.unit, VIDEO_UNIT_AVCC);
    EXPECT_EQ(Drain(ch), c.queued) << c.name;
  }
}

TEST(PushVideoAvcc, IdrGateDropsSlicesUntilTheFirstIdrAndPassesParameterSets) {
  MediaChannel ch;
  // Closes the IDR gate by hand, as a decoder start would.
  ch.waitingForIdr = true;
  Push(ch, Avcc({kP}), VIDEO_UNIT_AVCC);
  Push(ch, Avcc({kSei, kP}), VIDEO_UNIT_AVCC);
  // Two pushes give a count of 2, even though the second holds two units. Drops are counted per
  // pushed sample.
  EXPECT_EQ(ch.droppedBeforeIdr, 2u);
  // Parameter sets pass the closed gate and are queued.
  Push(ch, Avcc({kSps, kPps}), VIDEO_UNIT_AVCC);
  Push(ch, Avcc({kSei, kIdr}), VIDEO_UNIT_AVCC);
  EXPECT_FALSE(ch.waitingForIdr);
  // The sample carrying the IDR opens the gate and resets the drop count to 0.
  EXPECT_EQ(ch.droppedBeforeIdr, 0u);
  Push(ch, Avcc({kP}), VIDEO_UNIT_AVCC);
  EXPECT_EQ(Drain(ch), (std::vector<Bytes>{AnnexB({kSps, kPps}), AnnexB({kSei, kIdr}), AnnexB({kP})}));
}

TEST(PushVideoConfig, AvcCRecordQueuesItsFirstSpsAndPps) {
  Bytes sps25(25, 0x11);
  sps25[0] = 0x67;
  // Builds an avcC record from a fixed 6-byte header, then the SPS length and SPS, a PPS count,
  // and the PPS length and PPS.
  auto record = [](const Bytes& sps, int ppsCount, const Bytes& pps) {
    return Cat({{1, 0x64, 0, 0x1F, 0xFF, 0xE1}, Be16(sps.size()), sps, {static_cast<uint8_t>(ppsCount)},
                Be16(pps.size()), pps});
  };
  struct Case {
    const char* name;
    Bytes record;
    std::vector<Bytes> queued;
  };
  const Bytes good = record(sps25, 1, kPps);
  Bytes ppsPastEnd = good;
  ppsPastEnd.pop_back();
  // 6 header bytes, 2 of SPS length, 25 of SPS, then the count and one of the two PPS length
  // bytes. The record therefore stops inside the PPS length.
  const Bytes endsAtPpsLength = Bytes(good.begin(), good.begin() + 8 + 25 + 2);  // s + 10 bytes
  const Case cases[] = {
      {"25-byte SPS and 4-byte PPS give 37 bytes", good, {AnnexB({sps25, kPps})}},
      {"PPS one byte short", ppsPastEnd, {}},
      {"record ends inside the PPS length", endsAtPpsLength, {}},
      {"no PPS", record(sps25, 0, kPps), {}},
      {"empty PPS", record(sps25, 1, {}), {}},
  };
  for (const Case& c : cases) {
    MediaChannel ch;
    Push(ch, c.record, VIDEO_UNIT_AVCC_CONFIG);
    const std::vector<Bytes> got = Drain(ch);
    EXPECT_EQ(got, c.queued) << c.name;
    // 4-byte start code + 25 + 4-byte start code + 4 = 37.
    if (!got.empty()) EXPECT_EQ(got[0].size(), 37u);
  }
}

TEST(PushVideoTypes, AnnexBIsQueuedAsItIsAndUnknownTypesAreIgnored) {
  MediaChannel ch;
  // Shows that this closed gate does not hold back an Annex-B unit, since the P slice is queued.
  ch.waitingForIdr = true;
  const Bytes unit = AnnexB({kP});
  Push(ch, unit, VIDEO_UNIT_ANNEXB);
  // Types 4 and 99 queue nothing.
  Push(ch, unit, 4);
  Push(ch, unit, 99);
  EXPECT_EQ(Drain(ch), std::vector<Bytes>{unit});
}

TEST(PushVideoOverflow, SixtyFifthUnitEmptiesTheQueueAndClosesTheIdrGate) {
  MediaChannel ch;
  // 64 slices are exactly the count the queue holds, and with the gate open they are all queued.
  for (int i = 0; i < 64; ++i) Push(ch, Avcc({kP}), VIDEO_UNIT_AVCC);
  EXPECT_EQ(fifo_count(&ch.packetQueue), 64);
  EXPECT_FALSE(ch.waitingForIdr);
  Push(ch, Avcc({kP}), VIDEO_UNIT_AVCC);
  // The 65th push empties the queue and then queues its own unit, so one unit remains and the gate
  // is closed.
  EXPECT_EQ(fifo_count(&ch.packetQueue), 1);
  EXPECT_TRUE(ch.waitingForIdr);
  // This slice meets the closed gate and is dropped; the IDR after it is queued.
  Push(ch, Avcc({kP}), VIDEO_UNIT_AVCC);
  Push(ch, Avcc({kIdr}), VIDEO_UNIT_AVCC);
  EXPECT_EQ(Drain(ch), (std::vector<Bytes>{AnnexB({kP}), AnnexB({kIdr})}));
}

// The packet queue overflows when a unit finds it holding 64 units, or when the unit would
// take it past its bytes: units of megabytes (a pull's up to 16 MiB) must not fill 64
// places. The unit that overflowed it is queued after the drop, alone however large, and
// the IDR gate closes.
TEST(PushVideoOverflow, QueueOverflowsAtItsCountOrAtItsBytes) {
  // 0 works as a marker because no pushed unit in these cases is zero bytes long.
  constexpr size_t kPop = 0;  // a step that pops a unit, as the decoder thread takes one
  constexpr size_t kHalf = kMaxQueuedVideoBytes / 2;
  struct Case {
    const char* name;
    std::vector<size_t> steps;  // bytes of a unit pushed, or kPop
    int count;                  // units queued after the steps
    size_t bytes;               // and their bytes
    bool overflowed;
  };
  // 64 units of 100 bytes give 6400 bytes, well under the byte limit, so only the count matters.
  const std::vector<size_t> small64(64, 100);
  std::vector<size_t> small65 = small64;
  small65.push_back(100);
  const Case cases[] = {
      {"64 small units fill the places", small64, 64, 6400, false},
      {"a 65th small unit overflows", small65, 1, 100, true},
      {"units up to the bytes exactly", {kHalf, kHalf}, 2, 2 * kHalf, false},
      {"a unit past the bytes overflows", {kHalf, kHalf, 100}, 1, 100, true},
      {"a unit larger than the bytes into an empty queue", {kMaxQueuedVideoBytes + 100}, 1, kMaxQueuedVideoBytes + 100,
       false},
      {"a unit larger than the bytes after another is queued alone", {100, kMaxQueuedVideoBytes + 100}, 1,
       kMaxQueuedVideoBytes + 100, true},
      {"units the decoder took count no more", {kHalf, kHalf, kPop, kHalf}, 2, 2 * kHalf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaChannel ch;
    for (size_t step : c.steps) {
      if (step == kPop) {
        // Pops straight from packetQueue, releasing the unit as Drain does. The case expects
        // queuedBytes to fall with it, so the third half-size unit fits.
        fifo_link* l = fifo_pop(&ch.packetQueue);
        ASSERT_NE(l, nullptr);
        VideoUnit* u = FIFO_ITEM(l, VideoUnit, link);
        av_buffer_unref(&u->buffer);
        delete u;
        continue;
      }
      Bytes unit(step, 0xA5);
      // Starts each unit with a 4-byte start code and one header byte, with filler after. Every
      // step size here is at least 5 bytes.
      std::memcpy(unit.data(), "\0\0\0\1\x41", 5);
      Push(ch, unit, VIDEO_UNIT_ANNEXB);
    }
    EXPECT_EQ(fifo_count(&ch.packetQueue), c.count);
    EXPECT_EQ(ch.queuedBytes, c.bytes);
    EXPECT_EQ(ch.waitingForIdr, c.overflowed);
    Drain(ch);
    // Draining through fifo_pop alone must also bring the byte count back to 0.
    EXPECT_EQ(ch.queuedBytes, 0u);
  }
}

// A configuration change queued just before an overflow outlives it: the newest SPS and
// PPS are queued again, ahead of the unit whose push found the queue full.
TEST(PushVideoOverflow, NewestParameterSetsAreQueuedAgainAfterTheOverflow) {
  // A second, different pair of parameter sets, so the test can tell which pair survives.
  const Bytes sps2 = {0x67, 0x4D, 0x40, 0x1F, 0xEC, 0x05};
  const Bytes pps2 = {0x68, 0xEB, 0xE3, 0xCB};
  struct Unit {
    Bytes bytes;
    uint32_t type;
  };
  struct Case {
    const char* name;
    std::vector<Unit> before;  // queued first, then slices up to 64 units
    std::vector<Bytes> after;  // the queue once an IDR has overflowed it
  } cases[] = {
      {"old and new sets in Annex-B units",
       {{AnnexB({kSps, kPps}), VIDEO_UNIT_ANNEXB}, {AnnexB({sps2, pps2}), VIDEO_UNIT_ANNEXB}},
       {AnnexB({sps2, pps2}), AnnexB({kIdr})}},
      {"separate units with 3-byte start codes, a slice between",
       {{Cat({{0, 0, 1}, sps2}), VIDEO_UNIT_ANNEXB},
        {AnnexB({kP}), VIDEO_UNIT_ANNEXB},
        {Cat({{0, 0, 1}, pps2, {0, 0, 1}, kSei}), VIDEO_UNIT_ANNEXB}},
       {AnnexB({sps2, pps2}), AnnexB({kIdr})}},
      {"sets inside AVCC samples and an avcC record",
       {{Avcc({kSps, kPps, kIdr}), VIDEO_UNIT_AVCC}, {Avcc({sps2, kP}), VIDEO_UNIT_AVCC}},
       {AnnexB({sps2, kPps}), AnnexB({kIdr})}},
      {"no parameter sets: nothing kept", {}, {AnnexB({kIdr})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaChannel ch;
    for (const Unit& u : c.before) Push(ch, u.bytes, u.type);
    while (fifo_count(&ch.packetQueue) < 64) Push(ch, AnnexB({kP}), VIDEO_UNIT_ANNEXB);
    // The 65th unit overflows the queue. The kept sets are queued again and then this IDR, yet the
    // gate stays closed.
    Push(ch, AnnexB({kIdr}), VIDEO_UNIT_ANNEXB);
    EXPECT_TRUE(ch.waitingForIdr);
    EXPECT_EQ(Drain(ch), c.after);
  }
}

TEST(PushVideoRtp, NalUnitsOfOneAccessUnitReachTheDecoderAsOnePacket) {
  MediaChannel ch;
  ch.waitingForIdr = true;
  const Bytes idrSlice2 = {0x65, 0xB8, 0x10};
  // Increments with every packet, so the sequence stays unbroken.
  uint16_t seq = 100;
  auto rtp = [&](uint32_t ts, const Bytes& payload, bool marker) {
    Push(ch, BuildRtp({.seq = seq++, .ts = ts, .payload = payload, .marker = marker}), VIDEO_UNIT_RTP);
  };
  // The gate is closed, so this slice is dropped. Its count is reset to 0 later when the IDR
  // arrives.
  rtp(1000, kP, true);  // before any IDR: dropped
  // An aggregation packet carrying the SPS and PPS, each behind a 16-bit size.
  rtp(2000, Cat({{0x78}, Be16(kSps.size()), kSps, Be16(kPps.size()), kPps}), false);
  // This start fragment and the end fragment that follows rebuild kIdr, as the expected output
  // shows.
  rtp(2000, {0x7C, 0x85, 0x88, 0x84}, false);  // IDR slice 1 as FU-A
  rtp(2000, {0x7C, 0x45, 0x21}, false);
  rtp(2000, idrSlice2, true);  // marker: the access unit is complete
  EXPECT_EQ(Drain(ch), (std::vector<Bytes>{AnnexB({kSps, kPps, kIdr, idrSlice2})}));
  // Units at 3000 stay held; nothing is queued until a packet with a new timestamp shows the
  // access unit has ended.
  rtp(3000, kP, false);  // marker lost: the next timestamp ends it
  rtp(3000, kP, false);
  EXPECT_EQ(fifo_count(&ch.packetQueue), 0);
  rtp(4000, kP, true);
  // The 4000 packet ends the 3000 unit and, carrying the marker, completes its own, giving two
  // packets.
  EXPECT_EQ(Drain(ch), (std::vector<Bytes>{AnnexB({kP, kP}), AnnexB({kP})}));
  EXPECT_EQ(ch.droppedBeforeIdr, 0u);
}

// ---- ParseSpsSize -----------------------------------------------------------------------

Bytes AnnexBSps(const Sps& s) { return AnnexB({BuildSps(s)}); }

TEST(ParseSpsSize, SizesFromHandBuiltParameterSets) {
  struct Case {
    const char* name;
    Sps sps;
    bool ok;
    int w, h;
  };
  // Width is (widthMbsMinus1 + 1) × 16, so 120 × 16 = 1920. Height is 68 × 16 = 1088, less 2 ×
  // cropBottom for 4:2:0, giving 1080. By the last expected sizes, the defaults give 320 × 240.
  // For 4:2:2, columns crop by 2 and rows by 1: 320 − 4 = 316 and 240 − 3 = 237. Field coding
  // gives 9 × 16 × 2 = 288 − 2 × 2 × 2 = 280. 1024 × 16 = 16384 is accepted, while 1100 × 16 is
  // refused.
  const Case cases[] = {
      {"1920x1088 4:2:0 cropped to 1080",
       {.widthMbsMinus1 = 119, .heightMapUnitsMinus1 = 67, .crop = true, .cropBottom = 4}, true, 1920, 1080},
      {"baseline without the high-profile fields", {.profile = 66, .widthMbsMinus1 = 21, .heightMapUnitsMinus1 = 17},
       true, 352, 288},
      {"4:2:2 crops rows one by one",
       {.profile = 122, .chromaFormat = 2, .crop = true, .cropLeft = 1, .cropRight = 1, .cropTop = 1, .cropBottom = 2},
       true, 316, 237},
      {"4:4:4 crops columns one by one",
       {.profile = 244, .chromaFormat = 3, .crop = true, .cropRight = 3, .cropBottom = 5}, true, 317, 235},
      {"4:0:0", {.chromaFormat = 0, .crop = true, .cropRight = 1, .cropBottom = 1}, true, 319, 239},
      {"field coding doubles the map units",
       {.heightMapUnitsMinus1 = 8, .frameMbsOnly = false, .crop = true, .cropBottom = 2}, true, 320, 280},
      {"picture order type 1 with a cycle", {.pocType = 1, .pocCycle = 3}, true, 320, 240},
      {"scaling lists of extreme deltas (SPS longer than 256 bytes)", {.scalingLists = true}, true, 320, 240},
      {"4:4:4 with twelve extreme scaling lists", {.profile = 244, .chromaFormat = 3, .scalingLists = true}, true, 320,
       240},
      {"escaped zero bytes", {.profile = 66, .level = 0, .spsId = 63}, true, 320, 240},
      {"width in macroblocks that overflows 32 bits", {.widthMbsMinus1 = 0xFFFFFFFEull}, false, 0, 0},
      {"height that overflows 32 bits", {.heightMapUnitsMinus1 = 0x7FFFFFFFull, .frameMbsOnly = false}, false, 0, 0},
      {"wider than 16384", {.widthMbsMinus1 = 1099}, false, 0, 0},
      {"16384 wide is allowed", {.widthMbsMinus1 = 1023}, true, 16384, 240},
      {"cropping larger than the picture", {.crop = true, .cropLeft = 100, .cropRight = 100}, false, 0, 0},
      {"cropping of 2^32 - 2 rows", {.crop = true, .cropBottom = 0xFFFFFFFEull}, false, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes b = AnnexBSps(c.sps);
    // Starts at −1 so an output left untouched would show. The sizes are checked only when
    // ParseSpsSize returns true.
    int w = -1, h = -1;
    EXPECT_EQ(ParseSpsSize(b.data(), static_cast<uint32_t>(b.size()), &w, &h), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.name;
      EXPECT_EQ(h, c.h) << c.name;
    }
  }
}

TEST(ParseSpsSize, FindsTheSpsInEachContainerAndRefusesBrokenOnes) {
  // 40 × 16 by 30 × 16 macroblock pixels.
  const Bytes sps = BuildSps({.widthMbsMinus1 = 39, .heightMapUnitsMinus1 = 29});  // 640x480
  const Bytes avcc = Cat({{1, 0x64, 0, 0x1F, 0xFF, 0xE1}, Be16(sps.size()), sps, {1}, Be16(kPps.size()), kPps});
  Bytes avccNoSps = avcc;
  // Sets byte 5 so the record declares no SPS, as the case name says.
  avccNoSps[5] = 0xE0;
  Bytes avccNotSps = avcc;
  // Byte 8 is the first byte of the SPS itself, after the 6 header bytes and 2 length bytes.
  avccNotSps[8] = 0x68;
  // Cut one byte before the SPS ends.
  Bytes avccShort = Bytes(avcc.begin(), avcc.begin() + 8 + static_cast<long>(sps.size()) - 1);
  Bytes codeWithoutEnd = Cat({{0, 0, 0, 1, 0x67, 0x64}, Bytes(3, 0)});
  Bytes thirtyTwoZeros = {0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 0, 0x80};
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  };
  const Case cases[] = {
      {"avcC record", avcc, true},
      {"avcC without SPS", avccNoSps, false},
      {"avcC whose first set is no SPS", avccNotSps, false},
      {"avcC cut inside the SPS", avccShort, false},
      {"Annex-B with a 3-byte start code, PPS after it", Cat({{0, 0, 1}, sps, {0, 0, 1}, kPps}), true},
      {"Annex-B after other NAL units", Cat({AnnexB({kSei, kPps}), AnnexB({sps})}), true},
      {"Annex-B without an SPS", AnnexB({kPps, kIdr}), false},
      {"4 bytes", {0, 0, 1, 0x67}, false},
      {"SPS with no fields", codeWithoutEnd, false},
      {"a code of 32 or more zero bits", thirtyTwoZeros, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    // The empty case passes nullptr with length 0, which the parser must refuse without reading.
    const bool ok = ParseSpsSize(c.data.empty() ? nullptr : c.data.data(), static_cast<uint32_t>(c.data.size()), &w, &h);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) EXPECT_EQ(std::make_pair(w, h), std::make_pair(640, 480)) << c.name;
  }
}

}  // namespace

namespace {

// Picks the D3D11 format wherever it sits in the list. Otherwise the expected choice is the single
// format offered.
TEST(GetHwFormat, TakesTheDirect3DSurfaceWhenOfferedElseTheDefault) {
  struct Case {
    std::vector<AVPixelFormat> offered;
    AVPixelFormat chosen;
  };
  const Case cases[] = {
      {{AV_PIX_FMT_D3D11, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE}, AV_PIX_FMT_D3D11},
      {{AV_PIX_FMT_YUV420P, AV_PIX_FMT_D3D11, AV_PIX_FMT_NONE}, AV_PIX_FMT_D3D11},
      {{AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE}, AV_PIX_FMT_YUV420P},
      {{AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_NONE}, AV_PIX_FMT_YUV420P10LE},
  };
  AVCodecContextPtr ctx(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
  // One decoder context is reused for every case.
  for (const Case& c : cases) EXPECT_EQ(GetHwFormat(ctx.get(), c.offered.data()), c.chosen);
}

TEST(MediaChannelMiracast, DestructorReleasesTheHeldTexture) {
  ID3D11Device* device = D3D11Render::GetDevice();
  ASSERT_NE(device, nullptr);
  CD3D11_TEXTURE2D_DESC desc(DXGI_FORMAT_B8G8R8A8_UNORM, 64, 32, 1, 1);
  ID3D11Texture2D* texture = nullptr;
  ASSERT_TRUE(SUCCEEDED(device->CreateTexture2D(&desc, nullptr, &texture)));
  {
    MediaChannel ch;
    // Creation gives the texture one reference; this adds the one the channel holds.
    texture->AddRef();
    ch.miracastTexture = texture;
  }
  // Reaches 0 only if the channel's destructor released its reference; otherwise 1 would remain.
  EXPECT_EQ(texture->Release(), 0u);
}

}  // namespace
