// The RTP audio receiver of one RAOP connection: the sockets on which the sender streams
// audio (UDP data, control and timing, or one TCP listener for interleaved "$" frames), the
// audio buffer they feed, and one thread that reads them, hands decoded PCM to the audio
// callbacks and asks the sender to resend what was lost.
//
// Threads: the RTSP connection's thread creates, starts, stops and destroys a receiver and
// stores requests (volume, flush, metadata, cover art, progress) under `mutex`; the
// receiver's own thread carries them out between two reads, so every audio callback of
// one stream runs on that one thread. No callback runs with `mutex` held.
#pragma once

#include <cstddef>

#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/receiver_callbacks.h"

struct raop_rtp_t;

// A stopped receiver for the sender named by `remote` ("IN IP4 <address>" or "IN IP6
// <address>"). The codec is ALAC, configured by `fmtp`, unless the fmtp is missing or
// names "AAC-eld". aes_key and aes_iv (16 bytes each) decrypt the audio; a stream without
// a key (both null) is plain. `callbacks` is copied and must hold the three audio slots.
// Null for an unusable remote text or a stream the audio buffer cannot take.
raop_rtp_t* raop_rtp_create(logger* log, const receiver_callbacks* callbacks, const char* remote, const char* rtpmap,
                            const char* fmtp, const unsigned char* aes_key, const unsigned char* aes_iv);
// Stops the receiver and frees it with everything it holds. Null is ignored.
void raop_rtp_destroy(raop_rtp_t* rtp);

// Opens the sockets on ephemeral ports and starts the thread: UDP (data, control, timing;
// resend requests go to the sender's address at remote_control_port, none when it is 0;
// datagrams from other addresses than the sender's are dropped) or TCP (one listener that
// takes the first connection from the sender's address and refuses any other address's;
// the control and timing ports are 0). 0 on success with the local ports written; 1 when
// the receiver already runs on this transport: nothing is started and its ports are
// written; 2 when it runs on the other transport: nothing is started or written; -1 when
// a socket or the thread cannot be had (logged, nothing left open, the out ports left as
// they were). A receiver whose thread has stopped reading by itself (its data connection
// closed, a receive error) counts as stopped: it is stopped and started again. A running
// TCP receiver's thread first takes in what came before the start (waited for up to 1 s),
// so a data connection closed just before the start counts as ended too.
int raop_rtp_start(raop_rtp_t* rtp, bool use_udp, unsigned short remote_control_port,
                   unsigned short remote_timing_port, unsigned short* control_lport, unsigned short* timing_lport,
                   unsigned short* data_lport);
// Ends the thread (after it called audio_stop), closes the sockets and empties the buffer.
void raop_rtp_stop(raop_rtp_t* rtp);
// Whether the receiver was started and its thread still reads (an announced receiver
// that no SETUP started, or one whose client has gone, does not).
bool raop_rtp_running(raop_rtp_t* rtp);

// Requests carried out by the receiver's thread before its next read.
// Volume in dB, -144 (mute) to 0; NaN is ignored.
void raop_rtp_set_volume(raop_rtp_t* rtp, float volume);
void raop_rtp_set_metadata(raop_rtp_t* rtp, const void* data, int length);
void raop_rtp_set_coverart(raop_rtp_t* rtp, const void* data, int length);
void raop_rtp_set_remote(raop_rtp_t* rtp, const char* dacp_id, const char* active_remote);
void raop_rtp_set_progress(raop_rtp_t* rtp, unsigned int start, unsigned int current, unsigned int end);
// Empties the buffer; next (0..65,535) is the next packet expected, -1 none.
void raop_rtp_flush(raop_rtp_t* rtp, int next);
