#include "zenfa/airplay/pairing.h"

#include "zenfa/airplay/dnssd.h"
#include "bytes/ByteReader.h"
#include "win32/windows.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

const char kAesKeyLabel[] = "Pair-Verify-AES-Key";
const char kAesIvLabel[] = "Pair-Verify-AES-IV";

// The parts of a pair-verify body: a type byte, three bytes nobody reads, then the
// sender's curve and signing keys (step 1) or its encrypted signature (step 2).
struct VerifyBody {
  uint8_t type = 0;
  std::span<const uint8_t> curveKey, signingKey, signature;
  bool complete = false;
};

VerifyBody ReadVerifyBody(const unsigned char* body, size_t length) {
  ByteReader reader(body, length);
  VerifyBody parts;
  parts.type = reader.U8();
  reader.Skip(3);
  if (parts.type == 1) {
    parts.curveKey = reader.Bytes(32);
    parts.signingKey = reader.Bytes(32);
  } else {
    parts.signature = reader.Bytes(64);
  }
  parts.complete = reader.Ok();
  return parts;
}

// Wipes the secrets of a step 1 when it leaves, whichever way.
struct Step1Secrets {
  unsigned char secret[32];
  unsigned char shared[32];
  unsigned char digest[64];
  ~Step1Secrets() { SecureZeroMemory(this, sizeof *this); }
};

bool VerifyStep1(pairing_state* state, const VerifyBody& body, unsigned char reply[PAIRING_REPLY_SIZE]) {
  // Everything is computed aside first, so a refused key leaves the state as it was.
  Step1Secrets keys;
  unsigned char* secret = keys.secret;
  unsigned char* shared = keys.shared;
  unsigned char ownPublic[32];
  unsigned char peerCurve[32];
  std::memcpy(peerCurve, body.curveKey.data(), 32);
  mycrypt::ed25519_create_seed(secret);
  // A public value that could not be computed must never be sent or signed.
  if (mycrypt::curve25519_donna(ownPublic, secret, nullptr) != 0) return false;
  if (mycrypt::curve25519_donna(shared, secret, peerCurve) != 0) return false;

  std::memcpy(state->peer_curve_public, peerCurve, 32);
  std::memcpy(state->peer_ed_public, body.signingKey.data(), 32);
  std::memcpy(state->own_curve_secret, secret, 32);
  std::memcpy(state->own_curve_public, ownPublic, 32);
  std::memcpy(state->shared_secret, shared, 32);
  // The device keys may have been replaced by a new reception since pair-setup, and a
  // sender may pair-setup on another connection than this one.
  dnssd_copy_device_keys(state->own_ed_public, state->own_ed_private);

  unsigned char message[64];
  std::memcpy(message, state->own_curve_public, 32);
  std::memcpy(message + 32, state->peer_curve_public, 32);
  unsigned char signature[64];
  mycrypt::ed25519_sign(signature, message, sizeof message, state->own_ed_public, state->own_ed_private);

  unsigned char* digest = keys.digest;
  sha512_concat(reinterpret_cast<const unsigned char*>(kAesKeyLabel), sizeof kAesKeyLabel - 1, shared, 32, digest);
  mycrypt::AES_set_encrypt_key(digest, 128, &state->aes_key);
  sha512_concat(reinterpret_cast<const unsigned char*>(kAesIvLabel), sizeof kAesIvLabel - 1, shared, 32, digest);
  std::memcpy(state->aes_counter, digest, 16);
  std::memset(state->aes_stream_block, 0, 16);
  state->aes_position = 0;
  mycrypt::new_AES_ctr128_encrypt(signature, signature, 64, &state->aes_key, state->aes_counter,
                                  state->aes_stream_block, &state->aes_position);
  std::memcpy(reply, state->own_curve_public, 32);
  std::memcpy(reply + 32, signature, 64);
  state->status = PAIRING_STARTED;
  return true;
}

bool VerifyStep2(pairing_state* state, const VerifyBody& body) {
  // Without a step 1 there is no key stream to decrypt with: nothing can verify.
  if (state->status == PAIRING_NOT_STARTED) return false;
  unsigned char signature[64];
  mycrypt::new_AES_ctr128_encrypt(body.signature.data(), signature, 64, &state->aes_key, state->aes_counter,
                                  state->aes_stream_block, &state->aes_position);
  unsigned char message[64];
  std::memcpy(message, state->peer_curve_public, 32);
  std::memcpy(message + 32, state->own_curve_public, 32);
  return mycrypt::ed25519_verify(signature, message, sizeof message, state->peer_ed_public) != 0;
}

}  // namespace

void pairing_setup(pairing_state* state, const unsigned char* body, size_t length, unsigned char reply[32]) {
  dnssd_copy_device_keys(state->own_ed_public, state->own_ed_private);
  if (body && length == 32) std::memcpy(state->peer_ed_public, body, 32);
  std::memcpy(reply, state->own_ed_public, 32);
}

pairing_result pairing_verify(pairing_state* state, const unsigned char* body, size_t length,
                              unsigned char reply[PAIRING_REPLY_SIZE], size_t* reply_length) {
  *reply_length = 0;
  const VerifyBody parts = ReadVerifyBody(body, length);
  if (!parts.complete) return PAIRING_REFUSED;
  if (parts.type == 1) {
    if (!VerifyStep1(state, parts, reply)) return PAIRING_REFUSED;
    *reply_length = PAIRING_REPLY_SIZE;
    return PAIRING_OK;
  }
  if (VerifyStep2(state, parts)) {
    state->status = PAIRING_VERIFIED;
    return PAIRING_OK;
  }
  // The secret of a sender that could not prove its key must not reach a stream key.
  std::memset(state->shared_secret, 0, sizeof state->shared_secret);
  state->status = PAIRING_FAILED;
  return PAIRING_BAD_SIGNATURE;
}

void pairing_end(pairing_state* state) { SecureZeroMemory(state, sizeof *state); }

bool pairing_failed(const pairing_state* state) { return state->status == PAIRING_FAILED; }

const unsigned char* pairing_shared_secret(const pairing_state* state) { return state->shared_secret; }

void sha512_concat(const unsigned char* a, size_t a_length, const unsigned char* b, size_t b_length,
                   unsigned char out[64]) {
  mycrypt::sha512_context context;
  mycrypt::sha512_init(&context);
  mycrypt::sha512_update(&context, a, a_length);
  mycrypt::sha512_update(&context, b, b_length);
  mycrypt::sha512_final(&context, out);
  // The context keeps the digest's state and the last block of what it hashed (keys).
  SecureZeroMemory(&context, sizeof context);
}

void sha512_concat_first16(const unsigned char* a, size_t a_length, const unsigned char* b, size_t b_length,
                           unsigned char out[16]) {
  unsigned char digest[64];
  sha512_concat(a, a_length, b, b_length, digest);
  std::memcpy(out, digest, 16);
  SecureZeroMemory(digest, sizeof digest);
}

void stream_key_derive(const char* key_text, const char* iv_text, const unsigned char base_key[16],
                       unsigned char out_key[64], unsigned char out_iv[64]) {
  sha512_concat(reinterpret_cast<const unsigned char*>(key_text), std::strlen(key_text), base_key, 16, out_key);
  sha512_concat(reinterpret_cast<const unsigned char*>(iv_text), std::strlen(iv_text), base_key, 16, out_iv);
}

void mirroring_stream_keys(uint64_t connection_id, const unsigned char base_key[16], unsigned char key[16],
                           unsigned char iv[16]) {
  char keyText[48];
  char ivText[48];
  std::snprintf(keyText, sizeof keyText, "AirPlayStreamKey%" PRIu64, connection_id);
  std::snprintf(ivText, sizeof ivText, "AirPlayStreamIV%" PRIu64, connection_id);
  unsigned char fullKey[64];
  unsigned char fullIv[64];
  stream_key_derive(keyText, ivText, base_key, fullKey, fullIv);
  std::memcpy(key, fullKey, 16);
  std::memcpy(iv, fullIv, 16);
  SecureZeroMemory(fullKey, sizeof fullKey);
  SecureZeroMemory(fullIv, sizeof fullIv);
}
