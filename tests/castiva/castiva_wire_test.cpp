// What a transmitter sends the simulated receiver service: the hello and RTP datagrams.
#include <gtest/gtest.h>

#include "winrt/miracast_wire.h"

namespace {

using miracast_wire::HelloStatus;

// Each case feeds raw bytes to ParseHello. A hello is "MIRACAST/1", then key lines, then an empty
// line. RTP is required and may appear only once, while NAME and MAC may be missing or empty. The
// port must be 1 to 65535 with no leading zeros. An unknown key, a 257-byte name, a MAC with other
// characters, or a carriage return in a value is refused. A prefix that could still become a hello
// gives Incomplete, but a different first line gives Invalid.
TEST(MiracastWire, HelloIsParsedOrRefusedWithAReason) {
  struct Case {
    std::string bytes;
    HelloStatus status;
    std::string name, mac, host;
    int port;
  };
  const Case cases[] = {
      {"MIRACAST/1\nNAME Pad\nMAC a4:5e:60:01:02:03\nRTP 127.0.0.1:5004\n\nrest", HelloStatus::Complete, "Pad",
       "a4:5e:60:01:02:03", "127.0.0.1", 5004},
      {"MIRACAST/1\nRTP 127.0.0.1:65535\n\n", HelloStatus::Complete, "", "", "127.0.0.1", 65535},
      {"MIRACAST/1\nNAME \nRTP 10.0.0.1:1\n\n", HelloStatus::Complete, "", "", "10.0.0.1", 1},
      {"MIRACAST/1\nNAME 教室\nRTP 127.0.0.1:9\n\n", HelloStatus::Complete, "教室", "", "127.0.0.1", 9},
      {"MIRACAST/1\nNAME Pad\n", HelloStatus::Incomplete, "", "", "", 0},
      {"MIRA", HelloStatus::Incomplete, "", "", "", 0},
      {"", HelloStatus::Incomplete, "", "", "", 0},
      {"GET /", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/10\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nRTP 127.0.0.1:65536\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nRTP 127.0.0.1:-1\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nRTP 127.0.0.1:000005004\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nRTP file:/etc/passwd\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nRTP [::1]:5004\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nRTP 127.0.0.1:5004\nRTP 127.0.0.1:5006\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nMAC 00:11;rm\nRTP 127.0.0.1:5004\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nNAME a\rb\nRTP 127.0.0.1:5004\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nNAME \xc0\xaf\nRTP 127.0.0.1:5004\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nNAME \xed\xa0\x80\nRTP 127.0.0.1:5004\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nNAME " + std::string(257, 'a') + "\nRTP 127.0.0.1:5004\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nVOLUME 3\n\n", HelloStatus::Invalid, "", "", "", 0},
      {"MIRACAST/1\nNAME " + std::string(5000, 'a'), HelloStatus::Invalid, "", "", "", 0},
  };
  for (const auto& c : cases) {
    // Only the first 60 bytes go into the trace, since one case is 5000 bytes long.
    SCOPED_TRACE(c.bytes.substr(0, 60));
    miracast_wire::Hello hello;
    size_t consumed = 0;
    std::string error;
    EXPECT_EQ(miracast_wire::ParseHello(c.bytes.data(), c.bytes.size(), &hello, &consumed, &error), c.status);
    if (c.status == HelloStatus::Complete) {
      EXPECT_EQ(hello.name, c.name);
      EXPECT_EQ(hello.mac, c.mac);
      EXPECT_EQ(hello.rtpHost, c.host);
      EXPECT_EQ(hello.rtpPort, c.port);
      // consumed stops right after the empty line, so the first case leaves its four bytes "rest"
      // unread, and every other complete case is used up whole.
      EXPECT_EQ(c.bytes.substr(consumed), c.bytes.find("rest") != std::string::npos ? "rest" : "");
    }
    // The fields are compared only for Complete, and a reason is required only for Invalid;
    // Incomplete is checked by status alone.
    if (c.status == HelloStatus::Invalid) EXPECT_FALSE(error.empty());
  }
}

// FormatHello ends the hello with its empty line, so parsing it back consumes every byte. A
// non-ASCII name containing a space survives the round trip.
TEST(MiracastWire, FormattedHelloParsesBack) {
  miracast_wire::Hello hello{"平板 7", "02:00:00:00:00:01", "127.0.0.1", 40000};
  const std::string text = miracast_wire::FormatHello(hello);
  miracast_wire::Hello back;
  size_t consumed = 0;
  std::string error;
  ASSERT_EQ(miracast_wire::ParseHello(text.data(), text.size(), &back, &consumed, &error), HelloStatus::Complete);
  EXPECT_EQ(back.name, hello.name);
  EXPECT_EQ(back.rtpPort, 40000);
  EXPECT_EQ(consumed, text.size());
}

// RtpPayload accepts only version 2 with payload type 33, ignoring the marker bit. The header is
// 12 bytes plus 4 per CSRC, with the count in the low 4 bits of byte 0. An extension adds 4 bytes
// plus its word count from bytes 14 and 15 times 4. Padding, counted by the last byte, is taken
// off the end. For example, 0x90 with 2 words gives an offset of 12+4+8=24 and 40-24=16 bytes.
TEST(MiracastWire, RtpPayloadStaysInsideTheDatagram) {
  struct Case {
    std::vector<uint8_t> packet;
    bool ok;
    size_t offset, length;
  };
  // One 188-byte MPEG-TS packet sits behind a 12-byte header, where 0x80 means version 2 with no
  // padding, extension or CSRCs.
  std::vector<uint8_t> plain(12 + 188, 0x47);
  plain[0] = 0x80;
  plain[1] = 33;
  // Builds a zeroed datagram of the given size with version 2 and payload type 33, then sets each
  // listed byte.
  auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits, size_t size) {
    std::vector<uint8_t> p(size, 0);
    p[0] = 0x80;
    p[1] = 33;
    for (auto [i, v] : edits) p[i] = v;
    return p;
  };
  const Case cases[] = {
      {plain, true, 12, 188},
      {with({{1, 96}}, 200), false, 0, 0},                         // another payload type
      {with({{1, 33 | 0x80}}, 200), true, 12, 188},                // marker bit set
      {with({{0, 0x40}}, 200), false, 0, 0},                       // version 1
      {with({}, 11), false, 0, 0},                                 // short header
      {with({{0, 0x82}}, 20), true, 20, 0},                        // two CSRCs, no payload
      {with({{0, 0x8f}}, 60), false, 0, 0},                        // CSRCs past the end
      {with({{0, 0x90}, {14, 0}, {15, 2}}, 40), true, 24, 16},     // extension of 2 words
      {with({{0, 0x90}, {14, 0xff}, {15, 0xff}}, 40), false, 0, 0},  // extension past the end
      {with({{0, 0xa0}, {39, 8}}, 40), true, 12, 20},              // 8 bytes of padding
      {with({{0, 0xa0}, {39, 0}}, 40), false, 0, 0},               // padding of 0
      {with({{0, 0xa0}, {39, 29}}, 40), false, 0, 0},              // padding into the header
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    size_t offset = 99, length = 99;
    const auto& c = cases[i];
    // With padding 8, the payload is 40-12-8=20 bytes. A padding of 0, or of 29 when only 28 bytes
    // follow the header, is refused.
    EXPECT_EQ(miracast_wire::RtpPayload(c.packet.data(), c.packet.size(), &offset, &length), c.ok);
    if (c.ok) {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(length, c.length);
    }
  }
}

}  // namespace
