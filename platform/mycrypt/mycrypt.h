// The crypto library of the receiver stack ("mycrypt.dll"): SHA-512, MD5, Ed25519,
// X25519, AES-128 in counter and CBC mode, Base64.
//
// Everything lives in namespace mycrypt. Some names (MD5_Init, AES_set_encrypt_key,
// MD5_CTX, AES_KEY) are also libcrypto's; as C++ names in a namespace they never
// interpose on libcrypto's C symbols, which other code in the same process (FFmpeg,
// GStreamer, GLib's TLS) relies on.
//
// Contexts are owned by the caller (on its stack or in its records) and hold no heap
// memory, so a context that is dropped half-way leaks nothing. Every function may be
// called from any thread; a context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mycrypt {

// ---- SHA-512 ----------------------------------------------------------------------
struct sha512_context {
  alignas(8) unsigned char state[256];
};
// Each returns 0 on success, 1 for a null argument.
int sha512_init(sha512_context* md);
int sha512_update(sha512_context* md, const unsigned char* in, size_t inlen);
int sha512_final(sha512_context* md, unsigned char* out);  // 64 bytes

// ---- MD5 ----------------------------------------------------------------------------
struct MD5_CTX {
  alignas(8) unsigned char state[128];
};
// Each returns 1 on success, 0 for a null argument.
int MD5_Init(MD5_CTX* c);
int MD5_Update(MD5_CTX* c, const void* data, size_t len);
int MD5_Final(unsigned char* md, MD5_CTX* c);  // 16 bytes

// ---- Ed25519 --------------------------------------------------------------------------
// 32 bytes from the system's random source; returns 0. When that source fails the
// process is ended with a logged line: keys made from a predictable seed would let
// anyone pair with the receiver, and the callers never look at this result.
int ed25519_create_seed(unsigned char* seed);
// The private key is 64 bytes: the 32-byte seed followed by the 32-byte public key.
void ed25519_create_keypair(unsigned char* public_key, unsigned char* private_key,
                            const unsigned char* seed);
void ed25519_sign(unsigned char* signature, const unsigned char* message, size_t message_len,
                  const unsigned char* public_key, const unsigned char* private_key);
// 1 when the signature is valid for the message and key; 0 otherwise (including a
// malformed key or signature).
int ed25519_verify(const unsigned char* signature, const unsigned char* message,
                   size_t message_len, const unsigned char* public_key);

// ---- X25519 -----------------------------------------------------------------------------
// mypublic = X25519(secret, basepoint); a null basepoint means the standard base point
// 9, so the result is the secret's public value. Returns 0; -1 when the peer's point
// has small order (the shared value would be all zeros), in which case mypublic is
// zero-filled too.
int curve25519_donna(unsigned char* mypublic, const unsigned char* secret,
                     const unsigned char* basepoint);

// ---- AES-128 counter mode ---------------------------------------------------------------
struct AES_KEY {
  unsigned char key[16];
  int bits;
  alignas(16) unsigned char schedule[256];  // the expanded encryption key
};
// Returns 0; -1 for a null argument; -2 when bits is not 128.
int AES_set_encrypt_key(const unsigned char* userKey, int bits, AES_KEY* key);
// Encrypts (or decrypts: the same operation) length bytes; in and out may be the same
// buffer. ivec is the next counter block, ecount_buf the current keystream block and
// *num how many of its bytes are used (0 to 15). All three advance in place, so
// consecutive calls continue one keystream; the counter is a full 128-bit big-endian
// number.
void new_AES_ctr128_encrypt(const unsigned char* in, unsigned char* out, size_t length,
                            const AES_KEY* key, unsigned char ivec[16],
                            unsigned char ecount_buf[16], unsigned int* num);

// ---- AES-128 CBC --------------------------------------------------------------------------
enum AES_MODE { AES_MODE_128 = 0 };
struct AES_CTX {
  unsigned char key[16];
  unsigned char iv[16];  // the chaining value: the last ciphertext block seen
  int decrypt;           // the schedule is for decryption (AES_convert_key)
  alignas(16) unsigned char schedule[256];
};
void AES_set_key(AES_CTX* ctx, const uint8_t* key, const uint8_t* iv, AES_MODE mode);
void AES_convert_key(AES_CTX* ctx);
// Decrypts the whole 16-byte blocks of length (a trailing partial block is left
// untouched in out); in and out may be the same buffer. The chaining value carries over
// to the next call.
void AES_cbc_decrypt(AES_CTX* ctx, const uint8_t* msg, uint8_t* out, int length);

// ---- Base64 ---------------------------------------------------------------------------------
struct base64_t;
// The standard alphabet with "=" padding and no line breaks; the system passes three
// zero arguments and no other encoder exists, so anything else gives null.
base64_t* base64_init(const char* alphabet, int withoutPadding, int lineLength);
// Writes the text and a terminating zero to dst (room for 4 * ceil(srclen / 3) + 1
// characters); returns the text's length, or -1 for a bad argument.
int base64_encode(base64_t* base64, char* dst, const unsigned char* src, int srclen);
void base64_destroy(base64_t* base64);

}  // namespace mycrypt
