// The connection server over real sockets on loopback, with a test service: requests in
// pieces, interleaved frames, the mirroring stream, parse errors by mode, stalled
// senders, the connection limit, drops, refusals and the server's own life cycle.
#include "zenfa/airplay/http_framing.h"

#include "zenfa/airplay/test_service.h"

#include "zenfa/airplay/wire_bytes.h"

#include "win32/win32_testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using wire_bytes::Frame;
using wire_bytes::MirrorHeader;
using wire_bytes::Pattern;

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_service::Client;
using test_service::ClockMoved;
using test_service::EchoUri;
using test_service::Service;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ConnHead, KeepsTheFirstNameGivenCutAtACharacterBoundary) {
  std::string cjk;
  for (int i = 0; i < 20; ++i) cjk += "投";  // 60 bytes
  struct Case {
    std::vector<std::string> names;
    std::string kept;
  };
  const Case cases[] = {
      {{"Pad", "Phone"}, "Pad"},
      {{"", "Phone"}, "Phone"},
      {{std::string(63, 'a')}, std::string(63, 'a')},
      {{std::string(64, 'a')}, std::string(63, 'a')},
      {{cjk + "ab屏"}, cjk + "ab"},  // the 63rd byte is inside the last character
      {{cjk + "a屏"}, cjk + "a"},
  };
  for (const auto& c : cases) {
    conn_head head{};
    const unsigned char address[4] = {192, 168, 1, 20};
    conn_head_init(&head, CONN_TYPE_RAOP, address, 4);
    for (const auto& name : c.names) conn_head_set_client_name(&head, name.c_str());
    EXPECT_EQ(std::string(head.client_name), c.kept);
    EXPECT_EQ(head.remote_length, 4u);
    EXPECT_EQ(head.parse_mode, 0u);
  }
}

TEST(HttpServer, ARequestSplitAtEveryByteIsAnsweredOnce) {
  Service server(EchoUri);
  const std::string request = "GET /split HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Apple-Client-Name: pad\r\n\r\n";
  for (size_t cut = 1; cut < request.size(); ++cut) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    int waiting = server.CountLines("Request not complete");
    ASSERT_TRUE(client.Send(request.substr(0, cut)));
    // The first piece is parsed as it comes, however short, before the rest is sent.
    ASSERT_TRUE(server.WaitFor([&] { return server.CountLines("Request not complete") > waiting; })) << cut;
    ASSERT_TRUE(client.Send(request.substr(cut)));
    EXPECT_NE(client.ReadUntil("/split").find("\r\n\r\n/split"), std::string::npos) << cut;
  }
  EXPECT_EQ(server.seen().size(), request.size() - 1);
}

TEST(HttpServer, ARequestLongerThanOneFragmentInOneWriteIsAnswered) {
  Service server(EchoUri);
  std::string request = "GET /long HTTP/1.1\r\nX-Fill: ";
  request += std::string(1025 - request.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(request.size(), 1025u);
  Client client(server.port());
  ASSERT_TRUE(client.Send(request));
  EXPECT_NE(client.ReadUntil("/long").find("\r\n\r\n/long"), std::string::npos);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpServer, InterleavedFramesReachTheirCallbacks) {
  Service server([](const test_service::Seen& s, http_request*) { return EchoUri(s, nullptr); }, -1, CONN_TYPE_RAOP);
  Client client(server.port());
  const std::string rtp = "\x80\x60\x00\x01rtp-packet"s, audio = Pattern(100, 1), big = Pattern(40000, 2);
  // Channels 1 and 3 and up (a pushed clip's sound track, from 4-5 on) are read and dropped;
  // the connection goes on.
  ASSERT_TRUE(client.Send(Frame(0, rtp) + Frame(2, audio) + Frame(2, Pattern(16, 3)) + Frame(1, "rtcp") +
                          Frame(4, audio) + Frame(5, "rtcp") + Frame(3, "rtcp") + Frame(255, Pattern(300, 4)) +
                          Frame(0, big) + "GET /after HTTP/1.1\r\n\r\n"));
  EXPECT_NE(client.ReadUntil("/after").find("/after"), std::string::npos);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].slot, "data");
  EXPECT_EQ(calls[0].unitType, 3);
  EXPECT_EQ(calls[0].bytes, rtp);
  // Audio loses its own 16-byte header; a frame of 16 bytes or fewer carries none.
  EXPECT_EQ(calls[1].slot, "audio");
  EXPECT_EQ(calls[1].bytes, audio.substr(16));
  EXPECT_EQ(calls[2].slot, "data");
  EXPECT_EQ(calls[2].bytes, big);  // a length above 32,767 is read as unsigned
}

TEST(HttpServer, TheMirroringStreamHandsOnConfigurationAndFrames) {
  Service server(EchoUri, 1);
  Client client(server.port());
  const std::string config = Pattern(45, 4), video = Pattern(300000, 5);
  ASSERT_TRUE(client.Send(MirrorHeader(45, 1) + config + MirrorHeader(0, 0) + MirrorHeader(video.size(), 0) + video +
                          MirrorHeader(3, 9) + "abc" + MirrorHeader(MIRROR_MAX_PAYLOAD, 0)));
  ASSERT_TRUE(client.Send(Pattern(MIRROR_MAX_PAYLOAD, 6)));
  ASSERT_TRUE(server.WaitFor([&] { return server.CountCalls("data") == 2; }));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The configuration goes on with one byte more, a zero.
  EXPECT_EQ(calls[0].slot, "play");
  EXPECT_EQ(calls[0].bytes, config + '\0');
  EXPECT_EQ(calls[1].bytes, video);
  EXPECT_EQ(calls[1].unitType, 0);
  EXPECT_EQ(calls[2].length, MIRROR_MAX_PAYLOAD);
  EXPECT_EQ(calls[2].bytes, Pattern(MIRROR_MAX_PAYLOAD, 6));
  // A size above 4 MiB loses the framing: the connection is closed, not read on as headers.
  ASSERT_TRUE(client.Send(MirrorHeader(MIRROR_MAX_PAYLOAD + 1, 0) + MirrorHeader(3, 0) + "abc"));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(server.CountCalls("data"), 2);
}

struct ParseCase {
  const char* name;
  uint32_t connType;
  uint32_t mode;
  std::string bad;
  std::string answer;  // what the sender reads back ("" nothing)
  bool closes;
};

TEST(HttpServer, ParseErrorsAreHandledByTheConnectionsParseMode) {
  const ParseCase cases[] = {
      {"AirPlay answers 400 and closes", CONN_TYPE_AIRPLAY, 0, "GARBAGE / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", true},
      {"RAOP before RECORD answers in RTSP with its CSeq", CONN_TYPE_RAOP, 0,
       "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\nBad\x01: x\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nCSeq: 7\r\n", true},
      {"mode 1 keeps the connection", CONN_TYPE_RAOP, 1, "\x01\x02garbage", "", false},
      {"mode 2 keeps the connection", CONN_TYPE_RAOP, 2, "\x01\x02garbage", "", false},
  };
  for (const auto& c : cases) {
    Service server(EchoUri, -1, c.connType);
    server.SetParseMode(c.mode);
    Client client(server.port());
    ASSERT_TRUE(client.Send(c.bad));
    ASSERT_TRUE(server.WaitFor([&] { return server.CountLines("Error in parsing") == 1; })) << c.name;
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed()) << c.name;
      EXPECT_EQ(client.received().substr(0, c.answer.size()), c.answer) << c.name;
    } else {
      EXPECT_FALSE(client.WaitClosed(300ms)) << c.name;
      EXPECT_EQ(client.received(), "") << c.name;
    }
    // The log line shows the bytes that came, with their length, and the mode.
    std::string line;
    for (const auto& l : server.lines())
      if (l.find("Error in parsing") != std::string::npos) line = l;
    EXPECT_NE(line.find(c.bad.substr(0, 4)), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 3), ", " + std::to_string(c.mode)) << line;
  }
}

// A request with 20,000 headers (80 KB, under the parser's header-size limit) is refused
// at its 101st header: answered 400 at once and closed in every parse mode, and the next
// client is served.
TEST(HttpServer, TooManyHeadersAreAnswered400AndClosedInEveryParseMode) {
  std::string request = "GET /info RTSP/1.0\r\nCSeq: 5\r\n";
  for (int i = 0; i < 20000; ++i) request += "a:\r\n";
  request += "\r\n";
  struct Case {
    uint32_t connType, mode;
    std::string answer;
  };
  const Case cases[] = {
      {CONN_TYPE_AIRPLAY, 0, "HTTP/1.1 400 Bad Request\r\n"},
      {CONN_TYPE_RAOP, 0, "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n"},
      {CONN_TYPE_RAOP, 1, "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n"},
      {CONN_TYPE_RAOP, 2, "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n"},
  };
  for (const auto& c : cases) {
    Service server(EchoUri, -1, c.connType);
    server.SetParseMode(c.mode);
    Client client(server.port());
    auto start = std::chrono::steady_clock::now();
    client.Send(request);  // cut short when the server closes first
    EXPECT_TRUE(client.WaitClosed(5s)) << c.mode;
    EXPECT_LT(SecondsSince(start), 1.0) << c.mode;
    EXPECT_EQ(client.received().substr(0, c.answer.size()), c.answer) << c.mode;
    EXPECT_TRUE(server.seen().empty()) << c.mode;
    Client next(server.port());
    ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\n\r\n"));
    EXPECT_NE(next.ReadUntil("/next", 1s).find("/next"), std::string::npos) << c.mode;
  }
}

TEST(HttpServer, ModeTwoStartsAFreshRequestAfterAnError) {
  Service server(EchoUri, -1, CONN_TYPE_RAOP);
  server.SetParseMode(2);
  Client client(server.port());
  ASSERT_TRUE(client.Send("\x01garbage\r\n\r\n"));
  ASSERT_TRUE(server.WaitFor([&] { return server.CountLines("Error in parsing") == 1; }));
  ASSERT_TRUE(client.Send("GET /fresh HTTP/1.1\r\n\r\n"));
  EXPECT_NE(client.ReadUntil("/fresh").find("/fresh"), std::string::npos);
}

TEST(HttpServer, ModeOneClosesOnThe51stCountedErrorSinceTheLastFrame) {
  Service server(EchoUri, -1, CONN_TYPE_RAOP);
  server.SetParseMode(1);
  Client client(server.port());
  int errors = 0;
  // Each piece is one fragment: the next is sent once the server has logged this one.
  auto sendBad = [&](const std::string& piece) {
    ASSERT_TRUE(client.Send(piece));
    ++errors;
    ASSERT_TRUE(server.WaitFor([&] { return server.CountLines("Error in parsing") == errors; }));
  };
  for (int i = 0; i < 50; ++i) sendBad("\x01 counted");
  sendBad("RECORD-like fragments are never counted");
  ASSERT_TRUE(client.Send(Frame(2, Pattern(20, 8))));  // a frame restarts the count
  ASSERT_TRUE(server.WaitFor([&] { return server.CountCalls("audio") == 1; }));
  // A zero byte first is counted too: it is no method letter.
  for (int i = 0; i < 50; ++i) sendBad(i % 2 ? "\x01 counted again"s : "\0 counted again"s);
  EXPECT_FALSE(client.WaitClosed(200ms));
  sendBad("\x01 the 51st");
  EXPECT_TRUE(client.WaitClosed());
}

// A sender that stops, or trickles a byte every 0.8 s, inside an interleaved frame or a
// mirroring payload holds no one: the server's other connection is served at once, again
// and again, while it waits, and the sender is closed about 5 s after its frame's first
// byte.
TEST(HttpServer, AStalledOrTricklingSenderIsClosedAfterFiveSecondsAndTheOthersAreServedAtOnce) {
  struct Case {
    const char* name;
    int kind;
    std::string begun;  // the frame's first bytes
    bool trickles;      // then a byte every 0.8 s
  };
  const Case cases[] = {
      {"stalled in an interleaved frame", -1, Frame(0, std::string(100, 'x')).substr(0, 50), false},
      {"stalled in a frame header", -1, "$", false},
      {"stalled in a mirroring payload", 1, MirrorHeader(1000, 0) + std::string(10, 'x'), false},
      {"trickling an interleaved frame", -1, "$", true},
      {"trickling a mirroring payload", 1, MirrorHeader(1000, 0), true},
  };
  for (const auto& c : cases) {
    Service server(EchoUri, c.kind);
    Client stalled(server.port());
    ASSERT_TRUE(server.WaitFor([&] { return server.opened() == 1; }));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stalled.Send(c.begun));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (c.trickles && !stop) {
        for (int i = 0; i < 8 && !stop; ++i) std::this_thread::sleep_for(100ms);
        if (!stop && send(stalled.socket(), "x", 1, 0) != 1) return;
      }
    });
    Client other(server.port());
    for (int round = 1; round <= 6; ++round) {
      auto asked = std::chrono::steady_clock::now();
      if (c.kind == 1) {
        ASSERT_TRUE(other.Send(MirrorHeader(1, 0) + "y"));
        EXPECT_TRUE(server.WaitFor([&] { return server.CountCalls("data") == round; }, 3s)) << c.name;
      } else {
        const std::string target = "/other" + std::to_string(round);
        ASSERT_TRUE(other.Send("GET " + target + " HTTP/1.1\r\n\r\n"));
        EXPECT_NE(other.ReadUntil(target, 3s).find(target), std::string::npos) << c.name;
      }
      EXPECT_LT(SecondsSince(asked), 1.0) << c.name << ", round " << round;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(stalled.WaitClosed(6s)) << c.name;
    double waited = SecondsSince(start);
    stop = true;
    trickle.join();
    EXPECT_GT(waited, 4.0) << c.name;
    EXPECT_LT(waited, 7.5) << c.name;
    EXPECT_EQ(server.CountLines("left a frame unfinished"), 1) << c.name;
  }
}

TEST(HttpServer, PausesInsideAMirroringHeaderCloseButPausesInsideAPayloadDoNot) {
  Service server(EchoUri, 1);
  Client header(server.port());
  ASSERT_TRUE(header.Send(MirrorHeader(5, 0).substr(0, 60)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(header.WaitClosed(4s));
  EXPECT_LT(SecondsSince(start), 2.5);

  Client payload(server.port());
  ASSERT_TRUE(payload.Send(MirrorHeader(5, 0) + "ab"));
  std::this_thread::sleep_for(2500ms);  // the pause is what is tested
  ASSERT_TRUE(payload.Send("cde"));
  ASSERT_TRUE(server.WaitFor([&] { return server.CountCalls("data") == 1; }));
  EXPECT_EQ(server.calls().back().bytes, "abcde");
  EXPECT_FALSE(payload.WaitClosed(100ms));
}

// A stop or a drop wakes the server's thread wherever it waits (between passes, or
// inside a frame a sender has begun) instead of being seen at the end of its 1 s wait.
// Each case first has the server serve something, so that it has just begun a fresh wait
// when the stop or drop comes: without the wake that costs about 1 s. Half of that is the
// bound, leaving a loaded machine room.
TEST(HttpServer, StopAndDropWakeTheServerInsteadOfWaitingOutItsOneSecondWait) {
  enum Action { kStop, kDrop };
  struct Case {
    const char* name;
    int kind;
    std::string unfinished;  // sent after the served exchange
    Action action;
  };
  const Case cases[] = {
      {"stop, idle request connection", -1, "", kStop},
      {"stop, inside an interleaved frame", -1, "$\0\0\x10" "abc"s, kStop},
      {"stop, inside a mirroring payload", 1, MirrorHeader(100, 0) + "x", kStop},
      {"drop, idle request connection", -1, "", kDrop},
      {"drop, inside an interleaved frame", -1, "$\0\0\x10" "abc"s, kDrop},
      {"drop, inside a mirroring payload", 1, MirrorHeader(100, 0) + "x", kDrop},
  };
  constexpr double kBound = 0.5;
  for (const auto& c : cases) {
    auto server = std::make_unique<Service>(EchoUri, c.kind);
    // A frame handed on, or a request answered.
    auto served = [&](Client& client, int frames) {
      if (c.kind == 1) {
        return client.Send(MirrorHeader(1, 0) + "y") && server->WaitFor([&] { return server->CountCalls("data") == frames; });
      }
      return client.Send("GET /served HTTP/1.1\r\n\r\n") && client.ReadUntil("/served").find("/served") != std::string::npos;
    };
    Client sender(server->port());
    ASSERT_TRUE(served(sender, 1)) << c.name;
    if (!c.unfinished.empty()) ASSERT_TRUE(sender.Send(c.unfinished));
    auto start = std::chrono::steady_clock::now();
    if (c.action == kStop) {
      http_server_stop(server->server());
      EXPECT_LT(SecondsSince(start), kBound) << c.name;
      EXPECT_EQ(http_server_is_running(server->server()), 0) << c.name;
      EXPECT_TRUE(sender.WaitClosed(1s)) << c.name;
    } else {
      http_server_drop_connections(server->server());
      EXPECT_TRUE(sender.WaitClosed(1s)) << c.name;
      EXPECT_LT(SecondsSince(start), kBound) << c.name;
      Client next(server->port());
      EXPECT_TRUE(served(next, 2)) << c.name << ": the server goes on";
    }
  }
}

// Each client from an address of its own: no address holds most of the slots.
TEST(HttpServer, ElevenClientsOnTenSlotsTheEleventhWaitsInTheBacklog) {
  Service server(EchoUri);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 11; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i);
    clients.push_back(std::make_unique<Client>(server.port(), from.c_str()));
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_TRUE(server.WaitFor([&] { return server.opened() == 10; }));
  ASSERT_TRUE(clients[10]->Send("GET /eleventh HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(clients[10]->ReadUntil("/eleventh", 1500ms), "");
  EXPECT_EQ(server.opened(), 10);
  clients[0].reset();
  EXPECT_NE(clients[10]->ReadUntil("/eleventh").find("/eleventh"), std::string::npos);
  EXPECT_EQ(server.opened(), 11);
}

// Ten connections from one address that send nothing lock no one out: a newcomer, from
// another address or from the same one (a sender back after it dropped off the network),
// is taken at once and the silent longest of the ten is closed for it; the others are
// closed when they have sent no whole request 10 s after their accept. A connection that
// was served stays however long it is quiet.
TEST(HttpServer, IdleConnectionsOfOneAddressLockNoOneOut) {
  struct Case {
    const char* name;
    int kind;
    const char* newcomer;
  };
  const Case cases[] = {
      {"requests, a newcomer from another address", 0, "127.0.0.3"},
      {"requests, a newcomer from the same address", 0, "127.0.0.2"},
      {"mirroring stream, a newcomer from another address", 1, "127.0.0.3"},
  };
  for (const auto& c : cases) {
    Service server(EchoUri, c.kind);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 10; ++i) {
      idle.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
      ASSERT_TRUE(server.WaitFor([&] { return server.opened() == i + 1; })) << c.name;
    }
    Client good(server.port(), c.newcomer);
    auto served = [&](int round) {
      if (c.kind == 1) {
        return good.Send(MirrorHeader(1, 0) + "v") &&
               server.WaitFor([&] { return server.CountCalls("data") == round; }, 2s);
      }
      const std::string target = "/good" + std::to_string(round);
      return good.Send("GET " + target + " HTTP/1.1\r\n\r\n") &&
             good.ReadUntil(target, 2s).find(target) != std::string::npos;
    };
    EXPECT_TRUE(served(1)) << c.name;
    EXPECT_TRUE(idle[0]->WaitClosed(2s)) << c.name << ": the first one is the silent longest";
    EXPECT_EQ(server.closed(), 1) << c.name;
    EXPECT_EQ(server.CountLines("silent longest"), 1) << c.name;

    // 10 s on (the server's clock moved on): the nine that never sent a request go.
    win32_testing::SetClockOffset(HTTP_SERVER_FIRST_REQUEST_MS);
    EXPECT_TRUE(server.WaitFor([&] { return server.closed() == 10; }, 5s)) << c.name;
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->WaitClosed(1s)) << c.name;
    EXPECT_EQ(server.CountLines("sent no whole request"), 9) << c.name;
    // The served one stays, however long it is quiet.
    win32_testing::SetClockOffset(10 * HTTP_SERVER_FIRST_REQUEST_MS);
    EXPECT_FALSE(good.WaitClosed(1500ms)) << c.name;
    EXPECT_TRUE(served(2)) << c.name;
    win32_testing::ResetClock();
  }
}

// Ten connections from two addresses (five each: no address holds most slots), each
// served once and then silent: a newcomer waits in the backlog until the silent longest of
// those that run no stream has been silent HTTP_SERVER_SILENCE_MS, and then takes its
// slot. A connection runs a stream while it belongs to one (the owner says so, or it
// carried video or audio) and its sender's stream carries traffic the receiver takes
// within STREAM_TRAFFIC_MS: one that streams on is never the one closed, while a claim
// without traffic (a stream set up and nothing after it, an empty "$" frame, a frame the
// sessions refuse) and a stream whose traffic stopped (a tablet gone from the network
// without closing) protect nothing. A frame the sessions refuse makes its connection
// belong to no stream, also while its sender's traffic flows on another port. Line ends
// sent between requests are not heard.
TEST(HttpServer, ConnectionsRunAStreamOnlyWhileItsTrafficFlows) {
  enum Role {
    kQuiet,      // served once, silent
    kStream,     // streams, and on once the others fell silent
    kStopped,    // streamed, then nothing: its sender left without closing
    kClaim,      // the owner says it set a stream up; nothing flows
    kEmpty,      // an empty "$" frame of channel 0
    kRefused,    // a video frame the sessions refuse
    kAudio,      // AAC in "$" frames of channel 2, on and on
    kHeartbeat,  // a picture, then only frames of another type (its screen still)
    kLineEnds,   // line ends after its request, on and on
  };
  struct Case {
    const char* name;
    int kind;
    uint32_t connType;
    std::vector<Role> roles;  // the ten connections, oldest first; the first five of one address
    int closed;               // the one whose slot the newcomer takes; -1: it waits on
    bool heardElsewhere = false;  // both addresses' streams flow on another port meanwhile
  };
  auto roles = [](std::vector<Role> first) {
    first.resize(10, kQuiet);
    return first;
  };
  const Case cases[] = {
      {"the oldest runs a stream", 0, CONN_TYPE_AIRPLAY, roles({kStream}), 1},
      {"the silent longest sends line ends after the others", 0, CONN_TYPE_AIRPLAY, roles({kStream, kLineEnds}), 1},
      {"every one runs a stream", 0, CONN_TYPE_AIRPLAY, std::vector<Role>(10, kStream), -1},
      // Any close on the mirroring port ends its sender's mirroring: the first address
      // keeps its quiet connections, the other gives up its silent longest.
      {"mirroring stream: the two oldest carry video", 1, CONN_TYPE_AIRPLAY, roles({kStream, kStream}), 5},
      {"mirroring stream: frames of another type after the picture", 1, CONN_TYPE_AIRPLAY, roles({kHeartbeat}), 5},
      {"mirroring stream: a video frame the sessions refuse", 1, CONN_TYPE_AIRPLAY, roles({kRefused}), 0},
      {"mirroring stream: the picture stopped past the bound", 1, CONN_TYPE_AIRPLAY, roles({kStopped}), 0},
      // Closing any RAOP connection ends its sender's mirroring: a quiet one beside its
      // address's stream is kept, and the other address gives up its silent longest.
      {"RAOP: the silent longest shares its address with a stream", 0, CONN_TYPE_RAOP, roles({kQuiet, kStream}), 5},
      {"RAOP: the silent longest shares its address with AAC on channel 2", 0, CONN_TYPE_RAOP, roles({kQuiet, kAudio}),
       5},
      {"RAOP: a stream set up and nothing after it", 0, CONN_TYPE_RAOP, roles({kQuiet, kClaim}), 0},
      {"RAOP: an empty $ frame", 0, CONN_TYPE_RAOP, roles({kQuiet, kEmpty}), 0},
      {"RAOP: an empty $ frame, its sender streaming on another port", 0, CONN_TYPE_RAOP, roles({kEmpty}), 0, true},
      {"AirPlay: an empty $ frame, its sender streaming on another port", 0, CONN_TYPE_AIRPLAY, roles({kEmpty}), 0,
       true},
      {"mirroring stream: a video frame the sessions refuse, its sender streaming on another port", 1,
       CONN_TYPE_AIRPLAY, roles({kRefused}), 0, true},
      {"RAOP: the stream stopped past the bound", 0, CONN_TYPE_RAOP, roles({kQuiet, kStopped}), 0},
      // A status query on the AirPlay port ends nobody's mirroring: it goes.
      {"AirPlay: the silent longest shares its address with a stream", 0, CONN_TYPE_AIRPLAY, roles({kQuiet, kStream}),
       0},
  };
  const std::string aac = std::string(16, '\0') + "aac";
  for (const auto& c : cases) {
    Service server(EchoUri, c.kind, c.connType);
    std::vector<std::unique_ptr<Client>> held;
    // Whether the sessions were handed a frame of these bytes.
    auto handed = [&](const std::string& bytes) {
      for (const auto& call : server.calls())
        if (call.slot == "data" && call.bytes == bytes) return true;
      return false;
    };
    // Sends bytes on a connection and waits until the server has taken them: on the
    // mirroring port until a frame the sessions refuse has followed them, on the others
    // until a request that follows them is answered.
    int synced = 0;
    auto send = [&](int i, const std::string& bytes) {
      Client& client = *held[size_t(i)];
      if (c.kind == 1) {
        const std::string mark = "!" + std::to_string(++synced);
        return client.Send(bytes + MirrorHeader(uint32_t(mark.size()), 0) + mark) &&
               server.WaitFor([&] { return handed(mark); });
      }
      const std::string target = "/sync" + std::to_string(++synced);
      return client.Send(bytes + "GET " + target + " HTTP/1.1\r\n\r\n") &&
             client.ReadUntil(target).find("\r\n\r\n" + target) != std::string::npos;
    };
    // What each role sends first, and what it sends again once the others fell silent.
    auto first = [&](Role role) -> std::string {
      if (c.kind == 1) {
        if (role == kStream || role == kStopped || role == kHeartbeat) return MirrorHeader(1, 0) + "v";
        return role == kRefused ? MirrorHeader(1, 0) + "!" : MirrorHeader(0, 0);
      }
      switch (role) {
        case kStream:
        case kStopped:
          return "GET /stream HTTP/1.1\r\n\r\n";
        case kClaim:
          return "GET /claim HTTP/1.1\r\n\r\n";
        case kEmpty:
          return Frame(0, "");
        case kAudio:
          return Frame(2, aac);
        default:
          return "";
      }
    };
    auto again = [&](Role role) -> std::string {
      switch (role) {
        case kStream:
          return c.kind == 1 ? MirrorHeader(1, 0) + "v" : "GET /stream HTTP/1.1\r\n\r\n";
        case kAudio:
          return Frame(2, aac);
        case kHeartbeat:
          return MirrorHeader(4, 2) + "beat";
        default:
          return "";
      }
    };
    for (int i = 0; i < 10; ++i) {
      held.push_back(std::make_unique<Client>(server.port(), i < 5 ? "127.0.0.2" : "127.0.0.3"));
      ASSERT_TRUE(send(i, first(c.roles[size_t(i)]))) << c.name << ", connection " << i;
    }
    for (int i = 0; i < 10; ++i)
      if (c.roles[size_t(i)] == kLineEnds) ASSERT_TRUE(held[size_t(i)]->Send("\r\n\r\n\r\n")) << c.name;

    Client newcomer(server.port());
    auto answered = [&](std::chrono::milliseconds limit) {
      if (c.kind == 1) return newcomer.Send(MirrorHeader(1, 0) + "n") && server.WaitFor([&] { return handed("n"); }, limit);
      return newcomer.Send("GET /newcomer HTTP/1.1\r\n\r\n") &&
             newcomer.ReadUntil("/newcomer", limit).find("\r\n\r\n/newcomer") != std::string::npos;
    };
    // Silent for less than the bound: the newcomer waits.
    EXPECT_FALSE(answered(1000ms)) << c.name;
    EXPECT_EQ(server.opened(), 10) << c.name;

    // The streams that go on are heard past the traffic's bound, before anyone has been
    // silent long enough to give up a slot; when the silence bound is reached, the
    // traffic of those that stopped is older than its bound.
    static_assert(STREAM_TRAFFIC_MS < HTTP_SERVER_SILENCE_MS);
    ClockMoved streamsAged(STREAM_TRAFFIC_MS);
    for (int i = 0; i < 10; ++i)
      if (const std::string bytes = again(c.roles[size_t(i)]); !bytes.empty())
        ASSERT_TRUE(send(i, bytes)) << c.name << ", connection " << i;
    win32_testing::SetClockOffset(HTTP_SERVER_SILENCE_MS);
    if (c.heardElsewhere)
      for (const unsigned char sender : {2, 3}) {
        const unsigned char address[4] = {127, 0, 0, sender};
        stream_traffic_heard(address, 4);
      }
    if (c.closed < 0) {
      EXPECT_FALSE(answered(2500ms)) << c.name;
      EXPECT_EQ(server.closed(), 0) << c.name;
      continue;
    }
    EXPECT_TRUE(answered(4s)) << c.name;
    EXPECT_TRUE(held[size_t(c.closed)]->WaitClosed(3s)) << c.name;
    EXPECT_EQ(server.closed(), 1) << c.name;
    EXPECT_EQ(server.CountLines("running no stream"), 1) << c.name;
    for (int i = 0; i < 10; ++i)
      if (i != c.closed) EXPECT_FALSE(held[size_t(i)]->WaitClosed(50ms)) << c.name << ", connection " << i;
  }
}

// A new connection that sends nothing but line ends, nonstop from eight threads, so that
// each of its passes ends at its share of bytes, not for want of data: it is closed all the
// same when its first request is due.
TEST(HttpServer, ANewConnectionThatNeverPausesIsClosedWhenItsFirstRequestIsDue) {
  Service server(EchoUri);
  Client flood(server.port());
  ASSERT_TRUE(server.WaitFor([&] { return server.opened() == 1; }));
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  const std::string lineEnds = [] {
    std::string text;
    for (int i = 0; i < 256 * 1024; ++i) text += "\r\n";
    return text;
  }();
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&] {
      while (!stop && flood.Send(lineEnds)) {
      }
    });
  std::this_thread::sleep_for(500ms);  // the flood runs
  {
    ClockMoved later(HTTP_SERVER_FIRST_REQUEST_MS);
    EXPECT_TRUE(server.WaitFor([&] { return server.closed() == 1; }, 5s));
  }
  stop = true;
  shutdown(flood.socket(), SD_BOTH);
  for (auto& t : senders) t.join();
  EXPECT_EQ(server.CountLines("sent no whole request"), 1);
  EXPECT_EQ(server.seen().size(), 0u);
}

// On the mirroring stream a first frame whose header is in has its own allowance: 4 MiB
// at the slowest rate a sender may send takes 16 s, longer than the 10 s a new connection
// has for its first request. Past that allowance it is closed.
TEST(HttpServer, AFirstMirroringFrameHasItsOwnAllowanceOnceItsHeaderIsIn) {
  Service server(EchoUri, 1);
  Client slow(server.port());
  ASSERT_TRUE(slow.Send(MirrorHeader(MIRROR_MAX_PAYLOAD, 0) + Pattern(1024 * 1024, 7)));
  std::this_thread::sleep_for(500ms);  // read by the server
  const int64_t allowance = int64_t(MIRROR_MAX_PAYLOAD) * 1000 / HTTP_SERVER_MIN_FRAME_RATE;
  ASSERT_GT(allowance, HTTP_SERVER_FIRST_REQUEST_MS + 2000);
  {
    ClockMoved later(HTTP_SERVER_FIRST_REQUEST_MS + 1000);
    EXPECT_FALSE(slow.WaitClosed(2s));
  }
  EXPECT_EQ(server.CountLines("sent no whole request"), 0);
  {
    ClockMoved later(allowance + 1000);
    EXPECT_TRUE(slow.WaitClosed(4s));
  }
  EXPECT_EQ(server.CountLines("left a frame unfinished"), 1);
}

// A peer that sends requests and never reads its replies: once its window is full the
// server keeps the rest of its replies, reads nothing more from it and serves the others
// at once; the peer is closed once it has left a reply untaken for 5 s, or at once by a
// stop or a drop.
TEST(HttpServer, APeerThatNeverReadsHoldsNoOne) {
  enum End { kDeadline, kStop, kDrop };
  const std::string body = Pattern(64 * 1024, 9);
  for (End end : {kDeadline, kStop, kDrop}) {
    Service server([&](const test_service::Seen& s, http_request*) {
      http_response* r = http_response_create("HTTP/1.1", 200, "OK");
      http_response_end(r, s.uri == "/deaf" ? body.data() : s.uri.data(), int(s.uri == "/deaf" ? body.size() : s.uri.size()));
      return r;
    }, end == kDeadline ? 0 : -1);
    Client deaf(server.port());
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += "GET /deaf HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(deaf.Send(requests));
    // The server stops answering it: the replies it made no longer fit.
    size_t answered = 0;
    for (auto limit = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < limit;) {
      std::this_thread::sleep_for(300ms);
      const size_t now = server.seen().size();
      if (now && now == answered) break;
      answered = now;
    }
    ASSERT_GT(answered, 0u);
    ASSERT_LT(answered, 2000u);
    auto stalled = std::chrono::steady_clock::now();
    Client other(server.port(), "127.0.0.2");
    ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\n\r\n"));
    EXPECT_NE(other.ReadUntil("/other", 1s).find("/other"), std::string::npos) << end;
    if (end == kDeadline) {
      EXPECT_TRUE(server.WaitFor([&] { return server.closed() == 1; }, 8s));
      EXPECT_GT(SecondsSince(stalled), 3.0);
      EXPECT_EQ(server.CountLines("did not take its reply"), 1);
      ASSERT_TRUE(other.Send("GET /other2 HTTP/1.1\r\n\r\n"));
      EXPECT_NE(other.ReadUntil("/other2", 1s).find("/other2"), std::string::npos);
    } else if (end == kStop) {
      auto start = std::chrono::steady_clock::now();
      http_server_stop(server.server());
      EXPECT_LT(SecondsSince(start), 0.5);
      EXPECT_EQ(server.closed(), 2);
    } else {
      auto start = std::chrono::steady_clock::now();
      http_server_drop_connections(server.server());
      EXPECT_TRUE(server.WaitFor([&] { return server.closed() == 2; }, 1s));
      EXPECT_LT(SecondsSince(start), 0.5);
    }
  }
}

TEST(HttpServer, DroppedConnectionsCloseAndTheServerAcceptsAgain) {
  Service server(EchoUri);
  Client a(server.port()), b(server.port());
  ASSERT_TRUE(server.WaitFor([&] { return server.opened() == 2; }));
  http_server_drop_connections(server.server());
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_EQ(server.closed(), 2);
  EXPECT_EQ(server.CountLines("Connection closed"), 0);  // a drop closes without a line
  Client c(server.port());
  ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\n\r\n"));
  EXPECT_NE(c.ReadUntil("/again").find("/again"), std::string::npos);
}

TEST(HttpServer, ARefusedConnectionIsClosed) {
  Service server(EchoUri);
  server.SetRefuse(true);
  Client client(server.port());
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(server.CountLines("Connection REJECT"), 1);
  server.SetRefuse(false);
  Client next(server.port());
  ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\n\r\n"));
  EXPECT_NE(next.ReadUntil("/next").find("/next"), std::string::npos);
}

TEST(HttpServer, AResponseThatAsksForDisconnectionIsSentInFullFirst) {
  const std::string body = Pattern(300000, 7);
  Service server([&](const test_service::Seen&, http_request*) {
    http_response* r = http_response_create("HTTP/1.1", 200, "OK");
    http_response_end(r, body.data(), int(body.size()));
    http_response_close_after(r, 1);
    return r;
  });
  Client client(server.port());
  ASSERT_TRUE(client.Send("GET /bye HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_GE(client.received().size(), body.size());
  EXPECT_EQ(client.received().substr(client.received().size() - body.size()), body);
  EXPECT_EQ(server.CountLines("Disconnecting on software request"), 1);
}

TEST(HttpServer, WhichClosesEndTheSendersMirroring) {
  struct Case {
    const char* name;
    int kind;
    uint32_t connType;
    std::string sent;
    int stops;
  };
  const Case cases[] = {
      {"a status query on the AirPlay port", 0, CONN_TYPE_AIRPLAY, "GET /server-info HTTP/1.1\r\n\r\n", 0},
      {"an AirPlay request connection that carried video", 2, CONN_TYPE_AIRPLAY, Frame(0, "rtp"), 1},
      {"the mirroring connection", 1, CONN_TYPE_AIRPLAY, MirrorHeader(1, 0) + "v", 1},
      {"the RAOP connection", -1, CONN_TYPE_RAOP, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    Service server(EchoUri, c.kind, c.connType);
    {
      Client client(server.port());
      ASSERT_TRUE(client.Send(c.sent));
      ASSERT_TRUE(server.WaitFor([&] { return !server.seen().empty() || !server.calls().empty(); })) << c.name;
    }
    ASSERT_TRUE(server.WaitFor([&] { return server.closed() == 1; })) << c.name;
    EXPECT_EQ(server.CountCalls("stop"), c.stops) << c.name;
  }
}

// Descriptors the process has open.
int OpenDescriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return int(std::distance(begin(entries), end(entries)));
}

TEST(HttpServer, AFailedAcceptIsLoggedAndTheServerGoesOn) {
  Service server(EchoUri);
  const int idle = OpenDescriptors();
  {
    // The server thread is running before descriptors run out (a thread that starts
    // only then cannot be checked by the sanitizers, which need descriptors themselves).
    Client first(server.port());
    ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\n\r\n"));
    ASSERT_NE(first.ReadUntil("/first").find("/first"), std::string::npos);
  }
  // Its close frees a descriptor of the server's: only once that is done are they counted
  // (the server closes the socket after telling the service the connection ended).
  ASSERT_TRUE(server.WaitFor([&] { return server.closed() == 1 && OpenDescriptors() == idle; }));
  // Use up this process's descriptors, then let a client of another process connect.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  auto fill = [&] {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  };
  fill();
  // Room for the pipe to the client; what its start leaves free is taken again.
  for (int i = 0; i < 2 && !fillers.empty(); ++i) {
    close(fillers.back());
    fillers.pop_back();
  }
  std::string port = std::to_string(server.port());
  FILE* curl = popen(("curl -s -m 20 http://127.0.0.1:" + port + "/late").c_str(), "r");
  fill();
  bool logged = server.WaitFor([&] { return server.CountLines("Error accepting connection") > 0; }, 30s);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(curl);
  char out[64] = {};
  size_t n = fread(out, 1, sizeof out - 1, curl);
  pclose(curl);
  EXPECT_TRUE(logged);
  EXPECT_EQ(std::string(out, n), "/late");
}

TEST(HttpServer, StartStopAndRestart) {
  Service server(EchoUri);
  unsigned short port = server.port();
  EXPECT_EQ(http_server_start(server.server(), &port), 0);  // already running
  EXPECT_EQ(http_server_is_running(server.server()), 1);

  // A second server on the same port cannot listen there.
  logger* log = logger_create();
  http_server_callbacks none{};
  http_server* other = http_server_create(log, &none, 10, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_LT(http_server_start(other, &port), 0);
  EXPECT_EQ(http_server_is_running(other), 0);
  http_server_destroy(other);
  logger_destroy(log);

  http_server_stop(server.server());
  EXPECT_EQ(http_server_is_running(server.server()), 0);
  EXPECT_EQ(server.CountLines("Exiting HTTP thread"), 1);
  unsigned short again = port;
  ASSERT_EQ(http_server_start(server.server(), &again), 1);
  EXPECT_EQ(again, port);
  Client client(port);
  ASSERT_TRUE(client.Send("GET /restarted HTTP/1.1\r\n\r\n"));
  EXPECT_NE(client.ReadUntil("/restarted").find("/restarted"), std::string::npos);
}

}  // namespace
