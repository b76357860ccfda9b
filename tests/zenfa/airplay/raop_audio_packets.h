// RTP audio packets as a RAOP sender makes them, for the audio buffer and receiver tests:
// a 12-byte RTP header and a payload whose whole 16-byte blocks are AES-128-CBC encrypted
// (OpenSSL, restarted from the stream's IV in every packet) and whose tail stays plain.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace raop_packets {

using Bytes = std::vector<uint8_t>;

struct Key {
  uint8_t key[16];
  uint8_t iv[16];
};

inline Key TestKey() {
  Key k;
  for (int i = 0; i < 16; ++i) {
    k.key[i] = uint8_t(0x10 + i * 7);
    k.iv[i] = uint8_t(0xA0 ^ (i * 13));
  }
  return k;
}

inline Bytes EncryptWholeBlocks(const Bytes& payload, const Key& k) {
  Bytes out = payload;
  size_t whole = payload.size() & ~size_t(15);
  if (whole == 0) return out;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.key, k.iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, payload.data(), int(whole));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One RTP packet (version 2, payload type 96) around the payload; encrypted when key is set.
inline Bytes Rtp(uint16_t seq, const Bytes& payload, const Key* key = nullptr, uint32_t timestamp = 0,
                 uint8_t marker_type = 0x60) {
  Bytes p = {0x80, marker_type, uint8_t(seq >> 8), uint8_t(seq),
             uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp),
             0x12, 0x34, 0x56, 0x78};
  Bytes body = key ? EncryptWholeBlocks(payload, *key) : payload;
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A verbatim (uncompressed) ALAC stereo 16-bit frame of the given interleaved samples; its
// decoder must be configured with a frame length of samples.size() / 2. Padded to `bytes`
// when that is longer.
inline Bytes VerbatimAlac(const std::vector<int16_t>& samples, size_t bytes = 0) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      acc = acc << 1 | ((value >> i) & 1);
      if (++bits == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        bits = 0;
      }
    }
  };
  put(1, 3);   // channel pair element
  put(0, 4);   // instance
  put(0, 12);  // unused
  put(0, 1);   // no sample count: the configured frame length
  put(0, 2);   // no extra bytes
  put(1, 1);   // verbatim
  for (int16_t s : samples) put(uint16_t(s), 16);
  put(7, 3);  // end of frame
  if (bits) out.push_back(uint8_t(acc << (8 - bits)));
  while (out.size() < bytes) out.push_back(0);
  return out;
}

}  // namespace raop_packets
