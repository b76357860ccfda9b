// The RTSP RECORD client of one push target: OPTIONS, ANNOUNCE, SETUP (interleaved TCP,
// record mode) and RECORD, then every RTP packet of the target's sink as a "$" frame on
// channel 0. Anything that fails closes the connection and starts over after a short
// wait, until PushStop sets the target's stop flag.
#include <gst/app/gstappsink.h>

#include "win32/windows.h"
#include "win32/ws2tcpip.h"
#include "zenfa/streaming/PushTarget.h"
#include "zenfa/streaming/rtsp/RtspPushProtocol.h"
#include "zenfa/streaming/StreamLog.h"

namespace streaming {

void PusherLog(const std::string& text) {
  AppendLogLine("RtspPusher.log", "[" + std::to_string(GetTickCount()) + "] " + text);
}

namespace {

constexpr DWORD kResponseWaitMs = 5000;  // silence that fails a response
constexpr DWORD kConnectWaitMs = 10000;
constexpr size_t kMaxResponseBytes = 65536;

// Waits `slices` x 100 ms; false as soon as the target is told to stop.
bool WaitSlices(PushTarget* t, int slices) {
  for (int i = 0; i < slices; ++i) {
    if (t->stop) return false;
    Sleep(100);
  }
  return !t->stop;
}

// Readable within `ms` (0: now)?
int WaitReadable(SOCKET s, DWORD ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{long(ms / 1000), long((ms % 1000) * 1000)};
  return select(0, &set, nullptr, nullptr, &tv);
}

// Publishes the thread's new socket, unless the target is already told to stop (PushStop
// takes the lock after it sets the flag, so it either sees this socket or we see the flag).
bool PublishSocket(PushTarget* t, SOCKET s) {
  std::lock_guard<std::mutex> hold(t->lock);
  if (t->stop) return false;
  t->socket = s;
  return true;
}

// Closes the thread's socket; under the lock, so PushStop never shuts down a closed one.
void CloseSocket(PushTarget* t) {
  std::lock_guard<std::mutex> hold(t->lock);
  if (t->socket != INVALID_SOCKET) closesocket(t->socket);
  t->socket = INVALID_SOCKET;
}

bool SendAll(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    int n = send(s, data, int(size > 0x10000 ? 0x10000 : size), 0);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Connects in 100 ms slices so that a stop is seen while a host does not answer.
bool ConnectSliced(PushTarget* t, SOCKET s, const addrinfo* a) {
  u_long on = 1, off = 0;
  ioctlsocket(s, FIONBIO, &on);
  bool ok = connect(s, a->ai_addr, int(a->ai_addrlen)) == 0;
  if (!ok) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) return false;
    for (DWORD waited = 0; !ok && waited < kConnectWaitMs && !t->stop; waited += 100) {
      fd_set wset, eset;
      FD_ZERO(&wset);
      FD_ZERO(&eset);
      FD_SET(s, &wset);
      FD_SET(s, &eset);
      timeval tv{0, 100000};
      int r = select(0, nullptr, &wset, &eset, &tv);
      if (r < 0) return false;
      if (r == 0) continue;
      int err = 0, len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      if (err != 0) return false;
      ok = true;
    }
  }
  ioctlsocket(s, FIONBIO, &off);
  return ok;
}

// One response into `buffer`: its header block and the body its Content-Length gives,
// which may come in later segments (left unread, it would be taken for the next response).
// False when the connection closes or fails, stays silent for 5 s, the response grows
// past 64 KiB, or the target is told to stop.
bool ReadRtspResponse(PushTarget* t, SOCKET s, std::string& buffer) {
  buffer.clear();
  char chunk[4096];
  for (;;) {
    const size_t headerEnd = RtspHeaderEnd(buffer);
    if (headerEnd != std::string::npos) {
      const size_t body = RtspContentLength(std::string_view(buffer).substr(0, headerEnd));
      if (body > kMaxResponseBytes - headerEnd) return false;
      if (buffer.size() - headerEnd >= body) return true;
    }
    DWORD silent = 0;
    for (;;) {
      if (t->stop) return false;
      int r = WaitReadable(s, 100);
      if (r < 0) return false;
      if (r > 0) break;
      silent += 100;
      if (silent >= kResponseWaitMs) return false;
    }
    int n = recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
    if (buffer.size() > kMaxResponseBytes) return false;
  }
}

bool Handshake(PushTarget* t, SOCKET s) {
  std::string response;
  auto exchange = [&](const std::string& request) {
    return SendAll(s, request.data(), request.size()) && ReadRtspResponse(t, s, response) && IsRtspOk(response);
  };
  if (!exchange(PushOptionsRequest(t->url)) || !exchange(PushAnnounceRequest(t->url)) ||
      !exchange(PushSetupRequest(t->url)))
    return false;
  std::string session = SessionIdFromResponse(std::string_view(response).substr(0, RtspHeaderEnd(response)));
  return exchange(PushRecordRequest(t->url, session));
}

enum class SessionEnd { Stopped, SinkEnded, Failed };

// Reads and drops what the server sends while we record (RTCP receiver reports, keep-alive
// answers), so it never piles up in the socket. False when the server closed the
// connection or the socket failed.
bool DrainIncoming(SOCKET s) {
  char scratch[4096];
  while (WaitReadable(s, 0) > 0) {
    int n = recv(s, scratch, sizeof scratch, 0);
    if (n <= 0) return false;
  }
  return true;
}

SessionEnd SendPackets(PushTarget* t, SOCKET s, uint64_t& packetsSent, DWORD& lastMonitorTick) {
  GstAppSink* sink = GST_APP_SINK(t->appsink.get());
  while (!t->stop) {
    if (*t->pipelineEnded) return SessionEnd::SinkEnded;
    GstSample* sample = gst_app_sink_try_pull_sample(sink, 200 * GST_MSECOND);
    if (!sample) {
      if (gst_app_sink_is_eos(sink)) return SessionEnd::SinkEnded;
      if (!DrainIncoming(s)) {
        PusherLog("connection closed by server, will reconnect: " + t->url);
        return SessionEnd::Failed;
      }
      continue;
    }
    if (t->sinkLevel) t->sinkLevel->fetch_sub(1);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    bool mapped = buffer && gst_buffer_map(buffer, &map, GST_MAP_READ);
    bool sent = false;
    if (mapped && map.size > 0 && map.size <= 65535) {
      const char header[4] = {'$', 0, char(map.size >> 8), char(map.size & 0xff)};
      sent = SendAll(s, header, 4) && SendAll(s, reinterpret_cast<const char*>(map.data), map.size);
    }
    if (mapped) gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    if (!sent) {
      PusherLog("send failed, will reconnect: " + t->url);
      return SessionEnd::Failed;
    }
    ++packetsSent;
    DWORD now = GetTickCount();
    if (DWORD(now - lastMonitorTick) >= 5001) {
      PusherLog("push monitor: " + std::to_string(packetsSent) + " rtp packets sent to " + t->url +
                ", appsink queued=" + std::to_string(t->sinkLevel ? t->sinkLevel->load() : 0));
      lastMonitorTick = now;
    }
    if (!DrainIncoming(s)) {
      PusherLog("connection closed by server, will reconnect: " + t->url);
      return SessionEnd::Failed;
    }
  }
  return SessionEnd::Stopped;
}

// A pipeline that ended or failed is built again from its description; while that fails
// the thread tries again every 2 s (the target still counts as pushing).
bool EnsurePipeline(PushTarget* t) {
  bool ended = *t->pipelineEnded || !t->appsink || gst_app_sink_is_eos(GST_APP_SINK(t->appsink.get()));
  if (!ended) return true;
  if (!t->failed) PusherLog("pipeline ended, rebuilding: " + t->logUrl);
  bool ok = RebuildPipeline(t);
  t->failed = !ok;
  if (!ok) PusherLog("pipeline rebuild failed, retry in 2s: " + t->logUrl);
  return ok;
}

// Waits for a stopped push to the same host and port to end, also when this one is
// stopped meanwhile: its own end then means both have ended.
void WaitForPredecessor(const PushTarget* t) {
  if (t->predecessorEnded)
    while (!*t->predecessorEnded) Sleep(10);
}

}  // namespace

void PushThread(PushTarget* t) {
  WaitForPredecessor(t);
  if (t->stop) return;
  uint64_t packetsSent = 0;
  DWORD lastMonitorTick = 0;
  while (!t->stop) {
    if (!EnsurePipeline(t)) {
      WaitSlices(t, 20);
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (getaddrinfo(t->hostName.c_str(), std::to_string(t->port).c_str(), &hints, &found) != 0 || !found) {
      PusherLog("resolve failed: " + t->hostName);
      WaitSlices(t, 20);
      continue;
    }
    SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
      freeaddrinfo(found);
      WaitSlices(t, 20);
      continue;
    }
    if (!PublishSocket(t, s)) {
      closesocket(s);
      freeaddrinfo(found);
      return;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // A receiver that keeps the connection but stops reading would block a send for
    // good: sends give up after the receive time-out, and the target reconnects.
    const DWORD sendTimeout = kResponseWaitMs;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeout), sizeof sendTimeout);
    bool connected = ConnectSliced(t, s, found);
    freeaddrinfo(found);
    if (!connected) {
      if (!t->stop) PusherLog("connect failed: " + t->url);
      CloseSocket(t);
      WaitSlices(t, 20);
      continue;
    }
    if (!Handshake(t, s)) {
      if (!t->stop) PusherLog("rtsp handshake failed: " + t->url);
      CloseSocket(t);
      WaitSlices(t, 20);
      continue;
    }
    PusherLog("rtsp RECORD ok, pushing: " + t->url);
    SendPackets(t, s, packetsSent, lastMonitorTick);
    CloseSocket(t);
    if (t->stop) return;
    WaitSlices(t, 10);
  }
}

}  // namespace streaming
