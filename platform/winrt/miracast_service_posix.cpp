// The simulated Miracast receiver service: receivers, their settings, sessions that
// listen on a control socket, and one thread per connected transmitter (and per
// connection still due to say its hello, of which a session keeps only a few).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <system_error>
#include <thread>

#include "common/pictures/PictureBudget.h"
#include "winrt/miracast_wire.h"
#include "winrt/winrt_internal.h"

using namespace winrt::Windows::Media::Miracast;
using winrt::Windows::Foundation::AsyncStatus;
using winrt::Windows::Foundation::IAsyncOperation;
using winrt::Windows::Media::Core::MediaSource;

namespace winrt_impl {

namespace {

constexpr HRESULT kAlreadyExists = HRESULT(0x800700B7u);  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)
constexpr HRESULT kClosed = HRESULT(0x80000013u);         // RO_E_CLOSED
// Measured with GetTickCount from the start of Serve, across all reads of the hello together.
constexpr int kHelloTimeoutMs = 5000;
// Connections that have not said their hello yet, at once: a transmitter says it as soon
// as it connects, so a few are plenty; further ones are closed at once, and whoever
// opens connections and says nothing holds no more than these.
constexpr int kMaxAwaitingHello = 8;

void Log(const std::string& text) { OutputDebugStringA(("miracast service: " + text).c_str()); }

// The address a transmitter's datagrams to `to` come from. It is on this machine (its
// control connection is a local socket), so they come from the address this machine sends
// to `to` from: the announced address itself for an address of a network card, the
// loopback address for one of the loopback network or the wildcard address.
uint32_t SenderOf(const sockaddr_in& to) {
  // Fallback when the probe fails: the wildcard becomes loopback, and any other address is taken
  // as is. Connecting a UDP socket sends nothing; it only makes the kernel pick the route and
  // local address that getsockname then reports.
  uint32_t sender = to.sin_addr.s_addr == htonl(INADDR_ANY) ? htonl(INADDR_LOOPBACK) : to.sin_addr.s_addr;
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  if (probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&from), &length) == 0 && from.sin_family == AF_INET)
    sender = from.sin_addr.s_addr;
  if (probe >= 0) close(probe);
  return sender;
}

std::u16string Wide(const std::string& s) { return Utf8ToUtf16(s); }

// Puts errno in the low 16 bits under the Win32 facility: errno 13 gives 0x8007000D.
HRESULT FromErrno(int e) { return HRESULT(0x80070000u | (uint32_t(e) & 0xffff)); }

// Writes all of a short answer; a transmitter that does not read it loses it.
void Answer(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the send fails instead and
    // the answer is dropped.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send or any error other than EINTR ends the answer; a partial send continues
    // from done.
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

// The settings are only stored here. Of them, DisconnectAllAndApplySettings reads only
// friendlyName.
struct SettingsImpl {
  std::mutex mutex;
  std::u16string friendlyName = u"Lumora group screen";
  MiracastReceiverAuthorizationMethod authorization = MiracastReceiverAuthorizationMethod::ConfirmConnection;
  bool requireKnown = true;
};

struct ConnectionImpl {
  std::u16string name;
  std::u16string mac;
  // Atomic because RequestDisconnect reads it from other threads. It is -1 before the hello is
  // accepted and again once Serve has left its read loop.
  std::atomic<int> controlFd{-1};  // owned by the connection's thread
  std::atomic<bool> disconnectRequested{false};
  // Shutting the socket down makes the serving thread's recv return 0, which ends its loop. The fd
  // is not closed here, because Serve's Finish closes it.
  void RequestDisconnect() {
    disconnectRequested = true;
    if (controlFd >= 0) shutdown(controlFd, SHUT_RDWR);
  }
};

struct SessionImpl : std::enable_shared_from_this<SessionImpl> {
  std::mutex mutex;  // guards everything below but the events
  bool allowTakeover = false;
  int32_t maxConnections = 1;
  bool started = false;
  bool closed = false;
  int listenFd = -1;
  std::string socketPath;
  // A byte written to wake[1] makes AcceptLoop's poll return so it sees closed.
  int wake[2] = {-1, -1};  // written by Close to end the accept thread's wait
  std::thread acceptThread;
  uint64_t refusedUngreeted = 0;  // connections closed at once (accept thread)
  struct Transmitter {
    std::thread thread;
    std::shared_ptr<ConnectionImpl> connection;  // set once its hello was accepted
    // Shared by the serving thread and AcceptLoop: set last as Serve returns, and it tells
    // AcceptLoop the thread can be joined.
    std::shared_ptr<std::atomic<bool>> done;
    bool greeted = false;  // its hello was read (guarded by the session's mutex)
  };
  // A list, so the iterator each Serve holds to its own entry stays valid while other entries are
  // erased.
  std::list<Transmitter> transmitters;

  winrt::event<const MiracastReceiverSession&, const MiracastReceiverConnectionCreatedEventArgs&> connectionCreated;
  winrt::event<const MiracastReceiverSession&, const MiracastReceiverDisconnectedEventArgs&> disconnected;
  winrt::event<const MiracastReceiverSession&, const MiracastReceiverMediaSourceCreatedEventArgs&> mediaSourceCreated;

  // CloseAll returns at once if Close already ran, so the work is done only once.
  ~SessionImpl() { CloseAll(); }

  MiracastReceiverSessionStartResult Listen();
  void AcceptLoop();
  void Serve(int fd, std::shared_ptr<std::atomic<bool>> done, std::list<Transmitter>::iterator self);
  void CloseAll();
  // Only entries whose hello was accepted have a connection; connections still awaiting a hello
  // are left to time out or to CloseAll.
  void DisconnectAll() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& t : transmitters)
      if (t.connection) t.connection->RequestDisconnect();
  }
};

namespace {

std::mutex sessionsMutex;
// Weak references, so the registry keeps no session alive; CreateSession prunes expired ones.
std::list<std::weak_ptr<SessionImpl>> sessions;
// The name sink socket paths are built from at Listen; guarded by sessionsMutex.
std::u16string appliedName = u"Lumora group screen";

}  // namespace

Hooks& TestHooks() {
  static Hooks hooks;
  return hooks;
}

std::u16string AppliedFriendlyName() {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  return appliedName;
}

// Collects live sessions under sessionsMutex, then disconnects with it released, so sessionsMutex
// and a session's mutex are never held together here.
void DisconnectAllTransmitters() {
  std::vector<std::shared_ptr<SessionImpl>> live;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (auto& w : sessions)
      if (auto s = w.lock()) live.push_back(s);
  }
  for (auto& s : live) s->DisconnectAll();
}

MediaSourceImpl::~MediaSourceImpl() {
  if (fd >= 0) close(fd);
}

// Repeated calls after success return Success without a second socket; after Close they raise
// RO_E_CLOSED.
MiracastReceiverSessionStartResult SessionImpl::Listen() {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed) throw winrt::hresult_error(kClosed);
  if (started) return {MiracastReceiverSessionStartStatus::Success, S_OK};
  // The path comes from the name applied when Listen runs; a later rename does not move a session
  // that already listens.
  socketPath = miracast_wire::SinkSocketPath(Utf16ToUtf8(AppliedFriendlyName()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero copied below, so a path of exactly its size is
  // refused.
  if (socketPath.size() >= sizeof addr.sun_path) return {MiracastReceiverSessionStartStatus::UnknownFailure, E_INVALIDARG};
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {MiracastReceiverSessionStartStatus::UnknownFailure, FromErrno(errno)};
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) {
      const int e = errno;
      close(fd);
      return {MiracastReceiverSessionStartStatus::UnknownFailure, FromErrno(e)};
    }
    // A sink of that name answering there is another receiver; a dead socket file is
    // left over from a receiver that ended without closing, and is taken over.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means some process still listens on that path.
    const bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (alive || unlink(socketPath.c_str()) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return {MiracastReceiverSessionStartStatus::UnknownFailure, kAlreadyExists};
    }
  }
  // A failure here unlinks the socket file this call has just bound, so the next Listen finds no
  // leftover.
  if (listen(fd, 16) != 0 || pipe2(wake, O_CLOEXEC) != 0) {
    const int e = errno;
    close(fd);
    unlink(socketPath.c_str());
    return {MiracastReceiverSessionStartStatus::UnknownFailure, FromErrno(e)};
  }
  // Set before the thread starts, because AcceptLoop polls listenFd without the mutex.
  listenFd = fd;
  try {
    // The thread holds the session, so the session lives at least until AcceptLoop returns.
    acceptThread = std::thread([self = shared_from_this()] { self->AcceptLoop(); });
  } catch (const std::system_error& e) {
    Log(std::string("no thread to take transmitters: ") + e.what());
    close(fd);
    listenFd = -1;
    unlink(socketPath.c_str());
    for (int& w : wake) {
      close(w);
      w = -1;
    }
    return {MiracastReceiverSessionStartStatus::UnknownFailure, E_OUTOFMEMORY};
  }
  // Set only once the thread exists; a failed Listen leaves the session unstarted, and it can try
  // again.
  started = true;
  return {MiracastReceiverSessionStartStatus::Success, S_OK};
}

void SessionImpl::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // Waits without a time limit; only a new connection or CloseAll's wake byte ends the wait.
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex);
    // Checked under the mutex CloseAll sets closed under, so a loop woken by Close stops here.
    if (closed || n < 0) return;
    // Threads of transmitters that have gone are joined here, so they do not pile up.
    for (auto it = transmitters.begin(); it != transmitters.end();) {
      if (*it->done) {
        // done is set as Serve's last step, so this join waits only for the thread to exit.
        it->thread.join();
        it = transmitters.erase(it);
      } else {
        ++it;
      }
    }
    // A wake or an interrupted wait with no connection pending only does the sweep above.
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int awaiting = 0;
    // With 8 connections neither greeted nor finished, a ninth is closed unread.
    for (const auto& t : transmitters) awaiting += !t.greeted && !*t.done;
    if (awaiting >= kMaxAwaitingHello) {
      close(fd);
      if (++refusedUngreeted <= 3 || refusedUngreeted % 1000 == 0)
        Log("closed a connection at once (" + std::to_string(refusedUngreeted) + " so far): " +
            std::to_string(awaiting) + " others have not said their hello yet");
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The entry exists before its thread starts. Serve takes the mutex before touching it, so it
    // waits until this loop releases the lock.
    transmitters.push_back(Transmitter{{}, nullptr, done});
    auto self = std::prev(transmitters.end());
    try {
      self->thread = std::thread([s = shared_from_this(), fd, done, self] { s->Serve(fd, done, self); });
    } catch (const std::system_error& e) {
      // That connection alone goes; the session takes the next one.
      transmitters.erase(self);
      close(fd);
      Log(std::string("closed a connection: no thread to serve it: ") + e.what());
    }
  }
}

// Reads the hello, binds the stream socket, admits the connection, raises the events, waits for
// the control socket to close, then raises disconnected.
void SessionImpl::Serve(int fd, std::shared_ptr<std::atomic<bool>> done, std::list<Transmitter>::iterator self) {
  struct Finish {
    int fd;
    std::shared_ptr<std::atomic<bool>> done;
    // Runs on every return: the control socket is closed, and done tells AcceptLoop to join this
    // thread.
    ~Finish() {
      close(fd);
      *done = true;
    }
  } finish{fd, done};

  // The hello, within a time limit, in slices so a Close is seen.
  std::string received;
  miracast_wire::Hello hello;
  size_t consumed = 0;
  std::string error;
  const DWORD start = GetTickCount();
  for (;;) {
    // Unsigned subtraction keeps the elapsed time right across a wrap of the tick count.
    if (GetTickCount() - start >= kHelloTimeoutMs) {
      Log("a transmitter sent no hello in time");
      return;
    }
    pollfd pfd{fd, POLLIN, 0};
    // 100 ms slices, so a Close is noticed within about that long even when nothing arrives.
    int n = poll(&pfd, 1, 100);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
    }
    if (n <= 0) continue;
    char buf[1024];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      Log("a transmitter left before its hello ended");
      return;
    }
    received.append(buf, size_t(got));
    // Parses everything received so far from its start. A status that is neither Complete nor
    // Invalid keeps reading.
    auto status = miracast_wire::ParseHello(received.data(), received.size(), &hello, &consumed, &error);
    if (status == miracast_wire::HelloStatus::Complete) {
      std::lock_guard<std::mutex> lock(mutex);
      // Taken under the session's mutex because AcceptLoop counts ungreeted entries under it.
      self->greeted = true;
      break;
    }
    if (status == miracast_wire::HelloStatus::Invalid) {
      Log("refused a transmitter: " + error);
      Answer(fd, "ERR " + error + "\n");
      return;
    }
  }

  // Its stream's socket, bound before the answer so no packet of the stream is lost.
  auto source = std::make_shared<MediaSourceImpl>();
  source->transmitter = Wide(hello.name);
  // The stream's pictures are charged to a budget share named from the transmitter's hardware
  // address.
  source->share = pictures::HardwareAddressShare(hello.mac);
  source->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(hello.rtpPort);
  inet_pton(AF_INET, hello.rtpHost.c_str(), &addr.sin_addr);
  // The media player drops datagrams whose source is not this address.
  source->sender = SenderOf(addr);
  // A 4 MiB receive buffer absorbs bursts while the decoder is busy.
  int big = 4 << 20;
  if (source->fd >= 0) setsockopt(source->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (source->fd < 0 || bind(source->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Log("cannot receive a transmitter's stream on " + hello.rtpHost + ":" + std::to_string(hello.rtpPort) + ": " +
        std::strerror(errno));
    Answer(fd, "ERR cannot receive on that address\n");
    return;
  }

  auto connection = std::make_shared<ConnectionImpl>();
  connection->name = Wide(hello.name);
  connection->mac = Wide(hello.mac);
  connection->controlFd = fd;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    // Connections already asked to disconnect are not counted, so one being taken over does not
    // keep the new one out.
    int count = 0;
    for (auto& t : transmitters)
      if (t.connection && !t.connection->disconnectRequested) count++;
    // With maxConnections 1 and one active connection: without takeover the newcomer gets "ERR
    // busy"; with takeover, the first active entry in the list gives way and the newcomer is
    // admitted.
    if (count >= maxConnections) {
      if (!allowTakeover) {
        Log("refused a transmitter: the sink is busy");
        Answer(fd, "ERR busy\n");
        return;
      }
      // The connection that has lasted longest gives way.
      for (auto& t : transmitters)
        if (t.connection && !t.connection->disconnectRequested) {
          // Entries are appended in accept order, so the first active one found is the one
          // connected longest.
          t.connection->RequestDisconnect();
          break;
        }
    }
    // Recorded under the mutex, so DisconnectAll and CloseAll can reach it from now on.
    self->connection = connection;
  }
  // Sent only after the stream socket is bound and the connection admitted.
  Answer(fd, "OK\n");

  const MiracastReceiverSession sender(shared_from_this());
  const MiracastReceiverConnection handle(connection);
  bool repeatCreated, repeatSource;
  {
    // The hook flags are copied under the hooks' mutex so the events below run without it.
    std::lock_guard<std::mutex> lock(TestHooks().mutex);
    repeatCreated = TestHooks().repeatCreated;
    repeatSource = TestHooks().repeatSource;
  }
  const MediaSource mediaSource(source);
  // Raised without the session's mutex, so handlers may call the session's methods.
  // connectionCreated always comes before mediaSourceCreated.
  connectionCreated(sender, MiracastReceiverConnectionCreatedEventArgs(handle));
  mediaSourceCreated(sender, MiracastReceiverMediaSourceCreatedEventArgs(handle, mediaSource));
  if (repeatCreated) connectionCreated(sender, MiracastReceiverConnectionCreatedEventArgs(handle));
  if (repeatCreated || repeatSource)
    mediaSourceCreated(sender, MiracastReceiverMediaSourceCreatedEventArgs(handle, mediaSource));

  // The connection lasts while the control socket stays open; what comes on it after
  // the hello means nothing to this sink and is read away.
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int n = poll(&pfd, 1, 100);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) {
        // Marking the source ended lets the player's reader finish what is queued, then report the
        // end of the stream.
        source->ended = true;
        return;
      }
    }
    if (n <= 0) continue;
    char buf[1024];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // recv gives 0 when the transmitter closes or when RequestDisconnect shut the socket down.
    if (got <= 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared before Finish closes the fd, so a later RequestDisconnect cannot shut down a reused
    // descriptor number.
    connection->controlFd = -1;
    self->connection = nullptr;
    // A closed session raises nothing more.
    if (closed) {
      source->ended = true;
      return;
    }
  }
  // Raised outside the mutex; the source is ended only afterwards.
  disconnected(sender, MiracastReceiverDisconnectedEventArgs(handle));
  source->ended = true;
}

// Marks the session closed, wakes AcceptLoop and takes its threads out under the mutex, then joins
// them with the mutex released, because those threads take it.
void SessionImpl::CloseAll() {
  std::list<Transmitter> ending;
  std::thread accepting;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    closed = true;
    // wake is -1 for a session that never listened, and then nothing is written.
    if (wake[1] >= 0) {
      char c = 1;
      (void)!write(wake[1], &c, 1);
    }
    accepting = std::move(acceptThread);
    // After the swap AcceptLoop finds no entries to join, because these are joined below.
    ending.swap(transmitters);
    for (auto& t : ending)
      if (t.connection) t.connection->RequestDisconnect();
  }
  // Handlers of this session's threads may still run: wait for them, never from one.
  const auto me = std::this_thread::get_id();
  for (auto& t : ending) {
    if (!t.thread.joinable()) continue;
    // A handler running on a session thread that calls Close would join itself, so that thread is
    // detached instead.
    if (t.thread.get_id() == me)
      t.thread.detach();
    else
      t.thread.join();
  }
  if (accepting.joinable()) {
    if (accepting.get_id() == me)
      accepting.detach();
    else
      accepting.join();
  }
  // Closed only after the accept thread has ended, so no poll still watches this descriptor.
  if (listenFd >= 0) {
    close(listenFd);
    unlink(socketPath.c_str());
    listenFd = -1;
  }
  for (int& w : wake)
    if (w >= 0) {
      close(w);
      w = -1;
    }
}

}  // namespace winrt_impl

using namespace winrt_impl;

// ---- settings ----------------------------------------------------------------------------
winrt::hstring MiracastReceiverSettings::FriendlyName() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->friendlyName;
}
void MiracastReceiverSettings::FriendlyName(const winrt::hstring& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->friendlyName = name;
}
MiracastReceiverAuthorizationMethod MiracastReceiverSettings::AuthorizationMethod() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->authorization;
}
void MiracastReceiverSettings::AuthorizationMethod(MiracastReceiverAuthorizationMethod method) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->authorization = method;
}
bool MiracastReceiverSettings::RequireAuthorizationFromKnownTransmitters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requireKnown;
}
void MiracastReceiverSettings::RequireAuthorizationFromKnownTransmitters(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requireKnown = on;
}

// ---- connections -------------------------------------------------------------------------
winrt::hstring MiracastTransmitter::Name() const { return impl_->name; }
winrt::hstring MiracastTransmitter::MacAddress() const { return impl_->mac; }
MiracastTransmitter MiracastReceiverConnection::Transmitter() const { return MiracastTransmitter(impl_); }
void MiracastReceiverConnection::Disconnect() { impl_->RequestDisconnect(); }

// ---- receiver ----------------------------------------------------------------------------
struct winrt_impl::ReceiverImpl {};

MiracastReceiver::MiracastReceiver() : impl_(std::make_shared<ReceiverImpl>()) {}

// Fresh settings with the library defaults, except the name, which is the one applied last.
MiracastReceiverSettings MiracastReceiver::GetDefaultSettings() const {
  auto s = std::make_shared<SettingsImpl>();
  s->friendlyName = AppliedFriendlyName();
  return MiracastReceiverSettings(s);
}

MiracastReceiverApplySettingsResult MiracastReceiver::DisconnectAllAndApplySettings(
    const MiracastReceiverSettings& settings) const {
  {
    std::lock_guard<std::mutex> lock(TestHooks().mutex);
    // A nonzero test status is returned as is, before any argument check or disconnect.
    if (TestHooks().applyStatus != 0)
      return {MiracastReceiverApplySettingsStatus(TestHooks().applyStatus), TestHooks().applyError};
  }
  if (!settings) throw winrt::hresult_error(E_POINTER);
  // Existing connections end before the name changes; the new name reaches only sessions that
  // listen afterwards.
  DisconnectAllTransmitters();
  std::lock_guard<std::mutex> lock(sessionsMutex);
  appliedName = settings.FriendlyName();
  return {MiracastReceiverApplySettingsStatus::Success, S_OK};
}

MiracastReceiverSession MiracastReceiver::CreateSession(std::nullptr_t) const {
  auto s = std::make_shared<SessionImpl>();
  std::lock_guard<std::mutex> lock(sessionsMutex);
  // Expired entries are pruned at each creation, so the registry grows only with live sessions.
  sessions.remove_if([](const std::weak_ptr<SessionImpl>& w) { return w.expired(); });
  sessions.push_back(s);
  return MiracastReceiverSession(s);
}

// ---- session -----------------------------------------------------------------------------
bool MiracastReceiverSession::AllowConnectionTakeover() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->allowTakeover;
}
void MiracastReceiverSession::AllowConnectionTakeover(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->allowTakeover = on;
}
int32_t MiracastReceiverSession::MaxSimultaneousConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->maxConnections;
}
void MiracastReceiverSession::MaxSimultaneousConnections(int32_t count) {
  // At least one connection must be allowed, or every transmitter would be refused as busy.
  if (count < 1) throw winrt::hresult_error(E_INVALIDARG);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->maxConnections = count;
}
winrt::event_token MiracastReceiverSession::ConnectionCreated(ConnectionCreatedHandler handler) {
  return impl_->connectionCreated.add(std::move(handler));
}
winrt::event_token MiracastReceiverSession::Disconnected(DisconnectedHandler handler) {
  return impl_->disconnected.add(std::move(handler));
}
winrt::event_token MiracastReceiverSession::MediaSourceCreated(MediaSourceCreatedHandler handler) {
  return impl_->mediaSourceCreated.add(std::move(handler));
}

IAsyncOperation<MiracastReceiverSessionStartResult> MiracastReceiverSession::StartAsync() {
  using State = IAsyncOperation<MiracastReceiverSessionStartResult>::State;
  auto state = std::make_shared<State>();
  // Weak, so a pending operation keeps no session alive; a session that is gone makes the
  // operation fail with RO_E_CLOSED.
  std::weak_ptr<SessionImpl> weak = impl_;
  // Settles the operation when the hook (or, without one, the service) answers.
  state->poll = [weak](State& s) {
    // Stays default-constructed when no start hook is set.
    winrt_testing::StartAnswer answer;
    {
      std::lock_guard<std::mutex> lock(TestHooks().mutex);
      if (TestHooks().start) answer = TestHooks().start();
    }
    // Running leaves the operation Started, and the next Status call asks again.
    if (answer.kind == winrt_testing::StartAnswer::Running) return;
    if (answer.kind == winrt_testing::StartAnswer::Failed) {
      s.status = AsyncStatus::Error;
      s.error = answer.error;
      return;
    }
    auto session = weak.lock();
    if (!session) {
      s.status = AsyncStatus::Error;
      s.error = kClosed;
      return;
    }
    s.status = AsyncStatus::Completed;
    // A nonzero status from the hook completes the operation with that result, and Listen is not
    // called.
    if (answer.status != 0) {
      s.result = {MiracastReceiverSessionStartStatus(answer.status), answer.error};
      return;
    }
    try {
      // Listen raises on a closed session, and that becomes Error, so GetResults raises
      // RO_E_CLOSED.
      s.result = session->Listen();
    } catch (const winrt::hresult_error& e) {
      s.status = AsyncStatus::Error;
      s.error = e.code();
    }
  };
  IAsyncOperation<MiracastReceiverSessionStartResult> op(state);
  // The first poll runs now, under the state's mutex, so a service that answers at once gives an
  // operation already settled.
  op.Status();  // the service answers what it can at once
  return op;
}

void MiracastReceiverSession::Close() { impl_->CloseAll(); }

// Only marks the source ended; the socket is closed when the last MediaSourceImpl reference goes.
void MediaSource::Close() { impl_->ended = true; }
