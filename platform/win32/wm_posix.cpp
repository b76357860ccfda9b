// Windows and window messages over Unix-domain sockets (see winuser.h for the model).
//
// Threads and locks:
// - windowsMutex guards the table of this process's windows; Window::stateMutex guards a
//   window's title, visibility, inbound connections and local post queue. Neither is
//   held while a window procedure runs.
// - A window's listening socket and its inbound connections are GLib sources on the
//   window's context: GLib's default context (the UI loop), or for WS_EX_NO_UI_LOOP
//   windows a private context run by a layer thread, which only queues messages for
//   the owner thread's PeekMessageW.
// - Senders keep one connection per thread and target window (thread_local), so frames
//   of one thread stay in order and a reply is matched to its send by sequence number.
#include "win32/posix_internal.h"
#include "win32/wm_wire.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sys/socket.h>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

using namespace win32_wm;

namespace {

// ---- registered messages ---------------------------------------------------------------

std::mutex registeredMutex;
std::map<std::u16string, UINT> registeredIds;    // folded name -> id
std::map<UINT, std::u16string> registeredNames;  // id -> name as first registered

// Folds only ASCII A to Z to lower case and leaves every other UTF-16 unit as it is, so "WM_Foo"
// becomes "wm_foo". Folded names are the keys for both registered messages and classes.
std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

// Comparing sizes first skips building two folded copies when the lengths already differ.
bool EqualFolded(std::u16string_view a, std::u16string_view b) { return a.size() == b.size() && Fold(a) == Fold(b); }

// The id of a name is a hash into 0xC000..0xFFFF, so every process computes the same
// one; a collision with another name moves on to the next free id in this process,
// which is why frames carry the name of a registered message and the receiver maps it
// to its own id.
UINT RegisterName(std::u16string_view name) {
  // Folding before the look-up makes "MyMsg" and "MYMSG" share one id.
  std::u16string folded = Fold(name);
  std::lock_guard<std::mutex> lock(registeredMutex);
  // A name registered before returns its stored id, so repeated registration in this process gives
  // a stable answer even after a collision moved it.
  if (auto it = registeredIds.find(folded); it != registeredIds.end()) return it->second;
  // 32-bit FNV-1a over the folded name, hashing each UTF-16 unit as two bytes, low byte first, so
  // the hash does not depend on the host's byte order.
  uint32_t h = 2166136261u;
  for (char16_t c : folded) {
    h = (h ^ uint32_t(c & 0xFF)) * 16777619u;
    h = (h ^ uint32_t(c >> 8)) * 16777619u;
  }
  // h % 0x4000 lies in 0..0x3FFF, so the id lies in 0xC000..0xFFFF. For example, a remainder of 5
  // gives 0xC005. A taken id is probed linearly and wraps from 0xFFFF back to 0xC000.
  UINT id = 0xC000u + h % 0x4000u;
  while (registeredNames.count(id)) id = 0xC000u + (id - 0xC000u + 1) % 0x4000u;
  // The id table is keyed by the folded name, while the name table keeps the caller's spelling,
  // which is what goes on the wire and what RegisteredMessageName returns.
  registeredIds[folded] = id;
  registeredNames[id] = std::u16string(name);
  return id;
}

// Returns an empty string for ids outside the registered range and for ids this process never
// registered. Transmit then sends the frame with nameLen 0 and only the number.
std::string NameOfRegistered(UINT id) {
  if (id < 0xC000u || id > 0xFFFFu) return {};
  std::lock_guard<std::mutex> lock(registeredMutex);
  auto it = registeredNames.find(id);
  return it == registeredNames.end() ? std::string() : Utf16ToUtf8(it->second);
}

// ---- classes and windows ---------------------------------------------------------------

std::mutex classesMutex;
// Case-insensitive class names mapped to procedures. Duplicates are refused by RegisterClassExW.
std::map<std::u16string, WNDPROC> classes;  // folded class name -> procedure

struct InboundConn;

// Shared by the windows table, the WindowBox of each GLib source, and local callers. Inbound
// connections hold only weak references, so the object lives until the last source and caller let
// go.
struct Window {
  std::string dir;  // runtime folder at creation: its files stay there
  // The id is also the HWND value (see hwnd() and IdOf), and it names the window's socket.
  uint64_t id = 0;
  // Only a sender on this thread calls the procedure directly. For WS_EX_NO_UI_LOOP windows it is
  // also the thread whose queue receives inbound messages.
  DWORD ownerTid = 0;
  bool noUiLoop = false;
  std::u16string className;
  GMainContext* context = nullptr;
  // Atomic because SetWindowLongPtrW may swap the procedure while another thread is calling it
  // through CallProc.
  std::atomic<WNDPROC> proc{nullptr};
  std::atomic<LONG_PTR> userData{0};
  // Set once, by DestroyWindow's exchange. Sources, DrainPosted and RunIncoming check it and stop
  // delivering.
  std::atomic<bool> destroyed{false};
  int listenFd = -1;
  GSource* listenSource = nullptr;

  std::mutex stateMutex;
  std::u16string title;
  bool visible = false;
  // Weak, because each connection is owned by the ConnBox of its own source. Expired entries are
  // pruned on each accept, and DestroyWindow uses the list to close the live ones.
  std::vector<std::weak_ptr<InboundConn>> connections;
  std::deque<MSG> posted;  // posts from this process, drained on the UI loop
  // Keeps at most one DrainPosted idle source per window. It is set by PostOne and cleared by
  // DrainPosted under stateMutex.
  bool drainScheduled = false;

  HWND hwnd() const { return reinterpret_cast<HWND>(id); }
  // The listening socket closes only when no source can use its number any more (the
  // loop may be accepting on it in another thread while DestroyWindow runs).
  ~Window() {
    // The source is released before its descriptor is closed.
    if (listenSource) g_source_unref(listenSource);
    if (listenFd >= 0) close(listenFd);
  }
};

std::mutex windowsMutex;
std::map<uint64_t, std::shared_ptr<Window>> windows;

uint64_t IdOf(HWND hwnd) { return uint64_t(reinterpret_cast<uintptr_t>(hwnd)); }

// Returns a copy of the shared pointer, so the caller keeps the window alive after the lock is
// dropped, even if DestroyWindow erases it from the table meanwhile.
std::shared_ptr<Window> LocalWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(windowsMutex);
  auto it = windows.find(IdOf(hwnd));
  return it == windows.end() ? nullptr : it->second;
}

// The procedure is loaded once, so a concurrent SetWindowLongPtrW cannot split one call. A null
// procedure (a WS_EX_NO_UI_LOOP window with no registered class) falls through to DefWindowProcW,
// which reacts only to WM_CLOSE.
LRESULT CallProc(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC p = w.proc.load();
  return p ? p(w.hwnd(), message, wParam, lParam) : DefWindowProcW(w.hwnd(), message, wParam, lParam);
}

// Title and visibility are copied under stateMutex. Publish runs after the lock is released, so
// the state lock is not held during its work.
void PublishWindow(Window& w) {
  PublishedState s;
  s.dir = w.dir;
  s.id = w.id;
  s.pid = GetCurrentProcessId();
  s.noUiLoop = w.noUiLoop;
  s.className = w.className;
  {
    std::lock_guard<std::mutex> lock(w.stateMutex);
    s.title = w.title;
    s.visible = w.visible;
  }
  Publish(s);
}

void LogDropped(const char* why) {
  OutputDebugStringA((std::string("window message: dropped a frame: ") + why).c_str());
}

// Messages whose parameters are pointers in this process: another process cannot send
// them meaningfully, and a window procedure would follow its number as a pointer.
bool CarriesPointer(UINT message) {
  // WM_COPYDATA is absent on purpose: its pointer is replaced by a body on the wire, and
  // RunIncoming rebuilds it.
  return message == WM_CREATE || message == WM_SETTEXT || message == 0x000D /* WM_GETTEXT */ ||
         message == 0x0081 /* WM_NCCREATE */;
}

// ---- inbound messages ------------------------------------------------------------------

struct InboundConn {
  // Closed by the destructor. DestroyWindow only shuts it down, so the number cannot be reused
  // while a source or a reply may still touch it.
  int fd = -1;
  std::weak_ptr<Window> window;
  // Keeps the bytes of a partial frame between recv calls, so a frame split over several reads is
  // still assembled.
  FrameReader reader;
  GSource* source = nullptr;
  // Set by DestroyWindow or by a failed reply write. OnConnection removes its source once it sees
  // the flag.
  std::atomic<bool> closed{false};
  // Replies can come from different threads: the loop thread, an owner thread in PeekMessageW, or
  // ReplyMessage. The mutex keeps reply frames from interleaving on the socket.
  std::mutex writeMutex;
  ~InboundConn() {
    close(fd);
    if (source) g_source_unref(source);
  }
  void Reply(uint64_t seq, LRESULT result, uint32_t status) {
    std::lock_guard<std::mutex> lock(writeMutex);
    // A failed write marks the connection closed, so reading stops too.
    if (!WriteReplyFrame(fd, seq, result, status)) closed = true;
  }
};

// A message from another thread or process, on its way to a window procedure.
struct Incoming {
  MSG msg{};
  bool sent = false;
  std::shared_ptr<InboundConn> conn;  // sent messages: where the reply goes
  uint64_t seq = 0;
  bool hasBody = false;
  // dwData and body carry a WM_COPYDATA payload. RunIncoming turns them back into a
  // COPYDATASTRUCT.
  ULONG_PTR dwData = 0;
  std::vector<uint8_t> body;
};

// The sent message a window procedure is handling on this thread (for ReplyMessage).
struct InboundSend {
  InboundConn* conn;
  uint64_t seq;
  bool replied;
};
// Points at a stack InboundSend in RunIncoming, and is null outside a sent message. ReplyMessage,
// InSendMessage and DestroyWindow read it.
thread_local InboundSend* currentSend = nullptr;

// Runs a sent (or posted) message from outside on the window's procedure and answers.
void RunIncoming(Incoming& in) {
  // The window is looked up again by handle because a queued message may reach this point after
  // DestroyWindow ran.
  auto w = LocalWindow(in.msg.hwnd);
  if (!w || w->destroyed) {
    // kNoWindow makes the sender's Transmit fail with ERROR_INVALID_WINDOW_HANDLE instead of
    // returning a result.
    if (in.sent) in.conn->Reply(in.seq, 0, kNoWindow);
    return;
  }
  // The COPYDATASTRUCT lives on this stack frame and points into in.body, so it is valid only
  // while the procedure runs. An empty body gives cbData 0 and lpData null.
  COPYDATASTRUCT cds{};
  LPARAM lParam = in.msg.lParam;
  if (in.msg.message == WM_COPYDATA) {
    cds.dwData = in.dwData;
    cds.cbData = DWORD(in.body.size());
    cds.lpData = in.body.empty() ? nullptr : in.body.data();
    lParam = reinterpret_cast<LPARAM>(&cds);
  }
  // Posted messages get no reply.
  if (!in.sent) {
    CallProc(*w, in.msg.message, in.msg.wParam, lParam);
    return;
  }
  // The previous currentSend is saved and restored, so a sent message run inside another one (for
  // example, through PeekMessageW inside a procedure) does not lose the outer reply target.
  InboundSend send{in.conn.get(), in.seq, false};
  InboundSend* outer = currentSend;
  currentSend = &send;
  LRESULT r = CallProc(*w, in.msg.message, in.msg.wParam, lParam);
  currentSend = outer;
  // Skipped when the procedure already answered through ReplyMessage, so each sequence number gets
  // one reply.
  if (!send.replied) in.conn->Reply(in.seq, r, kHandled);
}

// ---- thread queues (windows whose owner runs no GLib loop) ------------------------------

struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Incoming> items;
  // Quit is a flag, not a queued item, so PeekMessageW reports WM_QUIT only after every other
  // matching message has been taken.
  bool quit = false;
  int quitCode = 0;
  uint64_t generation = 0;  // counts arrivals, so GetMessageW sleeps until something new
};

std::mutex queuesMutex;
std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;

// The map entry is created on first use by any thread, so Enqueue from another thread can create
// the target's queue before its owner ever peeks.
std::shared_ptr<ThreadQueue> QueueOf(DWORD tid) {
  std::lock_guard<std::mutex> lock(queuesMutex);
  auto& q = queues[tid];
  if (!q) q = std::make_shared<ThreadQueue>();
  return q;
}

void Enqueue(DWORD tid, Incoming in) {
  auto q = QueueOf(tid);
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->items.push_back(std::move(in));
    ++q->generation;
  }
  // The notify comes after the lock is released, so woken waiters do not block on the mutex right
  // away.
  q->cv.notify_all();
}

// The context of WS_EX_NO_UI_LOOP windows' sockets, run by a thread of the layer. When no
// thread can be started, the sources wait on the context for one started by a later call.
GMainContext* QueueingContext() {
  // Function-local statics: the context is created once, on first call. Initialization is
  // thread-safe by the language rules.
  static GMainContext* context = g_main_context_new();
  static std::mutex starting;
  static bool running = false;
  std::lock_guard<std::mutex> lock(starting);
  // If starting the thread failed before, each later call tries again. Sources attached meanwhile
  // wait on the context.
  if (!running) {
    try {
      // The lambda captures the context pointer by value. The loop it runs is never quit, so the
      // detached thread lives until the process ends.
      std::thread([c = context] {
        win32_posix::PrepareThread();
        g_main_context_push_thread_default(c);
        GMainLoop* loop = g_main_loop_new(c, FALSE);
        g_main_loop_run(loop);
      }).detach();
      running = true;
    } catch (const std::system_error& e) {
      OutputDebugStringA((std::string("window messages: no thread for the queueing context: ") + e.what()).c_str());
    }
  }
  return context;
}

// ---- sources -----------------------------------------------------------------------------

void Deliver(Window& w, const std::shared_ptr<InboundConn>& conn, FrameReader::Frame& f) {
  Incoming in;
  in.msg.hwnd = w.hwnd();
  // A named frame is mapped to this process's id for that name, and the name is registered here if
  // it is new. A frame without a name keeps its numeric message.
  in.msg.message = f.header.nameLen ? RegisterName(Utf8ToUtf16(f.name)) : f.header.message;
  in.msg.wParam = WPARAM(f.header.wParam);
  in.msg.lParam = LPARAM(f.header.lParam);
  in.msg.time = GetTickCount();
  in.sent = f.header.type == kSend;
  in.seq = f.header.seq;
  in.hasBody = f.header.hasBody != 0;
  in.dwData = ULONG_PTR(f.header.dwData);
  in.body = std::move(f.body);
  // Three cases are dropped: reply frames arriving at a listening window, messages whose
  // parameters are pointers, and posted WM_COPYDATA, which has no body path.
  if (f.header.type == kReply || CarriesPointer(in.msg.message) || (in.msg.message == WM_COPYDATA && !in.sent)) {
    LogDropped(f.header.type == kReply ? "a reply sent to a window" : "a message that carries a pointer");
    // A dropped sent message still gets a kHandled reply with result 0, so its sender does not
    // wait until its deadline.
    if (in.sent) conn->Reply(in.seq, 0, kHandled);
    return;
  }
  if (in.sent) in.conn = conn;
  // For WS_EX_NO_UI_LOOP windows the layer thread only queues the message. The owner thread's
  // PeekMessageW runs it and replies, and the sender stays blocked until then. Other windows run
  // it right here on the loop thread.
  if (w.noUiLoop) Enqueue(w.ownerTid, std::move(in));
  else RunIncoming(in);
}

// Callback data of a connection source. It holds the InboundConn alive until GLib finalizes the
// source and calls FreeConnBox.
struct ConnBox {
  std::shared_ptr<InboundConn> conn;
};

gboolean OnConnection(gint fd, GIOCondition, gpointer data) {
  std::shared_ptr<InboundConn> conn = static_cast<ConnBox*>(data)->conn;  // alive through the call
  auto w = conn->window.lock();
  if (!w || conn->closed) return G_SOURCE_REMOVE;
  // A 64 KiB stack buffer, with at most 64 reads per wake, bounds one callback at about 4 MiB.
  uint8_t buf[64 * 1024];
  std::vector<FrameReader::Frame> frames;
  for (int round = 0; round < 64; ++round) {  // then let other sources run
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return G_SOURCE_REMOVE;  // a sender that left mid-frame costs nothing more
    // EAGAIN is a spurious wake on the non-blocking socket and EINTR an interrupted read: both
    // keep the source. Any other error ends the connection.
    if (n < 0) return errno == EAGAIN || errno == EINTR ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    frames.clear();
    const char* why = nullptr;
    // Feed can yield several frames from one read, or none for a partial frame. Frames completed
    // before a malformed byte are still delivered before the stream is dropped.
    bool ok = conn->reader.Feed(buf, size_t(n), frames, &why);
    for (auto& f : frames) {
      Deliver(*w, conn, f);
      // The procedure just called may have destroyed the window or closed this connection, so no
      // further frames are delivered from this batch.
      if (conn->closed || w->destroyed) return G_SOURCE_REMOVE;
    }
    if (!ok) {
      LogDropped(why);
      return G_SOURCE_REMOVE;
    }
    if (size_t(n) < sizeof buf) break;  // drained: the next poll tells when more comes
  }
  return G_SOURCE_CONTINUE;
}

void FreeConnBox(gpointer data) { delete static_cast<ConnBox*>(data); }

struct WindowBox {
  std::shared_ptr<Window> window;
};

void FreeWindowBox(gpointer data) { delete static_cast<WindowBox*>(data); }

// Accepts until accept4 fails, so several pending clients are taken on one wake.
gboolean OnListen(gint fd, GIOCondition, gpointer data) {
  std::shared_ptr<Window> w = static_cast<WindowBox*>(data)->window;
  if (w->destroyed) return G_SOURCE_REMOVE;
  for (;;) {
    // SOCK_NONBLOCK lets OnConnection's recv return EAGAIN instead of blocking the loop.
    int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) break;
    auto conn = std::make_shared<InboundConn>();
    conn->fd = cfd;
    conn->window = w;
    // HUP and ERR also wake the callback, where recv then reports 0 or an error and the source is
    // removed.
    conn->source = g_unix_fd_source_new(cfd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(conn->source, G_SOURCE_FUNC(OnConnection), new ConnBox{conn}, FreeConnBox);
    {
      std::lock_guard<std::mutex> lock(w->stateMutex);
      // Expired weak entries are pruned before the new one is added, so the list does not grow
      // with connections that have already ended.
      std::erase_if(w->connections, [](auto& c) { return c.expired(); });
      w->connections.push_back(conn);
    }
    // The connection is attached only after it is listed, so DestroyWindow can find and close any
    // connection whose source may fire.
    g_source_attach(conn->source, w->context);
  }
  return G_SOURCE_CONTINUE;
}

// Runs this process's posts to a window one at a time, in order. The source may recurse:
// a window procedure that runs a nested (modal) loop still gets the next posts there.
gboolean DrainPosted(gpointer data) {
  std::shared_ptr<Window> w = static_cast<WindowBox*>(data)->window;
  MSG m;
  {
    std::lock_guard<std::mutex> lock(w->stateMutex);
    // Clearing drainScheduled under the same lock that PostOne uses means a post arriving after
    // this check schedules a fresh source, rather than being left in the deque.
    if (w->posted.empty() || w->destroyed) {
      w->drainScheduled = false;
      return G_SOURCE_REMOVE;
    }
    // One message per dispatch, with CONTINUE, lets other sources run between posts, while the
    // order within the deque is kept.
    m = w->posted.front();
    w->posted.pop_front();
  }
  // The procedure runs without stateMutex, so it may post to this window again.
  CallProc(*w, m.message, m.wParam, m.lParam);
  return G_SOURCE_CONTINUE;
}

// ---- sending -----------------------------------------------------------------------------

// This thread's connections to windows it has sent or posted to.
thread_local std::unordered_map<uint64_t, std::unique_ptr<Connection>> outgoing;

// result is meaningful only when ok is true. Otherwise error is what the caller passes to
// SetLastError.
struct Outcome {
  bool ok = false;
  LRESULT result = 0;
  DWORD error = ERROR_SUCCESS;
};

Outcome Fail(DWORD error) { return Outcome{false, 0, error}; }

Outcome Transmit(uint64_t id, UINT message, WPARAM wParam, LPARAM lParam, bool post, DWORD timeoutMs) {
  // INFINITE becomes a deadline about ten years away (3650 days), so every I/O step below can take
  // one deadline type.
  auto deadline = Clock::now() + (timeoutMs == INFINITE ? std::chrono::milliseconds(3650LL * 24 * 3600 * 1000)
                                                        : std::chrono::milliseconds(timeoutMs));
  FrameHeader h{};
  h.magic = kFrameMagic;
  h.type = post ? kPost : kSend;
  h.target = id;
  h.message = message;
  h.wParam = uint64_t(wParam);
  h.lParam = int64_t(lParam);
  // A registered message also carries its name, because its number may differ in the receiving
  // process.
  std::string name = NameOfRegistered(message);
  h.nameLen = uint32_t(name.size());
  const void* body = nullptr;
  // The pointer in lParam is never sent. The structure's bytes go as the frame body, with lParam
  // 0. A null lParam sends WM_COPYDATA with an empty body.
  if (message == WM_COPYDATA) {
    if (post) return Fail(ERROR_MESSAGE_SYNC_ONLY);
    h.hasBody = 1;
    h.lParam = 0;
    if (auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam)) {
      // Refuses a body larger than kMaxBody, and a nonzero size with a null data pointer, before
      // anything is written.
      if (cds->cbData > kMaxBody || (cds->cbData > 0 && !cds->lpData)) return Fail(ERROR_INVALID_PARAMETER);
      h.dwData = uint64_t(cds->dwData);
      h.bodyLen = cds->cbData;
      body = cds->lpData;
    }
  }
  // At most two attempts. A second happens only when a write fails on a reused connection, and it
  // reconnects from scratch.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // operator[] creates an empty slot for a first contact. Every failure that means the window is
    // gone erases it again.
    auto& slot = outgoing[id];
    if (!slot) slot = std::make_unique<Connection>();
    Connection& c = *slot;
    // An open descriptor means the connection came from an earlier call of this thread, and the
    // far end may have closed it since.
    bool reused = c.fd >= 0;
    if (!reused) {
      IoResult r = Connect(id, c, deadline);
      if (r == IoResult::kGone) {
        outgoing.erase(id);
        return Fail(ERROR_INVALID_WINDOW_HANDLE);
      }
      if (r == IoResult::kTimeout) return Fail(ERROR_TIMEOUT);
    }
    // Sequence numbers increase per connection. ReadReply matches a reply by this number, so an
    // answer to an older, timed-out send is not taken as this one's.
    h.seq = c.nextSeq++;
    IoResult r = WriteFrame(c, h, name, body, deadline);
    if (r == IoResult::kGone) {
      outgoing.erase(id);
      if (reused) continue;  // the window may have been replaced by a fresh connection
      return Fail(ERROR_INVALID_WINDOW_HANDLE);
    }
    if (r == IoResult::kTimeout) return Fail(ERROR_TIMEOUT);
    // A post is done once its frame is written, with no reply awaited.
    if (post) return Outcome{true, 0, ERROR_SUCCESS};
    FrameHeader reply{};
    r = ReadReply(c, h.seq, reply, deadline);
    if (r == IoResult::kGone) {
      outgoing.erase(id);
      return Fail(ERROR_INVALID_WINDOW_HANDLE);
    }
    if (r == IoResult::kTimeout) return Fail(ERROR_TIMEOUT);
    if (reply.status == kNoWindow) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    return Outcome{true, LRESULT(reply.result), ERROR_SUCCESS};
  }
  return Fail(ERROR_INVALID_WINDOW_HANDLE);
}

// Only a window owned by the calling thread gets its procedure called directly. A local window on
// another thread still goes through its socket, so its procedure runs on its own loop or owner
// thread.
Outcome SendOne(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs) {
  if (auto w = LocalWindow(hwnd); w && w->ownerTid == GetCurrentThreadId()) {
    if (w->destroyed) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    return Outcome{true, CallProc(*w, message, wParam, lParam), ERROR_SUCCESS};
  }
  if (!hwnd) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  return Transmit(IdOf(hwnd), message, wParam, lParam, false, timeoutMs);
}

// Local windows bypass sockets. WS_EX_NO_UI_LOOP windows get the message in their owner's thread
// queue. Others get it in the posted deque, drained by an idle source on the window's context.
Outcome PostOne(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) return Fail(ERROR_MESSAGE_SYNC_ONLY);
  if (auto w = LocalWindow(hwnd)) {
    if (w->destroyed) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    MSG m{w->hwnd(), message, wParam, lParam, GetTickCount(), {0, 0}};
    if (w->noUiLoop) {
      Incoming in;
      in.msg = m;
      Enqueue(w->ownerTid, std::move(in));
      return Outcome{true, 0, ERROR_SUCCESS};
    }
    bool schedule;
    {
      std::lock_guard<std::mutex> lock(w->stateMutex);
      w->posted.push_back(m);
      schedule = !w->drainScheduled;
      w->drainScheduled = true;
    }
    if (schedule) {
      GSource* idle = g_idle_source_new();
      g_source_set_priority(idle, G_PRIORITY_DEFAULT);
      // The context keeps its own reference after attach, so dropping the local one leaves the
      // source alive until DrainPosted removes it.
      g_source_set_can_recurse(idle, TRUE);
      g_source_set_callback(idle, DrainPosted, new WindowBox{w}, FreeWindowBox);
      g_source_attach(idle, w->context);
      g_source_unref(idle);
    }
    return Outcome{true, 0, ERROR_SUCCESS};
  }
  // Posts to other processes wait at most 1000 ms to connect and write.
  return Transmit(IdOf(hwnd), message, wParam, lParam, true, 1000);
}

// The broadcast set: every window ListWindows reports, including this process's own.
std::vector<HWND> AllWindows() {
  std::vector<HWND> out;
  for (auto& info : win32::ListWindows()) out.push_back(info.hwnd);
  return out;
}

// Copies at most size - 1 units and always terminates. For "hello" with size 3 it writes "he" and
// returns 2. Size 1 writes only the terminator.
int CopyText(const std::u16string& text, LPWSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  size_t n = std::min(text.size(), size_t(size - 1));
  std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return int(n);
}

bool MatchesFilter(const MSG& m, HWND hwnd, UINT min, UINT max) {
  if (hwnd && m.hwnd != hwnd) return false;
  return (min == 0 && max == 0) || (m.message >= min && m.message <= max);
}

}  // namespace

// ---- API ---------------------------------------------------------------------------------

UINT RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return RegisterName(name);
}

UINT RegisterWindowMessageA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return RegisterName(Utf8ToUtf16(name));
}

// Class names are folded, so "Main" and "MAIN" are the same class. A second registration fails
// with ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(classesMutex);
  auto [it, added] = classes.emplace(Fold(wc->lpszClassName), wc->lpfnWndProc);
  if (!added) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // The atom is 0xC000 plus the number of classes after the insert, so the first class gets
  // 0xC001.
  return ATOM(0xC000u + classes.size());
}

// Only style, procedure, instance and name are carried over to the extended form.
ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSEXW ex{};
  ex.cbSize = sizeof ex;
  ex.style = wc->style;
  ex.lpfnWndProc = wc->lpfnWndProc;
  ex.hInstance = wc->hInstance;
  ex.lpszClassName = wc->lpszClassName;
  return RegisterClassExW(&ex);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  std::lock_guard<std::mutex> lock(classesMutex);
  if (!className || classes.erase(Fold(className)) == 0) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return FALSE;
  }
  return TRUE;
}

// Order matters: look up the class, enter the table, send WM_CREATE, open the socket and source,
// and publish last. Each failure after the table entry removes the entry again.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (!className || !*className) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(classesMutex);
    if (auto it = classes.find(Fold(className)); it != classes.end()) proc = it->second;
  }
  const bool noUiLoop = (exStyle & WS_EX_NO_UI_LOOP) != 0;
  // A WS_EX_NO_UI_LOOP window may omit its class. It then has no procedure, and CallProc uses
  // DefWindowProcW.
  if (!proc && !noUiLoop) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  auto w = std::make_shared<Window>();
  w->dir = win32_posix::RuntimeDir();
  w->id = AllocateWindowId();
  w->ownerTid = GetCurrentThreadId();
  w->noUiLoop = noUiLoop;
  w->className = className;
  w->title = windowName ? windowName : u"";
  w->visible = (style & WS_VISIBLE) != 0;
  w->proc = proc;
  w->context = noUiLoop ? QueueingContext() : g_main_context_default();
  {
    std::lock_guard<std::mutex> lock(windowsMutex);
    // The window enters the table before WM_CREATE, so the procedure can already call
    // GetWindowTextW, SetWindowLongPtrW and the like on its handle.
    windows[w->id] = w;
  }
  // A static initializer, so the exit handler is installed once, by the first window created.
  static const bool cleanupAtExit = [] {
    // A process that ends normally takes its windows' files along; one that dies leaves
    // them for the next look-up to remove.
    std::atexit([] {
      std::lock_guard<std::mutex> lock(windowsMutex);
      for (auto& [id, win] : windows) Withdraw(win->dir, id);
    });
    return true;
  }();
  (void)cleanupAtExit;
  // CREATESTRUCTW's field order: lpCreateParams, hInstance, hMenu, hwndParent, cy, cx, y, x,
  // style, lpszName, lpszClass, dwExStyle.
  CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, LONG(style), windowName, className, exStyle};
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(windowsMutex);
    windows.erase(w->id);
  };
  // WM_CREATE returning -1 aborts creation before any socket exists.
  if (CallProc(*w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    forget();
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  w->listenFd = ListenWindowSocket(w->id);
  if (w->listenFd < 0) {
    OutputDebugStringA(("window: cannot listen on " + SocketPath(w->id) + " (" + std::strerror(errno) + ")").c_str());
    forget();
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  w->listenSource = g_unix_fd_source_new(w->listenFd, G_IO_IN);
  g_source_set_callback(w->listenSource, G_SOURCE_FUNC(OnListen), new WindowBox{w}, FreeWindowBox);
  g_source_attach(w->listenSource, w->context);
  PublishWindow(*w);  // last: look-ups find it only once it can answer
  return w->hwnd();
}

// The exchange makes a second or concurrent DestroyWindow fail with ERROR_INVALID_WINDOW_HANDLE,
// so WM_DESTROY runs once.
BOOL DestroyWindow(HWND hwnd) {
  auto w = LocalWindow(hwnd);
  if (!w || w->destroyed.exchange(true)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // WM_DESTROY runs while the window is still in the table and published, so its procedure can
  // still query it.
  CallProc(*w, WM_DESTROY, 0, 0);
  Withdraw(w->dir, w->id);
  {
    std::lock_guard<std::mutex> lock(windowsMutex);
    windows.erase(w->id);
  }
  g_source_destroy(w->listenSource);  // its path is gone: nobody new can connect
  std::vector<std::shared_ptr<InboundConn>> conns;
  {
    std::lock_guard<std::mutex> lock(w->stateMutex);
    for (auto& c : w->connections)
      if (auto s = c.lock()) conns.push_back(s);
    w->connections.clear();
  }
  for (auto& c : conns) {
    // Senders still waiting see the connection end: ERROR_INVALID_WINDOW_HANDLE. The
    // message being handled now (the window closing itself) still gets its answer.
    c->closed = true;
    g_source_destroy(c->source);
    // shutdown, not close: the descriptor stays valid until the InboundConn is freed. The
    // connection whose sent message is being handled on this thread is skipped, so its reply can
    // still be written.
    if (!currentSend || currentSend->conn != c.get()) shutdown(c->fd, SHUT_RDWR);
  }
  return TRUE;
}

// Any command other than SW_HIDE makes the window visible. The return value is the previous
// visibility, and state is republished only when it changes.
BOOL ShowWindow(HWND hwnd, int command) {
  auto w = LocalWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool before;
  {
    std::lock_guard<std::mutex> lock(w->stateMutex);
    before = w->visible;
    w->visible = command != SW_HIDE;
  }
  if (before != (command != SW_HIDE)) PublishWindow(*w);
  return before ? TRUE : FALSE;
}

// Only stores and republishes the title. No WM_SETTEXT reaches the procedure.
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  auto w = LocalWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(w->stateMutex);
    w->title = text ? text : u"";
  }
  PublishWindow(*w);
  return TRUE;
}

// A window of this process is read directly. Any other handle is read from its published state,
// without checking liveness.
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size) {
  if (auto w = LocalWindow(hwnd)) {
    std::lock_guard<std::mutex> lock(w->stateMutex);
    return CopyText(w->title, buffer, size);
  }
  if (auto s = ReadPublished(IdOf(hwnd))) return CopyText(s->title, buffer, size);
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

int GetClassNameW(HWND hwnd, LPWSTR buffer, int size) {
  if (auto w = LocalWindow(hwnd)) return CopyText(w->className, buffer, size);
  if (auto s = ReadPublished(IdOf(hwnd))) return CopyText(s->className, buffer, size);
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  if (auto w = LocalWindow(hwnd)) {
    if (processId) *processId = GetCurrentProcessId();
    return w->ownerTid;
  }
  if (auto s = ReadPublished(IdOf(hwnd))) {
    if (processId) *processId = s->pid;
    return 0;  // another process's thread ids mean nothing here
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

// Null arguments match anything, and both comparisons are ASCII case-insensitive. Windows of
// another process, or stale entries of this one, must pass Probe before they are returned.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  std::vector<uint64_t> ids = ListPublishedIds();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {  // the newest window first
    auto s = ReadPublished(*it);
    if (!s) continue;
    if (className && !EqualFolded(s->className, className)) continue;
    if (windowName && !EqualFolded(s->title, windowName)) continue;
    if (s->pid != GetCurrentProcessId() || !LocalWindow(reinterpret_cast<HWND>(*it))) {
      if (Probe(*it) == Liveness::kGone) continue;
    }
    return reinterpret_cast<HWND>(*it);
  }
  // Not finding a window clears the last error, so a null return does not carry a stale code.
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

// Keeps the difference between a null argument (any) and an empty string (match empty only).
HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  std::u16string c = className ? Utf8ToUtf16(className) : u"";
  std::u16string t = windowName ? Utf8ToUtf16(windowName) : u"";
  return FindWindowW(className ? c.c_str() : nullptr, windowName ? t.c_str() : nullptr);
}

BOOL IsWindow(HWND hwnd) {
  if (!hwnd || hwnd == HWND_BROADCAST) return FALSE;
  if (auto w = LocalWindow(hwnd)) return !w->destroyed;
  // A window of another process counts only when it is published and Probe finds it alive.
  return ReadPublished(IdOf(hwnd)) && Probe(IdOf(hwnd)) == Liveness::kAlive;
}

BOOL IsWindowVisible(HWND hwnd) {
  if (auto w = LocalWindow(hwnd)) {
    std::lock_guard<std::mutex> lock(w->stateMutex);
    return w->visible && !w->destroyed;
  }
  auto s = ReadPublished(IdOf(hwnd));
  return s && s->visible && Probe(IdOf(hwnd)) == Liveness::kAlive;
}

// A null hwnd makes a thread message in the caller's own queue, which only this thread's
// PeekMessageW or GetMessageW will see.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) {
    // A thread message: to this thread's own queue.
    Incoming in;
    in.msg = MSG{nullptr, message, wParam, lParam, GetTickCount(), {0, 0}};
    Enqueue(GetCurrentThreadId(), std::move(in));
    return TRUE;
  }
  if (hwnd == HWND_BROADCAST) {
    if (message == WM_COPYDATA) {
      SetLastError(ERROR_MESSAGE_SYNC_ONLY);
      return FALSE;
    }
    // Failures on single windows are ignored, and a broadcast post always returns TRUE.
    for (HWND h : AllWindows()) PostOne(h, message, wParam, lParam);
    return TRUE;
  }
  Outcome o = PostOne(hwnd, message, wParam, lParam);
  if (!o.ok) SetLastError(o.error);
  return o.ok ? TRUE : FALSE;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostMessageW(hwnd, message, wParam, lParam);
}

// Sets a flag rather than queueing. A second call before it is taken only replaces the exit code.
void PostQuitMessage(int exitCode) {
  auto q = QueueOf(GetCurrentThreadId());
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->quit = true;
    q->quitCode = exitCode;
    ++q->generation;
  }
  q->cv.notify_all();
}

// The flags argument is ignored. *result is zeroed first, so a failed call leaves 0 there.
LRESULT SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT, UINT timeout,
                            PDWORD_PTR result) {
  if (result) *result = 0;
  if (hwnd == HWND_BROADCAST) {
    // Broadcast results and errors are discarded, and the call returns TRUE.
    for (HWND h : AllWindows()) SendOne(h, message, wParam, lParam, timeout);
    return TRUE;
  }
  Outcome o = SendOne(hwnd, message, wParam, lParam, timeout);
  if (!o.ok) {
    SetLastError(o.error);
    return 0;
  }
  if (result) *result = DWORD_PTR(o.result);
  return TRUE;
}

// A failed send returns 0, like a procedure that returned 0. Only the last error tells them apart.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_NORMAL, INFINITE, &result);
  return LRESULT(result);
}

// Works only while a message sent from another thread or process is being handled on this thread.
// Direct same-thread sends never set currentSend.
BOOL ReplyMessage(LRESULT result) {
  if (!currentSend || currentSend->replied) return FALSE;
  currentSend->conn->Reply(currentSend->seq, result, kHandled);
  currentSend->replied = true;
  return TRUE;
}

BOOL InSendMessage() { return currentSend ? TRUE : FALSE; }

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  auto w = LocalWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The last error is cleared first, so a previous value of 0 can be told apart from a failure.
  SetLastError(ERROR_SUCCESS);
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(w->proc.exchange(reinterpret_cast<WNDPROC>(value)));
  if (index == GWLP_USERDATA) return w->userData.exchange(value);
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  auto w = LocalWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(w->proc.load());
  if (index == GWLP_USERDATA) return w->userData.load();
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

// Only WM_CLOSE has an effect: it destroys the window. Every other message returns 0.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

// Sent messages are run first, whatever the filter, so a sender waiting on this thread is answered
// even when the caller looks for something else.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMessage) {
  auto q = QueueOf(GetCurrentThreadId());
  // Sent messages are never returned: their procedures run here, first.
  for (;;) {
    Incoming in;
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      // The earliest sent item is taken out under the lock. The lock is released before
      // RunIncoming, so new arrivals can queue while the procedure runs.
      auto it = std::find_if(q->items.begin(), q->items.end(), [](const Incoming& i) { return i.sent; });
      if (it == q->items.end()) break;
      in = std::move(*it);
      q->items.erase(it);
    }
    RunIncoming(in);
  }
  std::lock_guard<std::mutex> lock(q->mutex);
  // Returns the earliest item that matches, leaving earlier non-matching items in place.
  for (auto it = q->items.begin(); it != q->items.end(); ++it) {
    if (!MatchesFilter(it->msg, hwnd, filterMin, filterMax)) continue;
    if (msg) *msg = it->msg;
    // The function returns right after erase, so the invalidated iterator is never used.
    if (removeMessage & PM_REMOVE) q->items.erase(it);
    return TRUE;
  }
  // WM_QUIT is reported only to unfiltered peeks, and only when no other queued message matched.
  if (q->quit && (filterMin == 0 && filterMax == 0)) {
    if (msg) *msg = MSG{nullptr, WM_QUIT, WPARAM(q->quitCode), 0, GetTickCount(), {0, 0}};
    if (removeMessage & PM_REMOVE) q->quit = false;
    return TRUE;
  }
  return FALSE;
}

// The generation is read before peeking, so an arrival between the failed peek and the wait
// changes it and the wait returns at once instead of missing the wake.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  auto q = QueueOf(GetCurrentThreadId());
  MSG m{};
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      seen = q->generation;
    }
    if (PeekMessageW(&m, hwnd, filterMin, filterMax, PM_REMOVE)) break;
    std::unique_lock<std::mutex> lock(q->mutex);
    q->cv.wait(lock, [&] { return q->generation != seen; });
  }
  if (msg) *msg = m;
  // Returns FALSE for WM_QUIT, TRUE for anything else, and blocks until one of them arrives.
  return m.message == WM_QUIT ? FALSE : TRUE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

// Thread messages with a null hwnd, and windows of other processes or destroyed ones, are not
// dispatched and give 0.
LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  auto w = LocalWindow(msg->hwnd);
  if (!w || w->destroyed) return 0;
  return CallProc(*w, msg->message, msg->wParam, msg->lParam);
}

namespace win32 {

// Windows come in the order ListPublishedIds gives. This process's own live windows skip Probe.
// Others whose owner Probe reports gone are left out.
std::vector<WindowInfo> ListWindows() {
  std::vector<WindowInfo> out;
  for (uint64_t id : ListPublishedIds()) {
    auto s = ReadPublished(id);
    if (!s) continue;
    bool local = s->pid == GetCurrentProcessId() && LocalWindow(reinterpret_cast<HWND>(id));
    if (!local && Probe(id) == Liveness::kGone) continue;
    out.push_back(WindowInfo{reinterpret_cast<HWND>(id), s->className, s->title, s->visible, s->noUiLoop, s->pid});
  }
  return out;
}

// An empty string means the id is outside the registered range, or this process never registered
// it.
std::u16string RegisteredMessageName(UINT message) { return Utf8ToUtf16(NameOfRegistered(message)); }

}  // namespace win32
