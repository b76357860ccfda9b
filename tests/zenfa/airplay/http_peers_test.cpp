// Real clients against the connection server with a test request handler: curl, ffprobe
// and ffmpeg's RTSP publisher, whose requests and interleaved frames the server reads.
#include "zenfa/airplay/http_request.h"

#include "zenfa/airplay/test_service.h"
#include "zenfa/media_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_service::Seen;
using test_service::Service;

// The server's end of the one open connection to port: the accepted socket is the one
// bound to that port that has a peer.
SOCKET AcceptedSocket(unsigned short port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return SOCKET(fd);
  }
  return INVALID_SOCKET;
}

// Runs a command (with a time limit) and gives its output and exit status.
std::pair<std::string, int> RunTool(const std::string& command) {
  std::string out = media_test::Capture("timeout 60 " + command + "; echo \"#exit=$?\"");
  size_t mark = out.rfind("#exit=");
  int status = mark == std::string::npos ? -1 : std::atoi(out.c_str() + mark + 6);
  return {out.substr(0, mark), status};
}

using test_service::EchoUri;

TEST(HttpPeers, CurlKeepsOneConnectionForTwoUrls) {
  Service server(EchoUri);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto [out, status] = RunTool("curl -s " + base + "/first?x=1 " + base + "/second");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "/first?x=1/second");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].uri, "/second");
  EXPECT_EQ(seen[0].connection, seen[1].connection);  // kept alive
}

TEST(HttpPeers, CurlBinaryBodiesArriveWholeByLengthAndByChunks) {
  std::string dir = media_test::FixtureDir("http_peers_bodies");
  std::string path = dir + "/payload.bin";
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload.push_back(char((i * 131) ^ (i >> 7)));
  payload += "\r\n\r\n$\0\0\0end";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(payload.data(), 1, payload.size(), f);
    std::fclose(f);
  }
  Service server([](const Seen& s, http_request*) {
    http_response* r = http_response_create("HTTP/1.1", 200, "OK");
    std::string size = std::to_string(s.body.size());
    http_response_end(r, size.data(), int(size.size()));
    return r;
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pair-setup";
  struct Case {
    const char* name;
    std::string extra;
  };
  const Case cases[] = {
      {"length", "-H 'Content-Type: application/octet-stream'"},
      {"chunked", "-H 'Content-Type: application/octet-stream' -H 'Transfer-Encoding: chunked'"},
  };
  for (const auto& k : cases) {
    auto [out, status] = RunTool("curl -s " + k.extra + " --data-binary @" + path + " " + url);
    EXPECT_EQ(status, 0) << k.name;
    EXPECT_EQ(out, std::to_string(payload.size())) << k.name;
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.headers.at("Content-Type"), "application/octet-stream");
    EXPECT_EQ(s.body, payload);
  }
}

http_response* RtspAnswer(const Seen& s, const std::string& sdp) {
  http_response* r = http_response_create("RTSP/1.0", 200, "OK");
  auto cseq = s.headers.find("CSeq");
  if (cseq != s.headers.end()) http_response_header(r, "CSeq", cseq->second.c_str());
  if (s.method == "OPTIONS") {
    http_response_header(r, "Public", "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER");
  } else if (s.method == "DESCRIBE") {
    http_response_header(r, "Content-Type", "application/sdp");
    http_response_header(r, "Content-Base", (s.uri + "/").c_str());
    http_response_end(r, sdp.data(), int(sdp.size()));
    return r;
  } else if (s.method == "SETUP") {
    http_response_header(r, "Transport", s.headers.count("Transport") ? s.headers.at("Transport").c_str() : "");
    http_response_header(r, "Session", "47112344;timeout=60");
  } else {
    http_response_header(r, "Session", "47112344");
  }
  http_response_end(r, nullptr, 0);
  return r;
}

TEST(HttpPeers, CurlRtspOptionsCarriesTheSequenceNumber) {
  Service server([](const Seen& s, http_request*) { return RtspAnswer(s, ""); });
  std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live.sdp";
  // curl checks that the answer carries its CSeq; a wrong one fails the command.
  auto [out, status] = RunTool("curl -s -o /dev/null " + url);
  EXPECT_EQ(status, 0);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "OPTIONS");
  EXPECT_EQ(seen[0].uri, "*");
  EXPECT_EQ(seen[0].headers.at("CSeq"), "1");
}

std::string Base64(const media_test::Bytes& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

TEST(HttpPeers, FfprobeOverInterleavedTcpDescribesSetsUpAndPlays) {
  // An H.264 stream made here gives the parameter sets the description announces.
  std::string dir = media_test::FixtureDir("http_peers_ffprobe");
  ASSERT_EQ(media_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=10 -frames:v 1 "
                              "-c:v libx264 -bsf:v h264_mp4toannexb -f h264 " + dir + "/one.h264"),
            0);
  std::string sps, pps, media;
  uint16_t sequence = 1;
  for (const auto& nal : media_test::SplitAnnexB(media_test::ReadFile(dir + "/one.h264"))) {
    if ((nal[0] & 31) == 7) sps = Base64(nal);
    if ((nal[0] & 31) == 8) pps = Base64(nal);
    // One RTP packet per NAL unit in an interleaved frame on channel 0 (TCP has no MTU).
    std::string packet = {char(0x80), char(0xE0), char(sequence >> 8), char(sequence & 0xFF),
                          0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    ++sequence;
    packet.append(reinterpret_cast<const char*>(nal.data()), nal.size());
    media += {'$', 0, char(packet.size() >> 8), char(packet.size() & 0xFF)};
    media += packet;
  }
  ASSERT_FALSE(sps.empty());
  std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=screen\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
      sps + "," + pps + "\r\na=control:stream=0\r\n";
  unsigned short port = 0;
  Service server([&](const Seen& s, http_request*) -> http_response* {
    http_response* r = RtspAnswer(s, sdp);
    if (s.method != "PLAY") return r;
    // One picture right after the answer, then the stream ends. The server sends nothing
    // for a null response, so the answer and the media go out here, in order.
    int length = 0;
    const char* bytes = http_response_bytes(r, &length);
    std::string out(bytes, size_t(length));
    out += media;
    SOCKET accepted = AcceptedSocket(port);
    EXPECT_NE(accepted, INVALID_SOCKET);
    for (size_t sent = 0; sent < out.size();) {
      int n = send(accepted, out.data() + sent, int(out.size() - sent), 0);
      if (n <= 0) break;
      sent += size_t(n);
    }
    shutdown(accepted, SD_SEND);
    http_response_free(r);
    return nullptr;
  });
  port = server.port();
  std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live.sdp";
  auto [out, status] = RunTool("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height "
                           "-of csv=p=0 " + url + " 2>/dev/null");
  EXPECT_NE(out.find("h264,176,144"), std::string::npos) << out;
  auto seen = server.seen();
  std::vector<std::string> methods;
  for (const auto& s : seen) methods.push_back(s.method);
  ASSERT_GE(methods.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 4),
            (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i].headers.at("CSeq"), std::to_string(i + 1));
  EXPECT_EQ(seen[1].headers.at("Accept"), "application/sdp");
  EXPECT_NE(seen[2].headers.at("Transport").find("RTP/AVP/TCP"), std::string::npos);
  EXPECT_NE(seen[2].headers.at("Transport").find("interleaved=0-1"), std::string::npos);
  EXPECT_EQ(seen[3].headers.at("Session"), "47112344");
}

TEST(HttpPeers, CurlSendsPipelinedRequestsOfOneWriteInOrder) {
  // curl no longer pipelines; three requests written at once are what a pipelining client
  // sends. The server answers each from the rest the previous one left.
  Service server(EchoUri);
  test_service::Client client(server.port());
  ASSERT_TRUE(client.connected());
  std::string requests;
  for (const char* path : {"/a", "/bb", "/ccc"})
    requests += std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.Send(requests));
  std::string out = client.ReadUntil("/ccc");
  size_t a = out.find("\r\n\r\n/a"), b = out.find("\r\n\r\n/bb"), c = out.find("\r\n\r\n/ccc");
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(server.seen().size(), 3u);
}

TEST(HttpPeers, FfmpegRtspRecordSendsItsRtpInInterleavedFramesBetweenRequests) {
  std::string dir = media_test::FixtureDir("http_peers_record");
  ASSERT_EQ(media_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=30 -t 2 -c:v libx264 -g 30 " +
                              dir + "/clip.mp4"),
            0);
  Service server([](const Seen& s, http_request*) { return RtspAnswer(s, ""); }, -1, CONN_TYPE_RAOP);
  std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto [out, status] = RunTool("ffmpeg -v error -re -i " + dir + "/clip.mp4 -c copy -f rtsp -rtsp_transport tcp " + url);
  EXPECT_EQ(status, 0) << out;
  ASSERT_TRUE(server.WaitFor([&] { return server.closed() == 1; }));
  std::vector<std::string> methods;
  for (const auto& s : server.seen()) methods.push_back(s.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "TEARDOWN"}));
  EXPECT_NE(server.seen()[1].body.find("sprop-parameter-sets="), std::string::npos);
  // Every RTP packet of channel 0 came whole and in order; the RTCP reports of channel 1
  // were read and dropped. One marker bit ends each of the clip's 60 pictures.
  int packets = 0, markers = 0;
  int expected = -1;
  for (const auto& call : server.calls()) {
    if (call.slot != "data") continue;
    ++packets;
    ASSERT_EQ(call.unitType, 3);
    ASSERT_GE(call.bytes.size(), 12u);
    EXPECT_EQ(uint8_t(call.bytes[0]) & 0xC0, 0x80);
    EXPECT_EQ(uint8_t(call.bytes[1]) & 0x7F, 96);
    markers += (uint8_t(call.bytes[1]) & 0x80) != 0;
    int sequence = uint8_t(call.bytes[2]) << 8 | uint8_t(call.bytes[3]);
    if (expected >= 0) EXPECT_EQ(sequence, expected);
    expected = (sequence + 1) & 0xFFFF;
  }
  EXPECT_GT(packets, 60);
  EXPECT_EQ(markers, 60);
  // The close of a RAOP connection ends its sender's mirroring.
  EXPECT_EQ(server.CountCalls("stop"), 1);
}

}  // namespace
