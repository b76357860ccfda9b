// The crypto library over OpenSSL 3 libcrypto.
//
// Hash and block-cipher contexts use libcrypto's fixed-size low-level structures, kept
// inside the caller's context, so nothing is allocated per context. Counter-mode bulk
// data goes through one cached EVP cipher per thread: mirrored video is decrypted here
// and EVP is the path that uses the processor's AES instructions.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "mycrypt/mycrypt.h"
#include "mycrypt/mycrypt_testing.h"
#include "win32/windows.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace mycrypt {
namespace {

static_assert(sizeof(::SHA512_CTX) <= sizeof(sha512_context::state));
static_assert(alignof(::SHA512_CTX) <= 8);
static_assert(sizeof(::MD5_CTX) <= sizeof(MD5_CTX::state));
static_assert(alignof(::MD5_CTX) <= 8);
static_assert(sizeof(::AES_KEY) <= sizeof(AES_KEY::schedule));
static_assert(alignof(::AES_KEY) <= 16);

std::atomic<bool> g_failRandom{false};
std::atomic<int> g_curveFailureCountdown{0};

// Whether this call is the one mycrypt_testing::FailCurve25519 named.
bool InjectedCurveFailure() {
  int k = g_curveFailureCountdown.load();
  while (k > 0) {
    if (g_curveFailureCountdown.compare_exchange_weak(k, k - 1)) return k == 1;
  }
  return false;
}

::SHA512_CTX* Sha(sha512_context* md) { return reinterpret_cast<::SHA512_CTX*>(md->state); }
::MD5_CTX* Md5(MD5_CTX* c) { return reinterpret_cast<::MD5_CTX*>(c->state); }
const ::AES_KEY* Schedule(const unsigned char* s) { return reinterpret_cast<const ::AES_KEY*>(s); }
::AES_KEY* Schedule(unsigned char* s) { return reinterpret_cast<::AES_KEY*>(s); }

void LogLine(const char* text) {
  std::fprintf(stderr, "mycrypt: %s\n", text);
  OutputDebugStringA(text);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Adds n to a 128-bit big-endian counter, carrying through all 16 bytes.
void AddToCounter(unsigned char counter[16], uint64_t n) {
  for (int i = 15; i >= 0 && n != 0; --i) {
    uint64_t sum = uint64_t(counter[i]) + (n & 0xFF);
    counter[i] = static_cast<unsigned char>(sum);
    n = (n >> 8) + (sum >> 8);
  }
}

// One AES-128-CTR EVP context per thread, kept so that a call neither allocates one nor
// looks the cipher up; it is keyed for each call and keyed with zeroes after it, which
// overwrites its key schedule: a stream key stays in no cache once its stream's cipher has
// been wiped.
class ThreadCtrCipher {
 public:
  ~ThreadCtrCipher() { EVP_CIPHER_CTX_free(ctx_); }

  // Encrypts whole blocks starting at counter; false when EVP cannot be used.
  bool Blocks(const unsigned char key[16], const unsigned char counter[16], const unsigned char* in,
              unsigned char* out, size_t bytes) {
    if (ctx_ == nullptr) {
      ctx_ = EVP_CIPHER_CTX_new();
      if (ctx_ == nullptr) return false;
      set_ = false;
    }
    bool done = EVP_EncryptInit_ex(ctx_, set_ ? nullptr : EVP_aes_128_ctr(), nullptr, key, counter) == 1;
    set_ = done;
    // EVP takes int lengths: feed it in whole-block pieces below INT_MAX.
    constexpr size_t kPiece = size_t(INT_MAX) & ~size_t(15);
    while (done && bytes > 0) {
      size_t piece = bytes < kPiece ? bytes : kPiece;
      int written = 0;
      done = EVP_EncryptUpdate(ctx_, out, &written, in, static_cast<int>(piece)) == 1 && size_t(written) == piece;
      in += piece;
      out += piece;
      bytes -= piece;
    }
    static const unsigned char kNoKey[16] = {};
    if (!set_ || EVP_EncryptInit_ex(ctx_, nullptr, nullptr, kNoKey, kNoKey) != 1) {
      // Not overwritten: the context goes, and its key schedule with it.
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    return done;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool set_ = false;  // the context has its cipher
};

thread_local ThreadCtrCipher t_ctr;

}  // namespace

// ---- SHA-512 ----------------------------------------------------------------------

int sha512_init(sha512_context* md) {
  if (md == nullptr) return 1;
  return ::SHA512_Init(Sha(md)) == 1 ? 0 : 1;
}

int sha512_update(sha512_context* md, const unsigned char* in, size_t inlen) {
  if (md == nullptr || (in == nullptr && inlen != 0)) return 1;
  return ::SHA512_Update(Sha(md), in, inlen) == 1 ? 0 : 1;
}

int sha512_final(sha512_context* md, unsigned char* out) {
  if (md == nullptr || out == nullptr) return 1;
  return ::SHA512_Final(out, Sha(md)) == 1 ? 0 : 1;
}

// ---- MD5 -------------------------------------------------------------------------

int MD5_Init(MD5_CTX* c) {
  if (c == nullptr) return 0;
  return ::MD5_Init(Md5(c));
}

int MD5_Update(MD5_CTX* c, const void* data, size_t len) {
  if (c == nullptr || (data == nullptr && len != 0)) return 0;
  return ::MD5_Update(Md5(c), data, len);
}

int MD5_Final(unsigned char* md, MD5_CTX* c) {
  if (md == nullptr || c == nullptr) return 0;
  return ::MD5_Final(md, Md5(c));
}

// ---- Ed25519 ---------------------------------------------------------------------

int ed25519_create_seed(unsigned char* seed) {
  if (g_failRandom.load() || RAND_bytes(seed, 32) != 1) {
    // Callers never check this result; going on would hand out a predictable key.
    LogLine("the system random source failed; ending the process");
    std::abort();
  }
  return 0;
}

void ed25519_create_keypair(unsigned char* public_key, unsigned char* private_key,
                            const unsigned char* seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key, &len) != 1 || len != 32) {
    LogLine("ed25519_create_keypair failed");
    std::memset(public_key, 0, 32);
    std::memset(private_key, 0, 64);
    return;
  }
  std::memmove(private_key, seed, 32);
  std::memcpy(private_key + 32, public_key, 32);
}

void ed25519_sign(unsigned char* signature, const unsigned char* message, size_t message_len,
                  const unsigned char* /*public_key: derived again from the seed*/,
                  const unsigned char* private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key, 32));
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 64;
  static const unsigned char kEmpty = 0;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &len, message_len ? message : &kEmpty, message_len) != 1 ||
      len != 64) {
    LogLine("ed25519_sign failed");
    std::memset(signature, 0, 64);
  }
}

int ed25519_verify(const unsigned char* signature, const unsigned char* message, size_t message_len,
                   const unsigned char* public_key) {
  if (signature == nullptr || public_key == nullptr || (message == nullptr && message_len != 0)) return 0;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32));
  MdCtx ctx(EVP_MD_CTX_new());
  static const unsigned char kEmpty = 0;
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return 0;
  // Only 1 means valid; 0 and negative errors both mean no.
  return EVP_DigestVerify(ctx.get(), signature, 64, message_len ? message : &kEmpty, message_len) == 1 ? 1 : 0;
}

// ---- X25519 ----------------------------------------------------------------------

int curve25519_donna(unsigned char* mypublic, const unsigned char* secret, const unsigned char* basepoint) {
  if (InjectedCurveFailure()) {
    std::memset(mypublic, 0, 32);
    return -1;
  }
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  size_t len = 32;
  if (mine && basepoint == nullptr) {
    if (EVP_PKEY_get_raw_public_key(mine.get(), mypublic, &len) == 1 && len == 32) return 0;
  } else if (mine) {
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, basepoint, 32));
    PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    // libcrypto refuses a result of all zeros (a small-order peer point): the
    // contributory check the pairing protocol needs.
    if (peer && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
        EVP_PKEY_derive(ctx.get(), mypublic, &len) == 1 && len == 32)
      return 0;
  }
  std::memset(mypublic, 0, 32);
  return -1;
}

// ---- AES-128 counter mode ----------------------------------------------------------

int AES_set_encrypt_key(const unsigned char* userKey, int bits, AES_KEY* key) {
  if (userKey == nullptr || key == nullptr) return -1;
  if (bits != 128) return -2;
  std::memmove(key->key, userKey, 16);
  key->bits = bits;
  return ::AES_set_encrypt_key(key->key, 128, Schedule(key->schedule)) == 0 ? 0 : -1;
}

void new_AES_ctr128_encrypt(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key,
                            unsigned char ivec[16], unsigned char ecount_buf[16], unsigned int* num) {
  unsigned int n = *num < 16 ? *num : 0;
  // The rest of the current keystream block.
  while (n != 0 && length != 0) {
    *out++ = *in++ ^ ecount_buf[n];
    n = (n + 1) & 15;
    --length;
  }
  // Whole blocks.
  size_t bulk = length & ~size_t(15);
  if (bulk != 0) {
    if (!t_ctr.Blocks(key->key, ivec, in, out, bulk)) {
      // Without EVP (no memory for its context) go block by block.
      for (size_t done = 0; done < bulk; done += 16) {
        unsigned char stream[16];
        ::AES_encrypt(ivec, stream, Schedule(key->schedule));
        AddToCounter(ivec, 1);
        for (int i = 0; i < 16; ++i) out[done + i] = in[done + i] ^ stream[i];
      }
    } else {
      AddToCounter(ivec, bulk / 16);
    }
    in += bulk;
    out += bulk;
    length -= bulk;
  }
  // A partial last block: its keystream stays for the next call.
  if (length != 0) {
    ::AES_encrypt(ivec, ecount_buf, Schedule(key->schedule));
    AddToCounter(ivec, 1);
    for (size_t i = 0; i < length; ++i) out[i] = in[i] ^ ecount_buf[i];
    n = static_cast<unsigned int>(length);
  }
  *num = n;
}

// ---- AES-128 CBC -------------------------------------------------------------------

void AES_set_key(AES_CTX* ctx, const uint8_t* key, const uint8_t* iv, AES_MODE /*mode: only 128*/) {
  std::memmove(ctx->key, key, 16);
  std::memmove(ctx->iv, iv, 16);
  ctx->decrypt = 0;
  ::AES_set_encrypt_key(ctx->key, 128, Schedule(ctx->schedule));
}

void AES_convert_key(AES_CTX* ctx) {
  ::AES_set_decrypt_key(ctx->key, 128, Schedule(ctx->schedule));
  ctx->decrypt = 1;
}

void AES_cbc_decrypt(AES_CTX* ctx, const uint8_t* msg, uint8_t* out, int length) {
  if (length <= 0) return;
  if (!ctx->decrypt) AES_convert_key(ctx);
  size_t whole = size_t(length) & ~size_t(15);
  if (whole != 0) ::AES_cbc_encrypt(msg, out, whole, Schedule(ctx->schedule), ctx->iv, AES_DECRYPT);
}

// ---- Base64 ------------------------------------------------------------------------

struct base64_t {
  int unused;
};

base64_t* base64_init(const char* alphabet, int withoutPadding, int lineLength) {
  if (alphabet != nullptr || withoutPadding != 0 || lineLength != 0) return nullptr;
  return new (std::nothrow) base64_t{0};
}

int base64_encode(base64_t* base64, char* dst, const unsigned char* src, int srclen) {
  if (base64 == nullptr || dst == nullptr || srclen < 0 || (src == nullptr && srclen != 0)) return -1;
  if (srclen > INT_MAX / 4 * 3) return -1;  // the text's length would not fit the result
  if (srclen == 0) {
    dst[0] = '\0';
    return 0;
  }
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dst), src, srclen);
}

void base64_destroy(base64_t* base64) { delete base64; }

}  // namespace mycrypt

namespace mycrypt_testing {
void FailRandomSource(bool fail) { mycrypt::g_failRandom.store(fail); }
void FailCurve25519(int k) { mycrypt::g_curveFailureCountdown.store(k > 0 ? k : 0); }
}  // namespace mycrypt_testing
