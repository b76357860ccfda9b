// The RAOP audio buffer (see raop_buffer.h).
#include "zenfa/airplay/raop_buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mycrypt/mycrypt.h"
#include "bytes/ByteReader.h"
#include "win32/windows.h"
#include "zenfa/airplay/aac_decoder.h"
#include "zenfa/airplay/alac_decoder.h"

namespace {

// Far-off packets (more than a window behind) in a row after which the sender is taken to
// have restarted its numbering. Without this, a restart that lands below the window would
// be ignored until the 16-bit count came round again, minutes of silence.
constexpr int kResyncAfter = 3;
// The length of silence for a missing AAC-ELD packet before any packet decoded: one ELD
// frame of 480 stereo 16-bit samples.
constexpr size_t kAacEldFrameBytes = 480 * 2 * 2;

struct raop_buffer_entry {
  bool filled = false;
  bool resend_requested = false;
  uint8_t flags = 0;
  uint8_t type = 0;
  uint16_t seqnum = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t capacity = 0;
  size_t length = 0;
  unsigned char* pcm = nullptr;
};

// a - b as a signed 16-bit serial number difference.
int16_t SeqDiff(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)); }

}  // namespace

struct raop_buffer_t {
  unsigned char aes_key[16] = {};
  unsigned char aes_iv[16] = {};
  raop_alac_config alac{};
  alac_decoder* alac_dec = nullptr;
  aac_decoder* aac_dec = nullptr;
  int encryption_type = 0;
  int codec = 0;

  bool empty = true;
  uint16_t first_seqnum = 0;
  uint16_t last_seqnum = 0;
  int far_behind = 0;                          // far-off packets in a row (see kResyncAfter)
  size_t missing_aac_bytes = kAacEldFrameBytes;  // the length an AAC-ELD packet last decoded to

  raop_buffer_entry entries[RAOP_BUFFER_SLOTS];
  unsigned char* pcm_area = nullptr;
  size_t pcm_area_size = 0;
  // The decrypted payload of the packet being queued.
  unsigned char staging[RAOP_PACKET_MAX];
};

bool raop_buffer_parse_alac_fmtp(const char* fmtp, raop_alac_config* config) {
  *config = raop_alac_config{};
  if (!fmtp) return false;
  // The payload type first, then the eleven numbers with each field's largest value.
  static const unsigned long kLimits[11] = {0xffffffffUL, 0xff, 0xff,   0xff,        0xff,       0xff,
                                            0xff,        0xffff, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL};
  unsigned long values[11];
  const char* p = fmtp;
  for (int i = -1; i < 11; ++i) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    if (i >= 0) {
      // Digits only: strtoul would take signs and blanks that are no number of the sender's.
      if (end - p > 10) return false;
      unsigned long long v = 0;
      for (const char* d = p; d < end; ++d) {
        if (*d < '0' || *d > '9') return false;
        v = v * 10 + unsigned(*d - '0');
      }
      if (v > kLimits[i]) return false;
      values[i] = static_cast<unsigned long>(v);
    }
    p = end;
  }
  config->frame_length = uint32_t(values[0]);
  config->compatible_version = uint8_t(values[1]);
  config->bit_depth = uint8_t(values[2]);
  config->pb = uint8_t(values[3]);
  config->mb = uint8_t(values[4]);
  config->kb = uint8_t(values[5]);
  config->channels = uint8_t(values[6]);
  config->max_run = uint16_t(values[7]);
  config->max_frame_bytes = uint32_t(values[8]);
  config->avg_bit_rate = uint32_t(values[9]);
  config->sample_rate = uint32_t(values[10]);
  return true;
}

bool raop_buffer_alac_playable(const raop_alac_config& c) {
  return c.bit_depth == 16 && c.channels == 2 && c.sample_rate == 44100 && c.frame_length >= 1 &&
         c.frame_length <= kAlacMaxFrameLength;
}

raop_buffer_t* raop_buffer_init(const char* fmtp, const unsigned char* aes_key, const unsigned char* aes_iv,
                                int encryption_type, int codec) {
  if (codec != RAOP_CODEC_ALAC && codec != RAOP_CODEC_AAC_ELD) return nullptr;
  if (encryption_type != RAOP_ENCRYPTION_NONE && encryption_type != RAOP_ENCRYPTION_RSA &&
      encryption_type != RAOP_ENCRYPTION_FAIRPLAY) {
    std::fprintf(stderr, "Unknown encryption method! et=%d\n", encryption_type);
    return nullptr;
  }
  if (encryption_type != RAOP_ENCRYPTION_NONE && (!aes_key || !aes_iv)) return nullptr;

  raop_alac_config config{};
  if (codec == RAOP_CODEC_ALAC) {
    if (!raop_buffer_parse_alac_fmtp(fmtp, &config) || !raop_buffer_alac_playable(config)) return nullptr;
  } else {
    config.frame_length = 4096;
    config.bit_depth = 16;
    config.pb = 40;
    config.mb = 10;
    config.kb = 14;
    config.channels = 2;
    config.max_run = 255;
    config.sample_rate = 44100;
  }

  auto* buffer = new (std::nothrow) raop_buffer_t;
  if (!buffer) return nullptr;
  buffer->alac = config;
  buffer->codec = codec;
  buffer->encryption_type = encryption_type;
  if (aes_key) std::memcpy(buffer->aes_key, aes_key, 16);
  if (aes_iv) std::memcpy(buffer->aes_iv, aes_iv, 16);

  // Sizes in size_t: the numbers come from the sender.
  size_t capacity = size_t(config.frame_length) * config.channels * (config.bit_depth / 8);
  buffer->pcm_area_size = capacity * RAOP_BUFFER_SLOTS;
  buffer->pcm_area = static_cast<unsigned char*>(std::calloc(buffer->pcm_area_size, 1));
  if (!buffer->pcm_area) {
    delete buffer;
    return nullptr;
  }
  for (int i = 0; i < RAOP_BUFFER_SLOTS; ++i) {
    buffer->entries[i].pcm = buffer->pcm_area + size_t(i) * capacity;
    buffer->entries[i].capacity = capacity;
  }

  if (codec == RAOP_CODEC_ALAC) {
    buffer->alac_dec = alac_decoder_create(config.bit_depth, config.channels);
    if (buffer->alac_dec) {
      unsigned char record[kAlacConfigBytes];
      PutBe32(record, config.frame_length);
      record[4] = config.compatible_version;
      record[5] = config.bit_depth;
      record[6] = config.pb;
      record[7] = config.mb;
      record[8] = config.kb;
      record[9] = config.channels;
      PutBe16(record + 10, config.max_run);
      PutBe32(record + 12, config.max_frame_bytes);
      PutBe32(record + 16, config.avg_bit_rate);
      PutBe32(record + 20, config.sample_rate);
      alac_decoder_configure(buffer->alac_dec, record, sizeof record);
    }
    if (!buffer->alac_dec || !buffer->alac_dec->configured) {
      raop_buffer_destroy(buffer);
      return nullptr;
    }
  } else {
    buffer->aac_dec = aac_decoder_create();
    if (!buffer->aac_dec) {
      raop_buffer_destroy(buffer);
      return nullptr;
    }
  }
  return buffer;
}

void raop_buffer_destroy(raop_buffer_t* buffer) {
  if (!buffer) return;
  alac_decoder_free(buffer->alac_dec);
  aac_decoder_free(buffer->aac_dec);
  std::free(buffer->pcm_area);
  // The stream's key and IV must not outlive the stream in freed memory.
  SecureZeroMemory(buffer->aes_key, sizeof buffer->aes_key);
  SecureZeroMemory(buffer->aes_iv, sizeof buffer->aes_iv);
  delete buffer;
}

const raop_alac_config* raop_buffer_get_config(const raop_buffer_t* buffer) { return &buffer->alac; }

namespace {

// A released slot keeps neither its packet nor a resend mark: a stale mark would stop every
// later resend walk at this slot.
void ReleaseEntry(raop_buffer_entry& entry) {
  entry.filled = false;
  entry.resend_requested = false;
  entry.length = 0;
}

void ResetWindow(raop_buffer_t* buffer, uint16_t first) {
  for (auto& entry : buffer->entries) ReleaseEntry(entry);
  buffer->first_seqnum = first;
  buffer->last_seqnum = uint16_t(first - 1);
}

}  // namespace

int raop_buffer_queue(raop_buffer_t* buffer, const unsigned char* data, size_t length, bool use_seqnum) {
  if (length < 12 || length > RAOP_PACKET_MAX) return -1;
  ByteReader header(data, 12);
  const uint8_t flags = header.U8();
  const uint8_t type = header.U8();
  const uint16_t packet_seqnum = header.Be16();
  const uint32_t timestamp = header.Be32();
  const uint32_t ssrc = header.Be32();
  uint16_t seqnum = use_seqnum ? packet_seqnum : buffer->first_seqnum;

  if (!buffer->empty) {
    int16_t ahead = SeqDiff(seqnum, buffer->first_seqnum);
    if (ahead < 0) {
      // Far behind the window for several packets in a row: the sender restarted its count.
      if (ahead >= -RAOP_BUFFER_SLOTS || ++buffer->far_behind < kResyncAfter) return 0;
      ResetWindow(buffer, seqnum);
    }
  }
  buffer->far_behind = 0;
  if (SeqDiff(seqnum, buffer->first_seqnum) >= RAOP_BUFFER_SLOTS) ResetWindow(buffer, seqnum);

  raop_buffer_entry& entry = buffer->entries[seqnum % RAOP_BUFFER_SLOTS];
  if (entry.filled && entry.seqnum == seqnum) return 0;

  entry.flags = flags;
  entry.type = type;
  entry.seqnum = seqnum;
  entry.timestamp = timestamp;
  entry.ssrc = ssrc;
  entry.filled = true;
  entry.resend_requested = false;

  const unsigned char* payload = data + 12;
  size_t n = length - 12;
  size_t whole = n & ~size_t(15);
  if (whole != 0 && buffer->encryption_type != RAOP_ENCRYPTION_NONE) {
    // CBC restarts from the stream's IV in every packet.
    mycrypt::AES_CTX aes;
    mycrypt::AES_set_key(&aes, buffer->aes_key, buffer->aes_iv, mycrypt::AES_MODE_128);
    mycrypt::AES_convert_key(&aes);
    mycrypt::AES_cbc_decrypt(&aes, payload, buffer->staging, int(whole));
    // The context holds the key and its expanded schedule: none of it stays behind on the stack.
    SecureZeroMemory(&aes, sizeof aes);
  } else {
    std::memcpy(buffer->staging, payload, whole);
  }
  std::memcpy(buffer->staging + whole, payload + whole, n - whole);

  // The output capacity of one slot fits an int: at most 16,384 frames of 2 x 16 bits.
  int produced = int(entry.capacity);
  if (buffer->codec == RAOP_CODEC_AAC_ELD) {
    aac_decoder_decode(buffer->aac_dec, buffer->staging, int(n), entry.pcm, &produced);
    if (produced > 0) buffer->missing_aac_bytes = size_t(produced);
  } else if (buffer->codec == RAOP_CODEC_ALAC) {
    alac_decoder_decode(buffer->alac_dec, buffer->staging, n, entry.pcm, &produced);
  } else {
    ReleaseEntry(entry);
    return -3;
  }
  entry.length = produced > 0 ? size_t(produced) : 0;

  if (buffer->empty) {
    buffer->first_seqnum = seqnum;
    buffer->last_seqnum = seqnum;
    buffer->empty = false;
  } else if (SeqDiff(seqnum, buffer->last_seqnum) > 0) {
    buffer->last_seqnum = seqnum;
  }
  return 1;
}

const unsigned char* raop_buffer_dequeue(raop_buffer_t* buffer, size_t* length, bool no_resend) {
  if (buffer->empty) return nullptr;
  int16_t window = int16_t(SeqDiff(buffer->last_seqnum, buffer->first_seqnum) + 1);
  if (window <= 0) return nullptr;

  raop_buffer_entry& entry = buffer->entries[buffer->first_seqnum % RAOP_BUFFER_SLOTS];
  if (!no_resend && !entry.filled && window < RAOP_BUFFER_SLOTS) return nullptr;
  buffer->first_seqnum++;

  if (entry.filled) {
    *length = entry.length;
    ReleaseEntry(entry);
    return entry.pcm;
  }
  // Silence in place of the packet that never came.
  size_t silence = buffer->codec == RAOP_CODEC_AAC_ELD ? buffer->missing_aac_bytes : entry.capacity;
  if (silence > entry.capacity) silence = entry.capacity;
  std::memset(entry.pcm, 0, silence);
  ReleaseEntry(entry);
  *length = silence;
  return entry.pcm;
}

void raop_buffer_flush(raop_buffer_t* buffer, int next) {
  for (auto& entry : buffer->entries) ReleaseEntry(entry);
  if (next >= 0 && next < 65536) {
    buffer->first_seqnum = uint16_t(next);
    buffer->last_seqnum = uint16_t(next - 1);
  } else {
    buffer->empty = true;
  }
  buffer->far_behind = 0;
}

void raop_buffer_handle_resends(raop_buffer_t* buffer, raop_resend_cb_t resend_cb, void* context) {
  if (buffer->empty || SeqDiff(buffer->first_seqnum, buffer->last_seqnum) >= 0) return;
  uint16_t seqnum = buffer->first_seqnum;
  for (; SeqDiff(seqnum, buffer->last_seqnum) < 0; ++seqnum) {
    raop_buffer_entry& entry = buffer->entries[seqnum % RAOP_BUFFER_SLOTS];
    if (entry.filled || entry.resend_requested) break;
    entry.resend_requested = true;
  }
  uint16_t count = uint16_t(seqnum - buffer->first_seqnum);
  if (count > 0) resend_cb(context, buffer->first_seqnum, count);
}
