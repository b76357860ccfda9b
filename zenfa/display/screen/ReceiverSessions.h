// The receiver sessions: what the AirPlay/RAOP stack reports through the receiver
// callbacks record, turned into channels of the display. A sender is known by the text of
// its remote address (its key), so its RAOP connection and its mirroring connection meet
// under one key; under that key it has at most one channel, one stream cipher and one
// announced parameter-set record.
//
// Threads: every callback runs on the thread of the connection server (or RTP receiver)
// that reports it; each takes a hold on the display object (ScreenUse) and does nothing
// without one. Channels, ciphers and parameter sets change only under VideoScreen::mutex,
// and decryption and PushVideo run under it, so one sender's keystream advances in the
// order its packets arrive.
#pragma once

#include "zenfa/airplay/receiver_callbacks.h"

#include <cstdint>
#include <string>

class VideoScreen;
struct conn_head;

// The record the display object fills (FillReceiverCallbacks) and the stack copies.
extern receiver_callbacks ReceiverCallbacks;

// All slots empty, then the context (the object) and the slots of the sessions and of
// the audio output.
void FillReceiverCallbacks(VideoScreen* screen);

// ---- slots 1 to 3 and 13 to 15 --------------------------------------------------------
// Nonzero accepts a new sender: refused within 3 s of the user's closing of the display,
// at 16 channels, or when the form's accept callback says no.
int conn_accept(conn_head* conn, const unsigned char* address, int length);
// The sender's stream key and IV: a fresh cipher whose counter starts at the IV.
void mirroring_key(conn_head* conn, const unsigned char* key, const unsigned char* iv);
// The sender's SDP fmtp text: its sprop-parameter-sets, as Annex-B SPS and PPS, replace
// the configuration of its later mirroring starts. A text without them, sets that do not
// decode or do not fit 128 bytes leave the earlier record.
void stream_announce(conn_head* conn, const char* fmtp);
// Opens (or reopens) the sender's channel with the codec configuration.
void mirroring_play(conn_head* conn, int width, int height, const unsigned char* config, int length, int unused1,
                    int unused2, UINT_PTR socket);
// One video unit of the sender: decrypted in place with its cipher, then fed to its
// channel (made, without a decoder configuration, when the first unit comes first).
void mirroring_data(conn_head* conn, unsigned char* bytes, int length, int unitType, int flag, UINT_PTR socket);
// Ends the sender's mirroring: its channel and its cipher go; the parameter sets stay.
void mirroring_stop(conn_head* conn);

// ---- slots 4 to 6 and 8: audio (AudioSessions.cpp) ------------------------------------
// A sender is named by its numeric host text, or for audio_data of "$" frames by its
// connection record. Only the selected channel's sender is heard.
// A RAOP stream starts: while the output plays silence, and when the sender's channel is
// the selected one or nothing is selected, the output opens for 16-bit stereo at 44,100 Hz
// (UDP and TCP alike; 48,000 Hz when the stream gives no channel count). Other formats are
// refused with a line.
void audio_init(const char* host, int bits, int channels, int rate, int tcp);
// Queues the selected sender's audio (selecting the sender when nothing is): PCM of a host
// text as it is (resampled to 48 kHz when only the first output runs), one AAC-LC frame of
// a RAOP connection decoded and resampled to 48 kHz. The output follows the channel's
// format. Audio of other senders, of senders without a channel and of AirPlay
// connections is dropped; an AAC frame over 8,184 bytes is dropped with a line.
void audio_data(const void* sender, const unsigned char* bytes, int length, double time, int flag);
// Drops the queued audio when the sender is the selected channel's.
void audio_stop(const char* host);
// The mix volume, 0 to 128, while any channel exists.
void audio_volume(const char* host, int volume);

// ---- captions --------------------------------------------------------------------------
// "%u.%u.%u.%u" for 4 bytes; eight groups of four lower-case hexadecimal digits joined by
// ":" for 16; empty for any other length.
std::string FormatPeerAddress(const unsigned char* address, int32_t length);
// The best name for a sender: the name its connection carries, else the one the RAOP
// server keeps for its address, else the form's caption for the key, else the key. The
// caller holds VideoScreen::mutex.
std::string GetClientCaption(VideoScreen* screen, conn_head* conn, uint32_t type, const std::string& key);

// ---- reverse control -------------------------------------------------------------------
// The one message the receiver writes back on a sender's mirroring socket: a u32 type,
// little-endian, and its record. Types 1 and 2 are kept for input events.
struct ReverseControlMessage {
  static constexpr uint32_t kSessionClosed = 3;
  static constexpr size_t kSize = 40;  // the type and a record of 36 zero bytes
  uint32_t type = kSessionClosed;
};
// One send of the message that never waits: false, with a debug line, when it did not go
// out whole (the sender's window full, the connection gone).
bool SendReverseControlMessage(UINT_PTR socket, const ReverseControlMessage& message);
