// The RTP audio receiver (see raop_rtp.h).
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/raop_buffer.h"
#include "zenfa/airplay/raop_rtp.h"
#include "zenfa/airplay/raop_rtp_testing.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/airplay/utils.h"
#include "zenfa/airplay/worker_stop.h"
#include "win32/ws2tcpip.h"
#include "bytes/ByteReader.h"

namespace {

constexpr int kNoFlush = -1;  // a flush of "none" is its own flag; this is only its value
constexpr size_t kHostTextSize = 1025;
// How long a start waits for the TCP thread to take in what came before it.
constexpr std::chrono::milliseconds kSettleWait{1000};

// Requests stored by the connection's thread for the receiver's thread. Guarded by
// raop_rtp_t::mutex.
struct PendingRequests {
  bool volume_changed = false;
  float volume = 0;
  bool flush_requested = false;
  int flush = kNoFlush;
  void* metadata = nullptr;
  int metadata_length = 0;
  void* coverart = nullptr;
  int coverart_length = 0;
  char* dacp_id = nullptr;
  char* active_remote = nullptr;
  bool progress_changed = false;
  unsigned int progress_start = 0, progress_current = 0, progress_end = 0;

  void Free() {
    std::free(metadata);
    std::free(coverart);
    std::free(dacp_id);
    std::free(active_remote);
    metadata = coverart = nullptr;
    dacp_id = active_remote = nullptr;
  }
};

}  // namespace

struct raop_rtp_t {
  logger* log = nullptr;
  receiver_callbacks callbacks{};
  raop_buffer_t* buffer = nullptr;

  sockaddr_storage remote{};
  int remote_length = 0;
  bool remote_ipv6 = false;

  // running, joined and ended: guarded by mutex (the thread reads running in event
  // processing). ended: the thread has stopped reading (its data connection closed, a
  // receive error, a bad frame) while running still holds, until a stop joins it; it is
  // set the moment the thread sees that, before the thread's last steps (its close, its
  // log line, audio_stop, which may wait for the display).
  std::mutex mutex;
  bool running = false;
  bool joined = true;
  bool ended = false;
  bool udp = false;  // the transport of the running receiver
  // A start while the TCP receiver runs asks its thread to take in what came before it (a
  // connection waiting to be accepted, what the client sent, its close), so that a data
  // connection closed a moment before counts as ended: settle_asked counts the asks,
  // settled is the last one the thread answered; the start waits on settled_cv. Guarded by
  // mutex.
  std::condition_variable settled_cv;
  uint32_t settle_asked = 0;
  uint32_t settled = 0;
  PendingRequests pending;
  std::thread thread;

  unsigned short control_rport = 0;
  unsigned short timing_rport = 0;
  SOCKET csock = INVALID_SOCKET;
  SOCKET tsock = INVALID_SOCKET;
  SOCKET dsock = INVALID_SOCKET;
  // The TCP thread's wake (net_wake_socket): a start's ask to settle reaches the thread at
  // once instead of at the end of its wait, as the start holds the port's thread meanwhile
  // (INVALID_SOCKET: none could be had, the end of the wait serves).
  SOCKET wake = INVALID_SOCKET;
  unsigned short control_lport = 0, timing_lport = 0, data_lport = 0;

  uint16_t resend_counter = 0;
  // Lines a peer can make the thread repeat, written once and then counted.
  logger_repeated foreign_lines;     // a datagram from another address than the sender's
  logger_repeated intruder_lines;    // a connection to the TCP port from another address
  logger_repeated timing_lines;      // a timing packet dropped
  logger_repeated control_lines;     // a control packet's type
  logger_repeated short_control_lines;
  logger_repeated resend_lines;
  logger_repeated resend_failed_lines;

  // One receive area per receiver (its thread is the only reader).
  unsigned char packet[RAOP_PACKET_MAX];
  unsigned char hold[RAOP_TCP_HOLD];
};

namespace {

void CloseSocket(SOCKET& s) {
  if (s != INVALID_SOCKET) closesocket(s);
  s = INVALID_SOCKET;
}

bool ParseRemote(raop_rtp_t* rtp, const char* remote) {
  int ipv6 = 0;
  rtp->remote_length = net_parse_remote_text(remote, &rtp->remote, &ipv6);
  rtp->remote_ipv6 = ipv6 != 0;
  return rtp->remote_length > 0;
}

// True when a peer has the sender's address (any port).
bool SendersAddress(raop_rtp_t* rtp, const sockaddr_storage& from) { return net_same_address(rtp->remote, from); }

// True when a datagram came from the sender's address: audio, retransmissions and timing
// of anyone else are dropped.
bool FromSender(raop_rtp_t* rtp, const sockaddr_storage& from) {
  if (SendersAddress(rtp, from)) return true;
  logger_write_repeated(rtp->log, &rtp->foreign_lines, LOGGER_WARNING,
                        "Dropping audio datagram from an address other than the sender's");
  return false;
}

// A packet of the sender's audio stream was taken: the sender still streams.
void Heard(raop_rtp_t* rtp) {
  int length = 0;
  const unsigned char* address = net_address_bytes(reinterpret_cast<const sockaddr*>(&rtp->remote), &length);
  stream_traffic_heard(address, length);
}

// Receives one datagram; its length (<= 0 for none) and where it came from.
int ReceiveFrom(SOCKET socket, unsigned char* into, size_t size, sockaddr_storage* from) {
  int from_length = int(sizeof *from);
  return recvfrom(socket, reinterpret_cast<char*>(into), int(size), 0, reinterpret_cast<sockaddr*>(from), &from_length);
}

void ResendRequest(void* context, unsigned short seqnum, unsigned short count) {
  auto* rtp = static_cast<raop_rtp_t*>(context);
  logger_write_repeated(rtp->log, &rtp->resend_lines, LOGGER_DEBUG, "Got resend request %d %d", seqnum, count);
  unsigned char request[8] = {0x80, 0xD5};
  PutBe16(request + 2, rtp->resend_counter++);
  PutBe16(request + 4, seqnum);
  PutBe16(request + 6, count);
  // To the sender's control port as it announced it: the address of a datagram proves
  // nothing about where the sender listens.
  sockaddr_storage to = rtp->remote;
  if (rtp->remote_ipv6)
    reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(rtp->control_rport);
  else
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(rtp->control_rport);
  if (sendto(rtp->csock, reinterpret_cast<const char*>(request), sizeof request, 0, reinterpret_cast<sockaddr*>(&to),
             rtp->remote_length) < 0) {
    logger_write_repeated(rtp->log, &rtp->resend_failed_lines, LOGGER_WARNING, "Resend failed: %d", WSAGetLastError());
  }
}

void DeliverReady(raop_rtp_t* rtp, const char* host, bool no_resend) {
  size_t length = 0;
  while (const unsigned char* pcm = raop_buffer_dequeue(rtp->buffer, &length, no_resend)) {
    rtp->callbacks.audio_data(host, pcm, int(length), 0.0, 1);
  }
}

// Carries out the stored requests. False when the receiver is to stop.
bool ProcessEvents(raop_rtp_t* rtp, const char* host) {
  PendingRequests taken;
  {
    std::lock_guard<std::mutex> lock(rtp->mutex);
    if (!rtp->running) return false;
    taken = rtp->pending;
    rtp->pending = PendingRequests{};
  }
  const receiver_callbacks& cb = rtp->callbacks;
  if (taken.volume_changed && cb.audio_volume) cb.audio_volume(host, int(std::ceil(taken.volume)));
  if (taken.flush_requested) {
    raop_buffer_flush(rtp->buffer, taken.flush);
    if (cb.audio_flush) cb.audio_flush(host);
  }
  if (taken.metadata && cb.audio_metadata) cb.audio_metadata(host, static_cast<const unsigned char*>(taken.metadata), taken.metadata_length);
  if (taken.coverart && cb.audio_cover_art) cb.audio_cover_art(host, static_cast<const unsigned char*>(taken.coverart), taken.coverart_length);
  if (taken.dacp_id && taken.active_remote && cb.audio_remote_id)
    cb.audio_remote_id(host, taken.dacp_id, taken.active_remote);
  if (taken.progress_changed && cb.audio_progress)
    cb.audio_progress(host, taken.progress_start, taken.progress_current, taken.progress_end);
  taken.Free();
  return true;
}

// The thread has stopped reading: from now on a start counts the receiver as ended,
// whatever the thread still has to do before it returns.
void MarkEnded(raop_rtp_t* rtp) {
  {
    std::lock_guard<std::mutex> lock(rtp->mutex);
    rtp->ended = true;
  }
  rtp->settled_cv.notify_all();
}

// The thread's last words on the lines it held back.
void EndRepeatedLines(raop_rtp_t* rtp) {
  logger_end_repeated(rtp->log, &rtp->foreign_lines, LOGGER_WARNING, "Audio datagrams from other addresses dropped");
  logger_end_repeated(rtp->log, &rtp->intruder_lines, LOGGER_WARNING,
                      "Connections to the audio port from other addresses refused");
  logger_end_repeated(rtp->log, &rtp->timing_lines, LOGGER_DEBUG, "Timing packets dropped");
  logger_end_repeated(rtp->log, &rtp->control_lines, LOGGER_DEBUG, "Control packets");
  logger_end_repeated(rtp->log, &rtp->short_control_lines, LOGGER_DEBUG, "Short 0x56 control packets skipped");
  logger_end_repeated(rtp->log, &rtp->resend_lines, LOGGER_DEBUG, "Resend requests");
  logger_end_repeated(rtp->log, &rtp->resend_failed_lines, LOGGER_WARNING, "Failed resend requests");
}

void HostText(raop_rtp_t* rtp, char* host) {
  host[0] = '\0';
  if (getnameinfo(reinterpret_cast<sockaddr*>(&rtp->remote), socklen_t(rtp->remote_length), host,
                  socklen_t(kHostTextSize), nullptr, 0, NI_NUMERICHOST) != 0)
    host[0] = '\0';
}

void UdpThread(raop_rtp_t* rtp) {
  char host[kHostTextSize];
  HostText(rtp, host);
  const raop_alac_config* config = raop_buffer_get_config(rtp->buffer);
  rtp->callbacks.audio_init(host, config->bit_depth, config->channels, int(config->sample_rate), 0);

  bool go_on = ProcessEvents(rtp, host);
  while (go_on) {
    WSAFdSet ready;
    FD_ZERO(&ready);
    FD_SET(rtp->csock, &ready);
    FD_SET(rtp->tsock, &ready);
    FD_SET(rtp->dsock, &ready);
    timeval timeout{0, 5000};
    int result = select(0, &ready, nullptr, nullptr, &timeout);
    if (result < 0) break;
    // Every ready socket is served in one pass: one that stayed readable must not starve
    // the others.
    sockaddr_storage from{};
    if (result > 0 && FD_ISSET(rtp->csock, &ready)) {
      int n = ReceiveFrom(rtp->csock, rtp->packet, sizeof rtp->packet, &from);
      if (n > 0 && FromSender(rtp, from)) raop_rtp_handle_control(rtp, rtp->packet, size_t(n));
    }
    if (result > 0 && FD_ISSET(rtp->tsock, &ready)) {
      // Timing is not used for playback; the packet is read so the socket does not stay ready.
      int n = ReceiveFrom(rtp->tsock, rtp->packet, sizeof rtp->packet, &from);
      if (n >= 0 && FromSender(rtp, from)) {
        if (n >= 12) Heard(rtp);
        logger_write_repeated(rtp->log, &rtp->timing_lines, LOGGER_DEBUG, "Dropped timing packet of %d bytes", n);
      }
    }
    if (result > 0 && FD_ISSET(rtp->dsock, &ready)) {
      int n = ReceiveFrom(rtp->dsock, rtp->packet, sizeof rtp->packet, &from);
      if (n > 0 && FromSender(rtp, from)) raop_rtp_handle_data(rtp, host, rtp->packet, size_t(n));
    }
    go_on = ProcessEvents(rtp, host);
  }
  MarkEnded(rtp);
  EndRepeatedLines(rtp);
  logger_write(rtp->log, LOGGER_INFO, "Exiting UDP RAOP thread");
  rtp->callbacks.audio_stop(host);
}

// ---- the TCP thread ----------------------------------------------------------------------

// Takes the connection waiting on the listener when it comes from the sender's address;
// anyone else's is closed at once, so that neither its bytes nor its close reach the
// sender's sound. False when the accept failed (the thread ends).
bool AcceptClient(raop_rtp_t* rtp, SOCKET* client) {
  sockaddr_storage from{};
  SOCKET accepted = net_accept(rtp->log, rtp->dsock, &from);
  if (accepted == INVALID_SOCKET) return false;
  if (!SendersAddress(rtp, from)) {
    closesocket(accepted);
    logger_write_repeated(rtp->log, &rtp->intruder_lines, LOGGER_WARNING,
                          "Refusing a connection to the audio port from an address other than the sender's");
    return true;
  }
  logger_write(rtp->log, LOGGER_INFO, "Accepting client");
  *client = accepted;
  return true;
}

// Reads what the client sent and plays the frames it completes. False when the client has
// gone or broke the stream (logged): the thread ends.
bool ReadClient(raop_rtp_t* rtp, const char* host, SOCKET client, size_t* held) {
  int n = recv(client, reinterpret_cast<char*>(rtp->hold + *held), int(RAOP_TCP_HOLD - *held), 0);
  if (n <= 0) {
    logger_write(rtp->log, LOGGER_INFO, n < 0 ? "Error in recv" : "TCP socket closed");
    return false;
  }
  *held += size_t(n);
  return raop_rtp_tcp_frames(rtp, host, rtp->hold, held) >= 0;
}

// One step on the socket found readable: the listener while no client is taken, else the
// client. False when the thread is to end.
bool TcpStep(raop_rtp_t* rtp, const char* host, SOCKET* client, size_t* held) {
  if (*client == INVALID_SOCKET) return AcceptClient(rtp, client);
  return ReadClient(rtp, host, *client, held);
}

// The steps a settle may take: what a client streams at full speed keeps it busy no
// longer than this many reads.
constexpr int kSettleSteps = 16;

// Takes in, without waiting, what has come so far: a connection waiting on the listener,
// what the client sent, its close. False when the thread is to end.
bool Settle(raop_rtp_t* rtp, const char* host, SOCKET* client, size_t* held) {
  for (int step = 0; step < kSettleSteps; ++step) {
    int result = net_wait_readable(*client == INVALID_SOCKET ? rtp->dsock : *client, 0);
    if (result < 0) {
      logger_write(rtp->log, LOGGER_ERR, "Error in select");
      return false;
    }
    if (result == 0) return true;
    if (!TcpStep(rtp, host, client, held)) return false;
  }
  return true;
}

// The ask of a start not answered yet, when there is one.
bool SettleAsked(raop_rtp_t* rtp, uint32_t* ask) {
  std::lock_guard<std::mutex> lock(rtp->mutex);
  *ask = rtp->settle_asked;
  return rtp->settled != rtp->settle_asked;
}

void AnswerSettle(raop_rtp_t* rtp, uint32_t ask) {
  {
    std::lock_guard<std::mutex> lock(rtp->mutex);
    rtp->settled = ask;
  }
  rtp->settled_cv.notify_all();
}

// Waits up to 5 ms for the socket to be readable or for a start's wake: 1 when the socket
// is readable, 0 when it is not (a time-out, or a wake, which is taken), negative when the
// wait failed.
int WaitReadable(raop_rtp_t* rtp, SOCKET socket) {
  WSAFdSet ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  if (rtp->wake != INVALID_SOCKET) FD_SET(rtp->wake, &ready);
  timeval timeout{0, 5000};
  const int result = select(0, &ready, nullptr, nullptr, &timeout);
  if (result <= 0) return result;
  if (rtp->wake != INVALID_SOCKET && FD_ISSET(rtp->wake, &ready)) net_wake_take(rtp->wake);
  return FD_ISSET(socket, &ready) ? 1 : 0;
}

void TcpThread(raop_rtp_t* rtp) {
  char host[kHostTextSize];
  HostText(rtp, host);
  const raop_alac_config* config = raop_buffer_get_config(rtp->buffer);
  rtp->callbacks.audio_init(host, config->bit_depth, config->channels, int(config->sample_rate), 1);

  SOCKET client = INVALID_SOCKET;
  size_t held = 0;
  bool go_on = ProcessEvents(rtp, host);
  while (go_on) {
    int result = WaitReadable(rtp, client == INVALID_SOCKET ? rtp->dsock : client);
    if (result < 0) {
      logger_write(rtp->log, LOGGER_ERR, "Error in select");
      break;
    }
    if (result > 0 && !TcpStep(rtp, host, &client, &held)) break;
    uint32_t ask = 0;
    if (SettleAsked(rtp, &ask)) {
      if (!Settle(rtp, host, &client, &held)) break;
      AnswerSettle(rtp, ask);
    }
    go_on = ProcessEvents(rtp, host);
  }
  MarkEnded(rtp);
  CloseSocket(client);
  EndRepeatedLines(rtp);
  logger_write(rtp->log, LOGGER_INFO, "Exiting TCP RAOP thread");
  rtp->callbacks.audio_stop(host);
}

}  // namespace

void raop_rtp_handle_data(raop_rtp_t* rtp, const char* host, const unsigned char* data, size_t length) {
  if (length < 12) return;
  Heard(rtp);
  raop_buffer_queue(rtp->buffer, data, length, true);
  bool no_resend = rtp->control_rport == 0;
  DeliverReady(rtp, host, no_resend);
  if (!no_resend) raop_buffer_handle_resends(rtp->buffer, ResendRequest, rtp);
}

void raop_rtp_handle_control(raop_rtp_t* rtp, const unsigned char* data, size_t length) {
  if (length < 12) return;
  Heard(rtp);
  int type = data[1] & 0x7f;
  logger_write_repeated(rtp->log, &rtp->control_lines, LOGGER_DEBUG, "Got control packet of type 0x%02x", type);
  if (type != 0x56) return;  // sync (0x54) and the rest are not used
  if (length < 32) {
    logger_write_repeated(rtp->log, &rtp->short_control_lines, LOGGER_DEBUG, "Skipping short 0x56 control packet, len=%d",
                          int(length));
    return;
  }
  raop_buffer_queue(rtp->buffer, data + 4, length - 4, true);
}

int raop_rtp_tcp_frames(raop_rtp_t* rtp, const char* host, unsigned char* hold, size_t* held) {
  size_t at = 0;
  int result = 0;
  while (*held - at >= 4) {
    const unsigned char* frame = hold + at;
    ByteReader head(frame, 4);
    const uint8_t magic = head.U8();
    const uint8_t channel = head.U8();
    const size_t length = head.Be16();
    if (magic != '$' || channel != 0) {
      logger_write(rtp->log, LOGGER_WARNING, "Not an audio frame on the interleaved stream (0x%02x, channel %d)", magic,
                   channel);
      result = -1;
      break;
    }
    if (length > RAOP_PACKET_MAX) {
      logger_write(rtp->log, LOGGER_ERR, "Error, packet too long %d", int(length));
      result = -1;
      break;
    }
    if (*held - at < 4 + length) break;
    // Each frame is played in turn: the stream carries no numbers, so the buffer numbers it.
    if (length >= 12) Heard(rtp);
    raop_buffer_queue(rtp->buffer, frame + 4, length, false);
    DeliverReady(rtp, host, true);
    at += 4 + length;
  }
  std::memmove(hold, hold + at, *held - at);
  *held -= at;
  return result;
}

raop_rtp_t* raop_rtp_create(logger* log, const receiver_callbacks* callbacks, const char* remote, const char* rtpmap,
                            const char* fmtp, const unsigned char* aes_key, const unsigned char* aes_iv) {
  (void)rtpmap;  // the codec is told by the fmtp
  if (!callbacks || !callbacks->audio_init || !callbacks->audio_data || !callbacks->audio_stop) return nullptr;
  auto* rtp = new (std::nothrow) raop_rtp_t;
  if (!rtp) return nullptr;
  rtp->log = log;
  rtp->callbacks = *callbacks;
  int codec = fmtp && !std::strstr(fmtp, "AAC-eld") ? RAOP_CODEC_ALAC : RAOP_CODEC_AAC_ELD;
  int encryption = aes_key && aes_iv ? RAOP_ENCRYPTION_RSA : RAOP_ENCRYPTION_NONE;
  rtp->buffer = raop_buffer_init(fmtp, aes_key, aes_iv, encryption, codec);
  if (!rtp->buffer || !ParseRemote(rtp, remote)) {
    raop_rtp_destroy(rtp);
    return nullptr;
  }
  return rtp;
}

void raop_rtp_destroy(raop_rtp_t* rtp) {
  if (!rtp) return;
  raop_rtp_stop(rtp);
  raop_buffer_destroy(rtp->buffer);
  rtp->pending.Free();
  delete rtp;
}

int raop_rtp_start(raop_rtp_t* rtp, bool use_udp, unsigned short remote_control_port,
                   unsigned short remote_timing_port, unsigned short* control_lport, unsigned short* timing_lport,
                   unsigned short* data_lport) {
  {
    std::unique_lock<std::mutex> lock(rtp->mutex);
    if (rtp->running && !rtp->ended && !rtp->udp) {
      // A sender may close its data connection and set the stream up again at once: its
      // close can be here before the thread has read it. The thread first takes in what
      // has come (bounded: a thread held by a callback is not waited for longer).
      const uint32_t ask = ++rtp->settle_asked;
      net_wake(rtp->wake);
      rtp->settled_cv.wait_for(lock, kSettleWait, [&] { return rtp->ended || rtp->settled == ask; });
    }
    if (rtp->running && !rtp->ended) {
      // Ports of one transport are no answer to a SETUP of the other.
      if (rtp->udp != use_udp) return 2;
      // A sender that sets the stream up again is told where it already streams to.
      if (control_lport) *control_lport = rtp->control_lport;
      if (timing_lport) *timing_lport = rtp->timing_lport;
      if (data_lport) *data_lport = rtp->data_lport;
      return 1;
    }
    if (rtp->running)
      logger_write(rtp->log, LOGGER_INFO, "The audio receiver's thread has ended: a new one is started");
  }
  // A receiver whose thread has ended reads nothing: a sender told its ports would stream
  // into a socket nobody reads. It is stopped (its thread joined, its sockets closed) and
  // started afresh. Only the connection's thread starts and stops a receiver.
  raop_rtp_stop(rtp);
  std::lock_guard<std::mutex> lock(rtp->mutex);
  if (!rtp->joined) return -1;
  rtp->control_rport = remote_control_port;
  rtp->timing_rport = remote_timing_port;

  int ipv6 = rtp->remote_ipv6 ? 1 : 0;
  unsigned short cport = 0, tport = 0, dport = 0;
  bool ok;
  if (use_udp) {
    rtp->csock = net_bind_socket(&cport, ipv6, 1);
    rtp->tsock = net_bind_socket(&tport, ipv6, 1);
    rtp->dsock = net_bind_socket(&dport, ipv6, 1);
    ok = rtp->csock != INVALID_SOCKET && rtp->tsock != INVALID_SOCKET && rtp->dsock != INVALID_SOCKET;
  } else {
    rtp->dsock = net_bind_socket(&dport, ipv6, 0);
    ok = rtp->dsock != INVALID_SOCKET && listen(rtp->dsock, 1) == 0;
    if (ok) rtp->wake = net_wake_socket();
  }
  if (!ok) {
    CloseSocket(rtp->csock);
    CloseSocket(rtp->tsock);
    CloseSocket(rtp->dsock);
    logger_write(rtp->log, LOGGER_INFO, "Initializing sockets failed");
    return -1;
  }
  rtp->control_lport = cport;
  rtp->timing_lport = tport;
  rtp->data_lport = dport;
  rtp->running = true;
  rtp->joined = false;
  rtp->ended = false;
  rtp->udp = use_udp;
  try {
    rtp->thread = std::thread(use_udp ? UdpThread : TcpThread, rtp);
  } catch (const std::system_error& e) {
    // No thread (the process is out of threads or memory): nothing may stay open.
    rtp->running = false;
    rtp->joined = true;
    CloseSocket(rtp->csock);
    CloseSocket(rtp->tsock);
    CloseSocket(rtp->dsock);
    CloseSocket(rtp->wake);
    rtp->control_lport = rtp->timing_lport = rtp->data_lport = 0;
    logger_write(rtp->log, LOGGER_ERR, "The audio receiver's thread cannot be started: %s", e.what());
    return -1;
  }
  if (control_lport) *control_lport = cport;
  if (timing_lport) *timing_lport = tport;
  if (data_lport) *data_lport = dport;
  return 0;
}

bool raop_rtp_running(raop_rtp_t* rtp) {
  if (!rtp) return false;
  std::lock_guard<std::mutex> lock(rtp->mutex);
  return rtp->running && !rtp->ended;
}

void raop_rtp_stop(raop_rtp_t* rtp) {
  // The thread takes the mutex in its event processing.
  worker_stop(rtp->mutex, rtp->running, rtp->joined, rtp->thread, [rtp] {
    CloseSocket(rtp->csock);
    CloseSocket(rtp->tsock);
    CloseSocket(rtp->dsock);
    CloseSocket(rtp->wake);
    raop_buffer_flush(rtp->buffer, -1);
  });
}

void raop_rtp_set_volume(raop_rtp_t* rtp, float volume) {
  // NaN would pass both comparisons of the clamp and reach the integer conversion.
  if (std::isnan(volume)) {
    logger_write(rtp->log, LOGGER_WARNING, "Ignoring a volume that is not a number");
    return;
  }
  if (volume > 0.0f) volume = 0.0f;
  if (volume < -144.0f) volume = -144.0f;
  float mapped = float((double(volume) + 144.0) * 128.0 / 144.0);
  logger_write(rtp->log, LOGGER_INFO, "set volume: %f", double(mapped));
  std::lock_guard<std::mutex> lock(rtp->mutex);
  rtp->pending.volume = mapped;
  rtp->pending.volume_changed = true;
}

namespace {
// Stores a copy in *slot (replacing an unsent one).
void StoreCopy(raop_rtp_t* rtp, const void* data, int length, void** slot, int* slot_length) {
  if (!data || length < 1) return;
  void* copy = mem_dup(data, length);
  if (!copy) return;
  std::lock_guard<std::mutex> lock(rtp->mutex);
  std::free(*slot);
  *slot = copy;
  *slot_length = length;
}
}  // namespace

void raop_rtp_set_metadata(raop_rtp_t* rtp, const void* data, int length) {
  StoreCopy(rtp, data, length, &rtp->pending.metadata, &rtp->pending.metadata_length);
}

void raop_rtp_set_coverart(raop_rtp_t* rtp, const void* data, int length) {
  StoreCopy(rtp, data, length, &rtp->pending.coverart, &rtp->pending.coverart_length);
}

void raop_rtp_set_remote(raop_rtp_t* rtp, const char* dacp_id, const char* active_remote) {
  if (!dacp_id || !active_remote) return;
  char* id = strdup(dacp_id);
  char* remote = strdup(active_remote);
  if (!id || !remote) {
    std::free(id);
    std::free(remote);
    return;
  }
  std::lock_guard<std::mutex> lock(rtp->mutex);
  std::free(rtp->pending.dacp_id);
  std::free(rtp->pending.active_remote);
  rtp->pending.dacp_id = id;
  rtp->pending.active_remote = remote;
}

void raop_rtp_set_progress(raop_rtp_t* rtp, unsigned int start, unsigned int current, unsigned int end) {
  std::lock_guard<std::mutex> lock(rtp->mutex);
  rtp->pending.progress_start = start;
  rtp->pending.progress_current = current;
  rtp->pending.progress_end = end;
  rtp->pending.progress_changed = true;
}

void raop_rtp_flush(raop_rtp_t* rtp, int next) {
  std::lock_guard<std::mutex> lock(rtp->mutex);
  rtp->pending.flush = next;
  rtp->pending.flush_requested = true;
}
