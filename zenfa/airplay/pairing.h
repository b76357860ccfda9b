// Pairing of a sender with the receiver: "/pair-setup" (the sender learns the device's
// Ed25519 public key) and the two "/pair-verify" steps (an X25519 key agreement whose
// shared secret later goes into the stream keys, each side signing both curve keys), and
// the SHA-512 derivations of the stream keys.
//
// One pairing_state per connection, embedded in the connection record and zeroed with it
// (all zeros is the "no pairing yet" state). It holds secrets (the X25519 secret, a copy
// of the device's private key): pairing_end wipes them when the connection ends. Only the
// thread serving that connection touches it, so it has no lock; two senders pairing at the
// same time never see each other's keys.
//
// Use from a request handler (RAOP "/pair-setup" and "/pair-verify", AirPlay
// "/pair-verify"):
//   unsigned char reply[PAIRING_REPLY_SIZE]; size_t reply_length;
//   switch (pairing_verify(&conn->pairing, body, body_length, reply, &reply_length)) {
//     case PAIRING_OK:          200, reply_length bytes of reply (0 after step 2)
//     case PAIRING_BAD_SIGNATURE: 200 without body plus "Connection: close"; the
//                               connection stays open (the sender closes it)
//     case PAIRING_REFUSED:     400; nothing was changed
//   }
// Both 200 answers carry "Content-Type: application/octet-stream".
// Before SETUP: pairing_failed(&conn->pairing) refuses the stream; otherwise
// pairing_shared_secret gives the secret to mix into the keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mycrypt/mycrypt.h"

#define PAIRING_REPLY_SIZE 96
// Bytes a pair-verify body must hold: a type byte, three unread bytes, then 64 bytes of
// keys (step 1) or of the encrypted signature (step 2).
#define PAIRING_VERIFY_BODY_SIZE 68

enum pairing_result {
  PAIRING_OK = 0,
  PAIRING_BAD_SIGNATURE = 1,
  PAIRING_REFUSED = 2,
};

enum pairing_verify_status : uint8_t {
  PAIRING_NOT_STARTED = 0,  // no pair-verify on this connection (senders that never pair)
  PAIRING_STARTED = 1,      // step 1 answered, step 2 not yet seen
  PAIRING_VERIFIED = 2,     // step 2's signature verified
  PAIRING_FAILED = 3,       // step 2's signature did not verify; secret cleared
};

struct pairing_state {
  unsigned char own_curve_public[32];
  unsigned char own_curve_secret[32];
  unsigned char shared_secret[32];
  unsigned char peer_curve_public[32];
  unsigned char own_ed_public[32];
  unsigned char own_ed_private[64];
  unsigned char peer_ed_public[32];
  // AES-128-CTR of the exchange: step 2 continues the key stream where step 1 stopped.
  mycrypt::AES_KEY aes_key;
  unsigned char aes_counter[16];
  unsigned char aes_stream_block[16];
  unsigned int aes_position;
  pairing_verify_status status;
};

// Pair-setup: copies the device key pair into the state; a body of exactly 32 bytes is
// kept as the sender's Ed25519 public key (any other body keeps the earlier one). Writes
// the 32-byte device public key to reply.
void pairing_setup(pairing_state* state, const unsigned char* body, size_t length, unsigned char reply[32]);

// One pair-verify step, chosen by the body's first byte (1: step 1, else step 2). Step 1
// answers 96 bytes: the receiver's X25519 public key and the encrypted signature of
// (receiver key || sender key). Step 2 checks the sender's signature of (sender key ||
// receiver key) and answers no body. PAIRING_REFUSED for a body shorter than 68 bytes or
// a sender curve key of small order (the shared secret would be all zeros).
pairing_result pairing_verify(pairing_state* state, const unsigned char* body, size_t length,
                              unsigned char reply[PAIRING_REPLY_SIZE], size_t* reply_length);

// Wipes the whole state (back to "no pairing yet"); the connection's close calls it.
void pairing_end(pairing_state* state);

// True when the connection's pair-verify ended with a signature that did not verify.
bool pairing_failed(const pairing_state* state);
// The 32-byte shared secret of the connection's last step 1 (zeros when none, or after a
// failed step 2).
const unsigned char* pairing_shared_secret(const pairing_state* state);

// SHA-512 of a followed by b. The hash's working state is wiped; the caller wipes `out`
// when it holds a key.
void sha512_concat(const unsigned char* a, size_t a_length, const unsigned char* b, size_t b_length,
                   unsigned char out[64]);
// The first 16 bytes of sha512_concat (a stream or session key); nothing else of the
// digest stays behind.
void sha512_concat_first16(const unsigned char* a, size_t a_length, const unsigned char* b, size_t b_length,
                           unsigned char out[16]);
// out_key = SHA-512(key_text || base_key), out_iv = SHA-512(iv_text || base_key), the
// texts without their terminators; callers use the first 16 bytes of each.
void stream_key_derive(const char* key_text, const char* iv_text, const unsigned char base_key[16],
                       unsigned char out_key[64], unsigned char out_iv[64]);
// The mirroring stream's key and IV for a stream connection id: the first 16 bytes of
// stream_key_derive with "AirPlayStreamKey<id>" and "AirPlayStreamIV<id>" (decimal, no
// leading zeros) over the base key.
void mirroring_stream_keys(uint64_t connection_id, const unsigned char base_key[16], unsigned char key[16],
                           unsigned char iv[16]);
