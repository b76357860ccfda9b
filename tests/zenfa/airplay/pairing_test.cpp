// Pairing against a sender written with python3-cryptography (X25519, Ed25519, AES-CTR),
// the stream-key derivations against Python's hashlib, and what a SETUP leaves of the keys
// it derives.
#include "common/hex.h"
#include "common/key_traces.h"
#include "zenfa/airplay/pairing.h"

#include "zenfa/airplay/dnssd.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/raop.h"
#include "mycrypt/mycrypt_testing.h"

#include <gtest/gtest.h>

#include "common/run_command.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kClient = std::string(LUMORA_SOURCE_DIR) + "/tests/zenfa/airplay/pair_client.py";

using test_hex::BytesOfHex;
using test_hex::HexOf;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string DevicePublicKeyHex() {
  unsigned char pk[32];
  dnssd_copy_device_keys(pk, nullptr);
  return HexOf(pk, 32);
}

// One Python sender, its keys kept in a file between its two steps.
class PySender {
 public:
  explicit PySender(const std::string& name)
      : state_(std::string(LUMORA_BINARY_DIR) + "/pairing-" + name + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  std::vector<unsigned char> Step1() { return BytesOfHex(Trim(RunCommand("/usr/bin/python3 " + kClient + " step1 " + state_))); }

  struct Step2 {
    bool verified = false;
    std::string shared;
    std::vector<unsigned char> body;
  };
  Step2 Answer(const unsigned char* reply, size_t length, bool reverse = false) {
    std::istringstream out(RunCommand("/usr/bin/python3 " + kClient + " step2 " + state_ + " " + HexOf(reply, length) +
                                      " " + DevicePublicKeyHex() + (reverse ? " reverse" : "")));
    std::string word, shared, body;
    out >> word >> shared >> body;
    return {word == "verified", shared, BytesOfHex(body)};
  }

 private:
  std::string state_;
};

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh device key pair, as every reception makes; the library itself may be absent.
    int error = 0;
    dnssd_destroy(dnssd_init(&error));
  }

  pairing_result Verify(pairing_state* state, const std::vector<unsigned char>& body) {
    reply_length_ = 1234;
    return pairing_verify(state, body.data(), body.size(), reply_, &reply_length_);
  }

  unsigned char reply_[PAIRING_REPLY_SIZE] = {};
  size_t reply_length_ = 0;
};

TEST_F(Pairing, SenderVerifiesTheFirstAnswerAndItsCorrectSecondStepIsAccepted) {
  pairing_state state{};
  PySender sender("a");
  auto step1 = sender.Step1();
  ASSERT_EQ(step1.size(), 68u);
  ASSERT_EQ(Verify(&state, step1), PAIRING_OK);
  ASSERT_EQ(reply_length_, 96u);

  auto answer = sender.Answer(reply_, reply_length_);
  EXPECT_TRUE(answer.verified) << "the receiver's signature does not verify with the announced key";
  EXPECT_EQ(answer.shared, HexOf(pairing_shared_secret(&state), 32));
  ASSERT_EQ(answer.body.size(), 68u);

  EXPECT_EQ(Verify(&state, answer.body), PAIRING_OK);
  EXPECT_EQ(reply_length_, 0u);
  EXPECT_FALSE(pairing_failed(&state));
  EXPECT_EQ(HexOf(pairing_shared_secret(&state), 32), answer.shared);
}

TEST_F(Pairing, ReversedSignatureIsABadSignatureThatMarksTheConnectionFailedAndClearsItsSecret) {
  pairing_state state{};
  PySender sender("b");
  ASSERT_EQ(Verify(&state, sender.Step1()), PAIRING_OK);
  auto answer = sender.Answer(reply_, reply_length_, /*reverse=*/true);
  ASSERT_TRUE(answer.verified);
  EXPECT_EQ(Verify(&state, answer.body), PAIRING_BAD_SIGNATURE);
  EXPECT_EQ(reply_length_, 0u);
  EXPECT_TRUE(pairing_failed(&state));
  EXPECT_EQ(HexOf(pairing_shared_secret(&state), 32), std::string(64, '0'));

  // A new first step on the same connection starts over.
  PySender again("b2");
  ASSERT_EQ(Verify(&state, again.Step1()), PAIRING_OK);
  EXPECT_FALSE(pairing_failed(&state));
  EXPECT_EQ(Verify(&state, again.Answer(reply_, reply_length_).body), PAIRING_OK);
}

TEST_F(Pairing, SecondStepWithoutAFirstOneIsABadSignature) {
  pairing_state state{};
  std::vector<unsigned char> body(68, 0x5a);
  body[0] = 0;
  EXPECT_EQ(Verify(&state, body), PAIRING_BAD_SIGNATURE);
  EXPECT_TRUE(pairing_failed(&state));
}

TEST_F(Pairing, TwoSendersInterleavingTheirStepsBothSucceed) {
  pairing_state first{}, second{};
  PySender a("first"), b("second");
  ASSERT_EQ(Verify(&first, a.Step1()), PAIRING_OK);
  std::vector<unsigned char> replyA(reply_, reply_ + reply_length_);
  ASSERT_EQ(Verify(&second, b.Step1()), PAIRING_OK);
  std::vector<unsigned char> replyB(reply_, reply_ + reply_length_);

  auto answerA = a.Answer(replyA.data(), replyA.size());
  auto answerB = b.Answer(replyB.data(), replyB.size());
  ASSERT_TRUE(answerA.verified);
  ASSERT_TRUE(answerB.verified);
  EXPECT_EQ(Verify(&first, answerA.body), PAIRING_OK);
  EXPECT_EQ(Verify(&second, answerB.body), PAIRING_OK);
  EXPECT_EQ(HexOf(pairing_shared_secret(&first), 32), answerA.shared);
  EXPECT_EQ(HexOf(pairing_shared_secret(&second), 32), answerB.shared);
  EXPECT_NE(answerA.shared, answerB.shared);
}

// Points of small order on the curve (and their non-canonical forms): each gives an
// all-zero shared value, which would make every key derived from it public.
TEST_F(Pairing, SmallOrderSenderKeyIsRefusedAndNothingIsStored) {
  const std::vector<std::string> points = {
      std::string(64, '0'),
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  PySender sender("good");
  pairing_state state{};
  ASSERT_EQ(Verify(&state, sender.Step1()), PAIRING_OK);
  const pairing_state before = state;
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    std::vector<unsigned char> body(68, 0x11);
    body[0] = 1;
    auto key = BytesOfHex(point);
    std::copy(key.begin(), key.end(), body.begin() + 4);
    EXPECT_EQ(Verify(&state, body), PAIRING_REFUSED);
    EXPECT_EQ(reply_length_, 0u);
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
  }
}

// A receiver key that could not be computed is neither sent nor signed: step 1 is refused
// and changes nothing; the next step 1 goes through.
TEST_F(Pairing, AReceiverKeyThatCannotBeComputedIsRefused) {
  PySender sender("unlucky");
  pairing_state state{};
  const pairing_state before = state;
  const auto step1 = sender.Step1();
  for (int call : {1, 2}) {  // the receiver's own public key, then the shared value
    SCOPED_TRACE(call);
    mycrypt_testing::FailCurve25519(call);
    EXPECT_EQ(Verify(&state, step1), PAIRING_REFUSED);
    mycrypt_testing::FailCurve25519(0);
    EXPECT_EQ(reply_length_, 0u);
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
  }
  ASSERT_EQ(Verify(&state, step1), PAIRING_OK);
  EXPECT_TRUE(sender.Answer(reply_, reply_length_).verified);
}

// The end of a connection's pairing leaves none of its secrets (the X25519 secret, the
// copy of the device's private key, the shared value) in the record.
TEST_F(Pairing, EndingThePairingWipesItsSecrets) {
  PySender sender("ended");
  pairing_state state{};
  ASSERT_EQ(Verify(&state, sender.Step1()), PAIRING_OK);
  const unsigned char zeros[64] = {};
  ASSERT_NE(std::memcmp(state.own_curve_secret, zeros, 32), 0);
  ASSERT_NE(std::memcmp(state.own_ed_private, zeros, 64), 0);
  pairing_end(&state);
  const std::vector<unsigned char> wiped(sizeof state, 0);
  EXPECT_EQ(std::memcmp(&state, wiped.data(), sizeof state), 0);
}

TEST_F(Pairing, BodiesShorterThan68BytesAreRefusedAndChangeNothing) {
  PySender sender("short");
  pairing_state state{};
  auto step1 = sender.Step1();
  ASSERT_EQ(Verify(&state, step1), PAIRING_OK);
  auto answer = sender.Answer(reply_, reply_length_);
  const pairing_state before = state;
  struct Case {
    const char* what;
    std::vector<unsigned char> body;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"type byte only", {1}},
      {"step 1 without the signing key", std::vector<unsigned char>(step1.begin(), step1.begin() + 36)},
      {"step 1 one byte short", std::vector<unsigned char>(step1.begin(), step1.end() - 1)},
      {"step 2 one byte short", std::vector<unsigned char>(answer.body.begin(), answer.body.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Verify(&state, c.body), PAIRING_REFUSED);
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
  }
  // The exchange is still intact: the whole second step verifies.
  EXPECT_EQ(Verify(&state, answer.body), PAIRING_OK);
}

TEST_F(Pairing, PairSetupAnswersTheDeviceKeyAndKeepsOnly32ByteSenderKeys) {
  pairing_state state{};
  unsigned char reply[32];
  std::vector<unsigned char> key(32, 0x42);
  pairing_setup(&state, key.data(), key.size(), reply);
  EXPECT_EQ(HexOf(reply, 32), DevicePublicKeyHex());
  EXPECT_EQ(HexOf(state.peer_ed_public, 32), HexOf(key.data(), 32));

  for (size_t length : {0u, 31u, 33u, 64u}) {
    std::vector<unsigned char> other(length, 0x77);
    pairing_setup(&state, other.data(), other.size(), reply);
    EXPECT_EQ(HexOf(reply, 32), DevicePublicKeyHex());
    EXPECT_EQ(HexOf(state.peer_ed_public, 32), HexOf(key.data(), 32)) << length;
  }
}

std::string PyHash(const std::string& expression) {
  return Trim(RunCommand("/usr/bin/python3 -c 'import hashlib; print(" + expression + ")'"));
}

TEST(StreamKeys, DerivationsMatchHashlib) {
  unsigned char base[16];
  for (int i = 0; i < 16; ++i) base[i] = uint8_t(0xa0 + i);
  const std::string pyBase = "bytes(range(0xa0, 0xb0))";

  unsigned char out[64];
  const unsigned char a[] = "Pair-Verify-AES-Key";
  sha512_concat(a, sizeof a - 1, base, 16, out);
  EXPECT_EQ(HexOf(out, 64), PyHash("hashlib.sha512(b\"Pair-Verify-AES-Key\" + " + pyBase + ").hexdigest()"));
  sha512_concat(nullptr, 0, base, 16, out);
  EXPECT_EQ(HexOf(out, 64), PyHash("hashlib.sha512(" + pyBase + ").hexdigest()"));

  unsigned char key[64], iv[64];
  stream_key_derive("AirPlayStreamKey7", "AirPlayStreamIV7", base, key, iv);
  EXPECT_EQ(HexOf(key, 64), PyHash("hashlib.sha512(b\"AirPlayStreamKey7\" + " + pyBase + ").hexdigest()"));
  EXPECT_EQ(HexOf(iv, 64), PyHash("hashlib.sha512(b\"AirPlayStreamIV7\" + " + pyBase + ").hexdigest()"));

  struct Case {
    uint64_t id;
    const char* digits;
  };
  for (const Case& c : {Case{0, "0"}, Case{1, "1"}, Case{1000, "1000"}, Case{18446744073709551615u, "18446744073709551615"}}) {
    SCOPED_TRACE(c.digits);
    unsigned char k[16], v[16];
    mirroring_stream_keys(c.id, base, k, v);
    EXPECT_EQ(HexOf(k, 16), PyHash("hashlib.sha512(b\"AirPlayStreamKey" + std::string(c.digits) + "\" + " + pyBase +
                                 ").hexdigest()[:32]"));
    EXPECT_EQ(HexOf(v, 16), PyHash("hashlib.sha512(b\"AirPlayStreamIV" + std::string(c.digits) + "\" + " + pyBase +
                                 ").hexdigest()[:32]"));
  }
}

}  // namespace

// ---- the keys' copies after a SETUP ------------------------------------------------------

namespace {

// The stream key and IV the last SETUP handed to the session, kept outside the heap (a
// freed copy of the test's own would be no fault of the server's).
unsigned char g_streamKey[16], g_streamIv[16];
void KeepStreamKey(conn_head*, const unsigned char* key, const unsigned char* iv) {
  std::memcpy(g_streamKey, key, 16);
  std::memcpy(g_streamIv, iv, 16);
}
void IgnoreInit(const char*, int, int, int, int) {}
void IgnoreData(const void*, const unsigned char*, int, double, int) {}
void IgnoreStop(const char*) {}

// One request on the connection, from parsing to the freed answer, in frames of its own
// below the caller's.
__attribute__((noinline)) std::string Ask(conn_head* conn, const std::string& text) {
  http_request* request = http_request_create();
  http_request_feed(request, text.data(), int(text.size()));
  http_response* response = nullptr;
  raop_conn_request(conn, request, &response);
  int length = 0;
  const char* bytes = response ? http_response_bytes(response, &length) : nullptr;
  std::string answer = bytes ? std::string(bytes, size_t(length)) : "";
  http_response_free(response);
  http_request_free(request);
  return answer;
}

}  // namespace

// A SETUP's copies of the session's keys on their way to the stream keys (the digest and
// hash state that give the session key from "ekey", the base key, the stream key and IV,
// the audio key) stay nowhere on the stack of the connection's thread once it answered:
// the dispatcher runs each SETUP on the test's thread, key_traces looks below it, and
// hashlib says what the keys are. Without a pairing the shared secret is 32 zeros.
TEST(StreamKeys, ASetupLeavesNoCopyOfItsKeysOnTheStack) {
#if !KEY_TRACES_WATCHED
  GTEST_SKIP() << "reads the stack below the caller, which only the address sanitizer's build leaves plain";
#else
  ASSERT_EQ(plist_load(), 1);
  receiver_callbacks cb{};
  cb.audio_init = IgnoreInit;
  cb.audio_data = IgnoreData;
  cb.audio_stop = IgnoreStop;
  cb.mirroring_key = KeepStreamKey;
  raop_t* raop = raop_init(10, &cb);
  ASSERT_NE(raop, nullptr);
  struct Case {
    const char* agent;
    int version;
    const char* streams;  // a Python literal
  };
  const Case cases[] = {
      {"AirPlay/220.68", 220, "[{'type': 110, 'streamConnectionID': 7}]"},
      {"AirPlay/320.20", 320, "[{'type': 110, 'streamConnectionID': 7}]"},
      {"AirPlay/320.20", 320, "[{'type': 96, 'audioFormat': 0x40000, 'controlPort': 0}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.streams);
    const std::string ekey = "bytes(range(100, 172))";
    const std::string script =
        "import hashlib, plistlib\n"
        "ekey = " + ekey + "\n"
        "session = hashlib.sha512(ekey).digest()[:16]\n"
        "mixed = hashlib.sha512(session + bytes(32)).digest()[:16]\n"
        "base = mixed if " + std::to_string(c.version) + " >= 230 else session\n"
        "audio = mixed if " + std::to_string(c.version) + " >= 280 else session\n"
        "key = hashlib.sha512(b'AirPlayStreamKey7' + base).digest()[:16]\n"
        "iv = hashlib.sha512(b'AirPlayStreamIV7' + base).digest()[:16]\n"
        "body = plistlib.dumps({'ekey': ekey, 'eiv': bytes(range(16)), 'streams': " + c.streams +
        "}, fmt=plistlib.FMT_BINARY)\n"
        "print(session.hex(), mixed.hex(), key.hex(), iv.hex(), audio.hex(), body.hex())\n";
    std::istringstream out(RunCommand("/usr/bin/python3 -c \"" + script + "\""));
    std::string session, mixed, key, iv, audio, body;
    out >> session >> mixed >> key >> iv >> audio >> body;
    ASSERT_FALSE(body.empty());
    const std::vector<unsigned char> bodyBytes = BytesOfHex(body);
    const std::string request = "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: " + std::string(c.agent) +
                                "\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: " +
                                std::to_string(bodyBytes.size()) + "\r\n\r\n" +
                                std::string(bodyBytes.begin(), bodyBytes.end());
    const unsigned char address[4] = {127, 0, 0, 1};
    conn_head* conn = raop_conn_open(raop, address, 4, address, 4);
    ASSERT_NE(conn, nullptr);
    std::memset(g_streamKey, 0, 16);

    key_traces::ScrubStackBelow();
    const std::vector<unsigned char> keys[] = {BytesOfHex(session), BytesOfHex(mixed), BytesOfHex(key),
                                               BytesOfHex(iv), BytesOfHex(audio)};
    for (const auto& k : keys) ASSERT_FALSE(key_traces::OnTheStackBelow(k.data()));  // the scrub reached them
    const std::string answer = Ask(conn, request);
    EXPECT_EQ(answer.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << answer;
    const char* names[] = {"the session key", "the session key mixed with the secret", "the stream key",
                           "the stream IV", "the audio key"};
    for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(key_traces::OnTheStackBelow(keys[i].data())) << names[i];
    // The keys were made: the mirroring stream's reached its session.
    if (std::string(c.streams).find("110") != std::string::npos) {
      EXPECT_EQ(HexOf(g_streamKey, 16), key);
      EXPECT_EQ(HexOf(g_streamIv, 16), iv);
    }
    raop_conn_close(conn);
  }
  raop_destroy(raop);
#endif
}
