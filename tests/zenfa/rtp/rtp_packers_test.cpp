#include "zenfa/rtp/rtp_packet.h"
#include "zenfa/rtp/rtp_payload.h"
#include "zenfa/rtp/rtp_unpackers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rtp_test_util.h"

namespace {

struct Sink {
  std::vector<Bytes> packets;
  std::vector<Bytes> frames;
  std::vector<int> flags;
};
void* Alloc(void*, int n) { return std::malloc(size_t(n)); }
void Free(void*, void* p) { std::free(p); }
int OnPacket(void* c, const void* d, int n, uint32_t, int flags) {
  auto* s = static_cast<Sink*>(c);
  const auto* p = static_cast<const uint8_t*>(d);
  s->packets.emplace_back(p, p + n);
  s->flags.push_back(flags);
  return 0;
}
const rtp_payload_handler kHandler{Alloc, Free, OnPacket};

// Packs one frame with a packer of the given format and maximum size.
Sink Pack(int pt, const char* name, int size, const Bytes& frame) {
  Sink sink;
  rtp_codec codec;
  EXPECT_EQ(rtp_codec_lookup(pt, name, &codec), 0);
  void* st = codec.packer->create(size, uint8_t(pt), 7, 0xAABBCCDD, &kHandler, &sink);
  EXPECT_NE(st, nullptr);
  if (!st) return sink;
  EXPECT_EQ(codec.packer->input(st, frame.data(), int(frame.size()), 1234), 0);
  codec.packer->destroy(st);
  return sink;
}

rtp_packet Parse(const Bytes& b) {
  rtp_packet p{};
  EXPECT_EQ(rtp_packet_parse(&p, b.data(), int(b.size())), 0);
  return p;
}

Bytes AnnexB(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Bytes Nal(uint8_t header, size_t bytes) {
  Bytes n(bytes, 0xAB);
  n[0] = header;
  return n;
}

TEST(RtpPackers, H264UnitThatFitsIsOnePacketAndOneByteMoreIsTwoFragments) {
  const int size = 600;
  auto one = Pack(96, "H264", size, AnnexB({Nal(0x65, size - 12)}));
  ASSERT_EQ(one.packets.size(), 1u);
  EXPECT_EQ(int(one.packets[0].size()), size);
  auto two = Pack(96, "H264", size, AnnexB({Nal(0x65, size - 11)}));
  ASSERT_EQ(two.packets.size(), 2u);
  for (const auto& p : two.packets) EXPECT_EQ(Parse(p).payload[0], 0x60 | 28);  // NRI kept, FU-A
  EXPECT_EQ(Parse(two.packets[0]).payload[1], 0x80 | 5);
  EXPECT_EQ(Parse(two.packets[1]).payload[1], 0x40 | 5);
}

TEST(RtpPackers, MarkerOnlyOnTheLastPacketOfTheAccessUnit) {
  // SPS, PPS and four slices of one picture, one of them fragmented.
  Bytes au = AnnexB({Nal(0x67, 20), Nal(0x68, 8), Nal(0x65, 300), Nal(0x65, 300), Nal(0x65, 1000), Nal(0x65, 300)});
  auto s = Pack(96, "H264", 600, au);
  ASSERT_GT(s.packets.size(), 6u);
  for (size_t i = 0; i < s.packets.size(); ++i)
    EXPECT_EQ(Parse(s.packets[i]).header.marker, i + 1 == s.packets.size() ? 1 : 0) << i;
  auto h = Pack(96, "H265", 600, AnnexB({Nal(0x40, 20), Nal(0x02, 700), Nal(0x02, 100)}));
  for (size_t i = 0; i < h.packets.size(); ++i)
    EXPECT_EQ(Parse(h.packets[i]).header.marker, i + 1 == h.packets.size() ? 1 : 0) << i;
}

TEST(RtpPackers, H265FragmentsKeepLayerAndTemporalIds) {
  // Type 1 (TRAIL_R), temporal id 3; the layer id's top bit is the last bit of the
  // first header byte, the other five lead the second.
  for (int layer : {5, 37, 63}) {
    SCOPED_TRACE(layer);
    Bytes unit = Nal(0, 2000);
    unit[0] = uint8_t((1 << 1) | (layer >> 5));
    unit[1] = uint8_t(((layer & 31) << 3) | 3);
    auto s = Pack(96, "H265", 600, AnnexB({unit}));
    ASSERT_GT(s.packets.size(), 1u);
    const auto first = Parse(s.packets[0]);
    EXPECT_EQ((first.payload[0] >> 1) & 0x3F, 49);
    EXPECT_EQ(first.payload[0] & 1, layer >> 5);  // layer id top bit
    EXPECT_EQ(first.payload[1], unit[1]);         // layer id low bits and temporal id
    // Our unpacker rebuilds the unit exactly.
    Sink out;
    rtp_codec codec;
    ASSERT_EQ(rtp_codec_lookup(96, "H265", &codec), 0);
    void* u = codec.unpacker->create(&kHandler, &out);
    for (const auto& p : s.packets) codec.unpacker->input(u, p.data(), int(p.size()));
    codec.unpacker->destroy(u);
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0], unit);
  }
}

TEST(RtpPackers, LatmLengthBytesAndAdtsHeadersOfBothSizes) {
  auto s = Pack(96, "MP4A-LATM", 1434, Bytes(300, 0x11));
  ASSERT_EQ(s.packets.size(), 1u);
  auto p = Parse(s.packets[0]);
  EXPECT_EQ(p.payload[0], 0xFF);
  EXPECT_EQ(p.payload[1], 0x2D);
  EXPECT_EQ(p.payloadLength, 302);
  // ADTS without CRC (7 bytes) and with CRC (9 bytes) are both removed.
  for (bool crc : {false, true}) {
    Bytes frame = {0xFF, uint8_t(crc ? 0xF0 : 0xF1), 0x50, 0x80, 0x2A, 0xFF, 0xFC};
    if (crc) frame.insert(frame.end(), {0x12, 0x34});
    frame.insert(frame.end(), 100, 0x22);
    auto g = Pack(96, "mpeg4-generic", 1434, frame);
    ASSERT_EQ(g.packets.size(), 1u);
    auto gp = Parse(g.packets[0]);
    EXPECT_EQ(gp.payloadLength, 4 + 100) << crc;
    EXPECT_EQ((gp.payload[2] << 5) | (gp.payload[3] >> 3), 100) << crc;
    EXPECT_EQ(gp.payload[4], 0x22) << crc;
  }
}

TEST(RtpPackers, TransportStreamPacketsHoldWholeTransportPackets) {
  auto s = Pack(33, nullptr, 1434, Bytes(188 * 20, 0x47));
  ASSERT_EQ(s.packets.size(), 3u);
  EXPECT_EQ(s.packets[0].size(), 12u + 7 * 188);
  rtp_codec codec;
  ASSERT_EQ(rtp_codec_lookup(33, nullptr, &codec), 0);
  Sink sink;
  EXPECT_EQ(codec.packer->create(12 + 187, 33, 0, 0, &kHandler, &sink), nullptr);
}

// RFC 2250's video header repeats the picture type and, for P and B pictures, the vector
// fields of the picture header's fifth byte. Each frame is copied to a buffer of exactly
// its size, so a read past it is caught by the address checker.
TEST(RtpPackers, MpegVideoHeaderTakesThePictureFieldsThatArrived) {
  struct Case {
    const char* name;
    Bytes frame;
    uint8_t typeByte, vectorByte;  // the video header's third and fourth bytes
  } cases[] = {
      // temporal reference 0, type P (2), 4 bytes of picture header: no vector fields
      {"P picture header cut after four bytes", {0, 0, 1, 0x00, 0x00, 0x10, 0xFF, 0xFF}, 0x02, 0x00},
      {"B picture header cut after four bytes", {0, 0, 1, 0x00, 0x00, 0x18, 0xFF, 0xFF}, 0x03, 0x00},
      // full P header: full_pel_forward 1, forward f_code 0b111
      {"P picture with its fifth byte", {0, 0, 1, 0x00, 0x00, 0x10, 0x00, 0x07, 0x80}, 0x02, 0x0F},
      {"I picture of four bytes", {0, 0, 1, 0x00, 0x00, 0x08, 0xFF, 0xFF}, 0x01, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.frame.size()]);
    std::copy(c.frame.begin(), c.frame.end(), exact.get());
    rtp_codec codec;
    ASSERT_EQ(rtp_codec_lookup(32, nullptr, &codec), 0);
    Sink sink;
    void* st = codec.packer->create(1400, 32, 1, 1, &kHandler, &sink);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(codec.packer->input(st, exact.get(), int(c.frame.size()), 90), 0);
    codec.packer->destroy(st);
    ASSERT_EQ(sink.packets.size(), 1u);
    rtp_packet p = Parse(sink.packets[0]);
    ASSERT_GE(p.payloadLength, 4);
    EXPECT_EQ(p.payload[2] & 0x07, c.typeByte);
    EXPECT_EQ(p.payload[3], c.vectorByte);
  }
}

TEST(RtpPackers, SequenceNumbersAdvanceAndWrap) {
  rtp_codec codec;
  ASSERT_EQ(rtp_codec_lookup(96, "VP8", &codec), 0);
  Sink sink;
  void* st = codec.packer->create(600, 96, 65534, 1, &kHandler, &sink);
  Bytes frame(1500, 1);
  ASSERT_EQ(codec.packer->input(st, frame.data(), int(frame.size()), 90), 0);
  uint16_t seq = 0;
  uint32_t ts = 0;
  codec.packer->get_info(st, &seq, &ts);
  codec.packer->destroy(st);
  ASSERT_EQ(sink.packets.size(), 3u);
  EXPECT_EQ(Parse(sink.packets[0]).header.sequence, 65534);
  EXPECT_EQ(Parse(sink.packets[2]).header.sequence, 0);
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(ts, 90u);
  EXPECT_EQ(Parse(sink.packets[0]).payload[0], 0x10);
}

// ---- unpackers -------------------------------------------------------------------------------
Sink Unpack(int pt, const char* name, const std::vector<Bytes>& packets) {
  Sink out;
  rtp_codec codec;
  EXPECT_EQ(rtp_codec_lookup(pt, name, &codec), 0);
  void* u = codec.unpacker->create(&kHandler, &out);
  for (const auto& p : packets) codec.unpacker->input(u, p.data(), int(p.size()));
  codec.unpacker->destroy(u);
  return out;
}

TEST(RtpUnpackers, SequenceGapFlagsTheNextFrameAndDropsTheBrokenOne) {
  std::vector<Bytes> pk = {
      BuildRtp({.seq = 1, .ts = 100, .payload = {1, 2}, .marker = true}),
      BuildRtp({.seq = 2, .ts = 200, .payload = {3}}),
      // seq 3 lost: the frame at 200 is broken and dropped
      BuildRtp({.seq = 4, .ts = 200, .payload = {4}, .marker = true}),
      BuildRtp({.seq = 5, .ts = 300, .payload = {5, 6}, .marker = true}),
  };
  auto out = Unpack(96, "MP4V-ES", pk);
  ASSERT_EQ(out.packets.size(), 2u);
  EXPECT_EQ(out.packets[0], (Bytes{1, 2}));
  EXPECT_EQ(out.flags[0], 0);
  EXPECT_EQ(out.packets[1], (Bytes{5, 6}));
  EXPECT_EQ(out.flags[1], RTP_PAYLOAD_FLAG_PACKET_LOST);
}

TEST(RtpUnpackers, LengthsFromThePacketAreCheckedAgainstWhatArrived) {
  // One AU header of 13 + 3 bits: an AU of 2 bytes, and those bytes.
  const Bytes aacNext = {0x00, 0x10, 0x00, 0x10, 9, 9};
  struct Case {
    const char* name;
    int pt;
    Bytes payload;
    Bytes next;  // a well-formed packet of the format after the broken one
  } cases[] = {
      {"mpeg4-generic", 96, {0x00, 0x20, 0x00, 0x50, 0x00, 0x50, 1, 2, 3}, aacNext},  // two AUs of 10, 3 present
      {"mpeg4-generic", 96, {0x00, 0x40, 0x00}, aacNext},                             // headers past the payload
      {"VP8", 96, {0x90, 0x80}, {0x10, 9}},                                           // picture id missing
      {"VP9", 96, {0x80}, {0x10, 9}},                                                 // picture id missing
      {"MP4A-LATM", 96, {0xFF, 0xFF}, {0x01, 9}},                                     // length runs out
      {"H265", 96, {0x60, 0x01, 0x00, 0x40, 1, 2}, {0x02, 0x01, 0xAA}},  // aggregation unit past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.payload.size()));
    auto out = Unpack(c.pt, c.name, {BuildRtp({.seq = 1, .ts = 1, .payload = c.payload, .marker = true}),
                                     BuildRtp({.seq = 2, .ts = 2, .payload = c.next, .marker = true})});
    for (const auto& f : out.packets) EXPECT_LE(f.size(), std::max(c.payload.size(), c.next.size()));
    // The frame after the broken packet is delivered, marked as following a loss.
    ASSERT_FALSE(out.flags.empty());
    EXPECT_EQ(out.flags.back() & 1, 1);
  }
}

TEST(RtpUnpackers, AFrameThatNeverEndsIsCappedAndCountedAsLoss) {
  rtp_codec codec;
  ASSERT_EQ(rtp_codec_lookup(96, "MP4V-ES", &codec), 0);
  Sink out;
  void* u = codec.unpacker->create(&kHandler, &out);
  Bytes big(60000, 7);
  int last = 0;
  uint16_t seq = 0;
  for (int i = 0; i * 60000 <= kMaxRtpFrame + 60000; ++i) {
    auto pkt = BuildRtp({.seq = seq++, .ts = 5, .payload = big});
    last = codec.unpacker->input(u, pkt.data(), int(pkt.size()));
    if (last < 0) break;
  }
  EXPECT_EQ(last, RTP_E_TOO_LARGE);
  auto end = BuildRtp({.seq = seq++, .ts = 5, .payload = {1}, .marker = true});
  codec.unpacker->input(u, end.data(), int(end.size()));
  auto next = BuildRtp({.seq = seq++, .ts = 9, .payload = {2}, .marker = true});
  codec.unpacker->input(u, next.data(), int(next.size()));
  codec.unpacker->destroy(u);
  ASSERT_FALSE(out.packets.empty());
  EXPECT_LT(out.packets[0].size(), size_t(kMaxRtpFrame));
  EXPECT_EQ(out.flags[0] & 1, 1);
}

TEST(RtpUnpackers, ElementaryStreamsAcceptOnlyTheirPayloadTypes) {
  auto withType = [](Bytes b, uint8_t pt) {
    b[1] = uint8_t((b[1] & 0x80) | pt);
    return b;
  };
  Bytes frame = {0, 0, 0, 0, 0xFF, 0xFB, 1, 2};
  auto out = Unpack(14, nullptr,
                    {withType(BuildRtp({.seq = 1, .ts = 1, .payload = frame}), 14),
                     withType(BuildRtp({.seq = 9, .ts = 2, .payload = frame}), 96),  // not MPEG audio: ignored
                     withType(BuildRtp({.seq = 2, .ts = 3, .payload = {0, 0, 0, 0}}), 14)});
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0], (Bytes{0xFF, 0xFB, 1, 2}));
}

}  // namespace
