/*
 * Tracks the members and statistics of one RTP session, and parses and builds its RTCP. Received
 * RTP goes through rtp_session_onreceived, which adds the source as a member, validates its
 * sequence numbers with the RFC 3550 probation scheme and updates the loss and jitter counters.
 * Sent RTP updates the session's own sender counters. Incoming RTCP compounds are walked one
 * packet at a time, and per-type handlers refresh, add or remove members and raise events.
 * rtp_session_rtcp_report expires stale members and writes a sender or receiver report followed by
 * an SDES; rtp_session_rtcp_interval gives the randomized wait before the next report.
 */
#include "zenfa/rtp/rtp_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "win32/windows.h"
#include "bytes/ByteReader.h"
#include "zenfa/rtp/rtp_packet.h"

namespace {

// Sequence numbers are 16 bits. Cycles are counted in steps of this modulus.
constexpr uint32_t kSeqMod = 1u << 16;
// A forward step below 500 counts as normal progress. A step to within 100 behind counts as
// misordering. Any jump in between must be confirmed by the next packet in order. Probation needs
// 2 packets in a row.
constexpr int kMaxDropout = 500;
constexpr int kMaxMisorder = 100;
constexpr int kMinSequential = 2;
// The block count is written into the 5-bit count field of the first byte, so at most 31 blocks
// fit.
constexpr int kMaxReportBlocks = 31;

// 256 bytes hold a 255-byte item plus its terminating NUL, so value can be returned as a C string.
struct Sdes {
  uint8_t length = 0;
  char value[256] = {};
};

struct Member {
  uint32_t ssrc = 0;
  // RFC 3550 A.1
  uint16_t maxSeq = 0;
  uint32_t cycles = 0;
  uint32_t baseSeq = 0;
  uint32_t badSeq = 0;
  uint32_t probation = 0;
  uint32_t received = 0;
  uint64_t octets = 0;
  uint32_t expectedPrior = 0;
  uint32_t receivedPrior = 0;
  uint32_t transit = 0;
  double jitter = 0;
  bool haveTransit = false;
  uint64_t lastRtpTick = 0;   // monotonic ms of the last RTP packet, 0 never
  uint32_t lastRtpTimestamp = 0;
  uint64_t lastHeardTick = 0; // any packet
  uint64_t lastSrTick = 0;    // when the last sender report arrived
  uint32_t lastSrNtpMiddle = 0;
  // Indexed by SDES item type: 1 is the CNAME and 2 is the NAME read by the member accessors.
  // Received items of types 1 to 7 are stored.
  Sdes sdes[9];
};

// badSeq is set to 65537, which no 16-bit sequence number can equal, so the confirmation branch of
// UpdateSeq cannot fire until a large jump has been recorded.
void InitSeq(Member& m, uint16_t seq) {
  m.baseSeq = seq;
  m.maxSeq = seq;
  m.badSeq = kSeqMod + 1;
  m.cycles = 0;
  m.received = 0;
  m.receivedPrior = 0;
  m.expectedPrior = 0;
}

// RFC 3550 A.1: 1 when the packet counts, 0 while the source is on probation or after a
// large jump that has not yet been confirmed.
int UpdateSeq(Member& m, uint16_t seq) {
  // The subtraction wraps in 16 bits. For example, maxSeq 65535 and seq 2 give udelta 3, a normal
  // step.
  const uint16_t udelta = uint16_t(seq - m.maxSeq);
  if (m.probation) {
    // While on probation, each packet must follow the previous one exactly, and none is counted
    // yet.
    if (seq == uint16_t(m.maxSeq + 1)) {
      m.probation--;
      m.maxSeq = seq;
      if (m.probation == 0) {
        InitSeq(m, seq);
        m.received++;
        return 1;
      }
    } else {
      // A break restarts probation counting from this packet, which then needs one more packet in
      // order after it.
      m.probation = kMinSequential - 1;
      m.maxSeq = seq;
    }
    return 0;
  }
  // For example, maxSeq 65530 and seq 4 give udelta 10. Because seq is numerically smaller, the
  // sequence has wrapped, and cycles grows by 65536.
  if (udelta < kMaxDropout) {
    if (seq < m.maxSeq) m.cycles += kSeqMod;
    m.maxSeq = seq;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    if (seq == m.badSeq) {
      InitSeq(m, seq);  // the source restarted
    } else {
      m.badSeq = (uint32_t(seq) + 1) & (kSeqMod - 1);
      return 0;
    }
  }
  // else: a duplicate or a packet out of order; counted.
  m.received++;
  return 1;
}

// GetTickCount64 gives monotonic milliseconds, so the member timeouts do not follow wall-clock
// changes.
uint64_t Tick() { return GetTickCount64(); }

}  // namespace

struct rtp_session_t {
  rtp_event_handler handler = nullptr;
  void* context = nullptr;
  Member self;
  // Holds every source other than this session's own. The Member objects are heap-owned here,
  // deleted by Remove, Expire and the destructor.
  std::vector<Member*> members;  // others, in arrival order
  int clockRate = 90000;
  // 5% of the session bandwidth given at creation, or 1 when none was given.
  double rtcpBandwidth = 0;      // bytes per second
  unsigned avgRtcpSize = 0;
  unsigned reports = 0;
  // Stays 1 until the first report is written; until then the minimum interval is 2.5 s instead of
  // 5 s.
  int initial = 1;
  // Set to 1 by the first rtp_session_onsend. No shown call sets it back to 2.
  int role = 2;                  // 2 receiver, 1 sender
  uint64_t lastSendTick = 0;
  uint32_t packetsSent = 0;
  uint32_t octetsSent = 0;
  std::mt19937 random{uint32_t(std::random_device{}())};

  ~rtp_session_t() {
    for (Member* m : members) delete m;
  }

  Member* Find(uint32_t ssrc) {
    for (Member* m : members)
      if (m->ssrc == ssrc) return m;
    return nullptr;
  }

  // Raises RTP_EVENT_MEMBER once for each new SSRC, before the caller has filled in any of the
  // member's fields.
  Member* FindOrAdd(uint32_t ssrc) {
    if (Member* m = Find(ssrc)) return m;
    auto* m = new (std::nothrow) Member;
    if (!m) return nullptr;
    m->ssrc = ssrc;
    // Capacity grows 8 entries at a time rather than by the vector's own growth.
    if (members.size() == members.capacity()) members.reserve(members.size() + 8);
    members.push_back(m);
    Event(RTP_EVENT_MEMBER, ssrc);
    return m;
  }

  void Remove(uint32_t ssrc) {
    auto it = std::find_if(members.begin(), members.end(), [&](Member* m) { return m->ssrc == ssrc; });
    if (it == members.end()) return;
    delete *it;
    members.erase(it);
  }

  void Event(int type, uint32_t ssrc, const char* reason = nullptr, int reasonLength = 0) {
    if (!handler) return;
    rtp_event_t e{};
    e.type = type;
    e.ssrc = ssrc;
    e.reason = reason;
    e.reasonLength = reasonLength;
    handler(context, &e);
  }

  bool IsSender(const Member& m, uint64_t now) const {
    // A member counts as a sender if it sent RTP, or a sender report, within the last 10 s (2 × 5
    // s).
    return m.lastRtpTick != 0 && now - m.lastRtpTick < 2 * 5000;
  }

  int Senders(uint64_t now) const {
    // The session counts itself as a sender if it sent within the same 10 s window.
    int n = (lastSendTick && now - lastSendTick < 10000) ? 1 : 0;
    for (const Member* m : members)
      if (IsSender(*m, now)) n++;
    return n;
  }

  // The calculated RTCP interval before its random factor, in seconds (RFC 3550 A.7).
  double DeterministicInterval(uint64_t now, bool weSent) const {
    const int all = int(members.size()) + 1;
    const int senders = Senders(now);
    double bandwidth = rtcpBandwidth;
    int n = all;
    // For example: 9 members plus self, 1 sender, and the session is a receiver. 1 ≤ 2.5, so the
    // bandwidth becomes 75% (3200 gives 2400) and n = 9. Then t = 100 × 9 / 2400 = 0.375 s, which
    // is raised to the 5 s minimum.
    if (senders <= all * 0.25) {
      if (weSent) {
        bandwidth *= 0.25;
        n = senders;
      } else {
        bandwidth *= 0.75;
        n -= senders;
      }
    }
    const double minTime = initial ? 2.5 : 5.0;
    const double t = double(avgRtcpSize) * n / bandwidth;
    return t < minTime ? minTime : t;
  }

  // Members unheard for five deterministic intervals of a receiver are dropped (RFC 3550
  // 6.3.5): without it a long session that saw many short-lived sources would keep every
  // one of them and their reports for ever, and a fixed time would drop the members of
  // a large session between two of their reports.
  void Expire(uint64_t now) {
    // A receiver's interval (weSent false) is used whatever the role, converted from seconds to
    // milliseconds.
    const uint64_t timeout = uint64_t(kRtpMemberTimeoutIntervals * DeterministicInterval(now, false) * 1000.0);
    for (size_t i = 0; i < members.size();) {
      if (now - members[i]->lastHeardTick > timeout) {
        delete members[i];
        members.erase(members.begin() + long(i));
      } else {
        ++i;
      }
    }
  }
};

rtp_session_t* rtp_session_create(rtp_event_handler handler, void* context, uint32_t ssrc, int clockRate,
                                  int bandwidth) {
  if (clockRate <= 0) return nullptr;
  auto* s = new (std::nothrow) rtp_session_t;
  if (!s) return nullptr;
  s->handler = handler;
  s->context = context;
  s->self.ssrc = ssrc;
  s->clockRate = clockRate;
  // For example, a bandwidth of 64000 gives 3200. Zero or negative gives 1, which keeps the
  // divisor in DeterministicInterval above zero.
  s->rtcpBandwidth = bandwidth > 0 ? bandwidth * 0.05 : 1;
  // The starting guess for the running average of RTCP packet size; rtp_session_onrtcp updates it.
  s->avgRtcpSize = 100;
  s->members.reserve(2);
  return s;
}

int rtp_session_destroy(rtp_session_t* session) {
  delete session;
  return 0;
}

int rtp_session_onsend(rtp_session_t* s, const void* data, int bytes) {
  rtp_packet pkt;
  if (!s || rtp_packet_parse(&pkt, data, bytes) != 0) return -1;
  s->role = 1;
  s->lastSendTick = Tick();
  s->self.lastRtpTimestamp = pkt.header.timestamp;
  s->self.lastRtpTick = s->lastSendTick;
  s->packetsSent++;
  // Only payload bytes are counted, not the header. The counter wraps at 2^32, as the report field
  // does.
  s->octetsSent += uint32_t(pkt.payloadLength);
  return 0;
}

int rtp_session_onreceived(rtp_session_t* s, const void* data, int bytes) {
  rtp_packet pkt;
  if (!s || rtp_packet_parse(&pkt, data, bytes) != 0) return -1;
  // isNew must be taken before FindOrAdd, because FindOrAdd inserts the member.
  const bool isNew = s->Find(pkt.header.ssrc) == nullptr;
  Member* m = s->FindOrAdd(pkt.header.ssrc);
  if (!m) return -1;
  const uint64_t now = Tick();
  m->lastHeardTick = now;
  if (isNew) {
    InitSeq(*m, pkt.header.sequence);
    // Setting maxSeq one below the first packet makes that packet look in order. For example, with
    // a first seq of 100, maxSeq becomes 99 and 100 leaves probation at 1 uncounted. Then 101
    // brings probation to 0, InitSeq(101) runs and it is counted. So baseSeq is the second
    // packet's number.
    m->maxSeq = uint16_t(pkt.header.sequence - 1);
    m->probation = kMinSequential;
  }
  // Packets on probation, and unconfirmed jumps, update neither the octets nor the jitter.
  if (!UpdateSeq(*m, pkt.header.sequence)) return 0;
  m->octets += uint64_t(pkt.payloadLength);
  // Interarrival jitter in RTP units (RFC 3550 6.4.1).
  const int64_t arrival = int64_t(now * uint64_t(s->clockRate) / 1000u);
  // Modulo 2^32 as the timestamps are (RFC 3550 A.8): a timestamp that wraps between two
  // packets is a step of a few units, not of 2^32.
  const uint32_t transit = uint32_t(arrival) - pkt.header.timestamp;
  if (m->haveTransit) {
    // The change in transit, as a signed 32-bit difference. J moves 1/16 of the way toward |D|;
    // for example, J 0 and |D| 32 give J 2.
    int64_t d = int32_t(transit - m->transit);
    if (d < 0) d = -d;
    m->jitter += (double(d) - m->jitter) / 16.0;
  }
  m->transit = transit;
  m->haveTransit = true;
  m->lastRtpTick = now;
  m->lastRtpTimestamp = pkt.header.timestamp;
  return 1;
}

namespace {

// Each handler reads one RTCP packet of the compound, header included, without its padding.
void OnSenderReport(rtp_session_t* s, ByteReader r, int count) {
  // 28 bytes: a 4-byte header, the SSRC, an 8-byte NTP time, the RTP timestamp, and the packet and
  // octet counts.
  if (r.Size() < 28) return;
  r.Skip(4);
  Member* m = s->FindOrAdd(r.Be32());
  if (!m) return;
  const uint64_t now = Tick();
  m->lastHeardTick = now;
  m->lastSrTick = now;
  const uint32_t ntpSeconds = r.Be32(), ntpFraction = r.Be32();
  // The middle 32 bits of the NTP time (low 16 bits of the seconds, high 16 bits of the fraction).
  // The next report echoes them as LSR.
  m->lastSrNtpMiddle = (ntpSeconds << 16) | (ntpFraction >> 16);
  m->lastRtpTick = now;  // a sender report comes from a sender
  (void)count;  // the blocks describe reception by the sender; we keep none of them
}

void OnReceiverReport(rtp_session_t* s, ByteReader r) {
  // The header plus the reporter's SSRC. Only the reporter is refreshed; the report blocks are not
  // read.
  if (r.Size() < 8) return;
  r.Skip(4);
  if (Member* m = s->FindOrAdd(r.Be32())) m->lastHeardTick = Tick();
}

void OnSdes(rtp_session_t* s, ByteReader r, int count) {
  r.Skip(4);
  for (int c = 0; c < count; ++c) {
    if (r.Remaining() < 4) return;  // also when the padding of the last chunk ended past the packet
    const uint32_t ssrc = r.Be32();
    // The session's own SSRC gets no member entry, but its items are still read, so the reader
    // moves past them.
    Member* m = ssrc == s->self.ssrc ? nullptr : s->FindOrAdd(ssrc);
    if (m) m->lastHeardTick = Tick();
    for (;;) {
      if (r.Remaining() == 0) return;
      const uint8_t type = r.U8();
      if (type == 0) break;
      const uint8_t len = r.U8();
      const std::span<const uint8_t> value = r.Bytes(len);
      if (!r.Ok()) return;  // an item running past the packet
      // Only types 1 to 7 are stored, and others are skipped. A len of up to 255 plus the NUL fits
      // the 256-byte value.
      if (m && type >= 1 && type <= 7) {
        std::memcpy(m->sdes[type].value, value.data(), len);
        m->sdes[type].value[len] = '\0';
        m->sdes[type].length = len;
      }
    }
    // For example, Position 13 skips 3 bytes to 16. Position counts from the packet start, which
    // lies on a word boundary.
    r.Skip((4 - r.Position() % 4) % 4);  // after the terminating zero, up to the next word
  }
}

void OnBye(rtp_session_t* s, ByteReader r, int count) {
  r.Skip(4);
  // The SSRC list gets its own reader, so r moves on to the optional reason that follows the list.
  ByteReader sources(r.Bytes(size_t(count) * 4));
  if (!r.Ok()) return;
  const char* reason = nullptr;
  int reasonLength = 0;
  if (r.Remaining() > 0) {
    const uint8_t len = r.U8();
    const std::span<const uint8_t> text = r.Bytes(len);
    if (r.Ok()) {  // a reason that runs past the packet is ignored
      reason = reinterpret_cast<const char*>(text.data());
      reasonLength = len;
    }
  }
  // Every listed SSRC except the session's own raises RTP_EVENT_BYE, even one that was never a
  // member, in which case Remove does nothing.
  for (int i = 0; i < count; ++i) {
    const uint32_t ssrc = sources.Be32();
    if (ssrc == s->self.ssrc) continue;
    s->Remove(ssrc);
    s->Event(RTP_EVENT_BYE, ssrc, reason, reasonLength);
  }
}

void OnApp(rtp_session_t* s, ByteReader r, int subtype) {
  // 12 bytes are the header, the SSRC and the 4-byte name. Without a handler the packet is
  // skipped.
  if (r.Size() < 12 || !s->handler) return;
  rtp_event_t e{};
  e.type = RTP_EVENT_APP;
  r.Skip(4);
  e.ssrc = r.Be32();
  e.subtype = subtype;
  std::memcpy(e.name, r.Bytes(4).data(), 4);
  // The application data is everything after the name. It points into the caller's RTCP buffer,
  // not into a copy.
  const std::span<const uint8_t> data = r.Rest();
  e.data = data.data();
  e.bytes = int(data.size());
  s->handler(s->context, &e);
}

}  // namespace

int rtp_session_onrtcp(rtp_session_t* s, const void* data, int bytes) {
  if (!s || !data || bytes <= 0) return 0;
  ByteReader r(static_cast<const uint8_t*>(data), size_t(bytes));
  // Each step needs more than a 4-byte header left. A trailing fragment of 4 bytes or less is
  // ignored.
  while (r.Remaining() > 4) {
    ByteReader head = r;  // the header, read ahead of the packet it begins
    const uint8_t first = head.U8();
    const uint8_t type = head.U8();
    // The length field is the size in words minus one; for example, 6 means 28 bytes.
    const size_t length = (size_t(head.Be16()) + 1) * 4;
    const uint8_t v = first >> 6;
    const bool padding = first & 0x20;
    const int count = first & 0x1F;
    if (v != 2 || length > r.Remaining()) break;  // a length past what arrived ends the walk
    const std::span<const uint8_t> packet = r.Bytes(length);
    size_t used = length;
    if (padding) {
      const size_t pad = packet[length - 1];
      // A padding count of zero, or one that would reach into the 4-byte header, ends the walk.
      if (pad == 0 || pad > length - 4) break;
      used -= pad;
    }
    const ByteReader body(packet.first(used));
    switch (type) {
      case 200: OnSenderReport(s, body, count); break;
      case 201: OnReceiverReport(s, body); break;
      case 202: OnSdes(s, body, count); break;
      case 203: OnBye(s, body, count); break;
      // For APP, the 5 count bits carry the subtype.
      case 204: OnApp(s, body, count); break;
      default: break;
    }
    // A running average with weight 1/16, taken over each RTCP packet's full length. For example,
    // an average of 100 and a packet of 52 bytes give (1500 + 52) / 16 = 97.
    s->avgRtcpSize = unsigned((15u * s->avgRtcpSize + unsigned(length)) / 16u);
  }
  return 0;
}

namespace {

// 4 bytes of SSRC, the CNAME item (2 + length), an optional extra item, and 1 end byte, rounded up
// to a word. For example, a 10-byte CNAME gives 17, rounded to 20.
size_t SdesChunkSize(const rtp_session_t* s, int extraItem) {
  size_t n = 4 + 2 + s->self.sdes[1].length;
  if (extraItem) n += 2 + s->self.sdes[extraItem].length;
  return (n + 1 + 3) & ~size_t(3);  // end item and padding to a word
}

}  // namespace

int rtp_session_rtcp_report(rtp_session_t* s, void* buffer, int size) {
  if (!s) return -1;
  const uint64_t now = Tick();
  s->Expire(now);
  const bool sender = s->role == 1;
  std::vector<Member*> reported;
  // Only members with counted packets get a block: the first 31 in arrival order.
  for (Member* m : s->members)
    if (m->received > 0 && reported.size() < kMaxReportBlocks) reported.push_back(m);
  // One further SDES item every third report, taking the set items in turn.
  int extra = 0;
  // On reports 2, 5, 8 and so on, the lowest item type from 2 to 7 that has a value is added.
  if (s->reports % 3 == 2)
    for (int k = 2; k <= 7 && !extra; ++k)
      if (s->self.sdes[k].length) extra = k;
  // A sender report is 28 bytes (header, SSRC, 20 bytes of sender info), a receiver report 8, plus
  // 24 per block. For example, a receiver report with 2 blocks is 56 bytes.
  const size_t reportBytes = (sender ? 28 : 8) + 24 * reported.size();
  const size_t sdesBytes = 4 + SdesChunkSize(s, extra);
  const size_t total = reportBytes + sdesBytes;
  // A null or short buffer returns the size needed and writes nothing. reports and the prior
  // counters stay as they are, though Expire has already run.
  if (!buffer || size < 0 || size_t(size) < total) return int(total);

  auto* p = static_cast<uint8_t*>(buffer);
  // Zeroing supplies the SDES end byte and its padding.
  std::memset(p, 0, total);
  p[0] = uint8_t(0x80 | reported.size());
  p[1] = sender ? 200 : 201;
  PutBe16(p + 2, uint16_t(reportBytes / 4 - 1));
  PutBe32(p + 4, s->self.ssrc);
  size_t pos = 8;
  if (sender) {
    const uint64_t ntp = ntp_from_ms(rtp_clock_now());
    PutBe32(p + 8, uint32_t(ntp >> 32));
    PutBe32(p + 12, uint32_t(ntp));
    const uint64_t elapsed = now - s->lastSendTick;
    // Extrapolates from the last sent timestamp; for example, 40 ms later at 90000 Hz adds 3600.
    PutBe32(p + 16, uint32_t(s->self.lastRtpTimestamp + uint64_t(s->clockRate) * elapsed / 1000u));
    PutBe32(p + 20, s->packetsSent);
    PutBe32(p + 24, s->octetsSent);
    pos = 28;
  }
  for (Member* m : reported) {
    // The extended highest sequence number: cycles holds multiples of 65536 and maxSeq the low 16
    // bits.
    const uint32_t extended = m->cycles + m->maxSeq;
    const uint32_t expected = extended - m->baseSeq + 1;
    // The cumulative loss is clamped to the signed 24 bits of the field. It is negative when
    // duplicates are counted.
    int64_t lost = int64_t(expected) - int64_t(m->received);
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    const uint32_t expectedInterval = expected - m->expectedPrior;
    const uint32_t receivedInterval = m->received - m->receivedPrior;
    // Storing the priors makes the next report's fraction cover only the time since this one.
    m->expectedPrior = expected;
    m->receivedPrior = m->received;
    const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
    // The fraction is in 1/256 units; for example, 200 expected and 190 received give 10 × 256 /
    // 200 = 12.
    const uint8_t fraction =
        (expectedInterval == 0 || lostInterval <= 0) ? 0 : uint8_t((lostInterval << 8) / expectedInterval);
    PutBe32(p + pos, m->ssrc);
    PutBe32(p + pos + 4, (uint32_t(fraction) << 24) | (uint32_t(lost) & 0xFFFFFF));
    PutBe32(p + pos + 8, extended);
    PutBe32(p + pos + 12, uint32_t(m->jitter));
    PutBe32(p + pos + 16, m->lastSrTick ? m->lastSrNtpMiddle : 0);
    // DLSR is in 1/65536 s units; for example, 500 ms gives 32768. It is zero until a sender
    // report arrives.
    PutBe32(p + pos + 20, m->lastSrTick ? uint32_t((now - m->lastSrTick) * 65536u / 1000u) : 0);
    pos += 24;
  }
  // SDES with the CNAME.
  uint8_t* sd = p + pos;
  // Version 2 and one chunk, for the session's own SSRC.
  sd[0] = 0x81;
  sd[1] = 202;
  PutBe16(sd + 2, uint16_t(sdesBytes / 4 - 1));
  PutBe32(sd + 4, s->self.ssrc);
  size_t q = 8;
  // The CNAME item always comes first, then the extra item, which is skipped when it is 0.
  for (int item : {1, extra}) {
    if (item == 0) continue;
    sd[q] = uint8_t(item);
    sd[q + 1] = s->self.sdes[item].length;
    std::memcpy(sd + q + 2, s->self.sdes[item].value, s->self.sdes[item].length);
    q += 2 + s->self.sdes[item].length;
  }
  s->reports++;
  // From now on the minimum interval is 5 s.
  s->initial = 0;
  return int(total);
}

int rtp_session_rtcp_bye(rtp_session_t* s, void* buffer, int size) {
  if (!s) return -1;
  if (!buffer || size < 8) return 8;
  auto* p = static_cast<uint8_t*>(buffer);
  p[0] = 0x81;
  // 0xCB is 203, BYE. The length of 1 word means 8 bytes holding only the own SSRC.
  p[1] = 0xCB;
  p[2] = 0x00;
  p[3] = 0x01;
  PutBe32(p + 4, s->self.ssrc);
  return 8;
}

int rtp_session_rtcp_app(rtp_session_t* s, void* buffer, int size, const char name[4], const void* data,
                         int bytes) {
  if (!s || !name || bytes < 0 || (bytes && !data)) return -1;
  // A 12-byte header plus the data rounded up to words; for example, 5 bytes give 20.
  const size_t total = 12 + ((size_t(bytes) + 3) & ~size_t(3));
  // The length field is 16 bits of words, so the packet cannot be larger.
  if (total > 4 * 65536) return -1;
  if (!buffer || size < 0 || size_t(size) < total) return int(total);
  auto* p = static_cast<uint8_t*>(buffer);
  std::memset(p, 0, total);
  p[0] = 0x80;
  p[1] = 204;
  PutBe16(p + 2, uint16_t(total / 4 - 1));
  PutBe32(p + 4, s->self.ssrc);
  std::memcpy(p + 8, name, 4);
  if (bytes) std::memcpy(p + 12, data, size_t(bytes));
  return int(total);
}

int rtp_session_rtcp_interval(rtp_session_t* s) {
  if (!s) return -1;
  const uint64_t now = Tick();
  const bool weSent = s->lastSendTick && now - s->lastSendTick < 10000;
  double t = s->DeterministicInterval(now, weSent);
  std::random_device rd;
  // r lies in [0, 1], so the factor r + 0.5 ranges from 0.5 to 1.5. Dividing by e − 1.5 ≈ 1.218
  // follows RFC 3550's compensation. For example, 5 s with r 0.5 gives 4104 ms.
  const double r = double(rd()) / double(std::random_device::max());
  t = t * (r + 0.5) / (2.71828 - 1.5);
  return int(t * 1000.0);
}

int rtp_session_set_info(rtp_session_t* s, const char* cname, const char* name) {
  if (!s) return -1;
  auto set = [&](int item, const char* text) {
    if (!text) return;
    // Truncated to 255 bytes so the length fits the one-byte SDES length field.
    const size_t len = std::min<size_t>(std::strlen(text), 255);
    std::memcpy(s->self.sdes[item].value, text, len);
    s->self.sdes[item].value[len] = '\0';
    s->self.sdes[item].length = uint8_t(len);
  };
  set(1, cname);
  set(2, name);
  return 0;
}

const char* rtp_session_member_cname(rtp_session_t* s, uint32_t ssrc) {
  Member* m = s ? s->Find(ssrc) : nullptr;
  // Null when the SSRC is not a member, or when it has sent no CNAME.
  return m && m->sdes[1].length ? m->sdes[1].value : nullptr;
}

const char* rtp_session_member_name(rtp_session_t* s, uint32_t ssrc) {
  Member* m = s ? s->Find(ssrc) : nullptr;
  return m && m->sdes[2].length ? m->sdes[2].value : nullptr;
}

// Plus one for the session itself, which members does not hold.
int rtp_session_members(rtp_session_t* s) { return s ? int(s->members.size()) + 1 : 0; }
int rtp_session_senders(rtp_session_t* s) { return s ? s->Senders(Tick()) : 0; }

// ---- clock ---------------------------------------------------------------------------------------
uint64_t rtp_clock_now() {
  using namespace std::chrono;
  // Wall-clock milliseconds since the Unix epoch, unlike the monotonic Tick. This is the time used
  // for sender report NTP stamps.
  return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t ntp_from_ms(uint64_t ms) {
  // NTP counts seconds from 1900, so the 1900-to-1970 offset is added. The fraction is in 1/2^32 s
  // units; for example, 500 ms gives 2^31.
  const uint64_t seconds = ms / 1000u + 2208988800u;
  const uint64_t fraction = ((ms % 1000u) << 32) / 1000u;
  return (seconds << 32) | fraction;
}

uint64_t ms_from_ntp(uint64_t ntp) {
  const uint64_t seconds = (ntp >> 32) - 2208988800u;
  // Adding half of 2^32 before the shift rounds to the nearest millisecond.
  const uint64_t ms = ((ntp & 0xFFFFFFFFu) * 1000u + 0x80000000u) >> 32;
  return seconds * 1000u + ms;
}
