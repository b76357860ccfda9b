// The record of callbacks through which the receiver stack reports connections, keys,
// stream announcements, audio and mirroring to the receiver sessions: 27 pointer slots,
// slot 0 a context and slots 1 to 26 callbacks. The display object fills one record;
// raop_init and airplay_init copy it and refuse a record without audio_init, audio_data
// and audio_stop. The connection server calls mirroring_play, mirroring_data and
// mirroring_stop without testing them; every other caller skips an empty slot.
//
// Threads: each callback runs on the thread of the stack that reports the event (see the
// callers); the record itself is read-only once copied.
#pragma once

// Only the socket handle type is needed here. windows.h (unlike winsock2.h) may come
// before any other header; SOCKET is declared exactly as winsock2.h declares it.
#include "win32/windows.h"

typedef UINT_PTR SOCKET;

#include <cstdint>

struct conn_head;

struct receiver_callbacks {
  void* context;                                                                       // 0
  // Nonzero accepts a new sender.
  int (*conn_accept)(conn_head* conn, const unsigned char* address, int length);        // 1
  void (*mirroring_key)(conn_head* conn, const unsigned char* key, const unsigned char* iv);  // 2
  void (*stream_announce)(conn_head* conn, const char* fmtp);                           // 3
  // Audio: host is the sender's numeric host text. audio_data's sender is that text for
  // decoded PCM and the connection record (see conn_head) for "$" frames.
  void (*audio_init)(const char* host, int bits, int channels, int rate, int tcp);      // 4
  void (*audio_data)(const void* sender, const unsigned char* bytes, int length, double time,
                     int flag);                                                         // 5
  void (*audio_stop)(const char* host);                                                 // 6
  void (*audio_flush)(const char* host);                                                // 7
  void (*audio_volume)(const char* host, int volume);                                   // 8
  void (*audio_metadata)(const char* host, const unsigned char* bytes, int length);     // 9
  void (*audio_cover_art)(const char* host, const unsigned char* bytes, int length);    // 10
  void (*audio_remote_id)(const char* host, const char* dacp_id, const char* active_remote);  // 11
  void (*audio_progress)(const char* host, uint32_t start, uint32_t current, uint32_t end);  // 12
  // Mirroring: the codec configuration (an avcC record) opens the sender's channel;
  // bytes of mirroring_data are decrypted in place. unit_type 0 is an AVCC access unit,
  // 3 an RTP packet.
  void (*mirroring_play)(conn_head* conn, int width, int height, const unsigned char* config, int length,
                         int unused1, int unused2, SOCKET socket);                      // 13
  void (*mirroring_data)(conn_head* conn, unsigned char* bytes, int length, int unit_type, int flag,
                         SOCKET socket);                                              // 14
  void (*mirroring_stop)(conn_head* conn);                                              // 15
  // URL playback, reported by the AirPlay service.
  void (*video_play)(conn_head* conn, const char* url, float start_seconds, double start_ms);  // 16
  void (*video_resume)(conn_head* conn);                                                // 17
  void (*video_pause)(conn_head* conn);                                                 // 18
  void (*video_stop)(conn_head* conn);                                                  // 19
  void (*video_seek)(conn_head* conn, long position_ms);                                // 20
  void* reserved21;                                                                     // 21
  void* reserved22;                                                                     // 22
  long (*video_duration)(conn_head* conn);                                              // 23
  long (*video_position)(conn_head* conn);                                              // 24
  void* reserved25;                                                                     // 25
  void* reserved26;                                                                     // 26
};

static_assert(sizeof(receiver_callbacks) == 27 * sizeof(void*), "27 pointer slots");
