/*
 * Tests the RTP packet codec, the payload-type table and the H.264 depacketizer, using packets
 * built by BuildRtp. The parse cases check each header field and the payload bounds. The write
 * cases parse a packet, serialize it again and compare the bytes. The H.264 cases feed packet
 * sequences through an Unpacker fixture, whose Collector records every delivered NAL unit with its
 * timestamp and flags. Each case is then checked against its expected return codes and deliveries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zenfa/rtp/rtp_test_util.h"
#include "zenfa/rtp/h264_unpacker.h"
#include "zenfa/rtp/rtp_packet.h"
#include "zenfa/rtp/rtp_payload.h"

namespace {

// ---- packet codec ----------------------------------------------------------------

TEST(RtpPacketParse, HeaderFieldsAndPayloadBounds) {
  // Gives the expected return of rtp_packet_parse and, only when that is 0, the payload start as
  // an offset from the packet's first byte and the payload length.
  struct Case {
    const char* name;
    Bytes packet;
    int result;
    int payloadOffset;
    int payloadLength;
  };
  const Bytes body = {0x65, 1, 2, 3, 4};
  // The spec is taken by value, so the shared 5-byte body is set on a copy and each call may still
  // vary the other fields.
  auto with = [&](RtpSpec s) {
    s.payload = body;
    return BuildRtp(s);
  };
  Bytes version1 = with({});
  // 0x40 puts 1 in the two version bits instead of 2.
  version1[0] = 0x40;
  // 0x8F is version 2 with a CSRC count of 15, which needs 12 + 60 bytes, but only 16 are present.
  Bytes csrcPastEnd = {0x8F, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  Bytes extPastEnd = with({.extWords = 4});
  // 12 header bytes, 4 extension-header bytes and only 8 of the 16 bytes that 4 words declare.
  extPastEnd.resize(12 + 4 + 8);
  Bytes padTooBig = with({.padding = 1});
  // The last byte is the padding count, and 200 exceeds the 5 payload bytes plus the 1 padding
  // byte.
  padTooBig.back() = 200;
  const Case cases[] = {
      {"11 bytes", Bytes(11, 0x80), -1, 0, 0},
      {"version 1", version1, -1, 0, 0},
      {"plain", with({}), 0, 12, 5},
      {"empty payload", BuildRtp({}), 0, 12, 0},
      {"two csrcs", with({.csrcs = 2}), 0, 20, 5},
      {"csrc list past end", csrcPastEnd, -1, 0, 0},
      {"extension of 2 words", with({.extWords = 2}), 0, 24, 5},
      {"extension past end", extPastEnd, -1, 0, 0},
      {"padding of 3", with({.padding = 3}), 0, 12, 5},
      {"padding count above payload", padTooBig, -1, 0, 0},
  };
  // The expected offsets follow from the header layout: 12 fixed bytes, plus 4 per CSRC (two give
  // 20), plus a 4-byte extension header and 4 per word (two words give 24). Padding is removed
  // from the length, so padding of 3 still leaves 5.
  for (const Case& c : cases) {
    rtp_packet p{};
    ASSERT_EQ(rtp_packet_parse(&p, c.packet.data(), static_cast<int>(c.packet.size())), c.result) << c.name;
    // Skips the bounds checks on failure, because a failed parse leaves nothing to compare.
    if (c.result != 0) continue;
    EXPECT_EQ(p.payload - c.packet.data(), c.payloadOffset) << c.name;
    EXPECT_EQ(p.payloadLength, c.payloadLength) << c.name;
  }
}

// The profile, SSRC and first CSRC are the values BuildRtp fills in when the spec leaves them
// unset. extensionLength is counted in bytes, so one word reads as 4.
TEST(RtpPacketParse, ReadsEveryHeaderField) {
  Bytes pkt = BuildRtp({.seq = 0xABCD, .ts = 0x01020304, .payload = {9}, .marker = true, .extWords = 1, .csrcs = 1});
  rtp_packet p{};
  ASSERT_EQ(rtp_packet_parse(&p, pkt.data(), static_cast<int>(pkt.size())), 0);
  EXPECT_EQ(p.header.version, 2);
  EXPECT_EQ(p.header.marker, 1);
  EXPECT_EQ(p.header.payloadType, 96);
  EXPECT_EQ(p.header.sequence, 0xABCD);
  EXPECT_EQ(p.header.timestamp, 0x01020304u);
  EXPECT_EQ(p.header.ssrc, 0x12345678u);
  EXPECT_EQ(p.header.csrcCount, 1);
  EXPECT_EQ(p.csrc[0], 0x00010203u);
  EXPECT_EQ(p.extensionProfile, 0xBEDE);
  EXPECT_EQ(p.extensionLength, 4);
}

// Each spec round-trips byte for byte. Writing then fails with a buffer one byte short, with 11
// bytes (below the 12-byte fixed header), with version 1, and with an extension length of 6, which
// is not a multiple of 4.
TEST(RtpPacketWrite, RoundTripsAndRefusesWhatCannotBeWritten) {
  for (RtpSpec s : {RtpSpec{.seq = 7, .ts = 90000, .payload = {1, 2, 3}, .marker = true},
                    RtpSpec{.seq = 65535, .ts = 1, .payload = {4}, .extWords = 3, .csrcs = 4}}) {
    Bytes in = BuildRtp(s);
    rtp_packet p{};
    ASSERT_EQ(rtp_packet_parse(&p, in.data(), static_cast<int>(in.size())), 0);
    Bytes out(in.size());
    EXPECT_EQ(rtp_packet_write(&p, out.data(), static_cast<int>(out.size())), static_cast<int>(in.size()));
    EXPECT_EQ(out, in);
    EXPECT_EQ(rtp_packet_write(&p, out.data(), static_cast<int>(out.size()) - 1), -1) << "payload does not fit";
    EXPECT_EQ(rtp_packet_write_header(&p, out.data(), 11), -1);
    rtp_packet bad = p;
    bad.header.version = 1;
    EXPECT_EQ(rtp_packet_write_header(&bad, out.data(), static_cast<int>(out.size())), -1);
    bad = p;
    bad.header.extension = 1;
    bad.extensionLength = 6;
    EXPECT_EQ(rtp_packet_write_header(&bad, out.data(), static_cast<int>(out.size())), -1);
  }
}

// The packet size is shared state read back by get. Requests below 564 are stored as 564. The last
// case puts the default 1434 back for later tests.
TEST(RtpPacketSize, DefaultAndFloor) {
  EXPECT_EQ(rtp_packet_size_get(), 1434);
  struct Case {
    int set, stored;
  };
  for (Case c : {Case{100, 564}, Case{564, 564}, Case{1500, 1500}, Case{1434, 1434}}) {
    EXPECT_EQ(rtp_packet_size_set(c.set), c.stored);
    EXPECT_EQ(rtp_packet_size_get(), c.stored);
  }
}

// ---- codec table -------------------------------------------------------------------

TEST(RtpCodecLookup, NamesFromDynamicTypesAndStaticTypes) {
  // Dynamic types need a name, matched without regard to case; HEVC and H265 give the same format.
  // Static types resolve by number, so type 8 yields CommonFrame even when "H264" is given. Types
  // 34, 26 and 3, and 95 or 96 without a name, fail.
  struct Case {
    int pt;
    const char* name;
    int result;
    rtp_format format;
  };
  const Case cases[] = {
      {96, "H264", 0, rtp_format::H264},          {96, "h264", 0, rtp_format::H264},
      {127, "HEVC", 0, rtp_format::H265},         {98, "h265", 0, rtp_format::H265},
      {96, "MP4V-ES", 0, rtp_format::Mp4vEs},     {96, "mp4a-latm", 0, rtp_format::Mp4aLatm},
      {96, "MPEG4-GENERIC", 0, rtp_format::Mpeg4Generic}, {96, "vp8", 0, rtp_format::Vp8},
      {96, "VP9", 0, rtp_format::Vp9},            {96, "MP2P", 0, rtp_format::MpegSystem},
      {96, "MP1S", 0, rtp_format::MpegSystem},    {111, "OPUS", 0, rtp_format::CommonFrame},
      {96, "G726-40", 0, rtp_format::CommonFrame}, {96, "G7221", 0, rtp_format::CommonFrame},
      {96, "H263", -1, rtp_format::H264},         {96, "", -1, rtp_format::H264},
      {0, nullptr, 0, rtp_format::CommonFrame},   {8, "H264", 0, rtp_format::CommonFrame},
      {9, nullptr, 0, rtp_format::CommonFrame},   {18, nullptr, 0, rtp_format::CommonFrame},
      {14, nullptr, 0, rtp_format::MpegElementary}, {32, nullptr, 0, rtp_format::MpegElementary},
      {33, nullptr, 0, rtp_format::MpegTransport}, {34, nullptr, -1, rtp_format::H264},
      {95, nullptr, -1, rtp_format::H264},        {96, nullptr, -1, rtp_format::H264},
      {26, nullptr, -1, rtp_format::H264},        {3, nullptr, -1, rtp_format::H264},
  };
  for (const Case& c : cases) {
    rtp_codec codec{};
    ASSERT_EQ(rtp_codec_lookup(c.pt, c.name, &codec), c.result) << c.pt << " " << (c.name ? c.name : "(null)");
    if (c.result == 0) EXPECT_EQ(codec.format, c.format) << c.pt << " " << (c.name ? c.name : "(null)");
  }
}

// ---- H.264 unpacker -----------------------------------------------------------------

struct Delivery {
  Bytes nal;
  uint32_t ts;
  int flags;
  bool operator==(const Delivery&) const = default;
};

// Lets gtest print a mismatch as its size, up to eight leading bytes in hex, the timestamp and the
// flags, then switches the stream back to decimal.
std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  os << "{" << d.nal.size() << " bytes [";
  for (size_t i = 0; i < d.nal.size() && i < 8; ++i) os << std::hex << int(d.nal[i]) << " ";
  return os << std::dec << "] ts=" << d.ts << " flags=" << d.flags << "}";
}

struct Collector {
  std::vector<Delivery> got;
  // Copies the bytes, so each Delivery owns its data apart from the unpacker's buffer. It returns
  // 0 for every packet.
  static int OnPacket(void* ctx, const void* data, int bytes, uint32_t ts, int flags) {
    auto* self = static_cast<Collector*>(ctx);
    const auto* p = static_cast<const uint8_t*>(data);
    self->got.push_back({Bytes(p, p + bytes), ts, flags});
    return 0;
  }
};

struct Unpacker {
  Collector sink;
  // Only the third slot, the packet callback, is set.
  rtp_payload_handler handler{nullptr, nullptr, &Collector::OnPacket};
  // Members initialize in declaration order, so sink and handler exist before create receives
  // their addresses.
  h264_unpacker* u = h264_unpacker_create(&handler, &sink);
  ~Unpacker() { h264_unpacker_destroy(u); }
  int Feed(const RtpSpec& s) {
    Bytes b = BuildRtp(s);
    return h264_unpacker_input(u, b.data(), static_cast<int>(b.size()));
  }
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A 16-bit big-endian length, for example 5 becomes {0x00, 0x05}.
Bytes Be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// By their low five bits, these are NAL types 7, 8 and 1.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x03};

TEST(H264Unpacker, PacketSequencesGiveNalUnitsWithTimestampsAndLossFlags) {
  // result is the unpacker's return: 1 for an accepted packet, 0 for one dropped without error,
  // and -22 for a malformed one.
  struct Step {
    RtpSpec packet;
    int result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Delivery> expected;
  };
  const Bytes idrHead = {0x65, 0x88};
  // Worked headers: 0x78 and 0x79 are types 24 and 25, and 0x7A and 0x7B are 26 and 27. MTAP16
  // offsets 0x0010 and 0x0100 turn 1000 into 1016 and 1256, and MTAP24 adds 0x20 to 0xFFFFFFF0,
  // wrapping to 0x10. For FU-A, the indicator's top bits 0x60 and the type 5 from FU header 0x85
  // (start bit 0x80) rebuild 0x65, and 0x45 carries the end bit 0x40. Loss is flagged whenever a
  // sequence number is not one past the previous, which includes 2 after 3.
  const Case cases[] = {
      {"single NAL units; a sequence gap flags the next one",
       {{{.seq = 10, .ts = 100, .payload = kSlice}, 1},
        {{.seq = 11, .ts = 200, .payload = kSlice}, 1},
        {{.seq = 13, .ts = 300, .payload = kSlice}, 1},
        {{.seq = 14, .ts = 400, .payload = kSlice}, 1}},
       {{kSlice, 100, 0}, {kSlice, 200, 0}, {kSlice, 300, 1}, {kSlice, 400, 0}}},
      {"sequence wraps at 65535 without loss",
       {{{.seq = 65535, .ts = 1, .payload = kSlice}, 1}, {{.seq = 0, .ts = 2, .payload = kSlice}, 1}},
       {{kSlice, 1, 0}, {kSlice, 2, 0}}},
      {"reordered packets flag loss",
       {{{.seq = 1, .ts = 1, .payload = kSlice}, 1},
        {{.seq = 3, .ts = 3, .payload = kSlice}, 1},
        {{.seq = 2, .ts = 2, .payload = kSlice}, 1}},
       {{kSlice, 1, 0}, {kSlice, 3, 1}, {kSlice, 2, 1}}},
      {"type 30 is a single unit, 0 and 31 are discarded",
       {{{.seq = 1, .ts = 5, .payload = {0x00, 1}}, 0},
        {{.seq = 2, .ts = 5, .payload = {0x1F, 1}}, 0},
        {{.seq = 3, .ts = 5, .payload = {0x1E, 7}}, 1}},
       {{{0x1E, 7}, 5, 0}}},
      {"padding and header extension are not payload",
       {{{.seq = 1, .ts = 9, .payload = kSlice, .padding = 4, .extWords = 2, .csrcs = 3}, 1}},
       {{kSlice, 9, 0}}},
      {"STAP-A with SPS and PPS: same timestamp, only the first carries the loss flag",
       {{{.seq = 1, .ts = 1, .payload = kSlice}, 1},
        {{.seq = 5, .ts = 2, .payload = Cat({{0x78}, Be16(kSps.size()), kSps, Be16(kPps.size()), kPps})}, 1}},
       {{kSlice, 1, 0}, {kSps, 2, 1}, {kPps, 2, 0}}},
      {"STAP-A whose second size runs past the end: first unit stays delivered, next is flagged",
       {{{.seq = 1, .ts = 7, .payload = Cat({{0x78}, Be16(kSps.size()), kSps, Be16(50), kPps})}, -22},
        {{.seq = 2, .ts = 8, .payload = kSlice}, 1}},
       {{kSps, 7, 0}, {kSlice, 8, 1}}},
      {"STAP-A too short for a unit is ignored",
       {{{.seq = 1, .ts = 7, .payload = {0x78, 0, 1}}, 1}},
       {}},
      {"STAP-B skips its decoding order number",
       {{{.seq = 1, .ts = 3, .payload = Cat({{0x79, 0x12, 0x34}, Be16(kSps.size()), kSps, Be16(kPps.size()), kPps})}, 1}},
       {{kSps, 3, 0}, {kPps, 3, 0}}},
      {"MTAP16 adds each unit's timestamp offset",
       {{{.seq = 1, .ts = 1000,
          .payload = Cat({{0x7A, 0, 0}, Be16(kSps.size() + 3), {0, 0x00, 0x10}, kSps, Be16(kPps.size() + 3), {1, 0x01, 0x00}, kPps})},
         1}},
       {{kSps, 1016, 0}, {kPps, 1256, 0}}},
      {"MTAP24 timestamp offsets wrap modulo 2^32",
       {{{.seq = 1, .ts = 0xFFFFFFF0u, .payload = Cat({{0x7B, 0, 0}, Be16(kSlice.size() + 4), {0, 0, 0, 0x20}, kSlice})}, 1}},
       {{kSlice, 0x10, 0}}},
      {"MTAP16 unit size below 4 is malformed",
       {{{.seq = 1, .ts = 1, .payload = Cat({{0x7A, 0, 0}, Be16(3), {0, 0, 0, 9, 9}})}, -22},
        {{.seq = 2, .ts = 2, .payload = kSlice}, 1}},
       {{kSlice, 2, 1}}},
      {"FU-A start, middle, end rebuild the NAL header from indicator and FU header",
       {{{.seq = 1, .ts = 50, .payload = {0x7C, 0x85, 0xA0, 0xA1}}, 1},
        {{.seq = 2, .ts = 50, .payload = {0x7C, 0x05, 0xB0}}, 1},
        {{.seq = 3, .ts = 50, .payload = {0x7C, 0x45, 0xC0, 0xC1}}, 1}},
       {{{0x65, 0xA0, 0xA1, 0xB0, 0xC0, 0xC1}, 50, 0}}},
      {"FU-B skips its decoding order number",
       {{{.seq = 1, .ts = 4, .payload = {0x5D, 0x81, 0, 1, 0xAA}}, 1},
        {{.seq = 2, .ts = 4, .payload = {0x5D, 0x41, 0, 2, 0xBB}}, 1}},
       {{{0x41, 0xAA, 0xBB}, 4, 0}}},
      {"FU-A with its middle lost delivers nothing; the next single unit is flagged",
       {{{.seq = 1, .ts = 50, .payload = {0x7C, 0x85, 0xA0}}, 1},
        {{.seq = 3, .ts = 50, .payload = {0x7C, 0x45, 0xC0}}, 0},
        {{.seq = 4, .ts = 60, .payload = kSlice}, 1}},
       {{kSlice, 60, 1}}},
      {"FU-A continuation without a start returns 0",
       {{{.seq = 1, .ts = 50, .payload = {0x7C, 0x05, 0xA0}}, 0},
        {{.seq = 2, .ts = 50, .payload = {0x7C, 0x45, 0xA0}}, 0},
        {{.seq = 3, .ts = 60, .payload = kSlice}, 1}},
       {{kSlice, 60, 1}}},
      {"FU-A start with an invalid type leaves nothing for the following fragments",
       {{{.seq = 1, .ts = 50, .payload = {0x7C, 0x80, 0xA0}}, -22},
        {{.seq = 2, .ts = 50, .payload = {0x7C, 0x45, 0xA1}}, 0},
        {{.seq = 3, .ts = 60, .payload = kSlice}, 1}},
       {{kSlice, 60, 1}}},
      {"fragment shorter than its header is malformed",
       {{{.seq = 1, .ts = 1, .payload = {0x7C}}, -22}, {{.seq = 2, .ts = 1, .payload = {0x5D, 0x81, 0}}, -22}},
       {}},
      {"empty payload is malformed",
       {{{.seq = 1, .ts = 1, .payload = {}}, -22}},
       {}},
  };
  // A fresh Unpacker for each case keeps sequence state and any partial fragment from leaking
  // between cases.
  for (const Case& c : cases) {
    Unpacker up;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(up.Feed(c.steps[i].packet), c.steps[i].result) << c.name << ": packet " << i;
    EXPECT_EQ(up.sink.got, c.expected) << c.name;
  }
}

// A 60000-byte FU-A start is followed by middle fragments with the same timestamp, until the
// unpacker refuses to grow the unit. The test reads the unpacker's capacity and size fields
// directly to confirm the buffer stays capped and is emptied.
TEST(H264Unpacker, FragmentWithoutEndStopsGrowingAtTheCapAndFlagsLoss) {
  Unpacker up;
  Bytes chunk(60000, 0x11);
  chunk[0] = 0x7C;
  chunk[1] = 0x85;
  ASSERT_EQ(up.Feed({.seq = 0, .ts = 1, .payload = chunk}), 1);
  chunk[1] = 0x05;
  int result = 1;
  uint16_t seq = 1;
  // The loop stops on the first result other than 1, or after 1000 packets. Because ++seq runs
  // before the check, seq ends one past the last number fed.
  for (; seq < 1000 && result == 1; ++seq) result = up.Feed({.seq = seq, .ts = 1, .payload = chunk});
  EXPECT_EQ(result, RTP_E_TOO_LARGE);
  EXPECT_LE(static_cast<size_t>(up.u->capacity), kMaxNalUnit + 1);
  EXPECT_EQ(up.u->size, 0);
  // The rest of that unit is dropped; the next unit arrives flagged.
  chunk[1] = 0x45;
  // The end fragment has nothing to complete, so it returns 0 and delivers nothing.
  EXPECT_EQ(up.Feed({.seq = seq++, .ts = 1, .payload = chunk}), 0);
  EXPECT_EQ(up.Feed({.seq = seq++, .ts = 2, .payload = kSlice}), 1);
  ASSERT_EQ(up.sink.got.size(), 1u);
  EXPECT_EQ(up.sink.got[0], (Delivery{kSlice, 2, 1}));
}

// The generic unpacker, created for 96/"H264", delivers a single SPS unchanged. Creation returns
// nullptr for a name the codec table rejects, or for a null handler.
TEST(RtpUnpacker, CreatesTheH264UnpackerAndNothingItDoesNotCarry) {
  Collector sink;
  rtp_payload_handler handler{nullptr, nullptr, &Collector::OnPacket};
  rtp_unpacker* u = rtp_unpacker_create(96, "H264", &handler, &sink);
  ASSERT_NE(u, nullptr);
  Bytes pkt = BuildRtp({.seq = 1, .ts = 3, .payload = kSps});
  rtp_unpacker_input(u, pkt.data(), static_cast<int>(pkt.size()));
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0].nal, kSps);
  rtp_unpacker_destroy(u);
  EXPECT_EQ(rtp_unpacker_create(96, "H263", &handler, &sink), nullptr);
  EXPECT_EQ(rtp_unpacker_create(96, "H264", nullptr, &sink), nullptr);
}

}  // namespace
