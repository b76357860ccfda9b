// Real clients against a small loopback server made of the receiver stack's own pieces:
// socket helpers, request objects (with carry-over between fragments) and responses.
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/netutils.h"

#include "zenfa/media_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Seen {
  int connection;
  std::string method, uri, body;
  std::map<std::string, std::string> headers;  // the headers the tests look at
};

using Handler = std::function<http_response*(const Seen&, http_request*)>;

// Serves connections one after the other on one thread, as the connection server does:
// fragments of at most 1,024 bytes, the unused rest of a fragment carried over to the
// next request, "$" frames between requests read over.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    EXPECT_EQ(net_startup(), 0);
    listener_ = net_bind_socket(&port_, 0, 0);
    EXPECT_NE(listener_, INVALID_SOCKET);
    EXPECT_EQ(listen(listener_, 5), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    closesocket(listener_);
    net_cleanup();
  }
  unsigned short port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // After the response to this method: sends these bytes and closes the connection.
  void CloseAfter(const std::string& method, std::string bytes = {}) {
    closeAfter_ = method;
    trailer_ = std::move(bytes);
  }

 private:
  struct Connection {
    SOCKET socket;
    int id;
    std::string pending;
    http_request* request = nullptr;
  };

  void Run() {
    std::vector<Connection> connections;
    int nextId = 1;
    while (!stop_) {
      fd_set readSet;
      FD_ZERO(&readSet);
      FD_SET(listener_, &readSet);
      for (auto& c : connections) FD_SET(c.socket, &readSet);
      timeval wait{0, 100000};
      if (select(0, &readSet, nullptr, nullptr, &wait) <= 0) continue;
      if (FD_ISSET(listener_, &readSet)) {
        SOCKET s = accept(listener_, nullptr, nullptr);
        if (s != INVALID_SOCKET) connections.push_back({s, nextId++, {}, nullptr});
      }
      for (size_t i = 0; i < connections.size();) {
        Connection& c = connections[i];
        bool open = true;
        if (FD_ISSET(c.socket, &readSet)) open = Serve(c);
        if (!open) {
          http_request_free(c.request);
          closesocket(c.socket);
          connections.erase(connections.begin() + long(i));
        } else {
          ++i;
        }
      }
    }
    for (auto& c : connections) {
      http_request_free(c.request);
      closesocket(c.socket);
    }
  }

  bool Serve(Connection& c) {
    char fragment[1024];
    int n = recv(c.socket, fragment, sizeof fragment, 0);
    if (n <= 0) return false;
    c.pending.append(fragment, size_t(n));
    for (;;) {
      if (!c.request && !c.pending.empty() && c.pending[0] == '$') {
        if (c.pending.size() < 4) return true;
        size_t length = (size_t(uint8_t(c.pending[2])) << 8) | uint8_t(c.pending[3]);
        if (c.pending.size() < 4 + length) return true;
        c.pending.erase(0, 4 + length);
        continue;
      }
      if (c.pending.empty()) return true;
      if (!c.request) c.request = http_request_create();
      int used = http_request_feed(c.request, c.pending.data(), int(c.pending.size()));
      if (http_request_failed(c.request)) {
        ADD_FAILURE() << "parse error " << http_request_error_name(c.request) << " in " << c.pending;
        return false;
      }
      c.pending.erase(0, size_t(used));
      if (!http_request_done(c.request)) return true;
      Seen s{c.id, http_request_method(c.request), http_request_uri(c.request), {}, {}};
      int length = 0;
      if (const char* body = http_request_body(c.request, &length)) s.body.assign(body, size_t(length));
      for (const char* name : {"CSeq", "Content-Type", "Transport", "Session", "User-Agent", "Accept"})
        if (const char* v = http_request_header_nocase(c.request, name)) s.headers[name] = v;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(s);
      }
      http_response* response = handler_(s, c.request);
      http_request_free(c.request);
      c.request = nullptr;
      int total = 0;
      const char* bytes = http_response_bytes(response, &total);
      std::string out(bytes, size_t(total));
      bool close = http_response_closes(response) || s.method == closeAfter_;
      if (s.method == closeAfter_) out += trailer_;
      for (size_t sent = 0; sent < out.size();) {
        int k = send(c.socket, out.data() + sent, out.size() - sent, 0);
        if (k <= 0) break;
        sent += size_t(k);
      }
      http_response_free(response);
      if (close) return false;
    }
  }

  Handler handler_;
  unsigned short port_ = 0;
  SOCKET listener_ = INVALID_SOCKET;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::string closeAfter_;
  std::string trailer_;
};

// Runs a command (with a time limit) and gives its output and exit status.
std::pair<std::string, int> RunTool(const std::string& command) {
  std::string out = media_test::Capture("timeout 60 " + command + "; echo \"#exit=$?\"");
  size_t mark = out.rfind("#exit=");
  int status = mark == std::string::npos ? -1 : std::atoi(out.c_str() + mark + 6);
  return {out.substr(0, mark), status};
}

http_response* EchoUri(const Seen& s, http_request*) {
  http_response* r = http_response_create("HTTP/1.1", 200, "OK");
  http_response_header(r, "Content-Type", "text/plain");
  http_response_end(r, s.uri.data(), int(s.uri.size()));
  return r;
}

TEST(HttpPeers, CurlKeepsOneConnectionForTwoUrls) {
  LoopbackServer server(EchoUri);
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
  LoopbackServer server([](const Seen& s, http_request*) {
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
  LoopbackServer server([](const Seen& s, http_request*) { return RtspAnswer(s, ""); });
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
  LoopbackServer server([sdp](const Seen& s, http_request*) { return RtspAnswer(s, sdp); });
  server.CloseAfter("PLAY", media);  // one picture, then the stream ends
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

}  // namespace
