// Window messages between real processes: this test process against tools/wmsg.
#include "common/hex.h"
#include "win32/windows.h"
#include "win32/win32_testing.h"
#include "win32/wm_wire.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn, so each wmsg child gets this process's environment, including any
// LUMORA_WM_DIR set by PrivateWindowFolder.
extern char** environ;

namespace {

using json = nlohmann::json;
const std::string kWmsg = std::string(LUMORA_BIN_DIR) + "/wmsg";

// A wmsg process with its standard output on a pipe.
class Wmsg {
 public:
  // If pipe2 fails, pid_ and out_ stay -1 and every later call does nothing.
  explicit Wmsg(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 puts the pipe's write end on the child's standard output. The new descriptor does not
    // carry the close-on-exec flag, so it survives the exec while both original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    args.insert(args.begin(), kWmsg);
    std::vector<char*> argv;
    // The pointers aim into args, which stays alive until posix_spawn has copied them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kWmsg.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so a read reaches end of file once the child's output
    // closes.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Wmsg() {
    // Kills the child even in mid-test and then reaps it, so no child outlives its test and none
    // is left unreaped.
    Kill(SIGKILL);
    Wait();
    if (out_ >= 0) close(out_);
  }
  // The next line of output as JSON, or null after the time-out or at the end.
  json Line(int timeoutMs = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Takes one complete line from the buffer, so a read that brought "a\nb" returns a and keeps
      // b for the next call.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // With exceptions off, a line that is not valid JSON comes back as a discarded value,
        // which is not an object.
        return json::parse(line, nullptr, false);
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      // A time-out or an interrupted poll goes back round, and the deadline check above then ends
      // the wait.
      if (poll(&p, 1, left) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      // End of file or a read error means the child has closed its output.
      if (n <= 0) return nullptr;
      buf_.append(chunk, size_t(n));
    }
  }
  // For listeners: waits for the ready line and returns the window.
  HWND Ready() {
    json j = Line();
    if (!j.is_object() || j.value("event", "") != "ready") return nullptr;
    // The hwnd field is hex text; base 16 accepts it with or without a leading 0x.
    return reinterpret_cast<HWND>(uintptr_t(std::stoull(j["hwnd"].get<std::string>(), nullptr, 16)));
  }
  void Kill(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
  }
  int Wait() {
    if (pid_ <= 0 || exited_) return status_;
    int st = 0;
    // Retries when a signal interrupts the wait.
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    // A normal exit gives its code, a signal gives 128 plus its number, so SIGKILL gives 137. The
    // value is kept, so later calls return the same status.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  bool exited_ = false;
  // -1 until the child is reaped, and for good if it never started.
  int status_ = -1;
};

// The UI thread of this process: runs GLib's default context, as the forms layer will.
class UiThread {
 public:
  UiThread() {
    std::promise<void> started;
    thread_ = std::thread([&] {
      GMainContext* ctx = g_main_context_default();
      // The UI thread owns the default context, so g_main_context_invoke from any other thread
      // queues the call to this thread instead of running it where it was made.
      g_main_context_acquire(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      started.set_value();
      g_main_loop_run(loop_);
      g_main_context_release(ctx);
    });
    // The constructor waits until loop_ exists; this also keeps the captured local promise alive
    // for as long as the thread uses it.
    started.get_future().wait();
  }
  ~UiThread() {
    // The quit must run on the loop's own thread; the loop is freed only after that thread has
    // ended.
    Run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
  }
  // Runs fn on the UI thread and waits for it.
  void Run(std::function<void()> fn) {
    struct Call {
      std::function<void()> fn;
      std::promise<void> done;
    } call{std::move(fn), {}};
    auto future = call.done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          c->fn();
          c->done.set_value();
          // Runs once and is then removed from the context.
          return G_SOURCE_REMOVE;
        },
        &call);
    future.wait();
  }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
};

// What a window procedure of this process saw.
struct Seen {
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  ULONG_PTR dwData = 0;
  std::string body;  // WM_COPYDATA bytes
  // True for SendMessage calls, false for posts.
  bool sent = false;
  // The thread that ran the procedure, used to check that posts from any thread run on the UI
  // thread.
  DWORD tid = 0;
};

std::mutex seenMutex;
std::vector<Seen> seen;
// Returned for every recorded message except WM_CLOSE.
std::atomic<LRESULT> scriptedReply{0};

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Creation and destruction are not recorded, so the counts that tests wait for hold only the
  // messages the tests send.
  if (msg == WM_CREATE || msg == WM_DESTROY) return 0;
  Seen s;
  s.msg = msg;
  s.wParam = wParam;
  s.lParam = lParam;
  s.sent = InSendMessage();
  s.tid = GetCurrentThreadId();
  if (msg == WM_COPYDATA) {
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lParam);
    s.dwData = cds->dwData;
    // The length comes from cbData, so embedded zero bytes are kept.
    s.body.assign(static_cast<const char*>(cds->lpData), cds->cbData);  // exactly cbData bytes
  }
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(s);
  }
  // DefWindowProcW destroys the window on WM_CLOSE.
  if (msg == WM_CLOSE) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return scriptedReply.load();
}

std::vector<Seen> WaitSeen(size_t count) {
  // Polls for about 30 s (3000 × 10 ms) and returns a copy. On time-out the copy may hold fewer
  // entries than asked for, so callers check its size.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      if (seen.size() >= count) return seen;
    }
    Sleep(10);
  }
  std::lock_guard<std::mutex> lock(seenMutex);
  return seen;
}

class WindowMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.clear();
    scriptedReply = 0;
    // Static initialization runs once per process, so the class is registered once and later tests
    // reuse the stored result.
    static bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = RecordingProc;
      wc.lpszClassName = u"LumoraTestWindow";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
  }
  void TearDown() override {
    // Destroys on the UI thread the windows made there. Tests that destroy a window themselves
    // take it off mine_ first, so it is not destroyed twice.
    for (HWND h : mine_) ui_.Run([h] { DestroyWindow(h); });
  }
  HWND CreateOwn(const std::u16string& title, DWORD style = WS_VISIBLE) {
    HWND h = nullptr;
    ui_.Run([&] {
      // Created on the UI thread, so the window belongs to that thread and its messages are run
      // there.
      h = CreateWindowExW(0, u"LumoraTestWindow", title.c_str(), style, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                          nullptr);
    });
    if (h) mine_.push_back(h);
    return h;
  }
  // A unique class name per test, so tests never see each other's windows.
  static std::string Cls(const std::string& base) {
    // With pid 4321 and base FakeZenfa in the first test this gives
    // FakeZenfa-4321-SendMessageTimeoutAndCopyDataReachAnotherProcess.
    return base + "-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  UiThread ui_;
  std::vector<HWND> mine_;
};

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

std::string Utf16Bytes(const std::u16string& s) {
  // Two bytes per UTF-16 unit in memory order, so 主 gives 2 bytes and 😀, a surrogate pair, gives
  // 4.
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

using test_hex::HexOf;

TEST_F(WindowMessages, SendMessageTimeoutAndCopyDataReachAnotherProcess) {
  std::string cls = Cls("FakeZenfa");
  // The results checked below expect this peer to answer WM_USER+100 with 99 and WM_COPYDATA with
  // 1.
  Wmsg peer({"listen", cls, "ZenfaForm", "--reply", "1", "--reply-to", "WM_USER+100=99"});
  HWND h = peer.Ready();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FindWindowW(U(cls).c_str(), nullptr), h);

  DWORD_PTR result = 0;
  // A negative lParam must keep its sign in the other process.
  ASSERT_TRUE(SendMessageTimeoutW(h, WM_USER + 100, 8, -5, SMTO_NORMAL, 30000, &result));
  EXPECT_EQ(result, 99u);
  json line = peer.Line();
  EXPECT_EQ(line["msg"], WM_USER + 100);
  EXPECT_EQ(line["wParam"], 8);
  EXPECT_EQ(line["lParam"], -5);
  EXPECT_EQ(line["sent"], true);

  struct Body {
    std::string bytes;
    const char* what;
  };
  const std::u16string cjk = u"[{\"ip\":\"10.0.0.1\",\"name\":\"主屏\"},{\"ip\":\"10.0.0.9\",\"name\":\"3 组\"}] 😀";
  // Bodies with embedded zeros and 0xff, an empty one sent with a null pointer, and an 8000-byte
  // one whose hex report is 16000 characters long.
  for (const Body& b : {Body{Utf16Bytes(cjk), "UTF-16 with CJK"}, Body{std::string("\0\x01\xff\0z", 5), "odd raw"},
                        Body{std::string(), "empty"}, Body{std::string(8000, 'x'), "larger (its line fits the pipe)"}}) {
    // dwData is 24 and cbData the byte length.
    COPYDATASTRUCT cds{24, DWORD(b.bytes.size()), b.bytes.empty() ? nullptr : const_cast<char*>(b.bytes.data())};
    result = 0;
    ASSERT_TRUE(SendMessageTimeoutW(h, WM_COPYDATA, 6, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 30000, &result))
        << b.what;
    EXPECT_EQ(result, 1u) << b.what;
    line = peer.Line();
    EXPECT_EQ(line["msg"], WM_COPYDATA);
    EXPECT_EQ(line["wParam"], 6);
    EXPECT_EQ(line["dwData"], 24);
    EXPECT_EQ(line["cbData"], b.bytes.size()) << b.what;
    // The peer reports the body as hex, which keeps any byte intact in its JSON line.
    EXPECT_EQ(line["hex"], HexOf(b.bytes)) << b.what;
  }
  EXPECT_EQ(line.is_object(), true);
  // The text as the receiver decodes it.
  COPYDATASTRUCT cds{24, DWORD(cjk.size() * 2), const_cast<char16_t*>(cjk.data())};
  ASSERT_TRUE(SendMessageTimeoutW(h, WM_COPYDATA, 4, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 30000, &result));
  EXPECT_EQ(peer.Line()["text"], Utf16ToUtf8(cjk));
}

TEST_F(WindowMessages, AnotherProcessSendsCopyDataToOurUiThread) {
  scriptedReply = 1;
  // The pid in the title makes the sender find only this process's window.
  std::string title = "状态 " + std::to_string(getpid());
  HWND h = CreateOwn(U(title));
  ASSERT_NE(h, nullptr);
  Wmsg sender({"copydata", "--class", "LumoraTestWindow", "--title", title, "--wparam", "8", "--text",
               "{\"Type\":1,\"Code\":1,\"Msg\":\"小组\"}"});
  json reply = sender.Line();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["result"], 1);
  auto got = WaitSeen(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg, WM_COPYDATA);
  EXPECT_EQ(got[0].wParam, 8u);
  EXPECT_EQ(got[0].dwData, 24u);
  EXPECT_TRUE(got[0].sent);
  // wmsg sends the text as UTF-16, so the body holds its UTF-16 bytes and dwData arrives as 24.
  EXPECT_EQ(got[0].body, Utf16Bytes(u"{\"Type\":1,\"Code\":1,\"Msg\":\"小组\"}"));

  // A large raw body arrives byte for byte.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // A changing byte pattern, with 989 truncated to 221 at i = 1, so any reordered or missing byte
  // shows. The extra 7 bytes keep the size off a round multiple.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
  std::string file = std::string(LUMORA_BINARY_DIR) + "/wm-big-" + std::to_string(getpid()) + ".bin";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  Wmsg bigSender({"copydata", "--class", "LumoraTestWindow", "--title", title, "--file", file, "--timeout", "60000"});
  EXPECT_EQ(bigSender.Line(60000)["ok"], true);
  // Removed once the sender has reported, since it has read the file by then.
  std::remove(file.c_str());
  got = WaitSeen(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body.size(), big.size());
  // Compared as a bool, so a mismatch does not print both 3 MiB strings.
  EXPECT_TRUE(got[1].body == big);
}

TEST_F(WindowMessages, TimeOutGives1460AndTheLateReplyIsDropped) {
  std::string cls = Cls("Slow");
  // By the results checked below, this peer answers each message with its wParam, 1500 ms late.
  Wmsg peer({"listen", cls, "slow", "--reply-wparam", "--delay", "1500"});
  HWND h = peer.Ready();
  ASSERT_NE(h, nullptr);
  DWORD_PTR result = 77;
  SetLastError(0);
  // 100 ms is far below the peer's 1500 ms delay, so the call fails with ERROR_TIMEOUT, 1460, and
  // sets result from 77 to 0.
  EXPECT_EQ(SendMessageTimeoutW(h, WM_USER + 1, 1, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 0u);
  // The first message is still handled; its answer (1) must not be taken for this one's.
  ASSERT_TRUE(SendMessageTimeoutW(h, WM_USER + 1, 2, 0, SMTO_NORMAL, 30000, &result));
  EXPECT_EQ(result, 2u);
  // The peer handled both messages in order, the first one as well even though its sender had
  // stopped waiting.
  EXPECT_EQ(peer.Line()["wParam"], 1);
  EXPECT_EQ(peer.Line()["wParam"], 2);
}

TEST_F(WindowMessages, VanishedWindowGives1400BeforeAndDuringASend) {
  std::string cls = Cls("Vanishing");
  {
    Wmsg peer({"listen", cls, "v"});
    HWND h = peer.Ready();
    ASSERT_NE(h, nullptr);
    DWORD_PTR result = 0;
    ASSERT_TRUE(SendMessageTimeoutW(h, WM_USER, 0, 0, SMTO_NORMAL, 30000, &result));  // a cached connection
    peer.Kill(SIGKILL);
    peer.Wait();
    // The socket of the first send may still be open, yet the dead receiver must be reported as
    // ERROR_INVALID_WINDOW_HANDLE, 1400.
    EXPECT_EQ(SendMessageTimeoutW(h, WM_USER, 0, 0, SMTO_NORMAL, 30000, &result), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(FindWindowW(U(cls).c_str(), nullptr), nullptr);
    EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  }
  {
    Wmsg peer({"listen", cls, "v", "--delay", "30000"});
    HWND h = peer.Ready();
    ASSERT_NE(h, nullptr);
    // Kills the peer while it is inside its 30 s delay, so the send must fail with 1400 as soon as
    // the peer dies, well before its 60 s time-out.
    std::thread killer([&] {
      peer.Line();  // the message arrived: the receiver is inside its procedure
      peer.Kill(SIGKILL);
    });
    DWORD_PTR result = 0;
    EXPECT_EQ(SendMessageTimeoutW(h, WM_USER, 0, 0, SMTO_NORMAL, 60000, &result), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    killer.join();
  }
  // A handle that was never handed out; the result pointer may be null.
  EXPECT_EQ(SendMessageTimeoutW(reinterpret_cast<HWND>(uintptr_t(0x1234567)), WM_USER, 0, 0, SMTO_NORMAL, 100,
                                nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowMessages, FindWindowByClassByTitleAndByBoth) {
  std::string a = Cls("ClassA"), b = Cls("ClassB");
  std::string t1 = "Title One " + std::to_string(getpid()), t2 = "Title Two " + std::to_string(getpid());
  Wmsg pa({"listen", a, t1});
  HWND ha = pa.Ready();
  Wmsg pb({"listen", b, t2, "--hidden"});
  HWND hb = pb.Ready();
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  HWND own = CreateOwn(U(t1));  // class LumoraTestWindow, same title as A, newest
  ASSERT_NE(own, nullptr);
  struct Case {
    const char* what;
    std::optional<std::string> cls, title;
    HWND expected;
  };
  std::string lowerA = a;
  for (auto& c : lowerA) c = char(std::tolower(static_cast<unsigned char>(c)));
  // A title-only search returns the newest match, hidden windows are found too, class and title
  // match in any case, and a class with another window's title matches nothing.
  const Case cases[] = {
      {"class only", a, std::nullopt, ha},
      {"class only, hidden window", b, std::nullopt, hb},
      {"title only, newest of two", std::nullopt, t1, own},
      {"title only", std::nullopt, t2, hb},
      {"both", a, t1, ha},
      {"both, any case", lowerA, "title one " + std::to_string(getpid()), ha},
      {"class and another's title", a, t2, nullptr},
      {"unknown class", Cls("Nobody"), std::nullopt, nullptr},
      {"own window by class", "LumoraTestWindow", t1, own},
  };
  for (const Case& c : cases) {
    // A missing class or title is passed as null, which matches any.
    std::u16string cl = c.cls ? U(*c.cls) : u"", ti = c.title ? U(*c.title) : u"";
    EXPECT_EQ(FindWindowW(c.cls ? cl.c_str() : nullptr, c.title ? ti.c_str() : nullptr), c.expected) << c.what;
  }
  EXPECT_TRUE(IsWindow(ha));
  EXPECT_TRUE(IsWindowVisible(ha));
  EXPECT_FALSE(IsWindowVisible(hb));
  WCHAR text[64];
  // The length is counted in UTF-16 units, which equals the byte count for the ASCII t2.
  EXPECT_EQ(GetWindowTextW(hb, text, 64), int(t2.size()));
  EXPECT_EQ(Utf16ToUtf8(text), t2);
  // Visibility is published: another process sees ShowWindow at once.
  ui_.Run([&] { ShowWindow(own, SW_HIDE); });
  Wmsg list({"list"});
  bool found = false;
  // Reads until Line returns something that is not an object, which happens at the end of the list
  // output.
  for (json j = list.Line(); j.is_object(); j = list.Line()) {
    if (j["title"] == t1 && j["class"] == "LumoraTestWindow") {
      found = true;
      EXPECT_EQ(j["visible"], false);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(WindowMessages, StaleSocketOfAVanishedProcessIsRemovedOnLookUp) {
  // The record claims pid 999999, and a socket file stays bound with nobody listening. FindWindowW
  // must skip that window and delete both its record and its socket file.
  std::string cls = Cls("Stale");
  uint64_t id = win32_wm::AllocateWindowId();
  int fd = win32_wm::ListenWindowSocket(id);  // bound, then the "process" goes away
  ASSERT_GE(fd, 0);
  close(fd);
  win32_wm::PublishedState s;
  s.id = id;
  s.pid = 999999;
  s.visible = true;
  s.className = U(cls);
  s.title = u"stale";
  ASSERT_TRUE(win32_wm::Publish(s));
  ASSERT_TRUE(win32_wm::ReadPublished(id).has_value());
  EXPECT_EQ(FindWindowW(U(cls).c_str(), nullptr), nullptr);
  EXPECT_FALSE(win32_wm::ReadPublished(id).has_value());
  EXPECT_NE(access(win32_wm::SocketPath(id).c_str(), F_OK), 0);
}

// Points the window-message folder of this process and its children elsewhere while it
// lives, so a broadcast reaches only the windows of its test.
class PrivateWindowFolder {
 public:
  PrivateWindowFolder() {
    // The old value is kept so that the destructor can put it back.
    const char* old = std::getenv("LUMORA_WM_DIR");
    if (old) old_ = old;
    char tmpl[] = "/tmp/lumora-wm-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // mkdtemp makes the folder with mode 0700. setenv reaches this process and, through environ,
    // every wmsg started later.
    setenv("LUMORA_WM_DIR", dir_.c_str(), 1);
  }
  ~PrivateWindowFolder() {
    // A variable that was unset, or set to an empty string, is unset again.
    if (old_.empty()) unsetenv("LUMORA_WM_DIR");
    else setenv("LUMORA_WM_DIR", old_.c_str(), 1);
    std::error_code ec;
    // The error_code overload does not throw from the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string old_, dir_;
};

TEST_F(WindowMessages, FolderThatIsNotPrivatelyOursIsRefused) {
  PrivateWindowFolder folder;
  std::string real = std::getenv("LUMORA_WM_DIR");
  // Loosens the mode, so the next window creation must tighten it again.
  chmod(real.c_str(), 0777);
  // Our own folder with a loose mode is tightened.
  HWND h = CreateOwn(u"tight");
  ASSERT_NE(h, nullptr);
  struct stat st{};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ui_.Run([h] { DestroyWindow(h); });
  // The window is already destroyed, so TearDown must not destroy it again.
  mine_.clear();
  // A link planted in the folder's place is not used: windows cannot be made there.
  std::string link = real + ".link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // The variable now names a symlink to the real folder, and window creation must refuse to go
  // through it.
  setenv("LUMORA_WM_DIR", link.c_str(), 1);
  EXPECT_EQ(CreateOwn(u"through a link"), nullptr);
  // No file with the .info extension was written into the real folder through the link.
  for (auto& e : std::filesystem::directory_iterator(real)) EXPECT_NE(e.path().extension(), ".info") << e.path();
  unlink(link.c_str());
}

TEST_F(WindowMessages, BroadcastReachesEveryWindowByRegisteredName) {
  // Created before the peers, so they inherit the private folder and the broadcast reaches only
  // this test's windows.
  PrivateWindowFolder folder;
  std::string name = "LUMORA_TEST_BROADCAST_" + std::to_string(getpid());
  Wmsg p1({"listen", Cls("B1"), "b1"});
  Wmsg p2({"listen", Cls("B2"), "b2", "--no-ui-loop"});
  ASSERT_NE(p1.Ready(), nullptr);
  ASSERT_NE(p2.Ready(), nullptr);
  HWND own = CreateOwn(u"b-own");
  ASSERT_NE(own, nullptr);
  UINT id = RegisterWindowMessageW(U(name).c_str());
  // Registered ids start at 0xC000 as on Windows, and the A and W names map to the same id.
  EXPECT_GE(id, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageA(name.c_str()), id);
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, id, 3, 4));
  for (Wmsg* p : {&p1, &p2}) {
    json j = p->Line();
    EXPECT_EQ(j["name"], name);
    EXPECT_EQ(j["msg"], id);  // the same id in the other process
    EXPECT_EQ(j["wParam"], 3);
    // A posted broadcast arrives as a post, not as a send.
    EXPECT_EQ(j["sent"], false);
  }
  // The broadcast also reaches this process's own window.
  auto got = WaitSeen(1);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].msg, id);

  // Sent to all: each answers before the call returns.
  DWORD_PTR result = 0;
  EXPECT_TRUE(SendMessageTimeoutW(HWND_BROADCAST, id, 5, 0, SMTO_NORMAL, 30000, &result));
  for (Wmsg* p : {&p1, &p2}) {
    json j = p->Line();
    EXPECT_EQ(j["wParam"], 5);
    EXPECT_EQ(j["sent"], true);
  }
  // WM_COPYDATA carries a pointer and so must be sent, even to HWND_BROADCAST; posting it fails
  // with ERROR_MESSAGE_SYNC_ONLY.
  EXPECT_FALSE(PostMessageW(HWND_BROADCAST, WM_COPYDATA, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
}

LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The previous procedure is read from GWLP_USERDATA, where the test puts it.
  auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // With wParam 7 this gives 1007. Every other message goes on to RecordingProc, which records it
  // and answers with scriptedReply.
  if (msg == WM_USER + 100) return 1000 + LRESULT(wParam);
  return CallWindowProcW(previous, hwnd, msg, wParam, lParam);
}

TEST_F(WindowMessages, SubclassedProcedureHandlesItsMessagesAndPassesTheRestOn) {
  scriptedReply = 5;
  HWND h = CreateOwn(u"subclassed-" + U(std::to_string(getpid())));
  ASSERT_NE(h, nullptr);
  ui_.Run([&] {
    LONG_PTR old = SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassProc));
    EXPECT_EQ(old, reinterpret_cast<LONG_PTR>(RecordingProc));
    // Both calls run in one UI-thread call, so no message of this thread is dispatched between
    // them while USERDATA still lacks the old procedure.
    SetWindowLongPtrW(h, GWLP_USERDATA, old);
  });
  char hwndText[32];
  // The handle as 0x-prefixed hex text for wmsg's --hwnd.
  std::snprintf(hwndText, sizeof hwndText, "0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(h));
  Wmsg a({"send", "--hwnd", hwndText, "WM_USER+100", "7"});
  EXPECT_EQ(a.Line()["result"], 1007);
  Wmsg b({"send", "--hwnd", hwndText, "WM_USER+101", "7"});
  EXPECT_EQ(b.Line()["result"], 5);
  auto got = WaitSeen(1);
  ASSERT_EQ(got.size(), 1u);
  // Only WM_USER+101 was recorded, because SubclassProc answers WM_USER+100 itself.
  EXPECT_EQ(got[0].msg, WM_USER + 101);
}

HANDLE releaseProc = nullptr;

LRESULT CALLBACK ReplyEarlyProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_USER + 7) return DefWindowProcW(hwnd, msg, wParam, lParam);
  // The first ReplyMessage answers the sender; the second finds the reply already given.
  EXPECT_TRUE(ReplyMessage(42));
  EXPECT_FALSE(ReplyMessage(43));  // once only
  WaitForSingleObject(releaseProc, 30000);  // the sender has its answer meanwhile
  return 44;                                // dropped
}

TEST_F(WindowMessages, ReplyMessageAnswersBeforeTheProcedureEnds) {
  HWND h = CreateOwn(u"early");
  ASSERT_NE(h, nullptr);
  // Manual-reset and not yet set, so the procedure stays blocked until SetEvent.
  releaseProc = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ui_.Run([&] { SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ReplyEarlyProc)); });
  DWORD_PTR result = 0;
  // From another thread: the message runs on the UI thread, the sender waits.
  std::thread sender([&] { SendMessageTimeoutW(h, WM_USER + 7, 0, 0, SMTO_NORMAL, 30000, &result); });
  // The join returns while the procedure is still blocked on releaseProc, which shows the sender
  // got its answer early.
  sender.join();
  EXPECT_EQ(result, 42u);
  SetEvent(releaseProc);
  EXPECT_FALSE(ReplyMessage(1));  // not inside a sent message
  // An empty call waits until the UI thread is free again, so the event is closed only after the
  // procedure has stopped waiting on it.
  ui_.Run([] {});
  CloseHandle(releaseProc);
}

TEST_F(WindowMessages, PostsFromAnyThreadArriveInOrderOnTheUiThread) {
  HWND h = CreateOwn(u"posts");
  ASSERT_NE(h, nullptr);
  DWORD uiTid = 0;
  ui_.Run([&] { uiTid = GetCurrentThreadId(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([h, t] {
      // 4 threads with 100 posts each: lParam counts up within a thread, and wParam names the
      // thread.
      for (int i = 0; i < 100; ++i) PostMessageW(h, WM_USER + 1, WPARAM(t), i);
    });
  }
  for (auto& t : threads) t.join();
  auto got = WaitSeen(400);
  ASSERT_EQ(got.size(), 400u);
  std::map<WPARAM, LPARAM> last;
  for (auto& s : got) {
    EXPECT_EQ(s.tid, uiTid);
    EXPECT_FALSE(s.sent);
    // Threads may interleave freely, but each thread's posts must arrive one after another with no
    // gap, such as 5 right after 4.
    if (last.count(s.wParam)) EXPECT_EQ(s.lParam, last[s.wParam] + 1);
    last[s.wParam] = s.lParam;
  }
}

TEST_F(WindowMessages, WindowWithoutUiLoopIsFoundAndFetchesItsMessages) {
  std::string title = "Lumora-" + std::to_string(getpid());
  std::promise<HWND> created;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<MSG> fetched;
  std::mutex fetchedMutex;
  std::thread owner([&] {
    // WS_EX_NO_UI_LOOP: the window is served only when its owning thread calls PeekMessageW.
    HWND h = CreateWindowExW(WS_EX_NO_UI_LOOP, u"SDL_app", U(title).c_str(), WS_VISIBLE, 0, 0, 1, 1, nullptr, nullptr,
                             nullptr, nullptr);
    if (h) {
      // The unary plus turns the captureless lambda into a plain function pointer. WM_USER+5
      // doubles its wParam, so 21 gives 42.
      SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
                          return m == WM_USER + 5 ? LRESULT(w * 2) : 0;
                        }));
    }
    created.set_value(h);
    // A display loop: no GLib, only a look at the queue now and then.
    while (WaitForSingleObject(stop, 5) == WAIT_TIMEOUT) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        std::lock_guard<std::mutex> lock(fetchedMutex);
        fetched.push_back(m);
      }
    }
    DestroyWindow(h);
  });
  // If an ASSERT returns early, this destructor sets stop and joins, since a std::thread destroyed
  // while still joinable calls std::terminate.
  struct Joiner {
    HANDLE stop;
    std::thread& owner;
    ~Joiner() {
      SetEvent(stop);
      if (owner.joinable()) owner.join();
    }
  } joiner{stop, owner};
  HWND h = created.get_future().get();
  ASSERT_NE(h, nullptr);
  Wmsg find({"find", "--class", "SDL_app", "--title", title});
  json j = find.Line();
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(std::stoull(j["hwnd"].get<std::string>(), nullptr, 16), reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(find.Wait(), 0);
  char hwndText[32];
  std::snprintf(hwndText, sizeof hwndText, "0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(h));
  Wmsg post({"post", "--hwnd", hwndText, "WM_USER+3", "9"});
  EXPECT_EQ(post.Line()["ok"], true);
  Wmsg send({"send", "--hwnd", hwndText, "WM_USER+5", "21"});
  json reply = send.Line();
  EXPECT_EQ(reply["result"], 42) << reply.dump();  // run by the owner's PeekMessageW
  for (int i = 0; i < 3000; ++i) {
    std::lock_guard<std::mutex> lock(fetchedMutex);
    if (!fetched.empty()) break;
    Sleep(10);
  }
  {
    std::lock_guard<std::mutex> lock(fetchedMutex);
    // Only the post is fetched; the sent WM_USER+5 was handled inside PeekMessageW and is not
    // returned as a message.
    EXPECT_EQ(fetched.size(), 1u);
    if (!fetched.empty()) {
      EXPECT_EQ(fetched[0].message, WM_USER + 3);
      EXPECT_EQ(fetched[0].wParam, 9u);
      EXPECT_EQ(fetched[0].hwnd, h);
    }
  }
  // Stopped and joined here so that the owner thread destroys its window before IsWindow checks
  // it; the Joiner then finds nothing to join.
  SetEvent(stop);
  owner.join();
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowMessages, BadFramesAreDroppedAndLoggedAndTheWindowStillAnswers) {
  scriptedReply = 3;
  HWND h = CreateOwn(u"robust");
  ASSERT_NE(h, nullptr);
  std::vector<std::string> log;
  std::mutex logMutex;
  // Collects the layer's debug lines. The sink captures locals by reference, so it is removed
  // before they go out of scope.
  win32_testing::SetDebugSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(l);
  });
  // Here the handle's value serves as the window id for its socket path.
  uint64_t id = reinterpret_cast<uintptr_t>(h);
  // Writes raw bytes to the window's socket; waits until the window drops the
  // connection unless the sender leaves first.
  auto rawSend = [&](const std::string& bytes, bool waitForDrop) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = win32_wm::SocketPath(id);
    // The path is copied with its terminating zero, so it must fit in sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL keeps a dropped connection from raising SIGPIPE in the test.
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    char c;
    // Blocks until the window closes the connection, which shows that it dropped the frame.
    if (waitForDrop) recv(fd, &c, 1, 0);
    close(fd);
  };
  auto bytesOf = [](const win32_wm::FrameHeader& h) { return std::string(reinterpret_cast<const char*>(&h), sizeof h); };
  win32_wm::FrameHeader bad{};
  bad.magic = 0x12345678;
  rawSend(bytesOf(bad), true);
  win32_wm::FrameHeader huge{};
  huge.magic = win32_wm::kFrameMagic;
  huge.type = win32_wm::kSend;
  huge.message = WM_COPYDATA;
  huge.hasBody = 1;
  // One byte over the body limit, which the log is expected to name as 16 MiB.
  huge.bodyLen = win32_wm::kMaxBody + 1;
  rawSend(bytesOf(huge), true);
  win32_wm::FrameHeader pointer = huge;
  pointer.bodyLen = 0;
  pointer.hasBody = 0;
  pointer.type = win32_wm::kPost;  // WM_COPYDATA posted: its lParam would be taken for a pointer
  pointer.lParam = 0x41414141;
  win32_wm::FrameHeader half = huge;
  half.bodyLen = 1000;
  // Two bad frames on one connection: a posted WM_COPYDATA, then a header claiming 1000 body bytes
  // of which only 3 follow, before the sender closes.
  rawSend(bytesOf(pointer) + bytesOf(half) + "abc", false);  // and leave mid-frame
  DWORD_PTR result = 0;
  // A good send after the bad frames; joining the thread ensures the result has been written
  // before it is checked.
  std::thread([&] { SendMessageTimeoutW(h, WM_USER, 0, 0, SMTO_NORMAL, 30000, &result); }).join();
  EXPECT_EQ(result, 3u);
  win32_testing::SetDebugSink(nullptr);
  auto got = WaitSeen(1);
  ASSERT_EQ(got.size(), 1u);  // only the good message reached the procedure
  EXPECT_EQ(got[0].msg, WM_USER);
  std::lock_guard<std::mutex> lock(logMutex);
  std::string all;
  for (auto& l : log) all += l + "\n";
  EXPECT_NE(all.find("bad magic"), std::string::npos) << all;
  EXPECT_NE(all.find("16 MiB"), std::string::npos) << all;
  EXPECT_NE(all.find("pointer"), std::string::npos) << all;
}

std::atomic<bool> nestedDone{false};
std::atomic<bool> nestedSawInner{false};

LRESULT CALLBACK ModalProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER + 1) {
    // A modal loop, as a dialog runs: sent messages must still get through.
    while (!nestedDone) g_main_context_iteration(nullptr, TRUE);
    return 0;
  }
  if (msg == WM_USER + 2) {
    nestedSawInner = true;
    nestedDone = true;
    return 12;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Touched only on the UI thread, by the procedure and inside Run, so it needs no lock.
std::vector<LPARAM> modalOrder;

LRESULT CALLBACK ModalPostsProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_USER + 3) return DefWindowProcW(hwnd, msg, wParam, lParam);
  modalOrder.push_back(lParam);
  if (lParam == 0) {
    // Post 0 opens a modal loop until post 2 has arrived there.
    while (modalOrder.size() < 3) g_main_context_iteration(nullptr, TRUE);
  }
  return 0;
}

TEST_F(WindowMessages, PostsKeepTheirOrderThroughANestedLoop) {
  HWND h = CreateOwn(u"modal-posts");
  ASSERT_NE(h, nullptr);
  modalOrder.clear();
  ui_.Run([&] {
    SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ModalPostsProc));
    // All four posts are queued from the UI thread itself, so none is handled before the last is
    // queued.
    for (LPARAM i = 0; i < 4; ++i) PostMessageW(h, WM_USER + 3, 0, i);
  });
  for (int i = 0; i < 3000; ++i) {
    size_t n = 0;
    // The size is read on the UI thread, the only thread that changes it.
    ui_.Run([&] { n = modalOrder.size(); });
    if (n == 4) break;
    Sleep(10);
  }
  ui_.Run([&] { EXPECT_EQ(modalOrder, (std::vector<LPARAM>{0, 1, 2, 3})); });
}

TEST_F(WindowMessages, NestedLoopStillDispatchesSentMessages) {
  HWND h = CreateOwn(u"modal");
  ASSERT_NE(h, nullptr);
  nestedDone = false;
  nestedSawInner = false;
  ui_.Run([&] { SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ModalProc)); });
  // The UI thread enters the loop after this returns; the other process's WM_USER+2 must then be
  // handled inside that loop.
  PostMessageW(h, WM_USER + 1, 0, 0);  // enters the modal loop on the UI thread
  char hwndText[32];
  std::snprintf(hwndText, sizeof hwndText, "0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(h));
  Wmsg sender({"send", "--hwnd", hwndText, "WM_USER+2", "--timeout", "30000"});
  EXPECT_EQ(sender.Line()["result"], 12);
  EXPECT_TRUE(nestedSawInner);
  ui_.Run([] {});  // the modal loop has ended
}

TEST_F(WindowMessages, HandlesAreNeverReusedAcrossProcesses) {
  std::vector<uintptr_t> handles;
  for (int i = 0; i < 3; ++i) {
    HWND h = CreateOwn(u"h");
    ASSERT_NE(h, nullptr);
    handles.push_back(reinterpret_cast<uintptr_t>(h));
    ui_.Run([h] { DestroyWindow(h); });
    mine_.pop_back();
  }
  Wmsg peer({"listen", Cls("Later"), "later"});
  HWND later = peer.Ready();
  ASSERT_NE(later, nullptr);
  handles.push_back(reinterpret_cast<uintptr_t>(later));
  // Each new handle, in this process or another, must be larger than every earlier one, and a
  // destroyed handle stays invalid.
  for (size_t i = 1; i < handles.size(); ++i) EXPECT_GT(handles[i], handles[i - 1]);
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(handles[0])));
}

TEST_F(WindowMessages, CloseSentFromAnotherProcessDestroysAndStillAnswers) {
  HWND h = CreateOwn(u"closing-" + U(std::to_string(getpid())));
  ASSERT_NE(h, nullptr);
  char hwndText[32];
  std::snprintf(hwndText, sizeof hwndText, "0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(h));
  Wmsg sender({"send", "--hwnd", hwndText, "WM_CLOSE"});
  // RecordingProc passes WM_CLOSE to DefWindowProcW, which destroys the window, and the sender
  // still gets its answer.
  EXPECT_EQ(sender.Line()["ok"], true);
  EXPECT_FALSE(IsWindow(h));
  // The window is already gone, so TearDown must not destroy it.
  mine_.clear();
}

}  // namespace
