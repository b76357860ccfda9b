// RTP session bookkeeping (RFC 3550): members and senders with receive statistics, RTCP
// report building and parsing, the RTCP transmission interval, a reorder queue, the static
// payload-type profile of RFC 3551 and NTP clock helpers. No threads and no locks: one
// session or queue is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- session --------------------------------------------------------------------------------
enum : int {
  RTP_EVENT_MEMBER = 0,  // a new member (ssrc)
  RTP_EVENT_BYE = 2,     // a member left (ssrc, reason)
  RTP_EVENT_APP = 3,     // an APP packet (ssrc, subtype, name, data)
};

struct rtp_event_t {
  int type;
  uint32_t ssrc;
  const char* reason;  // BYE: the reason text (not terminated), reasonLength bytes; else null
  int reasonLength;
  int subtype;         // APP
  char name[4];        // APP
  const void* data;    // APP: the application data
  int bytes;
};

typedef void (*rtp_event_handler)(void* context, const rtp_event_t* event);

struct rtp_session_t;

// bandwidth: the session bandwidth in bytes per second; RTCP gets 5 % of it.
rtp_session_t* rtp_session_create(rtp_event_handler handler, void* context, uint32_t ssrc, int clockRate,
                                  int bandwidth);
int rtp_session_destroy(rtp_session_t* session);

// An RTP packet this side sent: the role becomes sender. 0, or -1 when not parsable.
int rtp_session_onsend(rtp_session_t* session, const void* rtp, int bytes);
// An RTP packet received: 1 counted, 0 held back by sequence validation, -1 unparsable.
int rtp_session_onreceived(rtp_session_t* session, const void* rtp, int bytes);
// A compound RTCP packet received; every length in it is checked against what arrived.
int rtp_session_onrtcp(rtp_session_t* session, const void* rtcp, int bytes);

// Writers: the length written, or the size needed when it does not fit (nothing written).
int rtp_session_rtcp_report(rtp_session_t* session, void* buffer, int size);
int rtp_session_rtcp_bye(rtp_session_t* session, void* buffer, int size);
int rtp_session_rtcp_app(rtp_session_t* session, void* buffer, int size, const char name[4], const void* data,
                         int bytes);

// The next RTCP interval in milliseconds (RFC 3550 A.7, without reconsideration).
int rtp_session_rtcp_interval(rtp_session_t* session);

// Own SDES items 1 (CNAME) and 2 (NAME); null leaves an item as it is.
int rtp_session_set_info(rtp_session_t* session, const char* cname, const char* name);
// A member's CNAME or NAME (terminated), or null for an unknown member or item.
const char* rtp_session_member_cname(rtp_session_t* session, uint32_t ssrc);
const char* rtp_session_member_name(rtp_session_t* session, uint32_t ssrc);
// Number of members including this side, and of senders among them.
int rtp_session_members(rtp_session_t* session);
int rtp_session_senders(rtp_session_t* session);

// A member unheard for this many deterministic receiver intervals (RFC 3550 6.3.5) is
// removed; checked whenever a report is built.
constexpr int kRtpMemberTimeoutIntervals = 5;

// ---- reorder queue -----------------------------------------------------------------------------
struct rtp_queue_t;
typedef void (*rtp_queue_free)(void* context, void* packet);

rtp_queue_t* rtp_queue_create(int thresholdMs, int clockRate, rtp_queue_free freePacket, void* context);
void rtp_queue_destroy(rtp_queue_t* queue);
// Takes the packet (its bytes stay owned by the queue until read or freed): 1 queued,
// 0 dropped (duplicate, unparsable, or held in probation and freed), -7 when full.
int rtp_queue_write(rtp_queue_t* queue, void* packet, int bytes);
// The next packet in order, or null; the caller owns what it gets.
void* rtp_queue_read(rtp_queue_t* queue, int* bytes);

// ---- static profile -----------------------------------------------------------------------------
struct rtp_profile_t {
  int payload;
  const char* name;
  char media;  // 'A' audio, 'V' video, 'S' both (systems)
  int channels;
  int frequency;
};
// Payload types 0 to 34 of RFC 3551; null for unassigned or dynamic types.
const rtp_profile_t* rtp_profile_find(int payload);

// ---- clock --------------------------------------------------------------------------------------
uint64_t rtp_clock_now();  // milliseconds since 1970-01-01 UTC
// 64-bit NTP time (seconds since 1900 above, fraction below) of a time before 2036, when
// the NTP seconds field wraps.
uint64_t ntp_from_ms(uint64_t ms);
uint64_t ms_from_ntp(uint64_t ntp);
