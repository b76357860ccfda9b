// A test service around http_server: connection records with the common head, a
// request handler given by the test, receiver callbacks that record what the server
// hands on, and the server's log lines, each with bounded waits for the tests. A
// connection that asked for "/stream" runs a stream, as the owner tells the server, and
// its sender's stream is heard (stream_traffic.h) at each such request; one that asked
// for "/claim" runs a stream without any traffic. The receiver callbacks take every
// frame handed to them as their sender's traffic, unless it is empty or begins with "!"
// (a frame the sessions would not accept).
#pragma once

#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/http_server.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/receiver_callbacks.h"
#include "zenfa/airplay/stream_traffic.h"

#include "win32/win32_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace test_service {

struct Seen {
  int connection;
  std::string method, uri, body;
  std::map<std::string, std::string> headers;  // the headers the tests look at
};

// One call the server made into the receiver callbacks.
struct Call {
  std::string slot;  // "play", "data", "stop", "audio"
  int connection;
  std::string bytes;
  int length = 0;
  int unitType = -1;
};

class Service;

struct TestConn {
  conn_head head;  // first, as the server requires
  Service* service;
  int id;
  bool streaming;  // asked for "/stream": runs a stream from then on
};

using Handler = std::function<http_response*(const Seen&, http_request*)>;

class Service {
 public:
  // conn_type and parse_mode of every new connection; kind of the server.
  explicit Service(Handler handler, int kind = 0, uint32_t connType = CONN_TYPE_AIRPLAY, int maxConnections = 10)
      : handler_(std::move(handler)), connType_(connType) {
    EXPECT_EQ(net_startup(), 0);
    stream_traffic_clear();  // no sender heard by an earlier service streams here
    log_ = logger_create();
    logger_set_level(log_, LOGGER_DEBUG);
    logger_set_callback(log_, &Service::OnLog, this);
    receivers_ = {};
    receivers_.audio_data = &Service::AudioData;
    receivers_.mirroring_play = &Service::MirroringPlay;
    receivers_.mirroring_data = &Service::MirroringData;
    receivers_.mirroring_stop = &Service::MirroringStop;
    http_server_callbacks callbacks{this, &receivers_, &Service::Open, &Service::Request, &Service::Close,
                                    &Service::Streaming};
    server_ = http_server_create(log_, &callbacks, maxConnections, kind);
    EXPECT_NE(server_, nullptr);
    EXPECT_EQ(http_server_start(server_, &port_), 1);
  }
  ~Service() {
    http_server_destroy(server_);
    logger_destroy(log_);
    net_cleanup();
  }
  http_server* server() { return server_; }
  unsigned short port() const { return port_; }
  // Parse mode of connections opened from now on.
  void SetParseMode(uint32_t mode) { parseMode_ = mode; }
  // Refuse connections from now on.
  void SetRefuse(bool refuse) { refuse_ = refuse; }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  int closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  // Log lines that contain text.
  int CountLines(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  int CountCalls(const std::string& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c.slot == slot;
    return n;
  }
  // Waits (at most the limit) until the condition, checked after every event, holds.
  // A change made while the condition was being checked is not waited for again: the
  // server may record it (and notify) in the moment between the check and the wait.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      const uint64_t before = changes_;
      lock.unlock();
      bool ok = done();
      lock.lock();
      if (ok) return true;
      if (!changed_.wait_until(lock, deadline, [&] { return changes_ != before; })) {
        lock.unlock();
        return done();
      }
    }
  }

 private:
  void Record(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
      ++changes_;
    }
    changed_.notify_all();
  }
  static void OnLog(void* context, int, const char* text) {
    static_cast<Service*>(context)->Record([&] { static_cast<Service*>(context)->lines_.push_back(text); });
  }
  static conn_head* Open(void* opaque, const unsigned char*, int, const unsigned char* remote, int remoteLength) {
    auto* s = static_cast<Service*>(opaque);
    if (s->refuse_) return nullptr;
    auto* c = new TestConn{};
    conn_head_init(&c->head, s->connType_, remote, remoteLength);
    c->head.parse_mode = s->parseMode_;
    c->service = s;
    s->Record([&] { c->id = ++s->opened_; });
    return &c->head;
  }
  static void Close(conn_head* head) {
    auto* c = reinterpret_cast<TestConn*>(head);
    c->service->Record([&] { ++c->service->closed_; });
    delete c;
  }
  static int Streaming(conn_head* head) { return reinterpret_cast<TestConn*>(head)->streaming; }
  static void Request(conn_head* head, http_request* request, http_response** response) {
    auto* c = reinterpret_cast<TestConn*>(head);
    Seen s{c->id, http_request_method(request), http_request_uri(request) ? http_request_uri(request) : "", {}, {}};
    int length = 0;
    if (const char* body = http_request_body(request, &length)) s.body.assign(body, size_t(length));
    for (const char* name : {"CSeq", "Content-Type", "Transport", "Session", "User-Agent", "Accept"})
      if (const char* v = http_request_header_nocase(request, name)) s.headers[name] = v;
    if (s.uri == "/stream" || s.uri == "/claim") c->streaming = true;
    if (s.uri == "/stream") stream_traffic_heard(c->head.remote_address, int(c->head.remote_length));
    c->service->Record([&] { c->service->seen_.push_back(s); });
    *response = c->service->handler_(s, request);
  }
  static void AddCall(conn_head* head, Call call) {
    auto* c = reinterpret_cast<TestConn*>(head);
    call.connection = c->id;
    if (call.slot != "stop" && !call.bytes.empty() && call.bytes[0] != '!')
      stream_traffic_heard(head->remote_address, int(head->remote_length));
    c->service->Record([&] { c->service->calls_.push_back(std::move(call)); });
  }
  static void AudioData(const void* sender, const unsigned char* bytes, int length, double, int) {
    AddCall(const_cast<conn_head*>(static_cast<const conn_head*>(sender)),
            {"audio", 0, std::string(reinterpret_cast<const char*>(bytes), size_t(length)), length});
  }
  static void MirroringPlay(conn_head* conn, int, int, const unsigned char* config, int length, int, int, SOCKET) {
    AddCall(conn, {"play", 0, std::string(reinterpret_cast<const char*>(config), size_t(length)), length});
  }
  static void MirroringData(conn_head* conn, unsigned char* bytes, int length, int unitType, int, SOCKET) {
    AddCall(conn, {"data", 0, std::string(reinterpret_cast<const char*>(bytes), size_t(length)), length, unitType});
  }
  static void MirroringStop(conn_head* conn) { AddCall(conn, {"stop", 0, {}, 0}); }

  Handler handler_;
  uint32_t connType_;
  std::atomic<uint32_t> parseMode_{0};
  std::atomic<bool> refuse_{false};
  logger* log_ = nullptr;
  receiver_callbacks receivers_{};
  http_server* server_ = nullptr;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;  // records made, under mutex_
  std::vector<Seen> seen_;
  std::vector<Call> calls_;
  std::vector<std::string> lines_;
  int opened_ = 0;
  int closed_ = 0;
};

// The clock of the process moved on by a test (the server's limits with it), put back
// whatever the test's end.
struct ClockMoved {
  explicit ClockMoved(int64_t milliseconds) { win32_testing::SetClockOffset(milliseconds); }
  ~ClockMoved() { win32_testing::ResetClock(); }
  ClockMoved(const ClockMoved&) = delete;
  ClockMoved& operator=(const ClockMoved&) = delete;
};

// A 200 answer in the request's protocol with the request target as its body.
inline http_response* EchoUri(const Seen& s, http_request*) {
  http_response* r = http_response_create("HTTP/1.1", 200, "OK");
  http_response_header(r, "Content-Type", "text/plain");
  http_response_end(r, s.uri.data(), int(s.uri.size()));
  return r;
}

// A loopback TCP client with bounded reads, from 127.0.0.1 or another loopback address
// (from: "127.0.0.2", ...), so that tests can play several hosts; receiveBuffer (bytes,
// 0 the system's) small makes a client that does not read fill its window soon.
class Client {
 public:
  explicit Client(unsigned short port, const char* from = nullptr, int receiveBuffer = 0) {
    // Close-on-exec: a program the test starts meanwhile must not keep the connection open.
    socket_ = SOCKET(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (receiveBuffer > 0)
      setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), int(sizeof receiveBuffer));
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&source), int(sizeof source)), 0) << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&a), int(sizeof a)) == 0;
    int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), int(sizeof one));
  }
  ~Client() { closesocket(socket_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  SOCKET socket() const { return socket_; }
  bool Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      int n = send(socket_, bytes.data() + sent, int(bytes.size() - sent), 0);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  // Reads until text has come (or the peer closed, or the limit passed); all that came.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ReadSome(left);
    }
    return received_;
  }
  // Whether the peer closed the connection within the limit (what it sent is kept).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ReadSome(left);
    }
    return closed_;
  }
  const std::string& received() const { return received_; }

 private:
  void ReadSome(std::chrono::milliseconds limit) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket_, &set);
    timeval wait{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &wait) <= 0) return;
    char buffer[65536];
    int n = recv(socket_, buffer, int(sizeof buffer), 0);
    if (n <= 0) {
      closed_ = true;
    } else {
      received_.append(buffer, size_t(n));
    }
  }
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace test_service
