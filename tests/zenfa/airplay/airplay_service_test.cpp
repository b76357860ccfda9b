// The AirPlay service on its real ports: curl asks, Python's plistlib and json read the
// answers, a python3-cryptography sender pairs, ss shows what listens. The video slots
// of the receiver callbacks record what the requests ask for.
#include "zenfa/airplay/airplay_service.h"

#include "zenfa/airplay/dnssd.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/receiver_callbacks.h"

#include <gtest/gtest.h>

#include "common/keep_libdbus.h"
#include "common/run_command.h"
#include "hostile_plists.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "win32/winsock2.h"

namespace {

// Script that plays a pairing sender over HTTP; Pair runs it with the port 7000, the announced
// public key and a plan.
const std::string kPairClient = std::string(LUMORA_SOURCE_DIR) + "/tests/zenfa/airplay/pair_client.py";
// Hardware address given both to the announcement and to airplay_start; "/device-info" is expected
// to show it as a1:b2:c3:d4:e5:f6.
const unsigned char kHw[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};

// What the video slots were asked, one text per call.
std::mutex callsLock;
// Guarded by callsLock, since the video slot lambdas append to it from whatever thread the service
// calls them on.
std::vector<std::string> calls;
// Returned by the duration and position slots; "/playback-info" reports them in whole seconds, so
// 65432 ms reads as 65.0 and 12345 ms as 12.0.
long durationMs = 65432;
long positionMs = 12345;

void Record(const std::string& call) {
  std::lock_guard<std::mutex> hold(callsLock);
  calls.push_back(call);
}
// Takes the list and empties it under one lock, so each check sees only the calls made since the
// previous take.
std::vector<std::string> TakeCalls() {
  std::lock_guard<std::mutex> hold(callsLock);
  return std::exchange(calls, {});
}

// The audio and mirroring slots are always filled with no-ops, because init refuses a record
// without audio slots; the video slots stay null from the value-initialisation unless video is
// true.
receiver_callbacks Callbacks(bool video) {
  receiver_callbacks cb{};
  cb.audio_init = [](const char*, int, int, int, int) {};
  cb.audio_data = [](const void*, const unsigned char*, int, double, int) {};
  cb.audio_stop = [](const char*) {};
  cb.mirroring_play = [](conn_head*, int, int, const unsigned char*, int, int, int, UINT_PTR) {};
  cb.mirroring_data = [](conn_head*, unsigned char*, int, int, int, UINT_PTR) {};
  cb.mirroring_stop = [](conn_head*) {};
  if (!video) return cb;
  // Prints the URL, the seconds and the milliseconds as given: a text body with "Start-Position:
  // 0.25" yields "play url 0.25 0", a binary list with Start-Position-Seconds 1.5 yields "play url
  // 0 1500".
  cb.video_play = [](conn_head*, const char* url, float seconds, double ms) {
    std::ostringstream text;
    text << "play " << url << " " << seconds << " " << ms;
    Record(text.str());
  };
  cb.video_resume = [](conn_head*) { Record("resume"); };
  cb.video_pause = [](conn_head*) { Record("pause"); };
  cb.video_stop = [](conn_head*) { Record("stop"); };
  cb.video_seek = [](conn_head*, long ms) { Record("seek " + std::to_string(ms)); };
  cb.video_duration = [](conn_head*) { return durationMs; };
  cb.video_position = [](conn_head*) { return positionMs; };
  return cb;
}

// ss -ltnH lists listening TCP sockets without a header line, so any output at all means the port
// is listening.
bool Listening(unsigned short port) {
  return !RunCommand("ss -ltnH 'sport = :" + std::to_string(port) + "'").empty();
}

// Silent curl with a 10 second cap, so a server that never answers fails the test instead of
// hanging it.
std::string Curl(const std::string& args) { return RunCommand("curl -s --max-time 10 " + args); }

// Bodiless answers carry no Content-Length, so an HTTP/1.1 client like curl would wait for
// the close; this one reads the head and what Content-Length announces, as senders do.
std::string Exchange(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& contentType = "") {
  // Method and target go to the script as arguments, the target in single quotes so its "?" and
  // "=" reach it untouched.
  std::string args = "/usr/bin/python3 " + std::string(LUMORA_SOURCE_DIR) +
                     "/tests/zenfa/airplay/http_exchange.py 7000 " + method + " '" + target + "'";
  if (!body.empty()) {
    const std::string file = std::string(LUMORA_BINARY_DIR) + "/airplay-request-body";
    // The temporary stream is flushed and closed at the end of this statement, before the script
    // reads the file; a content type is passed only along with a body.
    std::ofstream(file, std::ios::binary) << body;
    args += " " + file;
    if (!contentType.empty()) args += " '" + contentType + "'";
  }
  return RunCommand(args);
}

// Only the public key text is wanted, so the other outputs are passed as null.
std::string DevicePublicKeyHex() {
  char pk[DNSSD_PUBLIC_KEY_TEXT_SIZE] = {};
  dnssd_get_device_info(nullptr, nullptr, pk, nullptr);
  return pk;
}

// Starts made by this process so far: the first one serves 55556.
int startsInThisProcess = 0;

class AirPlayService : public ::testing::Test {
 protected:
  void SetUp() override {
    // No announcement is needed here; without a daemon it is refused at once.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumora-no-bus", 1);
    // Silences the warning the Avahi compatibility layer prints when its Bonjour API is used.
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    ASSERT_EQ(plist_load(), 1);
    // The announcement registers "Room 3" on 7000; a test that needs another name registers again
    // before Start.
    dnssd_ = dnssd_init(nullptr);
    ASSERT_NE(dnssd_, nullptr);
    dnssd_register_airplay(dnssd_, "Room 3", 7000, kHw, 6);
    // Drops calls left over from an earlier test in this process.
    TakeCalls();
  }
  void TearDown() override {
    Stop();
    dnssd_destroy(dnssd_);
  }

  // The port goes in as 7000 and is read back; startsInThisProcess counts every start so the
  // alternate-port test can tell whether it ran first.
  void Start(bool video = true) {
    callbacks_ = Callbacks(video);
    service_ = airplay_init(10, &callbacks_);
    ASSERT_NE(service_, nullptr);
    unsigned short port = 7000;
    ASSERT_EQ(airplay_start(service_, &port, kHw, 6, nullptr), AIRPLAY_START_OK);
    ++startsInThisProcess;
    EXPECT_EQ(port, 7000);
  }
  void Stop() {
    airplay_stop(service_);
    airplay_destroy(service_);
    service_ = nullptr;
  }

  // sort_keys fixes the member order, so the decoded list can be compared as one exact string.
  std::string PlistAsJson(const std::string& path) {
    return RunCommand("curl -s --max-time 10 http://127.0.0.1:7000" + path +
                      " | /usr/bin/python3 -c 'import plistlib,sys,json; "
                      "print(json.dumps(plistlib.loads(sys.stdin.buffer.read()), sort_keys=True))'");
  }

  dnssd_t* dnssd_ = nullptr;
  receiver_callbacks callbacks_{};
  airplay_service* service_ = nullptr;
};

TEST_F(AirPlayService, ServerInfoIsABinaryPropertyList) {
  Start();
  EXPECT_EQ(PlistAsJson("/server-info"), "{\"height\": 720, \"version\": \"110.92\", \"width\": 1280}\n");
  const std::string head = Curl("-D - -o /dev/null http://127.0.0.1:7000/server-info");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  // The binary list goes out without any Content-Type header.
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
}

TEST_F(AirPlayService, PlaybackInfoReportsTheSlotsInWholeSecondsAndTheRate) {
  Start();
  // Rate 0 pauses, which the next "/playback-info" shows as rate 0.0 with the position at 12.0.
  Exchange("POST", "/rate?value=0");
  const nlohmann::json paused = nlohmann::json::parse(PlistAsJson("/playback-info"));
  EXPECT_EQ(paused["duration"], 65.0);
  EXPECT_EQ(paused["position"], 12.0);
  EXPECT_EQ(paused["rate"], 0.0);
  EXPECT_EQ(paused["readyToPlay"], true);
  EXPECT_EQ(paused["playbackBufferEmpty"], true);
  EXPECT_EQ(paused["playbackBufferFull"], false);
  EXPECT_EQ(paused["playbackLikelyToKeepUp"], true);
  const nlohmann::json range = nlohmann::json::array({{{"duration", 65.0}, {"start", 0.0}}});
  EXPECT_EQ(paused["loadedTimeRanges"], range);
  EXPECT_EQ(paused["seekableTimeRanges"], range);

  Exchange("POST", "/rate?value=1.000000");
  const nlohmann::json playing = nlohmann::json::parse(PlistAsJson("/playback-info"));
  EXPECT_EQ(playing["position"], 13.0);  // the extra second while playing
  EXPECT_EQ(playing["rate"], 1.0);
}

TEST_F(AirPlayService, DeviceInfoIsJsonWithTheNameEscapedAndCutAtACharacterBoundary) {
  // Quotes, a backslash and CJK: 6 + 19 x 3 = 63 bytes, then more that must go.
  std::string name = "a\"b\\c ";
  // Each "组" is 3 bytes in UTF-8: 6 + 20 x 3 = 66 bytes, and a cut at 63 keeps 19 whole characters
  // where 64 or 65 would split one.
  for (int i = 0; i < 20; ++i) name += "组";
  dnssd_register_airplay(dnssd_, name.c_str(), 7000, kHw, 6);
  Start();
  const std::string text = Curl("http://127.0.0.1:7000/device-info");
  // Saved to a file so Python decodes it as UTF-8 rather than as the shell's encoding.
  std::ofstream(std::string(LUMORA_BINARY_DIR) + "/device-info.json", std::ios::binary) << text;
  const std::string checked =
      RunCommand("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
                 "print(\" \".join(d)); print(d[\"device_id\"]); print(d[\"pk\"]); print(d[\"name\"])' " +
                 std::string(LUMORA_BINARY_DIR) + "/device-info.json");
  // The members in their order (Python's json keeps it).
  EXPECT_EQ(checked,
            "device_id pk name\na1:b2:c3:d4:e5:f6\n" + DevicePublicKeyHex() + "\n" + name.substr(0, 63) + "\n");
}

// Each case checks that the path must match exactly and the method must be POST, that a position
// in seconds becomes milliseconds (12.7 gives 12700) and that a missing or empty value makes no
// call; every case is still answered with a bare 200.
TEST_F(AirPlayService, RoutesCompareThePathAndReadTheirValuesOrTreatThemAsMissing) {
  Start();
  struct Case {
    std::string method, target, body;
    std::vector<std::string> calls;
  };
  // A "/pair-setup" body of 32 bytes also answers 200 and reaches none of the video slots.
  const std::vector<Case> cases = {
      {"POST", "/scrub?position=12.7", "", {"seek 12700"}},
      {"POST", "/scrub?position=3", "", {"seek 3000"}},
      {"POST", "/scrub?position=", "", {}},
      {"POST", "/scrub?pos", "", {}},
      {"POST", "/scrub", "", {}},
      {"POST", "/scrubber?position=12.7", "", {}},
      {"GET", "/scrub?position=1", "", {}},
      {"POST", "/rate?value=0", "", {"pause"}},
      {"POST", "/rate?value=1.000000", "", {"resume"}},
      {"POST", "/rated?value=1", "", {}},
      {"POST", "/rate?v", "", {}},
      {"POST", "/rate", "", {}},
      {"POST", "/stop", "", {"stop"}},
      {"POST", "/stopped", "", {}},
      {"POST", "/pair-setup", "0123456789abcdef0123456789abcdef", {}},
      {"POST", "/play", "Content-Location: http://10.0.0.5/v.mp4\nStart-Position: 0.25\n",
       {"play http://10.0.0.5/v.mp4 0.25 0"}},
      {"POST", "/play", "Content-Location: http://10.0.0.5/v.mp4\n", {"play http://10.0.0.5/v.mp4 0 0"}},
      {"POST", "/play", "Content-Location:", {}},
      {"POST", "/play", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(Exchange(c.method, c.target, c.body), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(TakeCalls(), c.calls);
  }
}

// Binary "/play" lists made by plistlib.
TEST_F(AirPlayService, BinaryPlayListsPlayPurchasedItemsAndLibraryPathsOnly) {
  Start();
  struct Case {
    std::string dict;  // Python literal
    std::vector<std::string> calls;
  };
  // A purchased video plays even with a path elsewhere, a path in the media library plays without
  // an item type, a stream item never plays with or without a path, and a list without
  // Content-Location or one that is not a dictionary plays nothing.
  const std::vector<Case> cases = {
      {"{\"itemType\":\"purchased-video\",\"path\":\"/elsewhere\",\"Content-Location\":\"http://h/a.m3u8\","
       "\"Start-Position-Seconds\":1.5}",
       {"play http://h/a.m3u8 0 1500"}},
      {"{\"path\":\"/var/mobile/Media/iTunes_Control/Music/x\",\"Content-Location\":\"http://h/b\"}",
       {"play http://h/b 0 0"}},
      {"{\"itemType\":\"stream\",\"path\":\"/x\",\"Content-Location\":\"http://h/c\"}", {}},
      {"{\"itemType\":\"stream\",\"Content-Location\":\"http://h/d\"}", {}},
      {"{\"itemType\":\"purchased\"}", {}},
      {"[1,2,3]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dict);
    // The literal is spliced into the Python command, so it must not contain a single quote.
    const std::string body = RunCommand("/usr/bin/python3 -c 'import plistlib,sys; sys.stdout.buffer.write("
                                        "plistlib.dumps(" + c.dict + ", fmt=plistlib.FMT_BINARY))'");
    // Makes sure plistlib wrote the binary format, whose data starts with "bplist00".
    ASSERT_EQ(body.rfind("bplist00", 0), 0u);
    EXPECT_EQ(Exchange("POST", "/play", body, "application/x-apple-binary-plist"), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(TakeCalls(), c.calls);
  }
  // Garbage that claims to be a binary list.
  EXPECT_EQ(Exchange("POST", "/play", "bplist00xyz", "application/x-apple-binary-plist"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(TakeCalls().empty());
  // Lists past the property-list limits (the library would recurse 100,000 deep, make 2^23
  // nodes, or copy a 256 KiB data object 4,000 times) are refused.
  for (const std::string& body : {hostile_plist::Nested(100000), hostile_plist::Doubling(23),
                                  hostile_plist::Shared(hostile_plist::DataObject(256 << 10), 4000)}) {
    // These three are answered 400, unlike the malformed list just above, which still gets 200.
    EXPECT_EQ(Exchange("POST", "/play", body, "application/x-apple-binary-plist"),
              "HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_TRUE(TakeCalls().empty());
  }
}

// With the video slots null, every playback request is still answered 200 and nothing is recorded.
TEST_F(AirPlayService, WithTheVideoSlotsEmptyPlaybackRequestsOnlyAnswer200) {
  Start(/*video=*/false);
  for (const char* target : {"/play", "/stop", "/scrub?position=1", "/rate?value=1"}) {
    EXPECT_EQ(Exchange("POST", target, "Content-Location: http://x/y"), "HTTP/1.1 200 OK\r\n\r\n") << target;
  }
  const nlohmann::json info = nlohmann::json::parse(PlistAsJson("/playback-info"));
  // The duration slot is null, so the duration reads as 0.
  EXPECT_EQ(info["duration"], 0.0);
  EXPECT_EQ(info["position"], 1.0);  // "/rate?value=1" still set the rate
}

// One JSON line of the pairing client; fields the line lacks keep these defaults.
struct PairStep {
  std::string sender, action;
  int status = 0;
  std::string connection;
  bool verified = false;
  int length = 0;
};

// The plan is a comma list of "sender:action", where a sender may carry "/port" to use another
// port; the client prints one JSON line per step, parsed in order.
std::vector<PairStep> Pair(const std::string& plan) {
  std::istringstream lines(
      RunCommand("/usr/bin/python3 " + kPairClient + " http 7000 " + DevicePublicKeyHex() + " '" + plan + "'"));
  std::vector<PairStep> steps;
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    PairStep s;
    s.sender = j["sender"];
    s.action = j["action"];
    s.status = j["status"];
    // A missing or null "connection" leaves the text empty, which the tests read as no Connection
    // header.
    if (j.contains("connection") && j["connection"].is_string()) s.connection = j["connection"];
    if (j.contains("verified")) s.verified = j["verified"];
    if (j.contains("length")) s.length = j["length"];
    // Any content type the client reports for an answer must be application/octet-stream.
    if (j.contains("content_type") && j["content_type"].is_string())
      EXPECT_EQ(j["content_type"], "application/octet-stream") << line;
    steps.push_back(s);
  }
  return steps;
}

TEST_F(AirPlayService, PairVerifyWithAPython3CryptographySender) {
  Start();
  // Correct order: the first answer verifies with the announced key, the second step
  // draws no "Connection" header.
  auto steps = Pair("a:step1,a:step2");
  // Two actions give three lines.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].status, 200);
  // The first answer's body is 96 bytes long.
  EXPECT_EQ(steps[0].length, 96);
  EXPECT_TRUE(steps[0].verified);
  EXPECT_EQ(steps[1].status, 200);
  EXPECT_EQ(steps[1].length, 0);
  EXPECT_EQ(steps[1].connection, "");
  EXPECT_EQ(steps[2].status, 200);

  // The reverse order draws "Connection: close", and the connection stays open.
  steps = Pair("a:step1,a:step2reverse");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].status, 200);
  EXPECT_EQ(steps[1].connection, "close");
  EXPECT_EQ(steps[2].action, "still-open");
  EXPECT_EQ(steps[2].status, 200);
}

// Only one alternate port listens after a start and it flips between starts, so the test asks
// which one is up now.
TEST_F(AirPlayService, SendersPairingAtOnceOnTwoPortsBothSucceed) {
  Start();
  const std::string alt = Listening(AIRPLAY_ALT_PORT_FIRST) ? "55556" : "55557";
  auto steps = Pair("a:step1,b/" + alt + ":step1,c:step1,a:step2,c:step2,b/" + alt + ":step2");
  ASSERT_EQ(steps.size(), 9u);
  // Only the first six lines, the steps of the three senders, are checked.
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(steps[i].sender + " " + steps[i].action);
    EXPECT_EQ(steps[i].status, 200);
    EXPECT_EQ(steps[i].connection, "");
    if (steps[i].action == "step1") EXPECT_TRUE(steps[i].verified);
  }
}

// Four malformed steps each get 400, then the same connection still completes step1 and step2.
TEST_F(AirPlayService, SmallOrderKeysAndShortBodiesGet400AndTheConnectionGoesOn) {
  Start();
  auto steps = Pair("a:smallorder,a:short0,a:short1,a:short67,a:step1,a:step2");
  ASSERT_EQ(steps.size(), 7u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(steps[i].status, 400) << steps[i].action;
  EXPECT_EQ(steps[4].status, 200);
  EXPECT_TRUE(steps[4].verified);
  EXPECT_EQ(steps[5].status, 200);
  EXPECT_EQ(steps[5].connection, "");
  EXPECT_EQ(steps[6].status, 200);
}

TEST_F(AirPlayService, BadRequestsNeverStopTheServers) {
  Start();
  // The doubled backslashes reach printf as escapes, so the server receives real zero bytes and CR
  // LF pairs.
  const char* garbage[] = {"\\x00\\x01\\x02\\x03garbage\\r\\n\\r\\n", "GET / HTTP/9.9 extra\\r\\n\\r\\n",
                           "POST /play HTTP/1.1\\r\\nContent-Length: -5\\r\\n\\r\\n"};
  for (const char* bytes : garbage) {
    // bash's /dev/tcp as the client: the bytes go out raw, whatever the server answers.
    RunCommand(std::string("bash -c \"exec 3<>/dev/tcp/127.0.0.1/7000; printf '") + bytes +
               "' >&3; timeout 3 cat <&3\" >/dev/null 2>&1");
  }
  // After the raw garbage the server still answers with the same server info.
  EXPECT_EQ(PlistAsJson("/server-info"), "{\"height\": 720, \"version\": \"110.92\", \"width\": 1280}\n");
}

// Three rounds: the first and third serve the same alternate port and the second serves the other;
// every port is free after each Stop.
TEST_F(AirPlayService, AlternatePortFlipsAtEveryStartAndStopFreesEveryPort) {
  const bool firstOfProcess = startsInThisProcess == 0;
  std::vector<unsigned short> served;
  for (int round = 0; round < 3; ++round) {
    Start();
    const bool first = Listening(AIRPLAY_ALT_PORT_FIRST), second = Listening(AIRPLAY_ALT_PORT_SECOND);
    EXPECT_NE(first, second);
    served.push_back(first ? AIRPLAY_ALT_PORT_FIRST : AIRPLAY_ALT_PORT_SECOND);
    EXPECT_TRUE(Listening(7000));
    EXPECT_TRUE(Listening(AIRPLAY_MIRROR_PORT));
    Stop();
    EXPECT_FALSE(Listening(7000));
    EXPECT_FALSE(Listening(AIRPLAY_MIRROR_PORT));
    EXPECT_FALSE(Listening(served.back()));
  }
  EXPECT_NE(served[0], served[1]);
  EXPECT_EQ(served[0], served[2]);
  // Only when no start ran earlier in this process is the first port known to be
  // AIRPLAY_ALT_PORT_FIRST.
  if (firstOfProcess) EXPECT_EQ(served[0], AIRPLAY_ALT_PORT_FIRST);
}

// Another program holds one of the ports: the start names it and leaves nothing running.
TEST_F(AirPlayService, APortInUseFailsTheStartAndStopsWhatHadStarted) {
  // The mirroring port and 7000 are held in turn by a listening socket of this process.
  for (int taken : {AIRPLAY_MIRROR_PORT, 7000}) {
    SCOPED_TRACE(taken);
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // earlier tests' TIME_WAIT
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(taken));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    callbacks_ = Callbacks(true);
    service_ = airplay_init(10, &callbacks_);
    ASSERT_NE(service_, nullptr);
    unsigned short port = 7000;
    // A failed start returns the number of the port it could not take.
    EXPECT_EQ(airplay_start(service_, &port, kHw, 6, nullptr), taken);
    // Counted because the alternate port may still have flipped during the failed start.
    ++startsInThisProcess;
    ::close(holder);
    // Nothing the start had opened before the failure still listens, on any of the four ports.
    EXPECT_FALSE(Listening(7000));
    EXPECT_FALSE(Listening(AIRPLAY_MIRROR_PORT));
    EXPECT_FALSE(Listening(AIRPLAY_ALT_PORT_FIRST));
    EXPECT_FALSE(Listening(AIRPLAY_ALT_PORT_SECOND));
    // Destroys the service whose start failed before the next round builds a new one.
    Stop();
  }
}

TEST_F(AirPlayService, InitRefusesARecordWithoutAudioSlotsAndStartRefusesBadArguments) {
  receiver_callbacks cb = Callbacks(false);
  // One missing audio slot is enough for init to refuse the record.
  cb.audio_stop = nullptr;
  EXPECT_EQ(airplay_init(10, &cb), nullptr);

  Start();
  Stop();
  callbacks_ = Callbacks(false);
  service_ = airplay_init(10, &callbacks_);
  unsigned short port = 7000;
  const unsigned char seven[7] = {};
  // A hardware address of 7 bytes is refused before any port opens.
  EXPECT_EQ(airplay_start(service_, &port, seven, 7, nullptr), AIRPLAY_START_BAD_ARGUMENTS);
  // So is a 65-character text in the last argument.
  EXPECT_EQ(airplay_start(service_, &port, kHw, 6, std::string(65, 'p').c_str()), AIRPLAY_START_BAD_ARGUMENTS);
  // Both refused starts are counted as well, since a refused start may also have changed which
  // alternate port comes next.
  startsInThisProcess += 2;
  // Neither refused start left 7000 listening.
  EXPECT_FALSE(Listening(7000));
}

}  // namespace
