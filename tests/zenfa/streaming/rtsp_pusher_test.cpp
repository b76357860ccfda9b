// The pusher against a scripted RTSP server (exact requests, error statuses, a lower-case
// session header, over-long and silent responses, data sent back while recording), against
// ffmpeg's listening RTSP demuxer and a GStreamer RECORD server as real receivers.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <atomic>
#include <mutex>

#include "win32/windows.h"
#include "zenfa/media_test_util.h"
#include "zenfa/streaming/rtsp/RtspPushProtocol.h"
#include "zenfa/streaming/RtspPusher.h"
#include "zenfa/streaming/RtspPusher_testing.h"
#include "zenfa/streaming/GstHandles.h"
#include "zenfa/streaming/streaming_test_util.h"

using namespace streaming_test;
using namespace streaming;

namespace {

const char kLog[] = "RtspPusher.log";

std::vector<std::u16string> Urls(std::initializer_list<const char*> urls) {
  std::vector<std::u16string> out;
  for (const char* u : urls) out.push_back(Utf8ToUtf16(u));
  return out;
}

std::string Url(int port, const char* path = "/") {
  return "rtsp://127.0.0.1:" + std::to_string(port) + path;
}

struct PusherTest : ::testing::Test {
  void SetUp() override {
    ClearLog(kLog);
    unsetenv("DISPLAY");  // a live test source: no screen needed, same pipeline shape
  }
  void TearDown() override { PushStop(); }
};

// One recorded RTSP conversation on the scripted server's side.
struct Conversation {
  std::vector<std::string> requests;  // each request's header block (and ANNOUNCE's body)
  size_t frames = 0;                  // "$" frames received after RECORD
  bool allChannel0 = true;
  size_t largest = 0;
  bool rtpV2pt96 = true;
};

// A scripted RTSP server on an ephemeral port: answers each request with the status the
// script gives for its method, then reads interleaved frames until the client closes.
// Each connection is served by a thread of its own.
class ScriptedServer {
 public:
  struct Script {
    int announceStatus = 200;
    std::string setupSessionLine = "Session: 12345678;timeout=60";
    bool overlongOptions = false;  // OPTIONS answered with a header block past 64 KiB
    bool silentOptions = false;    // OPTIONS never answered
    size_t sendBackBytes = 0;      // bytes sent to the client while it records
    std::string body;              // every response carries it (Content-Length), a moment later
    bool stopReading = false;      // after RECORD the connection stays, but nothing is read
  };
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = Listen(0, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() { Close(); }
  void Close() {
    closing_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : served_) t.join();
    served_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  // Every conversation so far, the running ones included, oldest first.
  std::vector<Conversation> conversations() {
    std::lock_guard<std::mutex> hold(m_);
    std::vector<Conversation> out;
    for (auto& c : all_) out.push_back(*c);
    return out;
  }
  size_t closed() const { return closed_; }
  // The newest conversation.
  Conversation current() {
    std::lock_guard<std::mutex> hold(m_);
    return all_.empty() ? Conversation{} : *all_.back();
  }
  size_t sentBack() const { return sentBack_; }

 private:
  void Run() {
    while (!closing_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      auto conversation = std::make_shared<Conversation>();
      {
        std::lock_guard<std::mutex> hold(m_);
        all_.push_back(conversation);
      }
      served_.emplace_back([this, c, conversation] {
        Serve(c, *conversation);
        close(c);
        ++closed_;
      });
    }
  }
  void Serve(int c, Conversation& now) {
    for (;;) {
      std::string head = ReadUntil(c, "\r\n\r\n", 30);
      if (head.find("\r\n\r\n") == std::string::npos || closing_) return;
      size_t end = head.find("\r\n\r\n") + 4;
      std::string request = head.substr(0, end);
      std::string rest = head.substr(end);
      size_t cl = request.find("Content-Length: ");
      if (cl != std::string::npos) {
        size_t length = std::stoul(request.substr(cl + 16));
        while (rest.size() < length) {
          std::string more = ReadUntil(c, std::string(1, '\0'), 0.2);
          if (more.empty()) break;
          rest += more;
        }
        request += rest.substr(0, length);
      }
      {
        std::lock_guard<std::mutex> hold(m_);
        now.requests.push_back(request);
      }
      std::string method = request.substr(0, request.find(' '));
      std::string cseq = request.substr(request.find("CSeq: ") + 6);
      cseq = cseq.substr(0, cseq.find("\r\n"));
      if (method == "OPTIONS" && script_.silentOptions) {
        ReadUntil(c, "never", 8);
        return;
      }
      if (method == "OPTIONS" && script_.overlongOptions) {
        SendAll(c, "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nX-Pad: " + std::string(70000, 'a'));
        ReadUntil(c, "never", 8);
        return;
      }
      int status = method == "ANNOUNCE" ? script_.announceStatus : 200;
      std::string reply = "RTSP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Unauthorized") +
                          "\r\nCSeq: " + cseq + "\r\n";
      if (method == "SETUP") reply += script_.setupSessionLine + "\r\n";
      if (!script_.body.empty()) {
        // The body in a segment of its own, after the header block.
        SendAll(c, reply + "Content-Length: " + std::to_string(script_.body.size()) + "\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendAll(c, script_.body);
      } else {
        SendAll(c, reply + "\r\n");
      }
      if (status != 200) continue;
      if (method == "RECORD") return ReadFrames(c, now);
    }
  }
  void ReadFrames(int c, Conversation& now) {
    if (script_.stopReading) {
      // The peer of a stalled receiver: its window fills, the client's sends block.
      int small = 4096;
      setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      while (!closing_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    std::string pending;
    std::string back(script_.sendBackBytes, '\x80');
    size_t backOff = 0;
    char buf[65536];
    while (!closing_) {
      pollfd p{c, short(POLLIN | (backOff < back.size() ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLOUT) {
        ssize_t n = send(c, back.data() + backOff, std::min<size_t>(back.size() - backOff, 65536),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) backOff += size_t(n), sentBack_ = backOff;
      }
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, size_t(n));
      while (pending.size() >= 4) {
        size_t length = (uint8_t(pending[2]) << 8) | uint8_t(pending[3]);
        if (pending.size() < 4 + length) break;
        std::lock_guard<std::mutex> hold(m_);
        if (pending[0] != '$' || pending[1] != 0) now.allChannel0 = false;
        if (length < 12 || (uint8_t(pending[4]) >> 6) != 2 || (uint8_t(pending[5]) & 0x7f) != 96)
          now.rtpV2pt96 = false;
        now.largest = std::max(now.largest, length);
        ++now.frames;
        pending.erase(0, 4 + length);
      }
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> served_;  // touched by the accepting thread, then by Close
  std::atomic<bool> closing_{false};
  std::atomic<size_t> sentBack_{0};
  std::atomic<size_t> closed_{0};
  std::mutex m_;
  std::vector<std::shared_ptr<Conversation>> all_;
};

TEST(PushProtocol, RequestsAndDescription) {
  const std::string url = "rtsp://10.1.1.2:554/live.sdp/";
  EXPECT_EQ(PushOptionsRequest(url), "OPTIONS rtsp://10.1.1.2:554/live.sdp/ RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Zenfa2\r\n\r\n");
  EXPECT_EQ(PushSetupRequest(url),
            "SETUP rtsp://10.1.1.2:554/live.sdp/stream=0 RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: Zenfa2\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n");
  EXPECT_EQ(PushRecordRequest(url, "abc"),
            "RECORD rtsp://10.1.1.2:554/live.sdp/ RTSP/1.0\r\nCSeq: 4\r\nUser-Agent: Zenfa2\r\nSession: abc\r\n"
            "Range: npt=0.000-\r\n\r\n");
  std::string announce = PushAnnounceRequest(url);
  std::string sdp = kPushSdp;
  EXPECT_EQ(sdp.size(), 166u);
  EXPECT_NE(sdp.find("\r\nm=video 0 RTP/AVP 96\r\n"), std::string::npos);
  EXPECT_EQ(announce, "ANNOUNCE rtsp://10.1.1.2:554/live.sdp/ RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Zenfa2\r\n"
                      "Content-Type: application/sdp\r\nContent-Length: 166\r\n\r\n" + sdp);
}

TEST(PushProtocol, StatusAndSessionOfResponses) {
  struct Status {
    const char* response;
    bool ok;
  };
  const Status statuses[] = {
      {"RTSP/1.0 200 OK\r\n\r\n", true},      {"RTSP/1.0 401 Unauthorized\r\n\r\n", false},
      {"RTSP/1.0 2000 OK\r\n\r\n", false},    {"RTSP/1.0 200\r\n\r\n", true},
      {"RTSP/1.0\r\n\r\n", false},            {"", false},
      {"RTSP/1.0 99999999999200 OK", false},  {"RTSP/1.0 OK 200", false},
  };
  for (const Status& s : statuses) EXPECT_EQ(IsRtspOk(s.response), s.ok) << s.response;

  struct Session {
    std::string response;
    const char* id;
  };
  const Session sessions[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12345678;timeout=60\r\n\r\n", "12345678"},
      {"RTSP/1.0 200 OK\r\nsession: abcd\r\n\r\n", "abcd"},
      {"RTSP/1.0 200 OK\r\nSESSION:\t   xyz  \r\n\r\n", "xyz  "},
      {"RTSP/1.0 200 OK\r\nSession:   abc\r\n\r\n", "abc"},
      {"RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", "1"},
      {"RTSP/1.0 200 OK\r\nSession: ;timeout=5\r\n\r\n", "1"},
      {"RTSP/1.0 200 OK\r\nX-Session: 77\r\nX: Session: 78\r\n\r\n", "1"},
      {"RTSP/1.0 200 OK\r\n\r\nSession: body\r\n", "1"},
      {"RTSP/1.0 200 OK\r\nSession: ab\ncd\r\n\r\n", "ab"},
      {"RTSP/1.0 200 OK\r\nSession: last", "last"},
  };
  for (const Session& s : sessions) EXPECT_EQ(SessionIdFromResponse(s.response), s.id) << s.response;

  struct Length {
    std::string response;
    size_t length;
  };
  const Length lengths[] = {
      {"RTSP/1.0 200 OK\r\nContent-Length: 42\r\n\r\n", 42},
      {"RTSP/1.0 200 OK\r\ncontent-length:7\r\n\r\n", 7},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 0},
      {"RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", 0},
      {"RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", 0},
      {"RTSP/1.0 200 OK\r\nX-Content-Length: 9\r\n\r\n", 0},
      {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", SIZE_MAX},
  };
  for (const Length& l : lengths) EXPECT_EQ(RtspContentLength(l.response), l.length) << l.response;
}

TEST_F(PusherTest, QuickSyncMissingFallsBackToX264AndRecordsToTheScriptedServer) {
  ScriptedServer::Script script;
  script.setupSessionLine = "session: 12345678;timeout=60";
  script.sendBackBytes = 16 << 20;  // answers the client must read while it records
  ScriptedServer server(script);
  ASSERT_TRUE(PushStart(Urls({Url(server.port()).c_str()}), 321, 241, 30));
  EXPECT_TRUE(IsPushing());
  ASSERT_TRUE(WaitFor([&] { return server.current().frames >= 60; }, 60)) << server.current().frames;
  Conversation c = server.current();
  ASSERT_EQ(c.requests.size(), 4u);
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live.sdp/";
  EXPECT_EQ(c.requests[0].rfind("OPTIONS " + base + " RTSP/1.0\r\n", 0), 0u) << c.requests[0];
  EXPECT_EQ(c.requests[1].rfind("ANNOUNCE " + base + " RTSP/1.0\r\n", 0), 0u);
  EXPECT_EQ(c.requests[2].rfind("SETUP " + base + "stream=0 RTSP/1.0\r\n", 0), 0u);
  EXPECT_EQ(c.requests[3].rfind("RECORD " + base + " RTSP/1.0\r\n", 0), 0u);
  EXPECT_NE(c.requests[3].find("\r\nSession: 12345678\r\n"), std::string::npos) << c.requests[3];
  EXPECT_TRUE(c.allChannel0);
  EXPECT_TRUE(c.rtpV2pt96);
  EXPECT_LE(c.largest, 1400u);
  // The server's own data is read as it comes, so it never stalls the connection.
  EXPECT_TRUE(WaitFor([&] { return server.sentBack() == script.sendBackBytes; }, 60)) << server.sentBack();

  auto lines = LogLines(kLog);
  EXPECT_TRUE(LogHas(kLog, "Parse error (qsv) for " + Url(server.port()) + ": "));
  EXPECT_TRUE(LogHas(kLog, "Pipeline 0 (x264): "));
  EXPECT_TRUE(LogHas(kLog, "width=320,height=240"));
  EXPECT_TRUE(LogHas(kLog, "rtsp RECORD ok, pushing: " + base));
  EXPECT_TRUE(LogHas(kLog, "PushStart finished, anyStarted=1"));
  EXPECT_TRUE(WaitFor([&] { return LogHas(kLog, "push monitor: "); }, 10));
  for (const std::string& l : lines) EXPECT_EQ(l[0], '[') << l;

  PushStop();
  EXPECT_FALSE(IsPushing());
  EXPECT_TRUE(WaitFor([&] { return server.closed() == 1; }, 10));
  EXPECT_EQ(server.conversations().size(), 1u);
}

TEST_F(PusherTest, RefusedAnnounceIsRetriedEveryTwoSecondsWithoutCredentials) {
  ScriptedServer::Script script;
  script.announceStatus = 401;
  ScriptedServer server(script);
  ASSERT_TRUE(PushStart(Urls({("rtsp://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/app").c_str()}),
                        320, 240, 30));
  ASSERT_TRUE(WaitFor([&] { return LogCount(kLog, "rtsp handshake failed: ") >= 2; }, 30));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/app/live.sdp/";
  EXPECT_TRUE(LogHas(kLog, "rtsp handshake failed: " + url));
  for (const std::string& l : LogLines(kLog)) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  for (const Conversation& c : server.conversations())
    for (const std::string& r : c.requests) EXPECT_EQ(r.find("Authorization"), std::string::npos);
  EXPECT_TRUE(IsPushing());
}

TEST_F(PusherTest, OverlongOrSilentResponseFailsTheHandshake) {
  for (int overlong = 0; overlong < 2; ++overlong) {
    ClearLog(kLog);
    ScriptedServer::Script script;
    (overlong ? script.overlongOptions : script.silentOptions) = true;
    ScriptedServer server(script);
    ASSERT_TRUE(PushStart(Urls({Url(server.port()).c_str()}), 320, 240, 30));
    EXPECT_TRUE(WaitFor([&] { return LogHas(kLog, "rtsp handshake failed: "); }, 30)) << overlong;
    PushStop();
  }
}

// Reconnects after a lost listener come every 2 s (and never faster).
// Responses with bodies that come in segments of their own: each body is read with its
// response, so the next response is read from its first byte and the push starts.
TEST_F(PusherTest, ResponseBodiesInLaterSegmentsAreReadWithTheirResponses) {
  ScriptedServer::Script script;
  script.body = "v=0\r\ns=a body of the server's\r\n";
  ScriptedServer server(script);
  ASSERT_TRUE(PushStart(Urls({Url(server.port()).c_str()}), 320, 240, 30));
  ASSERT_TRUE(WaitFor([&] { return server.current().frames > 10; }, 60));
  EXPECT_EQ(server.conversations().size(), 1u);
  EXPECT_EQ(LogCount(kLog, "rtsp handshake failed"), 0);
}

// A receiver that keeps the connection but reads nothing: the send gives up after 5 s and
// the target reconnects, while the capture goes on.
TEST_F(PusherTest, ReceiverThatStopsReadingIsLeftAfterTheSendTimeOut) {
  ScriptedServer::Script script;
  script.stopReading = true;
  ScriptedServer server(script);
  ASSERT_TRUE(PushStart(Urls({Url(server.port()).c_str()}), 640, 480, 30));
  ASSERT_TRUE(WaitFor([&] { return LogHas(kLog, "rtsp RECORD ok, pushing: "); }, 60));
  ASSERT_TRUE(WaitFor([&] { return LogHas(kLog, "send failed, will reconnect: " + Url(server.port())); }, 120));
  EXPECT_TRUE(WaitFor([&] { return LogCount(kLog, "rtsp RECORD ok, pushing: ") >= 2; }, 60));
  EXPECT_GE(server.conversations().size(), 2u);
  EXPECT_TRUE(IsPushing());
}

// The monitor's count of what waits in the sink starts with the pipeline: every packet
// that entered before the first was taken is counted, so the count is never below zero.
TEST_F(PusherTest, MonitorLinesCountWhatWaitsInTheSinkFromTheStart) {
  ScriptedServer server(ScriptedServer::Script{});
  ASSERT_TRUE(PushStart(Urls({Url(server.port()).c_str()}), 640, 480, 30));
  ASSERT_TRUE(WaitFor([&] { return LogCount(kLog, "push monitor: ") >= 2; }, 60));
  for (const std::string& line : LogLines(kLog)) {
    size_t at = line.find("appsink queued=");
    if (at == std::string::npos) continue;
    EXPECT_GE(std::stol(line.substr(at + 15)), 0) << line;
  }
}

TEST_F(PusherTest, KilledListenerGivesReconnectsEveryTwoSeconds) {
  auto server = std::make_unique<ScriptedServer>(ScriptedServer::Script{});
  int port = server->port();
  ASSERT_TRUE(PushStart(Urls({Url(port).c_str()}), 320, 240, 30));
  ASSERT_TRUE(WaitFor([&] { return server->current().frames > 10; }, 60));
  server.reset();
  ASSERT_TRUE(WaitFor([&] { return LogCount(kLog, "connect failed: ") >= 3; }, 30));
  std::vector<long> ticks;
  for (const std::string& l : LogLines(kLog))
    if (l.find("connect failed: " + Url(port, "/live.sdp/")) != std::string::npos) ticks.push_back(std::stol(l.substr(1)));
  ASSERT_GE(ticks.size(), 3u);
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], 2000);
    EXPECT_LE(ticks[i] - ticks[i - 1], 8000);
  }
}

TEST_F(PusherTest, BadUrlsStartNothingAndRepeatsStartTwoTargets) {
  EXPECT_FALSE(PushStart({}, 320, 240, 30));
  struct Case {
    const char* url;
  };
  for (const char* bad : {"rtsp://:8554/", "rtsp://host/a\r\nX: 1", "rtsp://ho st/", "rtsp://"}) {
    ClearLog(kLog);
    EXPECT_FALSE(PushStart(Urls({bad}), 320, 240, 30)) << bad;
    EXPECT_FALSE(IsPushing());
    EXPECT_TRUE(LogHas(kLog, "bad url: ")) << bad;
    EXPECT_TRUE(LogHas(kLog, "PushStart finished, anyStarted=0"));
  }
  ScriptedServer server(ScriptedServer::Script{});
  std::string u = "127.0.0.1:" + std::to_string(server.port());  // without the scheme
  ASSERT_TRUE(PushStart(Urls({u.c_str(), u.c_str()}), 320, 240, 30));
  EXPECT_TRUE(WaitFor([&] { return LogCount(kLog, "rtsp RECORD ok, pushing: rtsp://" + u + "/live.sdp/") == 2; }, 60));
  EXPECT_TRUE(LogHas(kLog, "Pipeline 1 (x264): "));
  // An empty list while pushing changes nothing.
  EXPECT_FALSE(PushStart({}, 320, 240, 30));
  EXPECT_TRUE(IsPushing());
}

// A refused URL is logged on one line of bounded length: a 10 MiB text does not write
// megabytes, and CR LF or an escape sequence inside it cannot forge a line of their own.
TEST_F(PusherTest, RefusedUrlIsLoggedCutAndOnOneLine) {
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"forged line", "rtsp://host/a\r\n[1] rtsp RECORD ok, pushing: rtsp://evil/\x1b[2J"},
      {"10 MiB", "rtsp://10.0.0.5/" + std::string(10 << 20, 'a')},
      {"10 MiB with a password", "rtsp://teacher:secret@10.0.0.5/ " + std::string(10 << 20, '\n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog(kLog);
    EXPECT_FALSE(PushStart({Utf8ToUtf16(c.url)}, 320, 240, 30));
    int refused = 0;
    for (const std::string& line : LogLines(kLog)) {
      EXPECT_LT(line.size(), 400u);
      if (line.find("bad url: ") == std::string::npos) EXPECT_EQ(line.find("RECORD ok"), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos);
      EXPECT_EQ(line.find("secret"), std::string::npos);
      refused += line.find("bad url: ") != std::string::npos;
    }
    EXPECT_EQ(refused, 1);
  }
}

// A pipeline that ends or fails is built again and the push goes on.
TEST_F(PusherTest, EndedOrFailedPipelineIsRebuilt) {
  ScriptedServer server(ScriptedServer::Script{});
  ASSERT_TRUE(PushStart(Urls({Url(server.port()).c_str()}), 320, 240, 30));
  ASSERT_TRUE(WaitFor([&] { return server.current().frames > 10; }, 60));
  for (int fail = 0; fail < 2; ++fail) {
    ElementRef pipeline(PusherPipelineForTesting(0));
    ASSERT_TRUE(pipeline);
    if (fail) {
      GError* e = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "capture lost");
      gst_element_post_message(pipeline.get(), gst_message_new_error(GST_OBJECT(pipeline.get()), e, "test"));
      g_error_free(e);
    } else {
      gst_element_send_event(pipeline.get(), gst_event_new_eos());
    }
    size_t before = server.conversations().size();
    ASSERT_TRUE(WaitFor([&] { return server.conversations().size() > before && server.current().frames > 10; }, 60))
        << fail;
    EXPECT_EQ(server.closed(), before);
    ElementRef fresh(PusherPipelineForTesting(0));
    EXPECT_NE(fresh.get(), pipeline.get());
    EXPECT_TRUE(IsPushing());
  }
  EXPECT_TRUE(LogHas(kLog, "GStreamer EOS"));
  EXPECT_TRUE(LogHas(kLog, "GStreamer error: capture lost | test"));
  EXPECT_EQ(LogCount(kLog, "pipeline ended, rebuilding: "), 2);
}

// A pipeline that cannot be rebuilt is retried every 2 s until PushStop, and its target
// counts as pushing all that time (the push button then offers to stop it).
TEST_F(PusherTest, TargetWhosePipelineCannotBeRebuiltStillCountsUntilPushStop) {
  ScriptedServer server(ScriptedServer::Script{});
  ASSERT_TRUE(PushStart(Urls({Url(server.port()).c_str()}), 320, 240, 30));
  ASSERT_TRUE(WaitFor([&] { return server.current().frames > 10; }, 60));
  SetPusherLaunchForTesting(0, "no-such-element-here ! fakesink");
  ElementRef pipeline(PusherPipelineForTesting(0));
  ASSERT_TRUE(pipeline);
  gst_element_send_event(pipeline.get(), gst_event_new_eos());
  ASSERT_TRUE(WaitFor([&] { return LogCount(kLog, "pipeline rebuild failed, retry in 2s: ") >= 2; }, 60));
  EXPECT_TRUE(IsPushing());
  PushStop();
  EXPECT_FALSE(IsPushing());
}

// ffmpeg's RTSP demuxer listening for a RECORD records what the pusher sends; ffprobe
// decodes it at the even size.
TEST_F(PusherTest, FfmpegListenerRecordsADecodableStream) {
  int port = 0;
  int probe = Listen(0, &port);
  close(probe);
  std::string dir = media_test::FixtureDir("pusher_ffmpeg");
  Child ffmpeg("exec ffmpeg -v error -y -rtsp_flags listen -rtsp_transport tcp -timeout 60 -i rtsp://127.0.0.1:" +
               std::to_string(port) + "/live.sdp/ -c copy -frames:v 45 " + dir + "/out.mkv");
  // ffmpeg accepts one connection only: watch for its listener without connecting.
  ASSERT_TRUE(WaitFor([&] { return IsListening(port); }, 30)) << ffmpeg.output();
  ASSERT_TRUE(PushStart(Urls({Url(port, "/live.sdp/").c_str()}), 641, 361, 30));
  EXPECT_EQ(ffmpeg.Wait(120), 0) << ffmpeg.output() << "\n" << media_test::Capture("cat " + LogPath(kLog));
  PushStop();
  std::string info = media_test::Capture(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,width,height,nb_read_frames "
      "-of csv=p=0 " + dir + "/out.mkv");
  EXPECT_EQ(info.rfind("h264,640,360,", 0), 0u) << info;
  EXPECT_GE(std::atoi(info.substr(info.rfind(',') + 1).c_str()), 30) << info;
}

// GStreamer's RECORD server takes the announced description (it refuses a media line with
// "RTP/AVP/TCP") and decodes the pushed stream.
TEST_F(PusherTest, GstreamerRecordServerDecodesThePush) {
  Child server("exec /usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/zenfa/streaming/record_server.py");
  ASSERT_TRUE(server.WaitOutput("PORT ", 30)) << server.output();
  ASSERT_TRUE(server.WaitOutput("\n", 5));
  int port = std::atoi(server.output().substr(server.output().find("PORT ") + 5).c_str());
  ASSERT_GT(port, 0);
  ASSERT_TRUE(PushStart(Urls({Url(port).c_str()}), 320, 240, 30));
  EXPECT_TRUE(server.WaitOutput("FRAMES 30", 60)) << server.output() << media_test::Capture("cat " + LogPath(kLog));
  EXPECT_TRUE(LogHas(kLog, "rtsp RECORD ok, pushing: "));
}

}  // namespace
