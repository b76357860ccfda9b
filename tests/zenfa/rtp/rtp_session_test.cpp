#include "zenfa/rtp/rtp_session.h"

#include "win32/win32_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "rtp_test_util.h"

namespace fs = std::filesystem;

namespace {

struct Events {
  std::vector<rtp_event_t> all;
  std::vector<std::string> reasons;
};
void OnEvent(void* ctx, const rtp_event_t* e) {
  auto* ev = static_cast<Events*>(ctx);
  ev->all.push_back(*e);
  ev->reasons.emplace_back(e->reason ? std::string(e->reason, size_t(e->reasonLength)) : std::string());
}

Bytes RtpFrom(uint32_t ssrc, uint16_t seq, uint32_t ts) {
  Bytes b = BuildRtp({.seq = seq, .ts = ts, .payload = Bytes(100, 1)});
  b[8] = uint8_t(ssrc >> 24);
  b[9] = uint8_t(ssrc >> 16);
  b[10] = uint8_t(ssrc >> 8);
  b[11] = uint8_t(ssrc);
  return b;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override { win32_testing::FreezeClock(1'000'000); }
  void TearDown() override { win32_testing::ResetClock(); }
};

TEST_F(Session, SequenceValidationHoldsBackAProbationThenCountsAndReportsLoss) {
  Events ev;
  rtp_session_t* s = rtp_session_create(OnEvent, &ev, 0x11111111, 90000, 100000);
  std::vector<int> results;
  for (uint16_t seq : {100, 101, 102, 104, 105})  // 103 lost
    results.push_back(rtp_session_onreceived(s, RtpFrom(0xAAAA, seq, seq * 3000u).data(), 112));
  EXPECT_EQ(results, (std::vector<int>{0, 1, 1, 1, 1}));
  ASSERT_EQ(ev.all.size(), 1u);
  EXPECT_EQ(ev.all[0].type, RTP_EVENT_MEMBER);
  EXPECT_EQ(ev.all[0].ssrc, 0xAAAAu);
  // A jump of thousands needs a second packet in a row before it counts.
  EXPECT_EQ(rtp_session_onreceived(s, RtpFrom(0xAAAA, 9000, 0).data(), 112), 0);
  EXPECT_EQ(rtp_session_onreceived(s, RtpFrom(0xAAAA, 9001, 0).data(), 112), 1);
  EXPECT_EQ(rtp_session_onreceived(s, Bytes(5, 0).data(), 5), -1);

  uint8_t buf[512];
  int n = rtp_session_rtcp_report(s, buf, sizeof buf);
  ASSERT_GT(n, 8);
  EXPECT_EQ(buf[1], 201);          // a receiver report
  EXPECT_EQ(buf[0] & 0x1F, 1);     // one block
  const uint32_t cumulative = uint32_t(buf[13] << 16 | buf[14] << 8 | buf[15]);
  EXPECT_EQ(cumulative, 0u);       // restarted at 9001: nothing missing since
  rtp_session_destroy(s);
}

TEST_F(Session, ReceiverReportListsAtMostThirtyOneSenders) {
  rtp_session_t* s = rtp_session_create(nullptr, nullptr, 1, 8000, 64000);
  for (uint32_t ssrc = 10; ssrc < 50; ++ssrc)
    for (uint16_t seq = 0; seq < 3; ++seq) rtp_session_onreceived(s, RtpFrom(ssrc, seq, seq).data(), 112);
  EXPECT_EQ(rtp_session_members(s), 41);
  EXPECT_EQ(rtp_session_rtcp_report(s, nullptr, 0), 8 + 31 * 24 + 12);
  std::vector<uint8_t> buf(2000);
  int n = rtp_session_rtcp_report(s, buf.data(), int(buf.size()));
  EXPECT_EQ(buf[0] & 0x1F, 31);
  EXPECT_EQ(n, 8 + 31 * 24 + 12);
  rtp_session_destroy(s);
}

TEST_F(Session, IntervalFollowsTheMinimumAndItsRandomisation) {
  rtp_session_t* s = rtp_session_create(nullptr, nullptr, 1, 8000, 64000);
  for (uint32_t ssrc = 10; ssrc < 19; ++ssrc) {
    uint8_t sdes[] = {0x81, 202, 0, 2, 0, 0, 0, uint8_t(ssrc), 1, 1, 'x', 0};
    rtp_session_onrtcp(s, sdes, sizeof sdes);
  }
  ASSERT_EQ(rtp_session_members(s), 10);
  for (int i = 0; i < 200; ++i) {
    int t = rtp_session_rtcp_interval(s);  // before the first report: 2.5 s base
    EXPECT_GE(t, int(2500 * 0.5 / 1.21828) - 1);
    EXPECT_LE(t, int(2500 * 1.5 / 1.21828) + 1);
  }
  uint8_t buf[256];
  rtp_session_rtcp_report(s, buf, sizeof buf);
  int lo = 1 << 30, hi = 0;
  for (int i = 0; i < 400; ++i) {
    int t = rtp_session_rtcp_interval(s);
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  EXPECT_GE(lo, int(5000 * 0.5 / 1.21828) - 1);
  EXPECT_LE(hi, int(5000 * 1.5 / 1.21828) + 1);
  EXPECT_LT(lo, 3000);  // randomised over the whole range
  EXPECT_GT(hi, 5000);
  rtp_session_destroy(s);
}

TEST_F(Session, ByeRemovesMembersWithTheirReasonAndAppRaisesItsEvent) {
  Events ev;
  rtp_session_t* s = rtp_session_create(OnEvent, &ev, 7, 90000, 100000);
  for (uint32_t ssrc : {0x10u, 0x20u, 0x30u}) rtp_session_onreceived(s, RtpFrom(ssrc, 1, 1).data(), 112);
  ASSERT_EQ(rtp_session_members(s), 4);
  const uint8_t bye[] = {0x82, 203, 0, 4, 0, 0, 0, 0x10, 0, 0, 0, 0x30, 4, 'd', 'o', 'n', 'e', 0, 0, 0};
  const uint8_t app[] = {0x85, 204, 0, 3, 0, 0, 0, 0x20, 'T', 'E', 'S', 'T', 1, 2, 3, 4};
  Bytes compound(bye, bye + sizeof bye);
  compound.insert(compound.end(), app, app + sizeof app);
  rtp_session_onrtcp(s, compound.data(), int(compound.size()));
  EXPECT_EQ(rtp_session_members(s), 2);
  ASSERT_EQ(ev.all.size(), 6u);  // three members, two byes, one app
  EXPECT_EQ(ev.all[3].type, RTP_EVENT_BYE);
  EXPECT_EQ(ev.all[3].ssrc, 0x10u);
  EXPECT_EQ(ev.reasons[3], "done");
  EXPECT_EQ(ev.all[4].ssrc, 0x30u);
  EXPECT_EQ(ev.all[5].type, RTP_EVENT_APP);
  EXPECT_EQ(ev.all[5].subtype, 5);
  EXPECT_EQ(std::string(ev.all[5].name, 4), "TEST");
  EXPECT_EQ(ev.all[5].bytes, 4);
  rtp_session_destroy(s);
}

TEST_F(Session, LengthsInsideRtcpAreCheckedAgainstWhatArrived) {
  Events ev;
  rtp_session_t* s = rtp_session_create(OnEvent, &ev, 7, 90000, 100000);
  const Bytes bad[] = {
      {0x81, 203, 0, 9, 0, 0, 0, 1},                                 // length past the data
      {0x9F, 203, 0, 1, 0, 0, 0, 1},                                 // 31 sources in one word
      {0x81, 203, 0, 2, 0, 0, 0, 0x40, 200, 'x', 'y', 'z'},          // reason longer than the packet
      {0x81, 202, 0, 2, 0, 0, 0, 0x41, 1, 60, 'a', 'b'},             // SDES item past the packet
      {0xA1, 203, 0, 1, 0, 0, 0, 0x42},                              // padding count of 0x42
      {0x81, 200, 0, 3, 0, 0, 0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0},     // sender report cut short
      {0xA2, 202, 0, 3, 0, 0, 0, 0x44, 1, 2, 'x', 'y', 0, 0, 0, 3},  // padded: a chunk's end past the data
  };
  for (const auto& b : bad) rtp_session_onrtcp(s, b.data(), int(b.size()));
  for (size_t i = 0; i < ev.reasons.size(); ++i) EXPECT_LE(ev.reasons[i].size(), 3u);
  EXPECT_EQ(rtp_session_member_cname(s, 0x41), nullptr);
  rtp_session_destroy(s);
}

TEST_F(Session, MembersUnheardForFiveDeterministicIntervalsAreDropped) {
  // Twenty others heard once by RTP; after 10 s none counts as a sender, so the
  // interval of a receiver is max(Tmin, 100 bytes x 21 / (0.75 x 5 % of the bandwidth)).
  struct Case {
    const char* name;
    int bandwidth;           // bytes per second
    int64_t keptMs, goneMs;  // a report at each (from the last RTP packet)
  } cases[] = {
      // 0.56 s is below the 2.5 s of a first report (12.5 s) and the 5 s after it (25 s).
      {"small session, interval at its minimum", 100000, 12000, 26000},
      // 2100 / 37.5 = 56 s: members stay for 280 s, not 25.
      {"large session on little bandwidth", 1000, 200000, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win32_testing::FreezeClock(1'000'000);
    rtp_session_t* s = rtp_session_create(nullptr, nullptr, 7, 90000, c.bandwidth);
    for (uint32_t ssrc = 1; ssrc <= 20; ++ssrc) rtp_session_onreceived(s, RtpFrom(ssrc + 100, 1, 1).data(), 112);
    EXPECT_EQ(rtp_session_members(s), 21);
    uint8_t buf[1024];
    win32_testing::AdvanceClock(c.keptMs);
    rtp_session_rtcp_report(s, buf, sizeof buf);
    EXPECT_EQ(rtp_session_members(s), 21);
    // One member heard again just before the others time out stays.
    win32_testing::AdvanceClock(c.goneMs - c.keptMs - 500);
    rtp_session_onreceived(s, RtpFrom(101, 2, 2).data(), 112);
    win32_testing::AdvanceClock(500);
    rtp_session_rtcp_report(s, buf, sizeof buf);
    EXPECT_EQ(rtp_session_members(s), 2);  // only the one still heard, and ourselves
    rtp_session_destroy(s);
  }
}

TEST_F(Session, JitterStaysSmallAcrossATimestampWrap) {
  rtp_session_t* s = rtp_session_create(nullptr, nullptr, 7, 90000, 100000);
  // 25 packets a second, 3600 units apart, sent and received evenly: no jitter at all,
  // while the timestamps pass 2^32 half-way.
  uint32_t ts = 0xFFFFFFFFu - 12 * 3600u;
  for (uint16_t seq = 1; seq <= 25; ++seq, ts += 3600u) {
    rtp_session_onreceived(s, RtpFrom(0xAAAA, seq, ts).data(), 112);
    win32_testing::AdvanceClock(40);
  }
  uint8_t buf[1024];
  ASSERT_GE(rtp_session_rtcp_report(s, buf, sizeof buf), 32);
  ASSERT_EQ(buf[1], 201);  // a receiver report with one block
  const uint32_t jitter = uint32_t(buf[20]) << 24 | uint32_t(buf[21]) << 16 | uint32_t(buf[22]) << 8 | buf[23];
  EXPECT_LE(jitter, 1u);
  rtp_session_destroy(s);
}

TEST(RtpClock, NtpConversionsRoundTrip) {
  for (uint64_t ms : {0ull, 999ull, 1700000000123ull, 2000000000999ull}) EXPECT_EQ(ms_from_ntp(ntp_from_ms(ms)), ms);
  EXPECT_EQ(ntp_from_ms(0) >> 32, 2208988800ull);
  EXPECT_EQ(uint32_t(ntp_from_ms(500)), 0x80000000u);
  const uint64_t now = rtp_clock_now();
  EXPECT_GT(now, 1700000000000ull);
}

TEST(RtpProfile, StaticPayloadTypes) {
  struct Case {
    int pt;
    const char* name;
    int rate;
    int channels;
  } cases[] = {{0, "PCMU", 8000, 1}, {8, "PCMA", 8000, 1}, {10, "L16", 44100, 2}, {14, "MPA", 90000, 0},
               {26, "JPEG", 90000, 0}, {33, "MP2T", 90000, 0}, {34, "H263", 90000, 0}};
  for (const auto& c : cases) {
    const rtp_profile_t* p = rtp_profile_find(c.pt);
    ASSERT_NE(p, nullptr) << c.pt;
    EXPECT_STREQ(p->name, c.name);
    EXPECT_EQ(p->frequency, c.rate);
    EXPECT_EQ(p->channels, c.channels);
  }
  for (int pt : {1, 2, 19, 20, 24, 27, 29, 35, 96, -1}) EXPECT_EQ(rtp_profile_find(pt), nullptr) << pt;
}

// ---- reorder queue ----------------------------------------------------------------------------
class Queue : public ::testing::Test {
 protected:
  void Write(uint16_t seq, uint32_t ts, int expect = 1) {
    auto* b = new Bytes(BuildRtp({.seq = seq, .ts = ts, .payload = {uint8_t(seq)}}));
    // The queue parses the packet bytes; keep the vector as the owner handed back.
    owners_[b->data()] = b;
    EXPECT_EQ(rtp_queue_write(q_, b->data(), int(b->size())), expect) << seq;
  }
  std::vector<uint16_t> ReadAll() {
    std::vector<uint16_t> out;
    int n = 0;
    while (void* p = rtp_queue_read(q_, &n)) {
      auto* b = static_cast<uint8_t*>(p);
      out.push_back(uint16_t(b[2] << 8 | b[3]));
      delete owners_[p];
      owners_.erase(p);
    }
    return out;
  }
  static void FreeOwned(void* ctx, void* p) {
    auto* self = static_cast<Queue*>(ctx);
    self->freed_++;
    delete self->owners_[p];
    self->owners_.erase(p);
  }
  void SetUp() override { q_ = rtp_queue_create(100, 90000, FreeOwned, this); }
  void TearDown() override {
    rtp_queue_destroy(q_);
    EXPECT_TRUE(owners_.empty());
  }
  rtp_queue_t* q_ = nullptr;
  std::map<void*, Bytes*> owners_;
  int freed_ = 0;
};

TEST_F(Queue, ReordersDropsDuplicatesAndGivesUpGapsPastTheThreshold) {
  Write(10, 0);
  Write(12, 6000);
  Write(11, 3000);
  Write(11, 3000, 0);  // duplicate
  EXPECT_EQ(ReadAll(), (std::vector<uint16_t>{10, 11, 12}));
  Write(9, 0, 0);      // already read
  Write(14, 9000);     // 13 missing: held while the span is short
  EXPECT_TRUE(ReadAll().empty());
  Write(15, 9000 + 9001);  // span now past 100 ms at 90 kHz
  EXPECT_EQ(ReadAll(), (std::vector<uint16_t>{14, 15}));
  EXPECT_EQ(freed_, 2);
}

TEST_F(Queue, AFarJumpIsBelievedAfterThreeMorePacketsInARow) {
  Write(100, 0);
  Write(30000, 1);
  Write(30001, 2);
  Write(30002, 3);
  EXPECT_EQ(ReadAll(), (std::vector<uint16_t>{100}));
  Write(30003, 4);  // the fourth in a row: the queue restarts at the jump
  EXPECT_EQ(ReadAll(), (std::vector<uint16_t>{30000, 30001, 30002, 30003}));
}

TEST_F(Queue, StrayPacketsBetweenNormalOnesAreFreed) {
  // A peer mixing packets far from the stream into it: each stray is taken into
  // probation and given up at the next normal packet, and must be freed then.
  for (uint16_t i = 0; i < 50; ++i) {
    Write(uint16_t(100 + i), i * 3000u);
    Write(uint16_t(30000 + i * 7), 1);
  }
  EXPECT_EQ(freed_, 49);  // the last stray is still in probation
  EXPECT_EQ(ReadAll().size(), 50u);
  EXPECT_EQ(owners_.size(), 1u);
}

TEST_F(Queue, BFramesWithEarlierTimestampsDoNotCutAGapShort) {
  Write(10, 90000);
  EXPECT_EQ(ReadAll(), (std::vector<uint16_t>{10}));
  // 11 is late; 13 is a B-frame shown before 12. The span waited is 96000 - 96000 for
  // the head, not 93000 - 96000 taken as a wrap.
  Write(12, 96000);
  Write(13, 93000);
  EXPECT_TRUE(ReadAll().empty());
  Write(11, 93000);
  EXPECT_EQ(ReadAll(), (std::vector<uint16_t>{11, 12, 13}));
  // A gap is still given up once the newest timestamp is past the threshold.
  Write(15, 96000);
  EXPECT_TRUE(ReadAll().empty());
  Write(16, 96000 + 9001);
  EXPECT_EQ(ReadAll(), (std::vector<uint16_t>{15, 16}));
}

}  // namespace
