// Our RTCP read by tshark's dissector, and GStreamer's RTCP read by ours.
#include "zenfa/rtp/rtp_session.h"

#include <gtest/gtest.h>

#include "common/run_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rtp_test_util.h"

namespace fs = std::filesystem;

namespace {

// A pcap of raw IPv4/UDP datagrams on loopback, port 5005 to 5005.
void WritePcap(const fs::path& path, const std::vector<Bytes>& datagrams) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xA1B2C3D4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  uint32_t t = 1700000000;
  for (const auto& d : datagrams) {
    Bytes ip = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    const size_t udpLen = 8 + d.size(), total = 20 + udpLen;
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    Bytes udp = {0x13, 0x8D, 0x13, 0x8D, uint8_t(udpLen >> 8), uint8_t(udpLen), 0, 0};
    u32(t++);
    u32(0);
    u32(uint32_t(total));
    u32(uint32_t(total));
    f.write(reinterpret_cast<const char*>(ip.data()), 20);
    f.write(reinterpret_cast<const char*>(udp.data()), 8);
    f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  }
}

Bytes RtpFrom(uint32_t ssrc, uint16_t seq, uint32_t ts) {
  Bytes b = BuildRtp({.seq = seq, .ts = ts, .payload = Bytes(200, 1)});
  for (int i = 0; i < 4; ++i) b[8 + size_t(i)] = uint8_t(ssrc >> (24 - 8 * i));
  return b;
}

TEST(RtcpPeer, TsharkDissectsOurReportsSdesAndBye) {
  rtp_session_t* s = rtp_session_create(nullptr, nullptr, 0x0A0B0C0D, 90000, 500000);
  rtp_session_set_info(s, "zenfa@group-3", "group 3");
  for (uint16_t seq = 1; seq <= 20; ++seq) rtp_session_onreceived(s, RtpFrom(0x55667788, seq, seq * 3000u).data(), 212);
  std::vector<Bytes> datagrams;
  Bytes buf(1500);
  for (int i = 0; i < 3; ++i) {  // the third report carries the NAME too
    int n = rtp_session_rtcp_report(s, buf.data(), int(buf.size()));
    datagrams.emplace_back(buf.begin(), buf.begin() + n);
  }
  rtp_session_onsend(s, RtpFrom(0x0A0B0C0D, 1, 90000).data(), 212);
  int n = rtp_session_rtcp_report(s, buf.data(), int(buf.size()));
  Bytes sr(buf.begin(), buf.begin() + n);
  n = rtp_session_rtcp_bye(s, buf.data(), int(buf.size()));
  sr.insert(sr.end(), buf.begin(), buf.begin() + n);
  datagrams.push_back(sr);
  rtp_session_destroy(s);

  const fs::path pcap = fs::path(LUMORA_BINARY_DIR) / "rtcp-ours.pcap";
  WritePcap(pcap, datagrams);
  std::string out = RunCommand("tshark -r " + pcap.string() +
                          " -d udp.port==5005,rtcp -T fields -E separator=';' -e rtcp.pt -e rtcp.senderssrc"
                          " -e rtcp.ssrc.identifier -e rtcp.sdes.text -e rtcp.length_check 2>/dev/null");
  std::vector<std::string> lines;
  std::string line;
  for (char c : out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  // Type; sender; sources (report blocks, SDES chunks, BYE); SDES texts; length check.
  EXPECT_EQ(lines[0], "201,202;0x0a0b0c0d;0x55667788,0x0a0b0c0d;zenfa@group-3;1") << out;
  EXPECT_EQ(lines[1], lines[0]) << out;
  EXPECT_EQ(lines[2], "201,202;0x0a0b0c0d;0x55667788,0x0a0b0c0d;zenfa@group-3,group 3;1") << out;
  EXPECT_EQ(lines[3], "200,202,203;0x0a0b0c0d;0x55667788,0x0a0b0c0d,0x0a0b0c0d;zenfa@group-3;1") << out;
}

TEST(RtcpPeer, GstreamerRtpbinReportsAreRead) {
  const fs::path file = fs::path(LUMORA_BINARY_DIR) / "rtcp-gst.rtps";
  fs::remove(file);
  // A small, cheap stream: only its RTCP matters, and rtpbin sends that on a real-time
  // clock. The run is ended by an interrupt after a few seconds (-e turns it into an end of
  // stream, so rtpbin may still say BYE); the file is written unbuffered, so whatever
  // arrived is there even if the end is not clean.
  RunCommand("timeout -s INT -k 5 7 gst-launch-1.0 -q -e rtpbin name=rb videotestsrc is-live=true ! "
             "video/x-raw,width=64,height=64,framerate=15/1 ! x264enc tune=zerolatency speed-preset=ultrafast ! "
             "rtph264pay ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! fakesink rb.send_rtcp_src_0 ! rtpstreampay ! "
             "filesink buffer-mode=unbuffered location=" + file.string() + " 2>&1");
  std::ifstream f(file, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(all.size(), 40u);
  struct Seen {
    int members = 0;
    int byes = 0;
    uint32_t ssrc = 0;
  } seen;
  rtp_session_t* s = rtp_session_create(
      [](void* ctx, const rtp_event_t* e) {
        auto* sn = static_cast<Seen*>(ctx);
        if (e->type == RTP_EVENT_MEMBER && sn->members++ == 0) sn->ssrc = e->ssrc;
        if (e->type == RTP_EVENT_BYE && e->ssrc == sn->ssrc) sn->byes++;
      },
      &seen, 1, 90000, 100000);
  // Reports and descriptions while it streams; GStreamer ends with a BYE at end of stream.
  std::string cname;
  int sendersSeen = 0;
  bool removedByBye = false;
  for (size_t pos = 0; pos + 2 <= all.size();) {
    size_t len = size_t(all[pos]) << 8 | all[pos + 1];
    pos += 2;
    if (len > all.size() - pos) break;
    const int byesBefore = seen.byes;
    rtp_session_onrtcp(s, all.data() + pos, int(len));
    if (seen.byes > byesBefore) removedByBye = rtp_session_member_cname(s, seen.ssrc) == nullptr;
    if (const char* c = rtp_session_member_cname(s, seen.ssrc)) cname = c;
    sendersSeen = std::max(sendersSeen, rtp_session_senders(s));
    pos += len;
  }
  // The streaming source; after its BYE at the interrupt rtpbin may go on under a new one.
  EXPECT_GE(seen.members, 1);
  EXPECT_EQ(cname.rfind("user", 0), 0u) << cname;
  EXPECT_NE(cname.find("@host-"), std::string::npos) << cname;
  EXPECT_EQ(sendersSeen, 1);  // its sender reports make it a sender
  // A BYE, when the end of stream got it out, removes that member (GStreamer may go on
  // reporting under the same source afterwards, which makes it a member again).
  if (seen.byes > 0) EXPECT_TRUE(removedByBye);
  rtp_session_destroy(s);
}

}  // namespace
