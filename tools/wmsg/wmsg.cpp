// wmsg: finds, sends to, posts to and records windows of the window-message layer.
// Tests use it as the other program: a fake companion, a fake Zenfa, a status receiver.
#include "win32/windows.h"

#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Usage prints this whole text: to stdout for a help request, to stderr after a problem.
const char kUsage[] = R"(usage: wmsg COMMAND [options]

Windows are those of this user's window-message folder ($LUMORA_WM_DIR, else
$XDG_RUNTIME_DIR/lumora-wm, else /tmp/lumora-wm-$UID). Handles print as 0x... .
Every command prints JSON, one object per line.

  wmsg list
      every live window: {"hwnd","class","title","visible","pid","noUiLoop"}
  wmsg find [--class C] [--title T]
      the newest window matching both given texts (case-insensitive);
      prints {"hwnd":...}, exit status 1 when there is none
  wmsg send TARGET MSG [WPARAM [LPARAM]] [--timeout MS]
      SendMessageTimeoutW (default time-out 5000 ms); prints {"ok":true,"result":N}
      or {"ok":false,"error":N} (1460 time-out, 1400 no window), exit status 2 on error
  wmsg post TARGET MSG [WPARAM [LPARAM]]
      PostMessageW; prints {"ok":...}
  wmsg copydata TARGET (--text T | --hex HEX | --file PATH) [--wparam N] [--dwdata N]
                [--timeout MS]
      WM_COPYDATA with the text as UTF-16 without terminator, or raw bytes;
      dwData defaults to 24; prints the reply as for send
  wmsg listen CLASS TITLE [--reply N] [--reply-to MSG=N]... [--reply-wparam]
                [--delay MS] [--hidden] [--count N] [--no-ui-loop]
      creates a window and prints {"event":"ready","hwnd":...}, then one line per
      message it receives:
        {"hwnd","msg","name"(registered messages),"wParam","lParam","sent",
         WM_COPYDATA only: "dwData","cbData","hex","text"(the bytes as UTF-16)}
      and answers sent messages with --reply-to's value for that message, else the
      message's wParam with --reply-wparam, else --reply (default 0), after --delay MS
      (to make senders time out). Ends after --count
      messages, on WM_CLOSE, SIGTERM or SIGINT. --no-ui-loop makes the window of a
      thread without a GLib loop (fetched with GetMessageW) instead.

TARGET is one of: --hwnd H | --class C [--title T] | --title T | --broadcast
MSG is a number (decimal or 0x...), WM_USER+N, WM_NULL, WM_CLOSE, WM_COPYDATA, or any
other text, which is registered with RegisterWindowMessageW.
)";

// Prints the problem first and exits 64, or exits 0 for a help request; being noreturn, it can
// stand in for a return value in callers such as Args::Num, Target and FromHex.
[[noreturn]] void Usage(const char* problem = nullptr) {
  if (problem) std::fprintf(stderr, "wmsg: %s\n\n", problem);
  std::fputs(kUsage, problem ? stderr : stdout);
  std::exit(problem ? 64 : 0);
}

// The handle's bits go through uintptr_t and print as unsigned hexadecimal, so a handle of value
// 4096 becomes "0x1000"; 32 bytes hold the widest 64-bit text with its terminator.
std::string HandleText(HWND h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
  return buf;
}

// dump(-1) writes one line with no indentation, and the replace handler turns invalid UTF-8 (from
// a title, say) into U+FFFD instead of throwing; the flush lets a test reading the pipe see each
// line at once.
void Print(const nlohmann::json& j) {
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Base 0 takes decimal, 0x hexadecimal and leading-0 octal; text without a leading minus goes
// through strtoull, so 0xffffffffffffffff still parses and keeps its bits, reading as -1. An empty
// text, trailing characters or an out-of-range value give nullopt.
std::optional<long long> Number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // Cleared because strtoll and strtoull set errno only on failure, so a stale value would reject
  // a good number.
  errno = 0;
  long long v = s[0] == '-' ? std::strtoll(s.c_str(), &end, 0) : (long long)std::strtoull(s.c_str(), &end, 0);
  if (errno || !end || *end) return std::nullopt;
  return v;
}

// Tries a plain number, then WM_USER plus a number ("WM_USER+5" gives WM_USER + 5), then the four
// names, and finally registers the text, so any unrecognised text becomes a registered message
// rather than an error.
UINT MessageId(const std::string& s) {
  if (auto n = Number(s)) return UINT(*n);
  // rfind from position 0 only matches at the start, making this a prefix test; a bad number after
  // the prefix falls through to the names and registration.
  if (s.rfind("WM_USER+", 0) == 0) {
    if (auto n = Number(s.substr(8))) return UINT(WM_USER + *n);
  }
  static const std::map<std::string, UINT> names = {
      {"WM_NULL", WM_NULL}, {"WM_CLOSE", WM_CLOSE}, {"WM_COPYDATA", WM_COPYDATA}, {"WM_QUIT", WM_QUIT}};
  if (auto it = names.find(s); it != names.end()) return it->second;
  return RegisterWindowMessageA(s.c_str());
}

// Options after the command: "--name value" pairs and positional words.
struct Args {
  // A multimap so that repeated options such as several --reply-to are all kept; Get and Num read
  // only one of them.
  std::multimap<std::string, std::string> options;
  std::vector<std::string> words;
  bool Has(const std::string& k) const { return options.count(k) > 0; }
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = options.find(k);
    return it == options.end() ? def : it->second;
  }
  // An absent option gives def, but one that is present and not a number exits through Usage, so a
  // mistyped --timeout never falls back to the default.
  long long Num(const std::string& k, long long def) const {
    if (!Has(k)) return def;
    auto n = Number(Get(k));
    if (!n) Usage(("bad number for " + k).c_str());
    return *n;
  }
};

// A word starting "--" is a flag when listed in flags (stored as "1"); otherwise it takes the next
// argument as its value, even one starting with "--". Everything else, including a lone "--" and
// "-5", becomes a positional word.
Args Parse(int argc, char** argv, int from) {
  // The only options without a value; a new valueless option needs an entry here, or it would
  // swallow the following word.
  static const char* flags[] = {"--broadcast", "--hidden", "--no-ui-loop", "--reply-wparam"};
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--help" || s == "-h") Usage();
    if (s.rfind("--", 0) == 0 && s.size() > 2) {
      bool flag = false;
      for (const char* f : flags) flag = flag || s == f;
      if (flag) {
        a.options.emplace(s, "1");
      } else {
        if (i + 1 >= argc) Usage(("missing value for " + s).c_str());
        a.options.emplace(s, argv[++i]);
      }
    } else {
      a.words.push_back(s);
    }
  }
  return a;
}

// The target window of send, post and copydata; exits when no window matches.
HWND Target(const Args& a) {
  // --broadcast wins over any other target option given with it.
  if (a.Has("--broadcast")) return HWND_BROADCAST;
  if (a.Has("--hwnd")) {
    auto n = Number(a.Get("--hwnd"));
    if (!n) Usage("bad --hwnd");
    // The number's bits become the handle, so --hwnd takes exactly what HandleText prints.
    return reinterpret_cast<HWND>(uintptr_t(*n));
  }
  if (!a.Has("--class") && !a.Has("--title")) Usage("no target: --hwnd, --class, --title or --broadcast");
  // An absent option reads as an empty text, so only the options actually given are passed, and a
  // null argument lets FindWindowW match any class or title.
  std::u16string c = Utf8ToUtf16(a.Get("--class")), t = Utf8ToUtf16(a.Get("--title"));
  HWND h = FindWindowW(a.Has("--class") ? c.c_str() : nullptr, a.Has("--title") ? t.c_str() : nullptr);
  if (!h) {
    // Same shape as a failed send, so callers parse one format.
    Print({{"ok", false}, {"error", ERROR_INVALID_WINDOW_HANDLE}, {"reason", "no such window"}});
    std::exit(2);
  }
  return h;
}

// ok is SendMessageTimeoutW's return, zero on failure or time-out, and GetLastError then tells
// which; the reply prints signed, so -1 shows as -1.
int PrintSendResult(LRESULT ok, DWORD_PTR result) {
  if (!ok) {
    Print({{"ok", false}, {"error", GetLastError()}});
    return 2;
  }
  Print({{"ok", true}, {"result", static_cast<long long>(LRESULT(result))}});
  return 0;
}

// Two digits per byte, each pair read through Number with a 0x prefix, so "0aff" gives bytes 10
// and 255; an empty text gives no bytes.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  if (hex.size() % 2) Usage("--hex needs an even number of digits");
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto n = Number("0x" + hex.substr(i, 2));
    if (!n) Usage("bad --hex");
    out.push_back(uint8_t(*n));
  }
  return out;
}

// Lower-case, high nibble first: byte 0xA5 gives "a5".
std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// ---- listen ----------------------------------------------------------------------------

struct Listener {
  // The answer to sent messages unless replyWParam or a replyTo entry applies.
  LRESULT reply = 0;
  bool replyWParam = false;
  std::map<UINT, LRESULT> replyTo;
  unsigned delayMs = 0;
  long long remaining = -1;  // messages until the end, -1 for no limit
  // Non-null only while the GLib loop is used; Finish reads it to choose how to stop.
  GMainLoop* loop = nullptr;
  bool noUiLoop = false;
  // Checked before a loop starts, so a Finish that comes earlier still keeps the loop from
  // running.
  bool done = false;
} listener;

// Quits the GLib loop, or posts WM_QUIT so that GetMessageW returns zero.
void Finish() {
  listener.done = true;
  if (listener.loop) g_main_loop_quit(listener.loop);
  else PostQuitMessage(0);
}

// WM_CREATE and WM_DESTROY are not printed; any other message prints one line, then waits delayMs,
// picks the reply and checks the end conditions.
LRESULT CALLBACK ListenProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) return 0;
  if (msg == WM_DESTROY) {
    Finish();
    return 0;
  }
  // sent comes from InSendMessage and tells SendMessage from PostMessage.
  nlohmann::json j = {{"hwnd", HandleText(hwnd)}, {"msg", msg}, {"wParam", static_cast<unsigned long long>(wParam)},
                      {"lParam", static_cast<long long>(lParam)}, {"sent", InSendMessage() != FALSE}};
  // An empty name means the message is not registered, and the line then gets no "name" key.
  std::u16string name = win32::RegisteredMessageName(msg);
  if (!name.empty()) j["name"] = Utf16ToUtf8(name);
  if (msg == WM_COPYDATA) {
    // Here lParam points at the sender's COPYDATASTRUCT, so its fields replace lParam in the line.
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const auto* bytes = static_cast<const uint8_t*>(cds->lpData);
    j.erase("lParam");
    j["dwData"] = static_cast<unsigned long long>(cds->dwData);
    j["cbData"] = cds->cbData;
    j["hex"] = ToHex(bytes, cds->cbData);
    // An odd trailing byte is left out of the text but still shows in hex: cbData 5 gives two
    // UTF-16 units. memcpy does not rely on the bytes being aligned, and the empty check skips a
    // null lpData.
    std::u16string text(cds->cbData / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
    j["text"] = Utf16ToUtf8(text);
  }
  Print(j);
  // Sleeps before returning, so a sender whose time-out is shorter than delayMs fails.
  if (listener.delayMs) g_usleep(gulong(listener.delayMs) * 1000);
  // With --reply 7 --reply-to WM_CLOSE=1, WM_CLOSE gets 1 and every other sent message gets 7.
  LRESULT r = listener.replyWParam ? LRESULT(wParam) : listener.reply;
  if (auto it = listener.replyTo.find(msg); it != listener.replyTo.end()) r = it->second;
  // WM_CLOSE is still printed and answered; destroying the window brings WM_DESTROY here, which
  // calls Finish.
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  // Only printed messages count, and --count 0 or -1 means no limit; with --count 2, the second
  // message destroys the window.
  if (listener.remaining > 0 && --listener.remaining == 0) DestroyWindow(hwnd);
  return r;
}

// GLib calls this from the loop rather than from a signal handler, so Finish may quit the loop;
// G_SOURCE_REMOVE drops the watch after one signal.
gboolean OnSignal(gpointer) {
  Finish();
  return G_SOURCE_REMOVE;
}

// The ready line comes only after the window exists, so a test can wait for it before sending.
int Listen(const Args& a) {
  if (a.words.size() != 2) Usage("listen needs CLASS and TITLE");
  listener.reply = LRESULT(a.Num("--reply", 0));
  listener.delayMs = unsigned(a.Num("--delay", 0));
  listener.remaining = a.Num("--count", -1);
  listener.noUiLoop = a.Has("--no-ui-loop");
  listener.replyWParam = a.Has("--reply-wparam");
  // Each value is MSG=N with MSG read by MessageId (WM_USER+1=5 answers 5); a later entry for the
  // same message overwrites an earlier one.
  for (auto [it, end] = a.options.equal_range("--reply-to"); it != end; ++it) {
    size_t eq = it->second.find('=');
    auto value = eq == std::string::npos ? std::nullopt : Number(it->second.substr(eq + 1));
    if (!value) Usage("--reply-to wants MSG=N");
    listener.replyTo[MessageId(it->second.substr(0, eq))] = LRESULT(*value);
  }
  // cls must outlive both the class registration and the window creation, since wc holds its
  // pointer.
  std::u16string cls = Utf8ToUtf16(a.words[0]), title = Utf8ToUtf16(a.words[1]);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ListenProc;
  wc.lpszClassName = cls.c_str();
  // The result is not checked; CreateWindowExW below reports any failure.
  RegisterClassExW(&wc);
  DWORD style = a.Has("--hidden") ? 0 : WS_VISIBLE;
  DWORD exStyle = listener.noUiLoop ? WS_EX_NO_UI_LOOP : 0;
  HWND hwnd = CreateWindowExW(exStyle, cls.c_str(), title.c_str(), style, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr);
  if (!hwnd) {
    std::fprintf(stderr, "wmsg: cannot create the window (error %u)\n", GetLastError());
    return 1;
  }
  if (listener.noUiLoop) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ListenProc));
  Print({{"event", "ready"}, {"hwnd", HandleText(hwnd)}});
  if (listener.noUiLoop) {
    // SIGTERM/SIGINT end the process by default here: the kernel then withdraws the
    // socket, and the next look-up removes the window's files.
    MSG m;
    while (!listener.done && GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  } else {
    listener.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, OnSignal, nullptr);
    g_unix_signal_add(SIGINT, OnSignal, nullptr);
    // Skipped when Finish already ran during window creation.
    if (!listener.done) g_main_loop_run(listener.loop);
  }
  // IsWindow skips the case where WM_CLOSE or --count already destroyed the window.
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  return 0;
}

}  // namespace

// Exit statuses: 0 success, 1 for find without a match or a listen window that cannot be made, 2
// for a failed send, post or copydata or a missing target, 64 for bad usage.
int main(int argc, char** argv) {
  if (argc < 2) Usage("no command");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") Usage();
  Args a = Parse(argc, argv, 2);
  if (cmd == "list") {
    for (auto& w : win32::ListWindows()) {
      Print({{"hwnd", HandleText(w.hwnd)}, {"class", Utf16ToUtf8(w.className)}, {"title", Utf16ToUtf8(w.title)},
             {"visible", w.visible}, {"pid", w.processId}, {"noUiLoop", w.noUiLoop}});
    }
    return 0;
  }
  if (cmd == "find") {
    std::u16string c = Utf8ToUtf16(a.Get("--class")), t = Utf8ToUtf16(a.Get("--title"));
    // Unlike Target, giving neither option is allowed: both arguments are null and any window
    // matches.
    HWND h = FindWindowW(a.Has("--class") ? c.c_str() : nullptr, a.Has("--title") ? t.c_str() : nullptr);
    if (!h) return 1;
    Print({{"hwnd", HandleText(h)}});
    return 0;
  }
  if (cmd == "send" || cmd == "post") {
    if (a.words.empty() || a.words.size() > 3) Usage("send and post want MSG [WPARAM [LPARAM]]");
    HWND h = Target(a);
    UINT msg = MessageId(a.words[0]);
    // WPARAM and LPARAM default to 0; one that is given but not a number exits through Usage.
    auto wp = a.words.size() > 1 ? Number(a.words[1]) : std::optional<long long>(0);
    auto lp = a.words.size() > 2 ? Number(a.words[2]) : std::optional<long long>(0);
    if (!wp || !lp) Usage("bad WPARAM or LPARAM");
    if (cmd == "post") {
      // Returns without waiting for the window to handle the message.
      BOOL ok = PostMessageW(h, msg, WPARAM(*wp), LPARAM(*lp));
      if (ok) Print({{"ok", true}});
      else Print({{"ok", false}, {"error", GetLastError()}});
      return ok ? 0 : 2;
    }
    DWORD_PTR result = 0;
    // This thread waits up to --timeout ms for the reply.
    LRESULT ok = SendMessageTimeoutW(h, msg, WPARAM(*wp), LPARAM(*lp), SMTO_NORMAL, UINT(a.Num("--timeout", 5000)),
                                     &result);
    return PrintSendResult(ok, result);
  }
  // Takes --text first, then --hex, then --file; --text "hi" sends 4 bytes of UTF-16 without a
  // terminator.
  if (cmd == "copydata") {
    HWND h = Target(a);
    std::vector<uint8_t> bytes;
    if (a.Has("--text")) {
      std::u16string t = Utf8ToUtf16(a.Get("--text"));
      bytes.resize(t.size() * 2);
      if (!t.empty()) std::memcpy(bytes.data(), t.data(), bytes.size());
    } else if (a.Has("--hex")) {
      bytes = FromHex(a.Get("--hex"));
    } else if (a.Has("--file")) {
      std::ifstream in(a.Get("--file"), std::ios::binary);
      if (!in) Usage("cannot read --file");
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      Usage("copydata wants --text, --hex or --file");
    }
    // An empty payload sends cbData 0 and a null lpData; cds and bytes stay alive on this frame
    // for the whole synchronous send.
    COPYDATASTRUCT cds{ULONG_PTR(a.Num("--dwdata", 24)), DWORD(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
    DWORD_PTR result = 0;
    LRESULT ok = SendMessageTimeoutW(h, WM_COPYDATA, WPARAM(a.Num("--wparam", 0)), reinterpret_cast<LPARAM>(&cds),
                                     SMTO_NORMAL, UINT(a.Num("--timeout", 5000)), &result);
    return PrintSendResult(ok, result);
  }
  if (cmd == "listen") return Listen(a);
  // Usage exits, so no return follows.
  Usage(("unknown command " + cmd).c_str());
}
