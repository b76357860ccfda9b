// Reorder queue of received RTP packets: ordered by sequence number, read in order, with
// gaps given up once the buffered span exceeds the threshold.
#include <cstdint>
#include <deque>
#include <new>
#include <vector>

#include "zenfa/rtp/rtp_packet.h"
#include "zenfa/rtp/rtp_payload.h"
#include "zenfa/rtp/rtp_session.h"

namespace {

constexpr size_t kGrowStep = 250;
constexpr size_t kMaxPackets = 3000;
constexpr int kWindow = 1000;
constexpr int kProbation = 3;

struct Entry {
  void* packet;
  int bytes;
  uint16_t seq;
  uint32_t timestamp;
};

}  // namespace

struct rtp_queue_t {
  int threshold = 0;  // in RTP units
  rtp_queue_free freePacket = nullptr;
  void* context = nullptr;
  std::deque<Entry> ring;     // ordered by sequence number
  std::vector<Entry> trial;   // packets far from the others, in probation
  size_t capacity = 0;        // grows by kGrowStep up to kMaxPackets
  bool started = false;
  uint16_t highest = 0;
  uint16_t next = 0;          // the next sequence number to read
  // The latest timestamp queued. With B-frames a later packet can carry an earlier
  // timestamp, so the span waited is measured from this, not from the last packet.
  uint32_t newest = 0;

  void Free(const Entry& e) {
    if (freePacket) freePacket(context, e.packet);
  }
  ~rtp_queue_t() {
    for (const Entry& e : ring) Free(e);
    for (const Entry& e : trial) Free(e);
  }
  void Queued(uint32_t timestamp) {
    if (int32_t(timestamp - newest) > 0) newest = timestamp;
  }
  // Probation packets were answered "queued": they are freed when given up.
  void DropTrial() {
    for (const Entry& t : trial) Free(t);
    trial.clear();
  }
  bool Room() {
    if (ring.size() < capacity) return true;
    if (capacity >= kMaxPackets) return false;
    capacity += kGrowStep;
    return true;
  }
};

rtp_queue_t* rtp_queue_create(int thresholdMs, int clockRate, rtp_queue_free freePacket, void* context) {
  if (thresholdMs < 0 || clockRate <= 0) return nullptr;
  auto* q = new (std::nothrow) rtp_queue_t;
  if (!q) return nullptr;
  q->threshold = int(int64_t(thresholdMs) * clockRate / 1000);
  q->freePacket = freePacket;
  q->context = context;
  q->capacity = kGrowStep;
  return q;
}

void rtp_queue_destroy(rtp_queue_t* q) { delete q; }

int rtp_queue_write(rtp_queue_t* q, void* packet, int bytes) {
  rtp_packet pkt;
  if (!q || !packet) return 0;
  if (rtp_packet_parse(&pkt, packet, bytes) != 0) {
    q->Free(Entry{packet, bytes, 0, 0});
    return 0;
  }
  const Entry e{packet, bytes, pkt.header.sequence, pkt.header.timestamp};
  if (!q->started) {
    q->started = true;
    q->highest = q->next = e.seq;
    q->newest = e.timestamp;
    q->ring.push_back(e);
    return 1;
  }
  const int delta = int16_t(uint16_t(e.seq - q->highest));
  if (delta > 0 && delta < kWindow) {
    if (!q->Room()) return RTP_E_TOO_LARGE;
    q->ring.push_back(e);
    q->highest = e.seq;
    q->Queued(e.timestamp);
    q->DropTrial();
    return 1;
  }
  if (delta <= 0 && delta > -kWindow) {
    // Already read, or already here: dropped.
    if (int16_t(uint16_t(e.seq - q->next)) < 0) {
      q->Free(e);
      return 0;
    }
    auto it = q->ring.end();
    while (it != q->ring.begin() && int16_t(uint16_t(std::prev(it)->seq - e.seq)) > 0) --it;
    if (it != q->ring.begin() && std::prev(it)->seq == e.seq) {
      q->Free(e);
      return 0;
    }
    if (!q->Room()) return RTP_E_TOO_LARGE;
    q->ring.insert(it, e);
    q->Queued(e.timestamp);
    return 1;
  }
  // Far from everything: a restarted or new source, believed after a few packets in a row.
  if (!q->trial.empty() && e.seq != uint16_t(q->trial.back().seq + 1)) q->DropTrial();
  q->trial.push_back(e);
  if (q->trial.size() > size_t(kProbation)) {
    for (const Entry& old : q->ring) q->Free(old);
    q->ring.assign(q->trial.begin(), q->trial.end());
    q->trial.clear();
    q->next = q->ring.front().seq;
    q->highest = q->ring.back().seq;
    q->newest = q->ring.front().timestamp;
    for (const Entry& r : q->ring) q->Queued(r.timestamp);
  }
  return 1;
}

void* rtp_queue_read(rtp_queue_t* q, int* bytes) {
  if (!q || q->ring.empty()) return nullptr;
  const Entry head = q->ring.front();
  const bool inOrder = head.seq == q->next;
  const bool waitedEnough = int64_t(int32_t(q->newest - head.timestamp)) > q->threshold;
  if (!inOrder && !waitedEnough) return nullptr;
  q->ring.pop_front();
  q->next = uint16_t(head.seq + 1);
  if (bytes) *bytes = head.bytes;
  return head.packet;
}

namespace {
// RFC 3551, tables 4 and 5.
constexpr rtp_profile_t kProfile[] = {
    {0, "PCMU", 'A', 1, 8000},   {3, "GSM", 'A', 1, 8000},     {4, "G723", 'A', 1, 8000},
    {5, "DVI4", 'A', 1, 8000},   {6, "DVI4", 'A', 1, 16000},   {7, "LPC", 'A', 1, 8000},
    {8, "PCMA", 'A', 1, 8000},   {9, "G722", 'A', 1, 8000},    {10, "L16", 'A', 2, 44100},
    {11, "L16", 'A', 1, 44100},  {12, "QCELP", 'A', 1, 8000},  {13, "CN", 'A', 1, 8000},
    {14, "MPA", 'A', 0, 90000},  {15, "G728", 'A', 1, 8000},   {16, "DVI4", 'A', 1, 11025},
    {17, "DVI4", 'A', 1, 22050}, {18, "G729", 'A', 1, 8000},   {25, "CelB", 'V', 0, 90000},
    {26, "JPEG", 'V', 0, 90000}, {28, "nv", 'V', 0, 90000},    {31, "H261", 'V', 0, 90000},
    {32, "MPV", 'V', 0, 90000},  {33, "MP2T", 'S', 0, 90000},  {34, "H263", 'V', 0, 90000},
};
}  // namespace

const rtp_profile_t* rtp_profile_find(int payload) {
  for (const auto& p : kProfile)
    if (p.payload == payload) return &p;
  return nullptr;
}
