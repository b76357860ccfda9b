// The audio ports of the real Zenfa against senders that set their stream up again the
// moment they closed it, and against peers of the network that are not the sender: the
// program started with "/pro", a classic RAOP session written by the test on 5000 (ANNOUNCE
// of ALAC, SETUP of the Transport form), the audio sent by hand over interleaved TCP or UDP
// from the sender's address (127.0.0.1) and from others (127.0.0.2). Zenfa's standard output
// and standard error are its log.
#include "zenfa/airplay/alac_bits.h"
#include "zenfa/airplay/test_service.h"
#include "zenfa/shell/reception_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace zenfa_process;
using namespace std::chrono_literals;
using test_service::Client;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

constexpr const char* kAlacSdp =
    "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";

// A classic RAOP session on one connection from the sender's address: its ANNOUNCE of
// ALAC, then SETUPs of the Transport form.
class Session {
 public:
  explicit Session(const char* from = nullptr) : rtsp_(5000, from) {
    announced_ = rtsp_.connected() &&
                 Status(Ask("ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                            "Content-Length: " + std::to_string(std::string(kAlacSdp).size()) + "\r\n\r\n" + kAlacSdp)) ==
                     200;
  }
  bool announced() const { return announced_; }
  // The answer (its head) to a SETUP of the transport.
  std::string Setup(const std::string& transport) {
    return Ask("SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq_ + 1) + "\r\nTransport: " +
               transport + "\r\n\r\n");
  }
  static int Status(const std::string& answer) {
    return answer.rfind("RTSP/1.0 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
  }
  // A number in the Transport header of an answer ("server_port=", "control_port=", ...).
  static unsigned short Port(const std::string& answer, const std::string& name) {
    const size_t transport = answer.find("Transport: ");
    const size_t at = transport == std::string::npos ? transport : answer.find(name, transport);
    return at == std::string::npos ? 0 : static_cast<unsigned short>(std::atoi(answer.c_str() + at + name.size()));
  }

 private:
  // Sends a request and returns its answer's head ("" when none came within 10 s).
  std::string Ask(const std::string& request) {
    ++cseq_;
    const size_t from = rtsp_.received().size();
    if (!rtsp_.Send(request)) return "";
    const std::string mark = "CSeq: " + std::to_string(cseq_) + "\r\n";
    const std::string& in = rtsp_.ReadUntil(mark);
    const size_t at = in.find(mark, from);
    if (at == std::string::npos) return "";
    const size_t head = in.rfind("RTSP/1.0 ", at);
    const size_t end = in.find("\r\n\r\n", at);
    if (head == std::string::npos || head < from) return "";
    return in.substr(head, end == std::string::npos ? std::string::npos : end + 4 - head);
  }

  Client rtsp_;
  bool announced_ = false;
  int cseq_ = 0;
};

constexpr const char* kTcp = "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record";
constexpr const char* kUdp = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record";

// An RTP packet of the stream: its 12-byte header and a payload.
std::string Rtp(uint16_t seq, const std::string& payload = "") {
  std::string p = {char(0x80), char(0x60), char(seq >> 8), char(seq & 0xFF), 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  return p + payload;
}
// An interleaved frame on channel 0 carrying it.
std::string Interleaved(const std::string& packet) {
  return std::string("$\0", 2) + char(packet.size() >> 8) + char(packet.size() & 0xFF) + packet;
}

// A UDP socket bound to a loopback address, sending to Zenfa's ports.
class Datagrams {
 public:
  explicit Datagrams(const char* from) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Datagrams() { ::close(socket_); }
  bool bound() const { return bound_; }
  void Send(unsigned short port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket_, static_cast<const void*>(bytes.data()), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
  }

 private:
  int socket_;
  bool bound_ = false;
};

class ZenfaAudioPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    LoopbackLan("audio-ports");
    log_ = (DataFolder().parent_path().parent_path() / "zenfa-output.log").string();
    zenfa_.Start({Bin("Zenfa"), "/pro"}, log_, {}, true);
    ASSERT_TRUE(WaitFor([] { return WindowExists(u"FMTZenfaForm", u"ZenfaForm"); }));
    ASSERT_TRUE(WaitFor([] { return Listening(5000) && Listening(7000) && Listening(7100); })) << ZenfaLog();
    // The ports listen a little before reception has finished starting.
    ASSERT_TRUE(WaitFor([] { return Session().announced(); })) << ZenfaLog();
  }
  void TearDown() override { zenfa_.Stop(); }
  std::string ZenfaLog() const { return ReadAll(log_); }

  Child zenfa_;
  std::string log_;
};

// A sender closes its interleaved audio connection after one frame and sets the stream up
// again at once, or 30 ms later, round after round. Each SETUP is answered with a receiver
// that reads: never the port of the receiver whose connection just closed (whose thread
// is still on its way out: a connection there was never accepted and its sound was lost),
// and every data connection of the rounds is accepted.
TEST_F(ZenfaAudioPorts, ASetupRightAfterTheAudioConnectionClosedIsNeverToldTheOldPort) {
  Session session;
  ASSERT_TRUE(session.announced());
  std::string answer = session.Setup(kTcp);
  ASSERT_EQ(Session::Status(answer), 200) << answer;
  unsigned short port = Session::Port(answer, "server_port=");
  ASSERT_NE(port, 0) << answer;
  const size_t acceptedBefore = Count(ZenfaLog(), "Accepting client");
  int rounds = 0;
  for (auto pause : {0ms, 30ms}) {
    for (int round = 0; round < 100; ++round, ++rounds) {
      SCOPED_TRACE("pause " + std::to_string(pause.count()) + " ms, round " + std::to_string(round));
      {
        Client audio(port);
        ASSERT_TRUE(audio.connected());
        ASSERT_TRUE(audio.Send(Interleaved(Rtp(uint16_t(round)))));  // 16 bytes
      }
      std::this_thread::sleep_for(pause);
      answer = session.Setup(kTcp);
      ASSERT_EQ(Session::Status(answer), 200) << answer;
      const unsigned short next = Session::Port(answer, "server_port=");
      ASSERT_NE(next, 0) << answer;
      ASSERT_NE(next, port) << "the receiver whose connection had closed";
      port = next;
    }
  }
  EXPECT_TRUE(WaitFor([&] { return Count(ZenfaLog(), "Accepting client") - acceptedBefore == size_t(rounds); }, 10))
      << Count(ZenfaLog(), "Accepting client") - acceptedBefore << " of " << rounds << " accepted";
}

// A peer of the network that connects to the TCP audio port before the sender, with a frame
// of its own, is closed at once, and its close ends nothing; the sender's connection is taken
// and stays while it streams, and a SETUP again is told that running receiver's port.
TEST_F(ZenfaAudioPorts, AnIntruderOnTheTcpAudioPortIsRefusedWhileTheSendersConnectionIsTaken) {
  Session session;
  ASSERT_TRUE(session.announced());
  const std::string answer = session.Setup(kTcp);
  ASSERT_EQ(Session::Status(answer), 200) << answer;
  const unsigned short port = Session::Port(answer, "server_port=");
  ASSERT_NE(port, 0) << answer;

  Client intruder(port, "127.0.0.2");
  ASSERT_TRUE(intruder.connected());
  intruder.Send(Interleaved(Rtp(1)));  // may already meet the close
  EXPECT_TRUE(intruder.WaitClosed(5s)) << "the intruder's connection was taken";

  Client audio(port);
  ASSERT_TRUE(audio.connected());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(audio.Send(Interleaved(Rtp(uint16_t(i))))) << i;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(audio.WaitClosed(500ms)) << "the sender's connection was closed";
  const std::string again = session.Setup(kTcp);
  EXPECT_EQ(Session::Status(again), 200) << again;
  EXPECT_EQ(Session::Port(again, "server_port="), port) << again;
  const std::string log = ZenfaLog();
  EXPECT_EQ(Count(log, "Refusing a connection to the audio port from an address other than the sender's"), 1u) << log;
  EXPECT_EQ(Count(log, "Accepting client"), 1u) << log;
}

// For 10 s, as fast as they go: timing and control packets from another address, the
// sender's own timing packets, sync and short retransmission packets on the control port,
// and audio whose ALAC frames ask for a prediction mode the decoder does not play. Each
// kind leaves one line, and the receiver's end one line with how many more came: the log
// stays a few lines long (each packet wrote a line before: 245,200 timing lines, 8 MB, in
// 10 s).
TEST_F(ZenfaAudioPorts, FloodsOnTheAudioPortsLeaveTheLogAFewLinesLong) {
  const size_t before = Count(ZenfaLog(), "\n");
  unsigned short data = 0, control = 0, timing = 0;
  {
    Session session;
    ASSERT_TRUE(session.announced());
    const std::string answer = session.Setup(kUdp);
    ASSERT_EQ(Session::Status(answer), 200) << answer;
    data = Session::Port(answer, "server_port=");
    control = Session::Port(answer, "control_port=");
    timing = Session::Port(answer, "timing_port=");
    ASSERT_TRUE(data && control && timing) << answer;

    Datagrams sender("127.0.0.1"), stranger("127.0.0.2");
    ASSERT_TRUE(sender.bound() && stranger.bound());
    const std::vector<uint8_t> frame = alac_bits::UnknownPredictionModeFrame();
    const std::string unplayable(frame.begin(), frame.end());
    const std::string sync = std::string{char(0x80), char(0xD4), 0, 7} + std::string(16, '\0');
    const std::string shortResend = std::string{char(0x80), char(0xD6), 0, 8} + std::string(12, '\0');
    const std::string timingPacket = std::string{char(0x80), char(0xD2), 0, 7} + std::string(28, '\0');
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (uint16_t seq = 0; std::chrono::steady_clock::now() < end; ++seq) {
      stranger.Send(timing, timingPacket);
      stranger.Send(control, sync);
      sender.Send(timing, timingPacket);
      sender.Send(control, sync);
      sender.Send(control, shortResend);
      sender.Send(data, Rtp(seq, unplayable));
      sent += 6;
      if (seq % 64 == 0) std::this_thread::sleep_for(1ms);  // the sockets' buffers keep up
    }
    std::cout << sent << " packets in 10 s\n";
  }
  // The session's close ends the receiver and its decoder, which say how many they held back.
  ASSERT_TRUE(WaitFor([&] { return Count(ZenfaLog(), "FIXME: unhandled predicition type: ") == 2; }, 30))
      << ZenfaLog().substr(0, 20000);
  const std::string log = ZenfaLog();
  const size_t lines = Count(log, "\n") - before;
  std::cout << lines << " lines logged\n";
  EXPECT_LT(lines, 60u) << log.substr(0, 20000);
  struct Kind {
    const char* line;
    const char* counted;
  };
  const Kind kinds[] = {
      {"Dropping audio datagram from an address other than the sender's", "Audio datagrams from other addresses dropped: "},
      {"Dropped timing packet of 32 bytes", "Timing packets dropped: "},
      {"Got control packet of type 0x54", "Control packets: "},
      {"Skipping short 0x56 control packet, len=16", "Short 0x56 control packets skipped: "},
      {"FIXME: unhandled predicition type: 1", "FIXME: unhandled predicition type: "},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(Count(log, std::string(k.line) + "\n"), 1u);
    // The rest were read and counted: thousands of them.
    const size_t at = log.rfind(k.counted);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::atol(log.c_str() + at + std::string(k.counted).size()), 1000);
  }
  EXPECT_TRUE(zenfa_.Running());
}

// A peer of the network that floods a receiving port for 10 s from 127.0.0.2, as fast as
// Zenfa takes it: after `first`, the request sent back to back on one connection (the
// answers read and dropped), on a new connection whenever Zenfa closes one.
void Flood(unsigned short port, const std::string& first, const std::string& request) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::string burst;
  while (burst.size() < 64 * 1024) burst += request;
  while (std::chrono::steady_clock::now() < end) {
    Client client(port, "127.0.0.2");
    if (!client.connected()) continue;
    std::atomic<bool> done{false};
    std::thread drain([&] {
      char sink[65536];
      while (!done) {
        pollfd p{int(client.socket()), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && recv(client.socket(), sink, int(sizeof sink), 0) <= 0) break;
      }
    });
    bool sending = client.Send(first);
    while (sending && std::chrono::steady_clock::now() < end) sending = client.Send(burst);
    done = true;
    drain.join();
  }
}

// A request with headers that a log writing each of them writes a line each for.
std::string WithManyHeaders(const std::string& head) {
  std::string request = head;
  for (int i = 0; i < 90; ++i) request += "X-" + std::to_string(i) + ": a\r\n";
  return request + "\r\n";
}

// For 10 s each, as fast as Zenfa takes them, requests on one connection: on the RAOP
// port and on the AirPlay port, with many headers or a body, and SETUPs again of a
// running receiver. The log holds what the connection's first 32 requests write and a
// few lines more (OPTIONS with 90 headers wrote 1.1 million lines, 9 MB, GET_PARAMETER
// 211,000 lines and GET /server-info 14,800).
TEST_F(ZenfaAudioPorts, FloodsOfRequestsLeaveTheLogAFewLinesLong) {
  struct Case {
    const char* name;
    unsigned short port;
    std::string first;
    std::string request;
  };
  const std::string announce =
      "ANNOUNCE rtsp://127.0.0.2/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
      std::to_string(std::string(kAlacSdp).size()) + "\r\n\r\n" + kAlacSdp;
  const Case cases[] = {
      {"OPTIONS on 5000", 5000, "", WithManyHeaders("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n")},
      {"GET_PARAMETER with a body on 5000", 5000, "",
       "GET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 6\r\n\r\nvolume"},
      {"SETUP again on 5000", 5000, announce,
       std::string("SETUP rtsp://127.0.0.2/1 RTSP/1.0\r\nCSeq: 3\r\nTransport: ") + kTcp + "\r\n\r\n"},
      {"GET /server-info on 7000", 7000, "", WithManyHeaders("GET /server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ZenfaLog();
    Flood(c.port, c.first, c.request);
    std::this_thread::sleep_for(2s);
    const std::string after = ZenfaLog();
    const size_t lines = Count(after, "\n") - Count(before, "\n");
    std::cout << c.name << ": " << lines << " lines, " << after.size() - before.size() << " bytes in 10 s\n";
    EXPECT_LT(lines, 4000u) << after.substr(before.size(), 4000);
  }
  EXPECT_TRUE(zenfa_.Running());
}

// A peer from 127.0.0.2 that sets up TCP audio and then sends SETUP after SETUP back to
// back for 10 s (each one asks the running receiver to settle), or OPTIONS after OPTIONS.
// Meanwhile a client from 127.0.0.3 asks 5000 for its options every quarter of a second:
// each is answered at once, as the port's one thread serves every connection in turn
// (each waited for the whole flood, 10 s, before).
TEST_F(ZenfaAudioPorts, RequestsBackToBackHoldNoOtherClientOfTheRaopPort) {
  const std::string announce =
      "ANNOUNCE rtsp://127.0.0.2/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
      std::to_string(std::string(kAlacSdp).size()) + "\r\n\r\n" + kAlacSdp;
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"SETUP again", std::string("SETUP rtsp://127.0.0.2/1 RTSP/1.0\r\nCSeq: 2\r\nTransport: ") + kTcp + "\r\n\r\n"},
      {"OPTIONS", "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      Flood(5000, announce, c.request);
      flooding = false;
    });
    std::vector<double> waits;
    while (flooding) {
      const auto start = std::chrono::steady_clock::now();
      Client probe(5000, "127.0.0.3");
      const bool answered = probe.connected() && probe.Send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n") &&
                            probe.ReadUntil("RTSP/1.0 200", 20s).find("RTSP/1.0 200") != std::string::npos;
      waits.push_back(answered ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : 99);
      std::this_thread::sleep_for(250ms);
    }
    flood.join();
    std::sort(waits.begin(), waits.end());
    ASSERT_FALSE(waits.empty());
    std::cout << c.name << ": " << waits.size() << " clients answered in " << waits.front() << " to " << waits.back()
              << " s, median " << waits[waits.size() / 2] << " s\n";
    EXPECT_LT(waits[waits.size() / 2], 1.0);
    EXPECT_LT(waits.back(), 3.0);
  }
  EXPECT_TRUE(zenfa_.Running());
}

}  // namespace
