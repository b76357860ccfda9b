// The screen server against real clients: ffprobe and GStreamer's rtspsrc over TCP and
// UDP, and raw clients that show exactly when the stream flows, what each request is
// answered and when the connection is closed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "zenfa/streaming/RtspServer.h"
#include "zenfa/streaming/RtspServer_testing.h"
#include "zenfa/streaming/streaming_test_util.h"

using namespace streaming_test;

namespace {

const char kUrl[] = "rtsp://127.0.0.1:8554/live.sdp";
const char kLog[] = "RtspServer.log";

struct ServerTest : ::testing::Test {
  void SetUp() override { ClearLog(kLog); }
  void TearDown() override { RtspServer::Stop(); }
};

// DESCRIBE, SETUP with interleaved TCP and PLAY; true when the first "$" frame arrives.
bool PlayInterleaved(int fd) {
  std::string base = kUrl;
  if (!SendAll(fd, "DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n")) return false;
  if (ReadUntil(fd, "a=control", 20).find("200 OK") == std::string::npos) return false;
  if (!SendAll(fd, "SETUP " + base +
                       "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"))
    return false;
  std::string setup = ReadUntil(fd, "\r\n\r\n", 20);
  size_t s = setup.find("Session: ");
  if (setup.find("200 OK") == std::string::npos || s == std::string::npos) return false;
  std::string session = setup.substr(s + 9, setup.find_first_of(";\r", s) - s - 9);
  if (!SendAll(fd, "PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n")) return false;
  std::string play = ReadUntil(fd, "\r\n\r\n", 20);
  if (play.find("200 OK") == std::string::npos) return false;
  return ReadUntil(fd, "$", 30).find('$') != std::string::npos;
}

TEST_F(ServerTest, FfprobeSeesH264AtTheEvenRoundedSize) {
  RtspServer::Start(8554, "/live.sdp", 1365, 767);
  ASSERT_TRUE(RtspServer::IsRunning());
  Child ffprobe("ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries "
                "stream=codec_name,width,height -of csv=p=0 " +
                std::string(kUrl));
  EXPECT_EQ(ffprobe.Wait(90), 0) << ffprobe.output();
  EXPECT_NE(ffprobe.output().find("h264,1364,766"), std::string::npos) << ffprobe.output();

  // No Quick Sync encoder here: the probe's parse error, exactly one plug-in line, x264.
  std::vector<std::string> lines = LogLines(kLog);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("qsv probe parse failed: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(", fallback to x264"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("gstqsv plugin", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Server started: rtsp://127.0.0.1:8554/live.sdp");
  EXPECT_EQ(LogCount(kLog, "gstqsv plugin"), 1);
}

TEST_F(ServerTest, TwoRtspsrcClientsShareOneMedia) {
  RtspServer::Start(8554, "/live.sdp", 640, 360);
  ASSERT_TRUE(RtspServer::IsRunning());
  int before = streaming::ServerMediaConfigured();
  const std::string client = "gst-launch-1.0 -v rtspsrc location=" + std::string(kUrl) +
                             " protocols=tcp latency=0 ! rtph264depay ! h264parse ! fakesink silent=false";
  Child a(client), b(client);
  EXPECT_TRUE(a.WaitOutput("last-message = chain", 90)) << a.output();
  EXPECT_TRUE(b.WaitOutput("last-message = chain", 90)) << b.output();
  EXPECT_EQ(streaming::ServerMediaConfigured() - before, 1);
}

// The status codes of what the server answered, in order, read until it closes the
// connection (`closed`) or is silent for `quiet` seconds.
std::vector<int> Answers(int fd, double quiet, bool* closed) {
  const std::string got = ReadUntilQuiet(fd, quiet, closed);
  std::vector<int> codes;
  for (size_t at = got.find("RTSP/1.0 "); at != std::string::npos; at = got.find("RTSP/1.0 ", at + 1))
    codes.push_back(std::atoi(got.c_str() + at + 9));
  return codes;
}

// The server reads its clients' requests itself: whole requests in any pieces, pipelined,
// with line ends and interleaved frames between them, are answered in order; a request
// over 64 KiB, one with over 100 headers and one that does not parse are answered once
// (413, 413, 400) and their connection closed, as is, unanswered, a request begun and
// not finished within 10 s.
TEST_F(ServerTest, RequestsAreAnsweredInAnyPiecesAndHeldToTheirSize) {
  RtspServer::Start(8554, "/live.sdp", 320, 240);
  ASSERT_TRUE(RtspServer::IsRunning());
  const std::string options = "OPTIONS " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  auto setParameter = [](size_t body) {
    return "SET_PARAMETER " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 2\r\nContent-Type: text/parameters\r\n" +
           "Content-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'a');
  };
  std::string headers101 = "OPTIONS " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n";
  for (int i = 0; i < 100; ++i) headers101 += "X-" + std::to_string(i) + ": y\r\n";
  headers101 += "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    size_t piece;  // sent in pieces of this size, 2 ms apart (0: at once)
    std::vector<int> answers;
    bool closed;
    double quiet = 3;  // seconds of silence that end the reading of the answers
  };
  const Case cases[] = {
      {"two requests at once", options + options, 0, {200, 200}, false},
      {"a request a byte at a time", options, 1, {200}, false},
      {"line ends and an RTCP frame between requests", "\r\n" + options + std::string("$\x01\x00\x04rtcp", 8) + "\r\n" + options, 7,
       {200, 200}, false},
      {"a request of 60,000 bytes", setParameter(60000) + options, 4096, {-1, 200}, false},
      {"a body of 70,000 bytes", setParameter(70000) + options, 4096, {413}, true},
      {"101 headers", headers101 + options, 0, {413}, true},
      {"a request that does not parse", "GARBAGE\r\n\r\n" + options, 0, {400}, true},
      {"half a request, then nothing", options.substr(0, options.size() - 2), 0, {}, true, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = Connect(8554);
    ASSERT_GE(fd, 0);
    const size_t piece = c.piece ? c.piece : c.bytes.size();
    for (size_t at = 0; at < c.bytes.size(); at += piece) {
      ASSERT_TRUE(SendAll(fd, c.bytes.substr(at, piece)));
      if (c.piece) usleep(2000);
    }
    bool closed = false;
    std::vector<int> answers = Answers(fd, c.quiet, &closed);
    close(fd);
    ASSERT_EQ(answers.size(), c.answers.size());
    for (size_t i = 0; i < answers.size(); ++i)
      if (c.answers[i] != -1) EXPECT_EQ(answers[i], c.answers[i]) << i;
      else EXPECT_NE(answers[i], 413) << i;  // whatever the library makes of the parameters
    EXPECT_EQ(closed, c.closed);
  }
  // The second request over the bound is counted, not written, until the server stops.
  EXPECT_EQ(LogCount(kLog, "a request over 65536 bytes, closed"), 1);
  EXPECT_EQ(LogCount(kLog, "a request that does not parse, closed"), 1);
  EXPECT_EQ(LogCount(kLog, "a request not whole within 10 s, closed"), 1);
  RtspServer::Stop();
  EXPECT_EQ(LogCount(kLog, "requests over the size bound, closed: 1 more not logged"), 1);
  EXPECT_EQ(LogCount(kLog, "more not logged"), 1);
}

// Readers over UDP send their requests on the RTSP connection and their RTCP beside it.
TEST_F(ServerTest, UdpReadersReceiveTheScreen) {
  RtspServer::Start(8554, "/live.sdp", 320, 240);
  ASSERT_TRUE(RtspServer::IsRunning());
  Child ffprobe("ffprobe -v error -rtsp_transport udp -select_streams v:0 -show_entries stream=codec_name,width "
                "-of csv=p=0 " + std::string(kUrl));
  Child gst("gst-launch-1.0 -v rtspsrc location=" + std::string(kUrl) +
            " protocols=udp latency=0 ! rtph264depay ! h264parse ! fakesink silent=false");
  EXPECT_EQ(ffprobe.Wait(90), 0) << ffprobe.output();
  EXPECT_NE(ffprobe.output().find("h264,320"), std::string::npos) << ffprobe.output();
  EXPECT_TRUE(gst.WaitOutput("last-message = chain", 90)) << gst.output();
}

TEST_F(ServerTest, SecondStartWhileRunningChangesNothing) {
  RtspServer::Start(8554, "/live.sdp", 640, 360);
  ASSERT_TRUE(RtspServer::IsRunning());
  size_t lines = LogLines(kLog).size();
  RtspServer::Start(8555, "/other.sdp", 320, 240);
  EXPECT_TRUE(RtspServer::IsRunning());
  EXPECT_EQ(LogLines(kLog).size(), lines);
  int fd = Connect(8555);
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(ServerTest, ForeignListenerLeavesTheServerStoppedUntilThePortIsFree) {
  int foreign = Listen(8554);  // listening: the server cannot bind, whatever its options
  ASSERT_GE(foreign, 0);
  RtspServer::Start(8554, "/live.sdp", 640, 360);
  EXPECT_FALSE(RtspServer::IsRunning());
  EXPECT_TRUE(LogHas(kLog,
                     "Start failed: gst_rtsp_server_create_source returned NULL (cannot bind the RTSP port, already in "
                     "use?): "));
  EXPECT_FALSE(LogHas(kLog, "Server started"));
  RtspServer::Stop();  // nothing to stop
  close(foreign);
  RtspServer::Start(8554, "/live.sdp", 640, 360);
  EXPECT_TRUE(RtspServer::IsRunning());
}

TEST_F(ServerTest, StopClosesClientsAndFreesThePort) {
  RtspServer::Start(8554, "/live.sdp", 640, 360);
  ASSERT_TRUE(RtspServer::IsRunning());
  int fd = Connect(8554);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PlayInterleaved(fd));
  Child gst("gst-launch-1.0 -v rtspsrc location=" + std::string(kUrl) +
            " protocols=tcp latency=0 ! rtph264depay ! h264parse ! fakesink silent=false");
  ASSERT_TRUE(gst.WaitOutput("last-message = chain", 90)) << gst.output();

  RtspServer::Stop();
  EXPECT_FALSE(RtspServer::IsRunning());
  EXPECT_TRUE(ClosedWithin(fd, 5));
  close(fd);
  EXPECT_NE(gst.Wait(10), -1) << "rtspsrc still running after the server stopped";
  int again = Listen(8554);
  EXPECT_GE(again, 0) << "port 8554 still bound after Stop";
  if (again >= 0) close(again);
}

// A capture that fails or ends closes the clients of its media, so they reconnect and get
// a fresh pipeline instead of a stream that never sends again.
TEST_F(ServerTest, FailedOrEndedMediaClosesItsClientsAndTheNextClientGetsAFreshOne) {
  RtspServer::Start(8554, "/live.sdp", 320, 240);
  ASSERT_TRUE(RtspServer::IsRunning());
  for (int fail = 0; fail < 2; ++fail) {
    int fd = Connect(8554);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PlayInterleaved(fd));
    int configured = streaming::ServerMediaConfigured();
    GstElement* pipeline = streaming::ServerMediaPipelineForTesting();
    ASSERT_NE(pipeline, nullptr);
    if (fail) {
      // The capture reports the failure, as a real one would. (An error naming the
      // pipeline itself holds a reference to it, and was seen keeping the old pipeline
      // alive after its media had gone.)
      GstElement* capture = gst_bin_get_by_name(GST_BIN(pipeline), "screencap");
      ASSERT_NE(capture, nullptr);
      GError* e = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "capture lost");
      gst_element_post_message(capture, gst_message_new_error(GST_OBJECT(capture), e, "test"));
      g_error_free(e);
      gst_object_unref(capture);
    } else {
      gst_element_send_event(pipeline, gst_event_new_eos());
    }
    gst_object_unref(pipeline);
    EXPECT_TRUE(ClosedWithin(fd, 10)) << fail;
    close(fd);
    // The failed media is let go on the server's loop after its clients are closed; a
    // client that comes in between may still be handed it (and is closed in turn). This
    // client comes once the old pipeline is gone, however slowly a loaded machine runs
    // the loop, and must then get a fresh one.
    EXPECT_TRUE(WaitFor(
        [] {
          GstElement* old = streaming::ServerMediaPipelineForTesting();
          if (old) gst_object_unref(old);
          return old == nullptr;
        },
        30))
        << fail;
    int again = Connect(8554);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(PlayInterleaved(again));
    EXPECT_EQ(streaming::ServerMediaConfigured(), configured + 1);
    close(again);
  }
  EXPECT_TRUE(LogHas(kLog, "media ended, closing its clients"));
  EXPECT_TRUE(LogHas(kLog, "media error: capture lost, closing its clients"));
}

// Each cycle serves one client; after the first (which loads plug-ins and starts the
// library's own pools) the process must not keep more threads or descriptors.
TEST_F(ServerTest, StartStopCyclesLeakNoThreadsOrDescriptors) {
  auto cycle = [] {
    RtspServer::Start(8554, "/live.sdp", 320, 240);
    ASSERT_TRUE(RtspServer::IsRunning());
    int fd = Connect(8554);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(PlayInterleaved(fd));
    RtspServer::Stop();
    EXPECT_TRUE(ClosedWithin(fd, 5));
    close(fd);
  };
  cycle();
  cycle();
  size_t fds = FdCount(), threads = ThreadCount();
  for (int i = 0; i < 4; ++i) cycle();
  // Pipeline threads end shortly after the media is released; give them time.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads; }, 20)) << ThreadCount() << " > " << threads;
  EXPECT_TRUE(WaitFor([&] { return FdCount() <= fds; }, 20)) << FdCount() << " > " << fds;
}

}  // namespace
