// The RAOP audio buffer: RTP audio packets in any order in, decoded PCM blocks out in
// sequence order.
//
// Each packet is decrypted (AES-128-CBC over its whole 16-byte blocks, restarted from the
// stream's key and IV for every packet; or copied as it is for a plain stream) and decoded
// at once, ALAC or AAC-ELD, into the slot of its sequence number (32 slots, number mod 32).
// Blocks are handed out in order; a packet that never came becomes silence once 32 packets
// wait behind it or when the caller does not wait for resends. Gaps are reported so that
// the receiver can ask the sender to resend them.
//
// Threads: not locked. One RTP receive thread owns a buffer for its whole life.
// Memory: everything is allocated by raop_buffer_init; queue and dequeue allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Encryption types: 0 plain (a stream announced without a key), 1 and 3 AES-128-CBC.
constexpr int RAOP_ENCRYPTION_NONE = 0;
constexpr int RAOP_ENCRYPTION_RSA = 1;
constexpr int RAOP_ENCRYPTION_FAIRPLAY = 3;
// Codecs.
constexpr int RAOP_CODEC_ALAC = 1;
constexpr int RAOP_CODEC_AAC_ELD = 3;

// The largest RTP audio packet taken (12-byte header included).
constexpr size_t RAOP_PACKET_MAX = 32768;
constexpr int RAOP_BUFFER_SLOTS = 32;

struct raop_alac_config {
  uint32_t frame_length;
  uint8_t compatible_version;
  uint8_t bit_depth;
  uint8_t pb;
  uint8_t mb;
  uint8_t kb;
  uint8_t channels;
  uint16_t max_run;
  uint32_t max_frame_bytes;
  uint32_t avg_bit_rate;
  uint32_t sample_rate;
};

struct raop_buffer_t;

// Reads the ALAC numbers of an fmtp text ("96 352 0 16 40 10 14 2 255 0 0 44100": the
// payload type, then eleven numbers). False, with *config zeroed, when one is missing or
// out of its field's range.
bool raop_buffer_parse_alac_fmtp(const char* fmtp, raop_alac_config* config);

// True for an ALAC configuration the system plays: 16-bit stereo at 44,100 Hz with 1 to
// 16,384 samples per frame (the audio output plays only that format).
bool raop_buffer_alac_playable(const raop_alac_config& config);

// A buffer for codec 1 (ALAC, configured by the fmtp text) or 3 (AAC-ELD, 44,100 Hz
// stereo); key and IV are 16 bytes each (unused for a plain stream, may be null then).
// Null for another codec or encryption type, an ALAC configuration that is not playable
// (see above), or when memory or a decoder cannot be had.
raop_buffer_t* raop_buffer_init(const char* fmtp, const unsigned char* aes_key, const unsigned char* aes_iv,
                                int encryption_type, int codec);
void raop_buffer_destroy(raop_buffer_t* buffer);
const raop_alac_config* raop_buffer_get_config(const raop_buffer_t* buffer);

// Queues one whole RTP packet (12-byte header first). use_seqnum false numbers the packet
// with the buffer's next expected number (interleaved TCP carries no usable numbers).
// 1 queued; 0 ignored (old or duplicate); -1 bad length; -3 unknown codec.
int raop_buffer_queue(raop_buffer_t* buffer, const unsigned char* data, size_t length, bool use_seqnum);

// The next PCM block in order, or null when there is none yet. The block belongs to the
// buffer and stays valid until its slot is used again. A missing packet is handed out as
// zeros when no_resend is set or 32 packets wait; otherwise the call waits (null).
const unsigned char* raop_buffer_dequeue(raop_buffer_t* buffer, size_t* length, bool no_resend);

// Drops everything buffered. next below 65,536 makes it the next expected number;
// anything else (-1) empties the buffer.
void raop_buffer_flush(raop_buffer_t* buffer, int next);

// Called with (context, first missing sequence number, count) for the run of missing
// packets at the head of the window that has not been asked for yet.
typedef void (*raop_resend_cb_t)(void* context, unsigned short seqnum, unsigned short count);
void raop_buffer_handle_resends(raop_buffer_t* buffer, raop_resend_cb_t resend_cb, void* context);
