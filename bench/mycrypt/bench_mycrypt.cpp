// AES-128 counter mode of the crypto layer against libcrypto's EVP aes-128-ctr and a
// plain memcpy, on the buffer sizes of mirrored video. Goal: within 1.5x of EVP.
#include "../ratio.h"
#include "mycrypt/mycrypt.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

// One fixed 128-bit key used by both AES benchmarks, so mycrypt and EVP each expand the same key.
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void BM_MycryptCtr(benchmark::State& state) {
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x5A);
  mycrypt::AES_KEY key;
  mycrypt::AES_set_encrypt_key(kKey, 128, &key);
  // The counter block, the keystream block and the offset live outside the loop, so whatever the
  // call writes back into them carries into the next iteration.
  unsigned char iv[16] = {}, ecount[16] = {};
  unsigned int num = 0;
  for (auto _ : state) {
    // Encrypts in place, so each iteration's ciphertext is the next one's plaintext; the contents
    // do not affect the timing.
    mycrypt::new_AES_ctr128_encrypt(buf.data(), buf.data(), buf.size(), &key, iv, ecount, &num);
    benchmark::DoNotOptimize(buf.data());
  }
  // Throughput is iterations times buffer size: for example, 1000 iterations of the 1048576-byte
  // case report 1048576000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_EvpCtr(benchmark::State& state) {
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, iv);
  for (auto _ : state) {
    int n = 0;
    // EVP takes an int length; both sizes, at most 1 << 20, fit.
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), int(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  // Two separate buffers, because memcpy must not copy between overlapping regions.
  std::vector<unsigned char> a(static_cast<size_t>(state.range(0)), 0x5A), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// 64 << 10 is 65536 bytes and 1 << 20 is 1048576 bytes.
BENCHMARK(BM_MycryptCtr)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_EvpCtr)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  // Each pair prints, for example, BM_MycryptCtr/65536 divided by BM_EvpCtr/65536; the memcpy pair
  // shows how far the cipher is from a bare copy.
  return lumora_bench::RunWithRatios(argc, argv, {{"BM_MycryptCtr", "BM_EvpCtr"}, {"BM_MycryptCtr", "BM_Memcpy"}});
}
