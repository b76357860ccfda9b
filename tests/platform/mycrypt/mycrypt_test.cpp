// The crypto layer against published vectors: RFC 8032 (Ed25519), RFC 7748 (X25519),
// NIST SP 800-38A (AES-128 CTR and CBC), FIPS 180-4 (SHA-512), RFC 1321 (MD5),
// RFC 4648 (Base64). Counter-mode state carried across calls is checked against one
// call and against a block-by-block reference made with libcrypto's ECB mode.
#include "common/hex.h"
#include "mycrypt/mycrypt.h"
#include "mycrypt/mycrypt_testing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

using namespace mycrypt;

namespace {

using test_hex::BytesOfHex;
using test_hex::HexOf;

// AES-128 key and four-block plaintext from NIST SP 800-38A, shared by the CTR and CBC tests
// below; the CBC test compares its decryption against kNistPlain as hex text.
const char* kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// ---- hashes -------------------------------------------------------------------------

TEST(Sha512, Fips180Vectors) {
  // The message is a std::string so that the million-'a' case can be built in place; each digest
  // is compared as hex text with HexOf's output.
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto& c : cases) {
    // Whole, then in uneven pieces: the context carries the state between updates.
    for (size_t piece : {c.message.size() + 1, size_t(1), size_t(127), size_t(129)}) {
      sha512_context ctx;
      ASSERT_EQ(sha512_init(&ctx), 0);
      // For the empty message the loop never runs, so sha512_final is called straight after
      // sha512_init with no update at all.
      for (size_t at = 0; at < c.message.size(); at += piece) {
        // Only the last piece can be shorter than piece. For example, 112 bytes in pieces of 127
        // give one update of 112.
        size_t n = std::min(piece, c.message.size() - at);
        ASSERT_EQ(sha512_update(&ctx, reinterpret_cast<const unsigned char*>(c.message.data()) + at, n), 0);
      }
      unsigned char out[64];
      ASSERT_EQ(sha512_final(&ctx, out), 0);
      EXPECT_EQ(HexOf(out, 64), c.digest) << c.message.substr(0, 20) << " piece " << piece;
    }
  }
}

// MD5 uses the OpenSSL-style calls, which return 1 on success; the sha512_* calls above return 0.
TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    MD5_CTX ctx;
    ASSERT_EQ(MD5_Init(&ctx), 1);
    std::string m = c.message;
    // The message is fed in two halves. The empty message gives two zero-length updates, and "a"
    // gives updates of 0 and then 1 byte.
    size_t half = m.size() / 2;
    MD5_Update(&ctx, m.data(), half);
    MD5_Update(&ctx, m.data() + half, m.size() - half);
    unsigned char out[16];
    ASSERT_EQ(MD5_Final(out, &ctx), 1);
    EXPECT_EQ(HexOf(out, 16), c.digest) << c.message;
  }
}

// ---- Ed25519 ------------------------------------------------------------------------

struct Ed25519Vector {
  const char* name;
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
};
// Messages and keys are hex. The last message is 64 bytes long and equals the SHA-512 digest of
// "abc" from the hash test above.
const Ed25519Vector kEd25519[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032KeyPairsAndSignatures) {
  for (const auto& v : kEd25519) {
    // TEST 1 has an empty message, so it signs and verifies zero bytes.
    auto seed = BytesOfHex(v.secret), msg = BytesOfHex(v.message);
    unsigned char pub[32], priv[64], sig[64];
    // The key pair is derived from the given seed rather than from fresh randomness, so the
    // outputs are fixed and can be compared with the vector.
    ed25519_create_keypair(pub, priv, seed.data());
    EXPECT_EQ(HexOf(pub, 32), v.publicKey) << v.name;
    EXPECT_EQ(HexOf(priv, 32), v.secret) << v.name;  // seed, then public key
    EXPECT_EQ(HexOf(priv + 32, 32), v.publicKey) << v.name;
    // Ed25519 signing uses no random input, so the signature must match the published bytes
    // exactly.
    ed25519_sign(sig, msg.data(), msg.size(), pub, priv);
    EXPECT_EQ(HexOf(sig, 64), v.signature) << v.name;
    EXPECT_EQ(ed25519_verify(sig, msg.data(), msg.size(), pub), 1) << v.name;
  }
}

TEST(Ed25519, VerifyIsOneOnlyForAValidSignature) {
  // TEST 3's message is two bytes long, so flip(msg, 1) stays in range.
  const auto& v = kEd25519[2];
  auto pub = BytesOfHex(v.publicKey), msg = BytesOfHex(v.message), sig = BytesOfHex(v.signature);
  struct Case {
    const char* what;
    std::vector<unsigned char> sig, msg, pub;
  };
  // flip takes its vector by value and returns the changed copy with the lowest bit of byte i
  // inverted, so sig, msg and pub stay intact for the other cases.
  auto flip = [](std::vector<unsigned char> b, size_t i) { b[i] ^= 1; return b; };
  std::vector<unsigned char> bigS = sig;  // S replaced by S + L: not canonical
  std::vector<unsigned char> notOnCurve(32, 0xFF);
  // Setting the top four bits of the last byte makes S, the signature's second 32 bytes, far
  // larger than the group order.
  bigS[63] |= 0xF0;
  // Byte 0 lies in R (the first 32 signature bytes) and byte 40 lies in S. Each case changes
  // exactly one input from the valid TEST 3 triple.
  Case cases[] = {
      {"flipped R", flip(sig, 0), msg, pub},
      {"flipped S", flip(sig, 40), msg, pub},
      {"S out of range", bigS, msg, pub},
      {"other message", sig, flip(msg, 1), pub},
      {"other key", sig, msg, BytesOfHex(kEd25519[0].publicKey)},
      {"key that decodes to no point", sig, msg, notOnCurve},
  };
  // Every case must give 0. The valid triple gives 1 in the test above.
  for (const auto& c : cases) EXPECT_EQ(ed25519_verify(c.sig.data(), c.msg.data(), c.msg.size(), c.pub.data()), 0) << c.what;
}

// Two seeds in a row must differ. The death test then needs the process to exit with the given
// message on stderr when the random source fails.
TEST(Ed25519, SeedsAreFreshAndAFailingSourceEndsTheProcess) {
  unsigned char a[32], b[32];
  EXPECT_EQ(ed25519_create_seed(a), 0);
  EXPECT_EQ(ed25519_create_seed(b), 0);
  EXPECT_NE(HexOf(a, 32), HexOf(b, 32));
  // The threadsafe style runs the death statement in a freshly re-executed copy of the test binary
  // instead of a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // FailRandomSource is called inside the death statement, so only the child process loses its
  // random source and later tests in this process keep a working one.
  EXPECT_DEATH(
      {
        mycrypt_testing::FailRandomSource(true);
        ed25519_create_seed(a);
      },
      "random source failed");
}

// ---- X25519 -------------------------------------------------------------------------

TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;  // null: the standard base point
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",  // top bit set: ignored
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: both public keys from a null base point, then the shared secret both ways.
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb", nullptr,
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb", nullptr,
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto k = BytesOfHex(c.scalar);
    // For a null u the vector stays empty and nullptr is passed below, which selects the base
    // point.
    std::vector<unsigned char> u = c.u ? BytesOfHex(c.u) : std::vector<unsigned char>();
    unsigned char out[32];
    // 0 means success; the small-order test below shows that -1 means refusal.
    EXPECT_EQ(curve25519_donna(out, k.data(), c.u ? u.data() : nullptr), 0);
    EXPECT_EQ(HexOf(out, 32), c.out) << c.scalar;
  }
}

// RFC 7748's iteration: k and u both start as 9 followed by 31 zero bytes. Each round computes r =
// X25519(k, u), moves the old k into u, and makes r the new k.
TEST(X25519, Rfc7748IteratedThousandTimes) {
  std::vector<unsigned char> k(32, 0), u(32, 0);
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    unsigned char r[32];
    ASSERT_EQ(curve25519_donna(r, k.data(), u.data()), 0);
    // u must take the old k before k is overwritten by r, or both would hold r.
    u = k;
    k.assign(r, r + 32);
    if (i == 1) EXPECT_EQ(HexOf(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  }
  EXPECT_EQ(HexOf(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Each peer point makes the function return -1 and write 32 zero bytes.
TEST(X25519, SmallOrderPeerPointIsRefusedWithZeroOutput) {
  auto secret = BytesOfHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  std::vector<unsigned char> zero(32, 0), one(32, 0);
  one[0] = 1;
  // A point of order 8 (RFC 7748's list of low-order points).
  auto order8 = BytesOfHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  for (const auto* point : {&zero, &one, &order8}) {
    unsigned char out[32];
    // The output is filled with 0xAA first, so the all-zero check proves that the function wrote
    // zeros and did not just leave the buffer alone.
    std::fill(out, out + 32, 0xAA);
    EXPECT_EQ(curve25519_donna(out, secret.data(), point->data()), -1) << HexOf(*point);
    EXPECT_EQ(HexOf(out, 32), std::string(64, '0'));
  }
}

// ---- AES-128 counter mode ----------------------------------------------------------------

// Block-by-block reference: E(counter) by libcrypto's ECB, counter incremented as a
// 128-bit big-endian number.
std::vector<unsigned char> ReferenceCtr(const std::vector<unsigned char>& key, std::vector<unsigned char> counter,
                                        const std::vector<unsigned char>& in) {
  // counter is taken by value, so the caller's counter is left unchanged while this copy advances.
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // Padding is off and no final call is made. Each 16-byte update returns one encrypted counter
  // block in stream.
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  std::vector<unsigned char> out(in.size());
  for (size_t at = 0; at < in.size(); at += 16) {
    unsigned char stream[16];
    int n = 0;
    EVP_EncryptUpdate(ecb, stream, &n, counter.data(), 16);
    // In a partial last block only the first in.size() - at keystream bytes are used.
    for (size_t i = 0; i < 16 && at + i < in.size(); ++i) out[at + i] = in[at + i] ^ stream[i];
    // Adds one to the last byte and carries leftward while a byte wraps to 0. For example,
    // ...07ffff becomes ...080000, and sixteen 0xff bytes become all zeros.
    for (int i = 15; i >= 0 && ++counter[i] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(ecb);
  return out;
}

// Gives deterministic filler where byte i is (i*7+3) mod 256: 3, 10, 17 and so on.
std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
  return v;
}

// The plaintext is 64 NIST bytes plus 250 pattern bytes, 314 in all: 19 full blocks and 10 bytes
// more.
TEST(AesCtr, NistF51AndSplitsAcrossCallsEqualOneCall) {
  auto key = BytesOfHex(kNistKey);
  auto counter = BytesOfHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // The NIST plaintext followed by more data, so splits cross many block edges.
  auto plain = BytesOfHex(kNistPlain);
  auto extra = Pattern(250);
  plain.insert(plain.end(), extra.begin(), extra.end());
  AES_KEY ks;
  ASSERT_EQ(AES_set_encrypt_key(key.data(), 128, &ks), 0);

  std::vector<unsigned char> whole(plain.size());
  {
    auto iv = counter;
    // Between calls the counter (iv), the current block's keystream (ecount) and the offset into
    // it (num) must all be carried. Any split gives the same output only if all three are kept.
    unsigned char ecount[16] = {};
    unsigned int num = 0;
    new_AES_ctr128_encrypt(plain.data(), whole.data(), plain.size(), &ks, iv.data(), ecount, &num);
    // The first 64 bytes must equal the NIST F.5.1 ciphertext.
    EXPECT_EQ(HexOf(whole.data(), 64),
              "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
              "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    EXPECT_EQ(whole, ReferenceCtr(key, counter, plain));
    // After 314 bytes, 10 bytes of the last keystream block are used up, so num is 314 % 16 = 10.
    EXPECT_EQ(num, plain.size() % 16);
  }
  // Each list of sizes is cycled until the input runs out. Sizes of 15, 16, 17, 63, 64 and 65 end
  // just before, on and just after block edges.
  const std::vector<size_t> splits[] = {{1}, {15}, {16}, {17}, {63}, {64}, {65}, {1, 15, 16, 17, 63, 64, 65}, {3, 200}};
  for (const auto& sizes : splits) {
    auto iv = counter;
    unsigned char ecount[16] = {};
    unsigned int num = 0;
    std::vector<unsigned char> out(plain.size());
    size_t at = 0;
    for (size_t i = 0; at < plain.size(); ++i) {
      // With {3, 200}, the pieces are 3, 200, 3, 200, and so on; the final piece is clipped to
      // what remains.
      size_t n = std::min(sizes[i % sizes.size()], plain.size() - at);
      new_AES_ctr128_encrypt(plain.data() + at, out.data() + at, n, &ks, iv.data(), ecount, &num);
      at += n;
    }
    EXPECT_EQ(out, whole) << "pieces of " << testing::PrintToString(sizes);
  }
}

// The counter must carry across all 16 bytes. From ...08ffffffffffffffff, 80 bytes (5 blocks)
// carry into byte 7, which becomes 09, and leave 04 at the end. From ...fe, 17 bytes use the
// counters fe and ff, so the next counter is ...09 followed by zeros. From all ff, 3 blocks wrap
// the counter around to ...02.
TEST(AesCtr, CounterCarriesThroughAllSixteenBytes) {
  auto key = BytesOfHex(kNistKey);
  struct Case {
    const char* counter;
    size_t bytes;
    const char* after;  // the next counter block after the call
  } cases[] = {
      {"0102030405060708ffffffffffffffff", 80, "01020304050607090000000000000004"},
      {"0102030405060708fffffffffffffffe", 17, "01020304050607090000000000000000"},
      {"ffffffffffffffffffffffffffffffff", 48, "00000000000000000000000000000002"},
  };
  AES_KEY ks;
  AES_set_encrypt_key(key.data(), 128, &ks);
  for (const auto& c : cases) {
    auto counter = BytesOfHex(c.counter);
    auto plain = Pattern(c.bytes);
    auto iv = counter;
    unsigned char ecount[16] = {};
    unsigned int num = 0;
    std::vector<unsigned char> out(plain.size());
    new_AES_ctr128_encrypt(plain.data(), out.data(), plain.size(), &ks, iv.data(), ecount, &num);
    EXPECT_EQ(out, ReferenceCtr(key, counter, plain)) << c.counter;
    // The call advances iv in place, so afterwards iv holds the next counter block.
    EXPECT_EQ(HexOf(iv), c.after) << c.counter;
  }
}

// Input and output share the buffer here. The key goes from one value to another and back to the
// first, and each output must match the reference for the key of that call.
TEST(AesCtr, InPlaceAndKeyChangesOnOneThread) {
  // The per-thread cipher must follow a change of key between calls.
  auto plain = Pattern(100);
  for (const char* k : {kNistKey, "000102030405060708090a0b0c0d0e0f", kNistKey}) {
    auto key = BytesOfHex(k);
    AES_KEY ks;
    AES_set_encrypt_key(key.data(), 128, &ks);
    auto iv = BytesOfHex("00000000000000000000000000000000");
    unsigned char ecount[16] = {};
    unsigned int num = 0;
    auto buf = plain;
    new_AES_ctr128_encrypt(buf.data(), buf.data(), buf.size(), &ks, iv.data(), ecount, &num);
    EXPECT_EQ(buf, ReferenceCtr(key, std::vector<unsigned char>(16, 0), plain)) << k;
  }
  AES_KEY ks;
  // A request for 256 bits gives -2.
  EXPECT_EQ(AES_set_encrypt_key(BytesOfHex(kNistKey).data(), 256, &ks), -2);
}

// ---- AES-128 CBC ---------------------------------------------------------------------------

TEST(AesCbc, NistF22DecryptCarriesChainingAcrossCalls) {
  // The CBC cipher text is the four-block NIST F.2.2 ciphertext of kNistPlain.
  auto key = BytesOfHex(kNistKey), iv = BytesOfHex("000102030405060708090a0b0c0d0e0f");
  auto cipher = BytesOfHex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  // The first call decrypts firstBlocks blocks and the second call decrypts the rest. With 4 the
  // second call has length 0.
  for (int firstBlocks : {4, 1, 3}) {
    AES_CTX ctx;
    AES_set_key(&ctx, key.data(), iv.data(), AES_MODE_128);
    // The key is converted after AES_set_key and before any call to AES_cbc_decrypt, here and in
    // the partial-block case below.
    AES_convert_key(&ctx);
    auto buf = cipher;  // in place
    // The context keeps the last ciphertext block of a call as the IV for the next call. That is
    // what makes the second call go on with the chain. It also works in place, where each
    // ciphertext block is overwritten by its plaintext.
    AES_cbc_decrypt(&ctx, buf.data(), buf.data(), firstBlocks * 16);
    AES_cbc_decrypt(&ctx, buf.data() + firstBlocks * 16, buf.data() + firstBlocks * 16, int(buf.size()) - firstBlocks * 16);
    EXPECT_EQ(HexOf(buf), kNistPlain) << firstBlocks;
  }
  // A trailing partial block is left as it was in the output.
  AES_CTX ctx;
  AES_set_key(&ctx, key.data(), iv.data(), AES_MODE_128);
  AES_convert_key(&ctx);
  // 19 bytes of input: one full ciphertext block followed by 3 stray bytes.
  std::vector<unsigned char> in(cipher.begin(), cipher.begin() + 16);
  in.insert(in.end(), {1, 2, 3});
  // The output is filled with 0xEE so that the test can see which bytes were written.
  std::vector<unsigned char> out(19, 0xEE);
  AES_cbc_decrypt(&ctx, in.data(), out.data(), 19);
  EXPECT_EQ(HexOf(out.data(), 16), std::string(kNistPlain).substr(0, 32));
  EXPECT_EQ(HexOf(out.data() + 16, 3), "eeeeee");
}

// ---- Base64 ---------------------------------------------------------------------------------

TEST(Base64, Rfc4648VectorsWithPaddingAndNoLineBreaks) {
  base64_t* enc = base64_init(nullptr, 0, 0);
  ASSERT_NE(enc, nullptr);
  struct Case {
    std::string data;
    std::string text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    // 16 chars is enough for the longest case, "Zm9vYmFy", plus the terminating NUL that
    // std::string(out) relies on.
    char out[16];
    // The return value counts the characters written, not including the NUL.
    int n = base64_encode(enc, out, reinterpret_cast<const unsigned char*>(c.data.data()), int(c.data.size()));
    EXPECT_EQ(n, int(c.text.size()));
    EXPECT_EQ(std::string(out), c.text);
  }
  // 32 bytes (a public key) give 44 characters; long input has no line breaks.
  auto big = Pattern(300);
  // 300 bytes make 100 three-byte groups of 4 characters each, 400 in all, plus one byte for the
  // NUL.
  std::vector<char> text(4 * 100 + 1);
  // 32 bytes round up to 11 groups, which gives 44 characters with one '=' of padding.
  EXPECT_EQ(base64_encode(enc, text.data(), big.data(), 32), 44);
  EXPECT_EQ(base64_encode(enc, text.data(), big.data(), 300), 400);
  EXPECT_EQ(std::string(text.data()).find('\n'), std::string::npos);
  base64_destroy(enc);
  // Passing "ABC" as the first argument makes base64_init return null.
  EXPECT_EQ(base64_init("ABC", 0, 0), nullptr);
}

}  // namespace
