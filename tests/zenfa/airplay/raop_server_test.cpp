// The RAOP server through its socket: PulseAudio's RAOP sink playing a tone into it, and a python3 RTSP client asking /info, setting up mirroring
// and audio streams with property lists written by plistlib, pairing, and sending what
// senders should not.
#include "zenfa/airplay/raop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "audio_recorder.h"
#include "common/no_new_threads.h"
#include "common/poll_until.h"
#include "common/private_locale.h"
#include "hostile_plists.h"
#include "pulse_raop_sender.h"
#include "zenfa/airplay/dnssd.h"
#include "zenfa/airplay/http_server.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/sender_names.h"
#include "common/poll_until.h"
#include "zenfa/media_test_util.h"
#include "zenfa/streaming/rtsp/RtspPushProtocol.h"
#include "test_service.h"

namespace {

using nlohmann::json;

// What the mirroring and announcement slots saw.
struct Sessions {
  std::mutex mutex;
  std::vector<std::string> keys;  // key hex + "/" + iv hex
  int stops = 0;
  std::vector<std::string> announced;
};
Sessions g_sessions;

void OnKey(conn_head*, const unsigned char* key, const unsigned char* iv) {
  std::lock_guard<std::mutex> lock(g_sessions.mutex);
  g_sessions.keys.push_back(HexOf(key, 16) + "/" + HexOf(iv, 16));
}
void OnAnnounce(conn_head*, const char* fmtp) {
  std::lock_guard<std::mutex> lock(g_sessions.mutex);
  g_sessions.announced.push_back(fmtp);
}
void OnPlay(conn_head*, int, int, const unsigned char*, int, int, int, SOCKET) {}
// What mirroring_data was given: the unit type and the bytes of each call.
struct Units {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> units;
};
Units g_units;
void OnMirrorData(conn_head*, unsigned char* bytes, int length, int type, int, SOCKET) {
  std::lock_guard<std::mutex> lock(g_units.mutex);
  g_units.units.emplace_back(type, std::string(reinterpret_cast<char*>(bytes), size_t(length)));
}
void OnMirrorStop(conn_head*) {
  std::lock_guard<std::mutex> lock(g_sessions.mutex);
  g_sessions.stops++;
}

class RaopServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plist_load(), 1);
    g_rec.Reset();
    {
      std::lock_guard<std::mutex> lock(g_sessions.mutex);
      g_sessions.keys.clear();
      g_sessions.announced.clear();
      g_sessions.stops = 0;
    }
    {
      std::lock_guard<std::mutex> lock(g_units.mutex);
      g_units.units.clear();
    }
    sender_names_clear();
  }
  void TearDown() override {
    raop_destroy(raop_);
    raop_ = nullptr;
  }
  void Start(const char* password = nullptr) {
    receiver_callbacks cb = Callbacks();
    cb.mirroring_key = OnKey;
    cb.stream_announce = OnAnnounce;
    cb.mirroring_play = OnPlay;
    cb.mirroring_data = OnMirrorData;
    cb.mirroring_stop = OnMirrorStop;
    raop_ = raop_init(10, &cb);
    ASSERT_NE(raop_, nullptr);
    raop_set_log_level(raop_, LOGGER_DEBUG);
    logger_set_callback(raop_->log, [](void* self, int, const char* text) {
      auto* t = static_cast<RaopServer*>(self);
      std::lock_guard<std::mutex> lock(t->lines_mutex_);
      t->lines_.push_back(text);
    }, this);
    const unsigned char hwaddr[6] = {0x48, 0x5d, 0x60, 0x7c, 0xee, 0x22};
    ASSERT_EQ(raop_start(raop_, &port_, hwaddr, 6, password, 1920, 1080), 1);
    ASSERT_NE(port_, 0);
  }
  bool Logged(const std::string& text) { return CountLogged(text) > 0; }
  size_t CountLogged(const std::string& text) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // Sends the requests on one connection with the python client; its report.
  json Rtsp(const json& requests, double timeout = 3.0) {
    std::string dir = media_test::FixtureDir("raop_server_" + std::to_string(getpid()));
    std::ofstream(dir + "/requests.json") << requests.dump();
    // Written by a C++ stream, whose locale stays the classic one when a test sets the C one.
    std::ostringstream seconds;
    seconds << timeout;
    std::string out = media_test::Capture("/usr/bin/python3 " + std::string(LUMORA_SOURCE_DIR) +
                                          "/tests/zenfa/airplay/raop_rtsp_client.py " + std::to_string(port_) + " " +
                                          seconds.str() + " < " + dir + "/requests.json");
    std::filesystem::remove_all(dir);
    json report = json::parse(out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << out;
    return report;
  }

  raop_t* raop_ = nullptr;
  unsigned short port_ = 0;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

json Req(const std::string& method, const std::string& url, int cseq, json headers = json::object()) {
  headers["CSeq"] = std::to_string(cseq);
  return {{"method", method}, {"url", url}, {"headers", headers}};
}

TEST_F(RaopServer, InfoIsABinaryPropertyListThatPlistlibReads) {
  Start();
  json report = Rtsp(json::array({Req("GET", "/info", 1)}));
  const json& r = report["replies"][0];
  ASSERT_EQ(r["status"], 200);
  EXPECT_EQ(r["headers"]["CSeq"], "1");
  EXPECT_EQ(r["headers"]["Server"], "AirTunes/150.33");
  EXPECT_FALSE(r["headers"]["Date"].get<std::string>().empty());
  EXPECT_FALSE(r["headers"].contains("Content-Type"));
  EXPECT_EQ(r["body_hex"].get<std::string>().substr(0, 12), "62706c697374");  // "bplist"
  const json& info = r["plist"];
  unsigned char pk[32], sk[64];
  dnssd_copy_device_keys(pk, sk);
  EXPECT_EQ(info["pk"], HexOf(pk, 32));
  EXPECT_EQ(info["name"], "Apple TV");
  EXPECT_EQ(info["vv"], 2);
  EXPECT_EQ(info["statusFlags"], 68);
  EXPECT_EQ(info["deviceID"], "48:5D:60:7C:EE:22");
  EXPECT_EQ(info["macAddress"], "48:5D:60:7C:EE:22");
  EXPECT_EQ(info["model"], "AppleTV3,2");
  EXPECT_EQ(info["features"], 130367356919LL);
  EXPECT_EQ(info["sourceVersion"], "220.68");
  ASSERT_EQ(info["audioFormats"].size(), 2u);
  EXPECT_EQ(info["audioFormats"][1]["type"], 101);
  EXPECT_EQ(info["audioLatencies"][0]["inputLatencyMicros"], false);
  const json& display = info["displays"][0];
  EXPECT_EQ(display["width"], 1920);
  EXPECT_EQ(display["height"], 1080);
  EXPECT_EQ(display["widthPixels"], 1920);
  EXPECT_EQ(display["refreshRate"], 60);
  EXPECT_EQ(display["uuid"], "e5f7a68d-7b0f-4305-984b-974f677a150b");
}

TEST_F(RaopServer, RequestsWithoutCSeqGetNoAnswerAndTheConnectionGoesOn) {
  Start();
  json noseq = {{"method", "GET"}, {"url", "/info"}, {"headers", json::object()}, {"expect_reply", false}};
  json report = Rtsp(json::array({noseq, Req("OPTIONS", "*", 2)}));
  EXPECT_TRUE(report["replies"][0]["status"].is_null());
  EXPECT_EQ(report["replies"][1]["status"], 200);
  EXPECT_EQ(report["replies"][1]["headers"]["CSeq"], "2");
}

TEST_F(RaopServer, SimpleRequestsAsATable) {
  Start();
  json report = Rtsp(json::array({Req("OPTIONS", "*", 1), Req("PLAY", "rtsp://x/1", 2), Req("GET_PARAMETER", "rtsp://x/1", 3),
                                  Req("GET", "/stream.xml", 4), Req("POST", "/feedback", 5), Req("POST", "/unknown", 6),
                                  Req("RECORD", "rtsp://x/1", 7)}));
  const json& r = report["replies"];
  EXPECT_EQ(r[0]["headers"]["Public"],
            "ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
            "SET_PARAMETER, POST, GET");
  // Unrouted: the common headers only.
  json common = r[1]["headers"];
  EXPECT_EQ(common.size(), 3u) << common.dump();
  EXPECT_EQ(r[1]["status"], 200);
  EXPECT_EQ(r[2]["body_hex"], HexOf(reinterpret_cast<const unsigned char*>("Volume: 1.000000\r\n"), 18));
  EXPECT_EQ(r[2]["headers"]["Audio-Jack-Status"], "connected; type=analog");
  EXPECT_EQ(r[3]["headers"]["Content-Type"], "text/x-apple-plist+xml");
  EXPECT_EQ(r[3]["plist"]["width"], 1024);
  EXPECT_EQ(r[3]["plist"]["height"], 768);
  EXPECT_EQ(r[3]["plist"]["version"], "150.33");
  EXPECT_EQ(r[4]["headers"]["Content-Type"], "application/octet-stream");
  EXPECT_EQ(r[5]["headers"].size(), 3u);
  EXPECT_EQ(r[6]["headers"]["Audio-Latency"], "4410");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r[i]["headers"]["CSeq"], std::to_string(i + 1));
}

// SHA-512 helpers for the keys the sender expects.
std::string Sha512Hex(const std::string& bytes) {
  unsigned char d[64];
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), 64);
}
std::string First16(const std::string& s) { return s.substr(0, 16); }

std::string EkeyBytes() {
  std::string e;
  for (int i = 0; i < 72; ++i) e.push_back(char(i * 3 + 1));
  return e;
}

std::string PyBytes(const std::string& b) { return "bytes.fromhex('" + HexOf(reinterpret_cast<const unsigned char*>(b.data()), b.size()) + "')"; }

json PlistReq(const std::string& method, int cseq, const std::string& plist, const std::string& agent = "AirPlay/320.20") {
  json r = Req(method, "rtsp://127.0.0.1/123", cseq,
               {{"Content-Type", "application/x-apple-binary-plist"}, {"User-Agent", agent}});
  r["body_plist"] = plist;
  return r;
}

struct MirrorCase {
  const char* agent;
  bool hashed_base;  // version 230 and later mix the pairing secret into the base key
};

TEST_F(RaopServer, MirroringSetupDerivesTheStreamKeyAndAudioSetupStartsAReceiver) {
  for (MirrorCase c : {MirrorCase{"AirPlay/320.20", true}, MirrorCase{"AirPlay/230", true},
                       MirrorCase{"AirPlay/220.68", false}}) {
    SCOPED_TRACE(c.agent);
    raop_destroy(raop_);
    SetUp();
    Start();
    std::string ekey = EkeyBytes();
    std::string eiv(16, '\x07');
    json report = Rtsp(json::array(
        {PlistReq("SETUP", 1, "{'ekey': " + PyBytes(ekey) + ", 'eiv': " + PyBytes(eiv) + ", 'name': 'Group iPad'}", c.agent),
         PlistReq("SETUP", 2, "{'streams': [{'type': 110, 'streamConnectionID': 1234567890123}]}", c.agent),
         PlistReq("SETUP", 3, "{'streams': [{'type': 96, 'controlPort': 6001, 'audioFormat': 0x40000}]}", c.agent)}));
    const json& r = report["replies"];
    // The first SETUP only keeps keys and the name: no body.
    EXPECT_EQ(r[0]["status"], 200);
    EXPECT_EQ(r[0]["headers"]["Content-Type"], "application/x-apple-binary-plist");
    EXPECT_EQ(r[0]["headers"]["Content-Length"], "0");
    char name[SENDER_NAME_SIZE];
    const unsigned char local[4] = {127, 0, 0, 1};
    ASSERT_TRUE(sender_names_lookup(local, 4, name));
    EXPECT_STREQ(name, "Group iPad");
    // Mirroring: no ekey in this request, so the short form.
    EXPECT_EQ(r[1]["plist"], json::parse(R"({"streams":[{"type":110,"dataPort":7100}]})"));
    std::string session = First16(Sha512Hex(ekey));
    std::string base = c.hashed_base ? First16(Sha512Hex(session + std::string(32, '\0'))) : session;
    std::string key = First16(Sha512Hex("AirPlayStreamKey1234567890123" + base));
    std::string iv = First16(Sha512Hex("AirPlayStreamIV1234567890123" + base));
    {
      std::lock_guard<std::mutex> lock(g_sessions.mutex);
      ASSERT_EQ(g_sessions.keys.size(), 1u);
      EXPECT_EQ(g_sessions.keys[0], HexOf(reinterpret_cast<const unsigned char*>(key.data()), 16) + "/" +
                                        HexOf(reinterpret_cast<const unsigned char*>(iv.data()), 16));
    }
    // Audio: a receiver with real ports; senders before 230 also get the event port.
    const json& audio = r[2]["plist"];
    ASSERT_EQ(audio["streams"].size(), 1u);
    EXPECT_EQ(audio["streams"][0]["type"], 96);
    EXPECT_NE(audio["streams"][0]["dataPort"], 0);
    EXPECT_NE(audio["streams"][0]["controlPort"], 0);
    EXPECT_NE(audio["timingPort"], 0);
    EXPECT_EQ(audio.contains("eventPort"), !c.hashed_base);
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.inits == 1; }));
    // The connection closed: its receiver ended with it.
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.stops == 1; }));
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> plists;  // SETUP bodies in order; the last one is judged
  int status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RaopSetupRefusals : public RaopServer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RaopSetupRefusals, AnswerAsExpected) {
  Start();
  const RefusalCase& c = GetParam();
  json requests = json::array();
  int cseq = 1;
  for (const auto& p : c.plists) requests.push_back(PlistReq("SETUP", cseq++, p));
  requests.push_back(Req("OPTIONS", "*", cseq));
  json report = Rtsp(requests);
  const json& r = report["replies"];
  ASSERT_EQ(r.size(), c.plists.size() + 1);
  EXPECT_EQ(r[c.plists.size() - 1]["status"], c.status) << r.dump();
  // The connection and the server go on.
  EXPECT_EQ(r[c.plists.size()]["status"], 200);
  std::lock_guard<std::mutex> lock(g_sessions.mutex);
  if (c.status != 200) EXPECT_TRUE(g_sessions.keys.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaopSetupRefusals,
    ::testing::Values(
        RefusalCase{"mirroring_before_any_ekey", {"{'streams': [{'type': 110, 'streamConnectionID': 1}]}"}, 400},
        RefusalCase{"audio_before_any_ekey", {"{'streams': [{'type': 96, 'audioFormat': 0x40000}]}"}, 400},
        RefusalCase{"eiv_of_15_bytes", {"{'ekey': bytes(72), 'eiv': bytes(15)}"}, 400},
        RefusalCase{"ekey_of_71_bytes", {"{'ekey': bytes(71), 'eiv': bytes(16)}"}, 400},
        RefusalCase{"aac_main_audio_is_answered_without_ports",
                    {"{'ekey': bytes(72), 'eiv': bytes(16)}", "{'streams': [{'type': 96, 'audioFormat': 0x400000}]}"},
                    200},
        RefusalCase{"unknown_audio_format_is_answered_without_ports",
                    {"{'ekey': bytes(72), 'eiv': bytes(16)}", "{'streams': [{'type': 96, 'audioFormat': 3}]}"}, 200},
        RefusalCase{"a_list_that_is_no_dictionary", {"[1, 2, 3]"}, 200},
        RefusalCase{"an_empty_dictionary", {"{}"}, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// One SETUP whose "streams" array named one audio element 800 times (4,003 nodes, within the
// property-list limits) started and stopped 800 receivers in turn, holding the server's
// thread for seconds (each reply here is awaited 3 s at most). An array of more than 8
// elements is refused before any element is read; a sender's mirroring-plus-audio SETUP is
// served as before.
TEST_F(RaopServer, AStreamsArrayPastTheLimitIsRefusedAtOnceAndMirroringWithAudioIsServed) {
  Start();
  auto shared = [](int cseq, uint64_t members) {
    json r = PlistReq("SETUP", cseq, "");
    r.erase("body_plist");
    const std::string body = hostile_plist::SharedStreams(members);
    r["body_hex"] = HexOf(body.data(), body.size());
    return r;
  };
  json report = Rtsp(json::array({PlistReq("SETUP", 1, "{'ekey': bytes(72), 'eiv': bytes(16)}"), shared(2, 800),
                                  shared(3, 9),
                                  PlistReq("SETUP", 4,
                                           "{'streams': [{'type': 110, 'streamConnectionID': 5}, "
                                           "{'type': 96, 'controlPort': 6001, 'audioFormat': 0x40000}]}")}),
                     3.0);
  const json& r = report["replies"];
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["status"], 200);
  EXPECT_EQ(r[1]["status"], 400) << r[1].dump();
  EXPECT_EQ(r[2]["status"], 400) << r[2].dump();
  EXPECT_TRUE(Logged("SETUP with a \"streams\" array of more than 8 elements: refused"));
  // The audio element came last: the audio form, with real ports; the mirroring key is set.
  EXPECT_EQ(r[3]["status"], 200);
  const json& audio = r[3]["plist"];
  ASSERT_EQ(audio["streams"].size(), 1u) << r[3].dump();
  EXPECT_EQ(audio["streams"][0]["type"], 96);
  EXPECT_NE(audio["streams"][0]["dataPort"], 0);
  EXPECT_NE(audio["timingPort"], 0);
  {
    std::lock_guard<std::mutex> lock(g_sessions.mutex);
    EXPECT_EQ(g_sessions.keys.size(), 1u);
  }
  // One receiver in all, ended with the connection: the refused SETUPs started none.
  ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.stops == 1; }));
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.inits, 1);
}

TEST_F(RaopServer, UnplayedAudioFormatsLeaveNoReceiver) {
  Start();
  json report = Rtsp(json::array({PlistReq("SETUP", 1, "{'ekey': bytes(72), 'eiv': bytes(16)}"),
                                  PlistReq("SETUP", 2, "{'streams': [{'type': 96, 'audioFormat': 0x400000}]}")}));
  EXPECT_EQ(report["replies"][1]["status"], 200);
  EXPECT_EQ(report["replies"][1]["headers"]["Content-Length"], "0");
  EXPECT_FALSE(report["closed_at_end"]);
  EXPECT_TRUE(Logged("audio format that is not played"));
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.inits, 0);
}

// pair-verify step 1 with a real X25519 key, then a step 2 whose signature is garbage.
TEST_F(RaopServer, SetupAfterAFailedPairVerifyIsForbiddenAndOthersGoOn) {
  Start();
  std::string key = media_test::Capture(
      "/usr/bin/python3 -c 'from cryptography.hazmat.primitives.asymmetric import x25519; "
      "from cryptography.hazmat.primitives import serialization as s; "
      "print(x25519.X25519PrivateKey.generate().public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())'");
  key.resize(64);
  json step1 = Req("POST", "/pair-verify", 1, {{"Content-Type", "application/octet-stream"}});
  step1["body_hex"] = "01000000" + key + std::string(64, 'a');
  json step2 = Req("POST", "/pair-verify", 2, {{"Content-Type", "application/octet-stream"}});
  step2["body_hex"] = "00000000" + std::string(128, 'b');
  json report = Rtsp(json::array({step1, step2, PlistReq("SETUP", 3, "{'ekey': bytes(72), 'eiv': bytes(16)}")}));
  const json& r = report["replies"];
  EXPECT_EQ(r[0]["status"], 200);
  EXPECT_EQ(r[0]["body_hex"].get<std::string>().size(), 192u);
  EXPECT_EQ(r[1]["status"], 200);
  EXPECT_EQ(r[2]["status"], 403);
  // Another connection is served as before.
  json other = Rtsp(json::array({Req("GET", "/info", 1)}));
  EXPECT_EQ(other["replies"][0]["status"], 200);
}

int Stops() {
  std::lock_guard<std::mutex> lock(g_sessions.mutex);
  return g_sessions.stops;
}

// The connection server reports every connection's close to the mirroring sessions as
// well, so TEARDOWN's own stop shows as one stop more than the close alone makes.
TEST_F(RaopServer, TeardownOfMirroringStopsItAndCloses) {
  Start();
  struct Case {
    const char* what;
    const char* teardown;  // the streams of TEARDOWN, or none
    bool closes;
    int stops;
  };
  const Case cases[] = {
      {"mirroring: stopped by TEARDOWN, then by the close", "{'streams': [{'type': 110}]}", true, 2},
      {"audio: the close alone", "{'streams': [{'type': 96}]}", false, 1},
      {"no TEARDOWN: the close alone", nullptr, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(g_sessions.mutex);
      g_sessions.stops = 0;
    }
    json report = Rtsp(json::array({c.teardown ? PlistReq("TEARDOWN", 1, c.teardown) : Req("OPTIONS", "*", 1)}));
    EXPECT_EQ(report["replies"][0]["status"], 200);
    EXPECT_EQ(report["closed_at_end"], c.closes);
    for (int i = 0; i < 400 && Stops() < c.stops; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Stops(), c.stops);
  }
}

// TEARDOWN of an audio stream ends the connection's audio receiver at once; the connection
// goes on.
TEST_F(RaopServer, TeardownOfAudioEndsItsReceiverAndKeepsTheConnection) {
  Start();
  const std::string go = media_test::FixtureDir("raop_teardown_" + std::to_string(getpid())) + "/go";
  json options = Req("OPTIONS", "*", 4);
  options["wait_for_file"] = go;
  auto report = std::async(std::launch::async, [&] {
    return Rtsp(json::array({PlistReq("SETUP", 1, "{'ekey': bytes(72), 'eiv': bytes(16)}"),
                             PlistReq("SETUP", 2, "{'streams': [{'type': 96, 'controlPort': 6001, 'audioFormat': 0x40000}]}"),
                             PlistReq("TEARDOWN", 3, "{'streams': [{'type': 96}]}"), options}),
                3.0);
  });
  // While the client waits with its next request, the receiver has started and ended.
  const bool ended = g_rec.WaitFor([] { return g_rec.inits == 1 && g_rec.stops == 1; });
  const bool clientWaiting = report.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  std::ofstream(go) << "go\n";
  json r = report.get();
  std::filesystem::remove_all(std::filesystem::path(go).parent_path());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(clientWaiting);
  EXPECT_EQ(r["replies"][2]["status"], 200);
  EXPECT_EQ(r["replies"][3]["status"], 200);
  EXPECT_FALSE(r["closed_at_end"]);
  // The close finds no receiver left to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.stops, 1);
}

// The event listener of a connection is opened once: a later SETUP reports the same port.
TEST_F(RaopServer, ALaterSetupKeepsTheEventPort) {
  Start();
  const char* agent = "AirPlay/220.68";  // its audio replies carry the event port too
  json report = Rtsp(json::array(
      {PlistReq("SETUP", 1, "{'ekey': bytes(72), 'eiv': bytes(16), 'streams': [{'type': 110, 'streamConnectionID': 7}]}",
                agent),
       PlistReq("SETUP", 2, "{'streams': [{'type': 96, 'controlPort': 6001, 'audioFormat': 0x40000}]}", agent),
       PlistReq("SETUP", 3, "{'ekey': bytes(72), 'eiv': bytes(16), 'streams': [{'type': 110, 'streamConnectionID': 8}]}",
                agent)}));
  json r = report["replies"];
  ASSERT_EQ(r[0]["status"], 200);
  const json port = r[0]["plist"]["eventPort"];
  ASSERT_TRUE(port.is_number());
  EXPECT_NE(port, 0);
  EXPECT_EQ(r[1]["plist"]["eventPort"], port);
  EXPECT_EQ(r[2]["plist"]["eventPort"], port);
}

// Several streams in one SETUP: each is set up in order, and the last one's type picks
// the form of the reply.
TEST_F(RaopServer, TheLastStreamOfASetupPicksItsReply) {
  struct Case {
    const char* what;
    const char* streams;
    bool audioReply;
  };
  const Case cases[] = {
      {"mirroring then audio: the audio form",
       "[{'type': 110, 'streamConnectionID': 5}, {'type': 96, 'controlPort': 6001, 'audioFormat': 0x40000}]", true},
      {"audio then mirroring: the mirroring form",
       "[{'type': 96, 'controlPort': 6001, 'audioFormat': 0x40000}, {'type': 110, 'streamConnectionID': 5}]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raop_destroy(raop_);
    raop_ = nullptr;
    SetUp();
    Start();
    json report = Rtsp(json::array({PlistReq("SETUP", 1, "{'ekey': bytes(72), 'eiv': bytes(16)}"),
                                    PlistReq("SETUP", 2, std::string("{'streams': ") + c.streams + "}")}));
    json reply = report["replies"][1];
    ASSERT_EQ(reply["status"], 200);
    json streams = reply["plist"]["streams"];
    ASSERT_EQ(streams.size(), 1u) << reply.dump();
    if (c.audioReply) {
      EXPECT_EQ(streams[0]["type"], 96);
      EXPECT_NE(streams[0]["dataPort"], 0);
      EXPECT_NE(streams[0]["controlPort"], 0);
      EXPECT_TRUE(reply["plist"].contains("timingPort"));
    } else {
      EXPECT_EQ(reply["plist"], json::parse(R"({"streams":[{"type":110,"dataPort":7100}]})"));
    }
    // Both streams were set up: the mirroring key handed on, the audio receiver started.
    {
      std::lock_guard<std::mutex> lock(g_sessions.mutex);
      EXPECT_EQ(g_sessions.keys.size(), 1u);
    }
    EXPECT_TRUE(g_rec.WaitFor([] { return g_rec.inits == 1; }));
  }
}

// Every slot taken by connections from two addresses that were answered once and then
// fell silent, the oldest with a stream set up (mirroring, or audio) and waiting: once the
// silence bound has passed, a newcomer takes the slot of the silent longest connection
// whose close ends no stream. While the stream's sender is heard (its traffic taken within
// STREAM_TRAFFIC_MS), the one with the stream is served on, and so are the other
// connections of its address, as closing any of them would end its sender's mirroring:
// the other address gives up its silent longest. A stream set up with nothing after it
// protects nothing: its silent connection is the one closed.
TEST_F(RaopServer, ASilentConnectionThatSetUpAStreamKeepsItsSlotWhileItsSenderIsHeard) {
  Start();
  struct Case {
    const char* what;
    const char* setup;
    bool heard;
  };
  const char* mirroring = "{'ekey': bytes(72), 'eiv': bytes(16), 'streams': [{'type': 110, 'streamConnectionID': 7}]}";
  const Case cases[] = {
      {"mirroring", mirroring, true},
      {"audio",
       "{'ekey': bytes(72), 'eiv': bytes(16), 'streams': [{'type': 96, 'controlPort': 6001, 'audioFormat': 0x40000}]}",
       true},
      {"mirroring set up, nothing after it", mirroring, false},
  };
  const unsigned char sender[4] = {127, 0, 0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream_traffic_clear();  // a sender heard by an earlier case streams no more
    const std::string go = media_test::FixtureDir("raop_slot_" + std::to_string(getpid())) + "/go";
    json options = Req("OPTIONS", "*", 2);
    options["wait_for_file"] = go;
    const size_t setUps = CountLogged("Handled request SETUP");
    auto streaming = std::async(std::launch::async, [&] {
      return Rtsp(json::array({PlistReq("SETUP", 1, c.setup), options}));
    });
    ASSERT_TRUE(test_poll::PollUntil([&] { return CountLogged("Handled request SETUP") > setUps; },
                                     std::chrono::seconds(10)));
    std::vector<std::unique_ptr<test_service::Client>> quiet;
    for (int i = 0; i < 9; ++i) {
      // With the streaming one, five from each address: neither holds most slots.
      quiet.push_back(std::make_unique<test_service::Client>(port_, i < 4 ? "127.0.0.1" : "127.0.0.2"));
      ASSERT_TRUE(quiet.back()->Send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
      ASSERT_NE(quiet.back()->ReadUntil("CSeq: 1\r\n").find("RTSP/1.0 200 OK"), std::string::npos) << i;
    }
    test_service::Client newcomer(port_, "127.0.0.3");
    ASSERT_TRUE(newcomer.Send("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"));
    EXPECT_EQ(newcomer.ReadUntil("CSeq: 9", std::chrono::milliseconds(1000)), "");
    {
      // The sender is heard past the traffic's bound, before anyone has been silent long
      // enough to give up a slot (the stream's traffic itself is another test's).
      static_assert(STREAM_TRAFFIC_MS < HTTP_SERVER_SILENCE_MS);
      test_service::ClockMoved later(STREAM_TRAFFIC_MS);
      if (c.heard) stream_traffic_heard(sender, 4);
      win32_testing::SetClockOffset(HTTP_SERVER_SILENCE_MS);
      EXPECT_NE(newcomer.ReadUntil("CSeq: 9", std::chrono::seconds(4)).find("RTSP/1.0 200 OK"), std::string::npos);
      EXPECT_EQ(quiet[4]->WaitClosed(std::chrono::seconds(c.heard ? 3 : 1)), c.heard);
      EXPECT_FALSE(quiet[0]->WaitClosed(std::chrono::milliseconds(100)));
    }
    std::ofstream(go) << "go\n";
    json r = streaming.get();
    std::filesystem::remove_all(std::filesystem::path(go).parent_path());
    EXPECT_EQ(r["replies"][0]["status"], 200);
    if (c.heard) {
      EXPECT_EQ(r["replies"][1]["status"], 200) << "the connection with the stream lost its slot";
      EXPECT_FALSE(r["closed_at_end"]);
    } else {
      EXPECT_TRUE(r["replies"].size() < 2 || r["replies"][1]["status"] != 200) << "the claim kept its slot";
    }
  }
}

constexpr const char* kPlainAlacSdp =
    "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";

json Announce(int cseq, const std::string& sdp) {
  json r = Req("ANNOUNCE", "rtsp://127.0.0.1/1", cseq, {{"Content-Type", "application/sdp"}});
  r["body_text"] = sdp;
  return r;
}

TEST_F(RaopServer, AnnouncesAsATable) {
  Start();
  struct {
    std::string sdp;
    int status;
  } cases[] = {
      {kPlainAlacSdp, 200},
      {std::string(kPlainAlacSdp) + "a=rsaaeskey:AAAA\r\na=aesiv:AAAAAAAAAAAAAAAAAAAAAA==\r\n", 403},
      {std::string(kPlainAlacSdp) + "a=aesiv:AAAA\r\n", 400},
      {"v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n", 400},
      {"v=0\r\na=rtpmap:96 mpeg4-generic/44100/2\r\na=fmtp:96 mode=AAC-main; constantDuration=1024\r\n", 200},
  };
  for (const auto& c : cases) {
    json report = Rtsp(json::array({Announce(1, c.sdp)}));
    EXPECT_EQ(report["replies"][0]["status"], c.status) << c.sdp;
  }
  // An ANNOUNCE without a body is answered 200 and changes nothing.
  json report = Rtsp(json::array({Req("ANNOUNCE", "rtsp://127.0.0.1/1", 1)}));
  EXPECT_EQ(report["replies"][0]["status"], 200);
}

// An ANNOUNCE makes a receiver that nothing started: the keep-alives after it are no
// stream's, and its sender is not heard for them.
TEST_F(RaopServer, KeepAlivesAfterAnAnnounceAloneAreNoStreamsTraffic) {
  Start();
  stream_traffic_clear();
  const unsigned char sender[4] = {127, 0, 0, 1};
  json report = Rtsp(json::array({Announce(1, kPlainAlacSdp), Req("OPTIONS", "*", 2), Req("GET_PARAMETER", "rtsp://127.0.0.1/1", 3)}));
  EXPECT_EQ(report["replies"][0]["status"], 200);
  EXPECT_EQ(report["replies"][1]["status"], 200);
  EXPECT_FALSE(stream_traffic_flows(sender, 4)) << "an announced receiver made its sender stream";
}

// ---- a screen pushed by RECORD --------------------------------------------------------

// One RTSP connection to the server, written and read by hand: what a pushing group screen
// sends, as its push client writes it, and "$" frames between the requests.
class PushConnection {
 public:
  explicit PushConnection(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~PushConnection() { close(fd_); }
  bool connected() const { return connected_; }
  // The POSIX calls, as void pointers: the socket layer's own send and recv are declared too.
  bool Send(const std::string& bytes) {
    return send(fd_, static_cast<const void*>(bytes.data()), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // A request and its response's header block with its body; "" when none came in 5 s.
  std::string Ask(const std::string& request) {
    if (!Send(request)) return "";
    std::string in;
    for (;;) {
      size_t end = streaming::RtspHeaderEnd(in);
      if (end != std::string::npos && in.size() >= end + streaming::RtspContentLength(in.substr(0, end)))
        return in;
      char chunk[4096];
      ssize_t n = recv(fd_, static_cast<void*>(chunk), sizeof chunk, 0);
      if (n <= 0) return "";
      in.append(chunk, size_t(n));
    }
  }
  // An interleaved frame of the channel.
  bool Frame(int channel, const std::string& data) {
    std::string head = {'$', char(channel), char(data.size() >> 8), char(data.size() & 0xff)};
    return Send(head + data);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The value of a response header, as it stands ("" when there is none).
std::string HeaderOf(const std::string& response, const std::string& name) {
  size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

int StatusOf(const std::string& response) {
  return response.rfind("RTSP/1.0 ", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

// An RTP packet of payload type 96 with a marked single NAL unit.
std::string RtpPacket(uint16_t sequence, const std::string& nal) {
  std::string p = {char(0x80), char(0x80 | 96), char(sequence >> 8), char(sequence & 0xff), 0, 0, 0, 9, 1, 2, 3, 4};
  return p + nal;
}

// The push client's own requests, to a URL with ".sdp/" and to one without: OPTIONS and
// ANNOUNCE of H.264, SETUP of the interleaved TCP transport answered with it and a
// session, RECORD; then the RTP packets of channel 0 reach mirroring_data as RTP units,
// in order and unchanged, and channel 1 (RTCP) does not. The pusher's close ends its
// session as any sender's does.
TEST_F(RaopServer, APushedScreensInterleavedRtpReachesTheMirroringSession) {
  Start();
  for (const std::string path : {"/live.sdp/", "/screen/"}) {
    SCOPED_TRACE(path);
    {
      std::lock_guard<std::mutex> lock(g_units.mutex);
      g_units.units.clear();
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + path;
    PushConnection push(port_);
    ASSERT_TRUE(push.connected());
    EXPECT_EQ(StatusOf(push.Ask(streaming::PushOptionsRequest(url))), 200);
    EXPECT_EQ(StatusOf(push.Ask(streaming::PushAnnounceRequest(url))), 200);
    const std::string setup = push.Ask(streaming::PushSetupRequest(url));
    ASSERT_EQ(StatusOf(setup), 200) << setup;
    EXPECT_EQ(HeaderOf(setup, "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record") << setup;
    EXPECT_EQ(HeaderOf(setup, "Session"), "1") << setup;
    const std::string record = push.Ask(streaming::PushRecordRequest(url, streaming::SessionIdFromResponse(setup)));
    ASSERT_EQ(StatusOf(record), 200) << record;

    const std::string sps = RtpPacket(1, std::string("\x67\x42\x00\x1e", 4));
    const std::string slice = RtpPacket(2, std::string("\x65\x88\x84\x00\x33", 5));
    ASSERT_TRUE(push.Frame(0, sps));
    ASSERT_TRUE(push.Frame(1, std::string("\x80\xc8\x00\x06", 4) + std::string(24, '\0')));
    ASSERT_TRUE(push.Frame(0, slice));
    // The connection still answers between the frames.
    EXPECT_EQ(StatusOf(push.Ask(streaming::PushOptionsRequest(url))), 200);
    std::lock_guard<std::mutex> lock(g_units.mutex);
    EXPECT_EQ(g_units.units, (std::vector<std::pair<int, std::string>>{{3, sps}, {3, slice}}));
  }
  // Each pusher's close reached mirroring_stop.
  EXPECT_TRUE(test_poll::PollUntil([] {
    std::lock_guard<std::mutex> lock(g_sessions.mutex);
    return g_sessions.stops >= 2;
  }, std::chrono::seconds(20)));
}

// Such a stream is received over TCP only: a UDP transport is refused and logged, and the
// connection stays for the SETUP that follows. An audio ANNOUNCE after it takes the audio
// road again.
TEST_F(RaopServer, APushedScreenOverUdpIsRefusedAndAnAudioAnnounceTakesTheAudioRoad) {
  Start();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/live.sdp/";
  PushConnection push(port_);
  ASSERT_TRUE(push.connected());
  EXPECT_EQ(StatusOf(push.Ask(streaming::PushAnnounceRequest(url))), 200);
  const std::string udp = push.Ask("SETUP " + url + "stream=0 RTSP/1.0\r\nCSeq: 3\r\n"
                                   "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001;mode=record\r\n\r\n");
  EXPECT_EQ(StatusOf(udp), 461) << udp;
  EXPECT_EQ(HeaderOf(udp, "Transport"), "");
  EXPECT_TRUE(Logged("SETUP of the announced H.264 video stream over UDP: refused"));
  const std::string tcp = push.Ask(streaming::PushSetupRequest(url));
  EXPECT_EQ(StatusOf(tcp), 200) << tcp;
  EXPECT_EQ(HeaderOf(tcp, "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record");
  {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    EXPECT_EQ(g_rec.inits, 0);
  }

  const std::string announce = "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 5\r\nContent-Type: application/sdp\r\n"
                               "Content-Length: " + std::to_string(std::strlen(kPlainAlacSdp)) + "\r\n\r\n" +
                               kPlainAlacSdp;
  EXPECT_EQ(StatusOf(push.Ask(announce)), 200);
  const std::string audio = push.Ask(streaming::PushSetupRequest(url));
  EXPECT_EQ(StatusOf(audio), 200) << audio;
  EXPECT_EQ(HeaderOf(audio, "Transport").rfind("RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=", 0), 0u)
      << audio;
  EXPECT_EQ(HeaderOf(audio, "Audio-Jack-Status"), "Connected");
}

// A SETUP of the interleaved TCP transport asking for a pair of channels.
std::string TcpSetup(const std::string& url, int cseq, int first) {
  return "SETUP " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" +
         std::to_string(first) + "-" + std::to_string(first + 1) + ";mode=record\r\n\r\n";
}

std::string AnnounceOf(const std::string& url, const std::string& sdp) {
  return "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A media section of an announcement.
std::string Section(const std::string& media, const std::string& rtpmap, const std::string& fmtp,
                    const std::string& control) {
  std::string s = "m=" + media + "\r\na=rtpmap:" + rtpmap + "\r\na=fmtp:" + fmtp + "\r\n";
  return control.empty() ? s : s + "a=control:" + control + "\r\n";
}

// An announcement holding H.264 video is a pushed picture whatever else it holds and in
// whichever order: the video section's fmtp is announced, its SETUP is answered channels
// 0-1 whatever it asked for, and every other track a pair of its own from 4-5 on (never
// 2-3, which carry RAOP audio), each logged once. A description of the video alone has
// every SETUP answered 0-1.
TEST_F(RaopServer, AnAnnouncementWithVideoBesideOtherTracksIsAPushedPictureWhateverTheOrder) {
  Start();
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port_) + "/live.sdp/";
  const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  const std::string videoFmtp = "packetization-mode=1; sprop-parameter-sets=Z0LADdoFB+wEQAAAAwBAAAAPA8UKqA==,aM4PyA==";
  const std::string aacFmtp = "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
                              "config=120856E500";
  auto video = [&](int pt, const std::string& control) {
    return Section("video 0 RTP/AVP " + std::to_string(pt), std::to_string(pt) + " H264/90000",
                   std::to_string(pt) + " " + videoFmtp, control);
  };
  auto aac = [&](int pt, const std::string& control) {
    return Section("audio 0 RTP/AVP " + std::to_string(pt), std::to_string(pt) + " MPEG4-GENERIC/44100/1",
                   std::to_string(pt) + " " + aacFmtp, control);
  };
  struct Setup {
    std::string path;  // after the announced URL
    int asked;         // first channel asked for
    int answered;
  };
  struct Case {
    const char* what;
    std::string sdp;
    std::string announced;  // the fmtp handed on
    std::vector<Setup> setups;
  } cases[] = {
      // ffmpeg's own order: its first track asks 0-1, its second 2-3.
      {"video first", head + video(96, "streamid=0") + aac(97, "streamid=1"), "96 " + videoFmtp,
       {{"/streamid=0", 0, 0}, {"/streamid=1", 2, 4}}},
      {"sound first", head + aac(96, "streamid=0") + video(97, "streamid=1"), "97 " + videoFmtp,
       {{"/streamid=0", 0, 4}, {"/streamid=1", 2, 0}}},
      {"two sound tracks first", head + aac(96, "streamid=0") + aac(97, "streamid=1") + video(98, "streamid=2"),
       "98 " + videoFmtp, {{"/streamid=0", 0, 4}, {"/streamid=1", 2, 6}, {"/streamid=2", 4, 0}}},
      // "streamid=11" does not name the section "streamid=1"; an absolute control names it.
      {"a name that only ends alike", head + aac(96, "streamid=11") + video(97, "streamid=1"), "97 " + videoFmtp,
       {{"/streamid=11", 0, 4}, {"/streamid=1", 2, 0}}},
      {"absolute controls", head + aac(96, base + "audio") + video(97, base + "video"), "97 " + videoFmtp,
       {{"video", 2, 0}, {"audio", 0, 4}}},
      // A description of the video alone: every SETUP is the video's.
      {"video alone", head + video(96, "stream=0"), "96 " + videoFmtp, {{"anything", 2, 0}, {"stream=0", 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(g_sessions.mutex);
      g_sessions.announced.clear();
    }
    {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      lines_.clear();
    }
    PushConnection push(port_);
    ASSERT_TRUE(push.connected());
    const std::string announce = push.Ask(AnnounceOf(base, c.sdp));
    ASSERT_EQ(StatusOf(announce), 200) << announce;
    int cseq = 3, dropped = 0;
    for (const Setup& setup : c.setups) {
      SCOPED_TRACE(setup.path);
      const std::string reply = push.Ask(TcpSetup(base + setup.path, cseq++, setup.asked));
      ASSERT_EQ(StatusOf(reply), 200) << reply;
      EXPECT_EQ(HeaderOf(reply, "Transport"), "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(setup.answered) +
                                                  "-" + std::to_string(setup.answered + 1) + ";mode=record");
      EXPECT_EQ(HeaderOf(reply, "Session"), "1");
      if (setup.answered != 0) {
        ++dropped;
        EXPECT_TRUE(Logged("SETUP of " + base + setup.path + " beside the announced H.264 video: not received, its "
                           "interleaved channels " + std::to_string(setup.answered) + "-" +
                           std::to_string(setup.answered + 1) + " are read and dropped"));
      }
    }
    std::lock_guard<std::mutex> lock(g_sessions.mutex);
    EXPECT_EQ(g_sessions.announced, std::vector<std::string>{c.announced});
    std::lock_guard<std::mutex> lines(lines_mutex_);
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string& l) { return l.find("are read and dropped") != std::string::npos; }),
              dropped);
  }
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.inits, 0);  // no audio receiver for any of them
}

// ffmpeg pushes a clip with its AAC sound track, copied as it stands, in its own track
// order and with the sound first: it gets through its set-up, and only the picture's RTP
// packets (of the video's payload type, every picture's marker) reach the mirroring session
// with the video's parameter sets announced; nothing of the sound reaches the audio callbacks.
TEST_F(RaopServer, FfmpegsPushOfAClipWithSoundHandsOnThePictureWhicheverTrackComesFirst) {
  Start();
  const std::string dir = media_test::FixtureDir("raop_server_push_sound");
  const std::string clip = dir + "/clip.mp4";
  ASSERT_EQ(media_test::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=30 -f lavfi -i "
                              "sine=frequency=440 -t 2 -c:v libx264 -preset ultrafast -g 30 -bf 0 -c:a aac -shortest " +
                              clip),
            0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/live.sdp/";
  int pushes = 0;
  for (const std::string maps : {"", "-map 0:a -map 0:v "}) {
    SCOPED_TRACE(maps.empty() ? "ffmpeg's own order" : maps);
    {
      std::lock_guard<std::mutex> lock(g_units.mutex);
      g_units.units.clear();
    }
    {
      std::lock_guard<std::mutex> lock(g_sessions.mutex);
      g_sessions.announced.clear();
    }
    const std::string out = media_test::Capture("timeout 60 ffmpeg -nostdin -v error -re -i " + clip + " " + maps +
                                                "-c copy -f rtsp -rtsp_transport tcp " + url + " 2>&1; echo exit=$?");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    ++pushes;
    // The pusher's close has been served: every frame before it was.
    ASSERT_TRUE(test_poll::PollUntil([&] {
      std::lock_guard<std::mutex> lock(g_sessions.mutex);
      return g_sessions.stops >= pushes;
    }, std::chrono::seconds(20)));
    int videoType = -1;
    {
      std::lock_guard<std::mutex> lock(g_sessions.mutex);
      ASSERT_EQ(g_sessions.announced.size(), 1u);
      EXPECT_NE(g_sessions.announced[0].find("sprop-parameter-sets="), std::string::npos) << g_sessions.announced[0];
      videoType = std::atoi(g_sessions.announced[0].c_str());
    }
    EXPECT_EQ(videoType, maps.empty() ? 96 : 97);
    std::lock_guard<std::mutex> lock(g_units.mutex);
    int markers = 0;
    for (const auto& [type, bytes] : g_units.units) {
      ASSERT_EQ(type, 3);
      ASSERT_GE(bytes.size(), 12u);
      ASSERT_EQ(uint8_t(bytes[1]) & 0x7F, videoType);
      markers += (uint8_t(bytes[1]) & 0x80) != 0;
    }
    EXPECT_EQ(markers, 60);
    EXPECT_TRUE(Logged("its interleaved channels 4-5 are read and dropped"));
  }
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.inits, 0);
  EXPECT_TRUE(g_rec.pcm.empty());
}

// A classic session by hand: the receiver's thread carries out what SET_PARAMETER and
// FLUSH store; "seq=-42" empties the buffer like any other number that is no packet.
TEST_F(RaopServer, VolumeAndFlushReachTheReceiversThread) {
  Start();
  json setup = Req("SETUP", "rtsp://127.0.0.1/1", 2,
                   {{"Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002"}});
  auto param = [](int cseq, const std::string& text) {
    json r = Req("SET_PARAMETER", "rtsp://127.0.0.1/1", cseq, {{"Content-Type", "text/parameters"}});
    r["body_text"] = text;
    return r;
  };
  json flush = Req("FLUSH", "rtsp://127.0.0.1/1", 6, {{"RTP-Info", "seq=-42;rtptime=0"}});
  json report = Rtsp(json::array({Announce(1, kPlainAlacSdp), setup, param(3, "volume: nan\r\n"),
                                  param(4, "volume: -30.000000\r\n"), param(5, "progress: 1/2/3\r\n"), flush}));
  const json& r = report["replies"];
  std::string transport = r[1]["headers"]["Transport"];
  EXPECT_EQ(transport.rfind("RTP/AVP/UDP;unicast;mode=record;timing_port=", 0), 0u) << transport;
  EXPECT_NE(transport.find(";events;control_port="), std::string::npos);
  EXPECT_EQ(r[1]["headers"]["Session"], "1");
  ASSERT_TRUE(g_rec.WaitFor([] {
    return std::count(g_rec.events.begin(), g_rec.events.end(), "stop") == 1;
  }));
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  std::vector<std::string> seen;
  for (const auto& e : g_rec.events)
    if (e.rfind("volume", 0) == 0 || e == "flush" || e.rfind("progress", 0) == 0) seen.push_back(e);
  // Each once (the order depends on which pass of the thread saw them); NaN left no volume.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"flush", "progress 1 2 3", "volume 102"}));
}

// The forms layer sets the process locale from the environment. Under German the answers
// keep the English asctime "Date" and "volume: -20.5" is -20.5 dB (ceil of 109.8 on the
// receiver's scale; -20 would give 111). A second Transport SETUP while the receiver runs
// starts nothing and is told the running receiver's ports, the connection kept.
TEST_F(RaopServer, AClassicSessionUnderACommaDecimalLocaleAndASecondSetup) {
  const std::string folder = private_locale::GermanLocaleFolder();
  ASSERT_FALSE(folder.empty());
  setenv("LOCPATH", folder.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  Start();
  const json transport = {
      {"Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002"}};
  json volume = Req("SET_PARAMETER", "rtsp://127.0.0.1/1", 4, {{"Content-Type", "text/parameters"}});
  volume["body_text"] = "volume: -20.5\r\n";
  json report = Rtsp(json::array({Announce(1, kPlainAlacSdp), Req("SETUP", "rtsp://127.0.0.1/1", 2, transport),
                                  Req("SETUP", "rtsp://127.0.0.1/1", 3, transport), volume}));
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  const json& r = report["replies"];
  ASSERT_EQ(r.size(), 4u);
  const std::regex asctime("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                           "[ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] 20[0-9][0-9]");
  for (const json& reply : r) {
    ASSERT_EQ(reply["status"], 200) << reply.dump();
    const std::string date = reply["headers"]["Date"];
    EXPECT_TRUE(std::regex_match(date, asctime)) << date;
  }
  EXPECT_EQ(r[2]["headers"]["Transport"], r[1]["headers"]["Transport"]);
  EXPECT_FALSE(report["closed_at_end"]);
  EXPECT_TRUE(Logged("SETUP while the audio receiver runs: its ports are reported"));
  ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.stops == 1; }));
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.inits, 1);
  EXPECT_NE(std::find(g_rec.events.begin(), g_rec.events.end(), "volume 110"), g_rec.events.end());
}

// A classic ALAC session on a connection written by hand: ANNOUNCE of ffmpeg's ALAC
// frames (4,096 samples), then SETUPs of the Transport form; the Transport a SETUP was
// answered with.
class ClassicAudio {
 public:
  explicit ClassicAudio(unsigned short port) : rtsp_(port) {
    const std::string sdp = std::string(kPlainAlacSdp).replace(std::string(kPlainAlacSdp).find("352"), 3, "4096");
    announced_ = rtsp_.connected() &&
                 StatusOf(rtsp_.Ask("ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: "
                                    "application/sdp\r\nContent-Length: " +
                                    std::to_string(sdp.size()) + "\r\n\r\n" + sdp)) == 200;
  }
  bool announced() const { return announced_; }
  // The answer to a SETUP of the transport ("RTP/AVP/TCP;..." or "RTP/AVP/UDP;...").
  std::string Setup(const std::string& transport) {
    return rtsp_.Ask("SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                     "\r\nTransport: " + transport + "\r\n\r\n");
  }

 private:
  PushConnection rtsp_;
  bool announced_ = false;
  int cseq_ = 1;
};

constexpr const char* kTcpTransport = "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record";
constexpr const char* kUdpTransport = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002";

// The server port a Transport answer names, 0 when none.
unsigned short ServerPortOf(const std::string& answer) {
  const std::string transport = HeaderOf(answer, "Transport");
  const size_t at = transport.find("server_port=");
  return at == std::string::npos ? 0 : static_cast<unsigned short>(std::atoi(transport.c_str() + at + 12));
}

// An ALAC tone made by ffmpeg, streamed by the python3 RAOP audio sender.
std::string AlacToneSender() {
  static const std::string clip = [] {
    static const std::string dir = media_test::FixtureDir("raop_server_tone_" + std::to_string(getpid()));
    std::atexit([] { std::filesystem::remove_all(dir); });
    media_test::Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 1 "
                      "-c:a alac -sample_fmt s16p " + dir + "/tone.m4a");
    return dir + "/tone.m4a";
  }();
  return "timeout 60 /usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/zenfa/airplay/raop_audio_sender.py --file " + clip;
}

// The receiver's thread ends by itself when its sender closes the interleaved audio
// connection. A SETUP after that is answered with a receiver that runs: a new thread and
// a port that is read, so the sender's next connection plays (not a listener nobody
// accepts from, where the audio went silently).
TEST_F(RaopServer, ASetupAfterTheAudioConnectionClosedIsAnsweredWithALiveReceiver) {
  Start();
  ClassicAudio session(port_);
  ASSERT_TRUE(session.announced());
  const std::string first = session.Setup(kTcpTransport);
  ASSERT_EQ(StatusOf(first), 200) << first;
  ASSERT_NE(ServerPortOf(first), 0) << first;
  {
    PushConnection audio(ServerPortOf(first));
    ASSERT_TRUE(audio.connected());
  }
  ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.stops == 1; }));  // "TCP socket closed"

  const std::string second = session.Setup(kTcpTransport);
  ASSERT_EQ(StatusOf(second), 200) << second;
  EXPECT_EQ(HeaderOf(second, "Transport").rfind("RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=", 0), 0u)
      << second;
  media_test::Capture(AlacToneSender() + " --tcp-port " + std::to_string(ServerPortOf(second)));
  // A second of 44.1 kHz stereo, 16 bits: most of it has played.
  EXPECT_TRUE(g_rec.WaitFor([] { return g_rec.inits == 2 && g_rec.pcm.size() >= 150000; }, 10000));
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.inits, 2);
  EXPECT_GE(g_rec.pcm.size(), 150000u);
}

// A SETUP that asks for the other transport than the running receiver's is refused (461)
// and logged, never answered with the running receiver's ports under the transport asked
// for; the running receiver goes on and the connection stays.
TEST_F(RaopServer, ASetupOfTheOtherTransportWhileAudioRunsIsRefused) {
  Start();
  struct {
    const char* running;
    const char* asked;
    const char* logged;
  } cases[] = {
      {kUdpTransport, kTcpTransport, "SETUP of RTP/AVP/TCP while the audio receiver runs over RTP/AVP/UDP: refused"},
      {kTcpTransport, kUdpTransport, "SETUP of RTP/AVP/UDP while the audio receiver runs over RTP/AVP/TCP: refused"},
  };
  int inits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ClassicAudio session(port_);
    ASSERT_TRUE(session.announced());
    const std::string running = session.Setup(c.running);
    ASSERT_EQ(StatusOf(running), 200) << running;
    ++inits;
    const std::string asked = session.Setup(c.asked);
    EXPECT_EQ(StatusOf(asked), 461) << asked;
    EXPECT_EQ(HeaderOf(asked, "Transport"), "") << asked;
    EXPECT_TRUE(Logged(c.logged));
    // The same transport again is still told the running receiver's ports.
    const std::string again = session.Setup(c.running);
    EXPECT_EQ(StatusOf(again), 200) << again;
    EXPECT_EQ(HeaderOf(again, "Transport"), HeaderOf(running, "Transport"));
    EXPECT_TRUE(g_rec.WaitFor([&] { return g_rec.inits == inits; }));
  }
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.inits, 2);
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A thread that cannot be created (the process out of threads): the audio receiver's start
// and the event port's start log it, close the sockets they had opened and answer as any
// failed start (500 and close; 200 and close). The server goes on. In a child process,
// which no thread can be added to once the filter is in force.
TEST_F(RaopServer, ThreadsThatCannotBeStartedLeaveNoSocketsAndAreAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Run in the child: its verdict on standard error, its exit code 0 when all held.
  auto child = [this] {
    Start();  // the server's thread runs before the filter
    const size_t before = OpenDescriptors();
    if (!no_new_threads::RefuseNewThreads()) {
      std::fputs("no filter", stderr);
      std::_Exit(2);
    }
    const json transport = {{"Transport", "RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002"}};
    json audio = Rtsp(json::array({Announce(1, kPlainAlacSdp), Req("SETUP", "rtsp://127.0.0.1/1", 2, transport)}));
    const std::string stream = "{'streams': [{'type': 110, 'streamConnectionID': 1}]}";
    json mirroring = Rtsp(json::array({PlistReq("SETUP", 1, "{'ekey': bytes(72), 'eiv': bytes(16)}"),
                                       PlistReq("SETUP", 2, stream), Req("OPTIONS", "*", 3)}));
    json after = Rtsp(json::array({Req("OPTIONS", "*", 1)}));
    const bool answered = audio["replies"][1]["status"] == 500 && audio["closed_at_end"] == true &&
                          mirroring["replies"][1]["status"] == 200 && mirroring["replies"][2]["status"].is_null() &&
                          after["replies"][0]["status"] == 200;
    const bool logged = Logged("The audio receiver's thread cannot be started") &&
                        Logged("The event port's thread cannot be started");
    // Once the connections are closed, nothing of them stays open.
    const bool closed = test_poll::PollUntil([&] { return OpenDescriptors() <= before; }, std::chrono::seconds(10));
    std::fprintf(stderr, "answered %d logged %d closed %d (%zu descriptors, %zu before)\n", answered, logged, closed,
                 OpenDescriptors(), before);
    std::_Exit(answered && logged && closed ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "answered 1 logged 1 closed 1");
}

TEST_F(RaopServer, AFailedDigestIsAnswered401AndGoesNoFurther) {
  Start("secret");
  json report = Rtsp(json::array(
      {Req("OPTIONS", "*", 1), PlistReq("SETUP", 2, "{'name': 'Intruder', 'ekey': bytes(72), 'eiv': bytes(16)}"),
       Req("GET", "/info", 3)}));
  const json& r = report["replies"];
  EXPECT_EQ(r[0]["status"], 200);  // OPTIONS needs no authentication
  ASSERT_EQ(r[1]["status"], 401);
  std::string challenge = r[1]["headers"]["WWW-Authenticate"];
  EXPECT_EQ(challenge.rfind("Digest realm=\"AppleTV\", nonce=\"", 0), 0u) << challenge;
  EXPECT_EQ(challenge.size(), std::string("Digest realm=\"AppleTV\", nonce=\"\"").size() + 32);
  EXPECT_EQ(r[1]["headers"]["CSeq"], "2");
  EXPECT_EQ(r[2]["status"], 401);  // still checked; the connection stays
  // The refused SETUP was not carried out: no name was stored.
  char name[SENDER_NAME_SIZE];
  const unsigned char local[4] = {127, 0, 0, 1};
  EXPECT_FALSE(sender_names_lookup(local, 4, name));
  // The credentials never reach the log.
  EXPECT_FALSE(Logged("secret"));
}

// The digest hashlib computes from the challenge opens the connection.
TEST_F(RaopServer, ADigestFromTheChallengePasses) {
  Start("secret");
  json setup = PlistReq("SETUP", 1, "{'name': 'Teacher', 'ekey': bytes(72), 'eiv': bytes(16)}");
  setup["auth"] = {"iTunes", "secret"};
  json report = Rtsp(json::array({setup, Req("GET_PARAMETER", "rtsp://127.0.0.1/1", 2)}));
  const json& r = report["replies"];
  EXPECT_EQ(r[0]["status"], 200) << r.dump();
  EXPECT_EQ(r[1]["status"], 200);  // once passed, the connection stays open to requests
  char name[SENDER_NAME_SIZE];
  const unsigned char local[4] = {127, 0, 0, 1};
  ASSERT_TRUE(sender_names_lookup(local, 4, name));
  EXPECT_STREQ(name, "Teacher");
  EXPECT_TRUE(Logged("Authentication successful!"));
  // A wrong password is refused.
  json bad = PlistReq("SETUP", 1, "{'name': 'Other'}");
  bad["auth"] = {"iTunes", "guess"};
  EXPECT_EQ(Rtsp(json::array({bad}))["replies"][0]["status"], 401);
}

// ---- PulseAudio's RAOP sink ------------------------------------------------------------

// Frequency of the left channel by counting rising zero crossings; and the longest run of
// silent stereo frames between the first and the last sound.
void Analyse(const Bytes& pcm, double* hz, size_t* longest_gap, size_t* sounding) {
  std::vector<int16_t> left;
  for (size_t i = 0; i + 3 < pcm.size(); i += 4) left.push_back(int16_t(pcm[i] | pcm[i + 1] << 8));
  size_t first = 0, last = left.size();
  while (first < left.size() && std::abs(left[first]) < 50) ++first;
  while (last > first && std::abs(left[last - 1]) < 50) --last;
  *sounding = last - first;
  size_t crossings = 0, run = 0;
  *longest_gap = 0;
  for (size_t i = first + 1; i < last; ++i) {
    if (left[i - 1] < 0 && left[i] >= 0) ++crossings;
    run = left[i] == 0 ? run + 1 : 0;
    *longest_gap = std::max(*longest_gap, run);
  }
  *hz = *sounding ? crossings * 44100.0 / double(*sounding) : 0;
}

struct PulseCase {
  const char* name;
  const char* protocol;
};

void PrintTo(const PulseCase& c, std::ostream* os) { *os << c.name; }

class RaopPulse : public RaopServer, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(RaopPulse, ToneArrivesWhole) {
  const PulseCase& c = GetParam();
  Start();
  {
    // PulseAudio's RAOP sink sometimes aborts on an assertion of its own thread while its
    // session is being set up, before any audio is sent ("Assertion 'pollfd' failed" in its
    // log, under load). A sender that crashed by itself gets up to two more tries, each
    // against a fresh server. (Over TCP the sink aborts so in more than half its sessions,
    // right after its first SET_PARAMETER, which keeps it out of this table; the TCP path
    // is played by the python3 sender.)
    auto pulse = std::make_unique<pulse_raop::PulseSender>(port_, c.protocol);
    bool played = pulse->PlayTone(3);
    for (int retry = 0; retry < 2 && !played && pulse->SinkAborted(); ++retry) {
      pulse.reset();
      raop_destroy(raop_);
      raop_ = nullptr;
      g_rec.Reset();
      {
        std::lock_guard<std::mutex> lock(g_sessions.mutex);
        g_sessions.announced.clear();
      }
      Start();
      pulse = std::make_unique<pulse_raop::PulseSender>(port_, c.protocol);
      played = pulse->PlayTone(3);
    }
    ASSERT_TRUE(played) << [&] {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      return all;
    }();
    // pacat returns once the sink has taken the tone; the sink's own buffer still plays.
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.pcm.size() >= size_t(44100 * 4 * 2.9); }, 20000))
        << g_rec.pcm.size() << " bytes";
    pulse->Suspend();
    for (int i = 0; i < 400 && !Logged("http request TEARDOWN"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // PulseAudio ended: its sink tore the session down.
  ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.stops >= 1; }, 10000));
  for (const char* method : {"http request OPTIONS", "http request ANNOUNCE", "http request SETUP",
                             "http request RECORD", "http request TEARDOWN"})
    EXPECT_TRUE(Logged(method)) << method;
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  EXPECT_EQ(g_rec.events.front(), std::string("init 16 2 44100 ") + (std::string(c.protocol) == "TCP" ? "1" : "0"));
  double hz = 0;
  size_t gap = 0, sounding = 0;
  Analyse(g_rec.pcm, &hz, &gap, &sounding);
  EXPECT_NEAR(hz, 440.0, 4.0);
  EXPECT_NEAR(double(sounding) / 44100.0, 3.0, 0.15);
  // A sine crosses zero, but never rests there: 10 ms of zeros inside it is a lost packet.
  EXPECT_LT(gap, 441u) << "a gap of " << gap << " frames";
  // Its ANNOUNCE's format reached the sessions.
  std::lock_guard<std::mutex> sessions(g_sessions.mutex);
  EXPECT_EQ(g_sessions.announced, std::vector<std::string>{"96 352 0 16 40 10 14 2 255 0 0 44100"});
}

INSTANTIATE_TEST_SUITE_P(Cases, RaopPulse,
                         ::testing::Values(PulseCase{"udp", "UDP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A paired device's encrypted audio ---------------------------------------------------

// The audio key of a property-list SETUP: below sender version 280 the session key, from
// 280 on the first 16 bytes of SHA-512 of the session key and the pairing's shared secret.
// The python3 sender pairs, sets up an ALAC stream and encrypts its sine under the key of
// its version; only the key the receiver derives the same way turns it back into the sine.
// Its second of packets goes out at once; it stays half a second before its TEARDOWN, which
// ends the stream, so that a receiver slowed by a loaded machine has read them all.
TEST_F(RaopServer, AudioOfAPropertyListSetupIsDecryptedWithTheKeyOfTheSendersVersion) {
  // A device key pair, as every reception makes ("pk" of /info, which the sender checks).
  int error = 0;
  dnssd_destroy(dnssd_init(&error));
  for (const char* agent : {"AirPlay/279.9", "AirPlay/280", "AirPlay/320.20"}) {
    SCOPED_TRACE(agent);
    raop_destroy(raop_);
    raop_ = nullptr;
    SetUp();
    Start();
    const std::string out = media_test::Capture(
        "timeout 60 /usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/zenfa/airplay/raop_session_sender.py --port " +
        std::to_string(port_) + " --plist " + agent + " --seconds 1 --hold 0.5 2>&1");
    EXPECT_NE(out.find("pair-verify verified"), std::string::npos) << out;
    EXPECT_NE(out.find("teardown 200"), std::string::npos) << out;
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.stops >= 1; })) << out;
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    double hz = 0;
    size_t gap = 0, sounding = 0;
    Analyse(g_rec.pcm, &hz, &gap, &sounding);
    EXPECT_NEAR(hz, 440.0, 4.0);
    EXPECT_NEAR(double(sounding) / 44100.0, 1.0, 0.1);
    EXPECT_LT(gap, 441u);
    int peak = 0;
    for (size_t i = 0; i + 1 < g_rec.pcm.size(); i += 2) peak = std::max(peak, std::abs(int(int16_t(g_rec.pcm[i] | g_rec.pcm[i + 1] << 8))));
    EXPECT_EQ(peak, 12000);
  }
}

}  // namespace
