// Forms as windows other processes reach: the window-message client wmsg, a separate
// process, finds a form by class and title, and a window procedure installed by
// subclassing, as the programs' main forms do, answers it.
#include "fmx/forms.h"
#include "fmx/fmx_testing.h"
#include "fmx/platform_win.h"
#include "fmx/tray.h"
#include "fmx/winui.h"
#include "form_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <tuple>

namespace {

// Runs wmsg, a separate process, against forms of this process and checks the window calls of the
// platform layer: lookup by class and title, a window procedure swapped in by subclassing, tray
// icons, popup menus, timers, the clipboard, screen metrics and message boxes. TProbeForm is
// shared by most tests: its CreateHandle installs a stub that routes every message through
// WndProc, which records it in seen and messages and then answers WM_PROBE_CMD itself or hands the
// message to the saved procedure. Tests read those records after PumpUntil has run the UI loop.
// Wmsg keeps the loop pumping while the child runs, so the form can answer messages that the child
// sends and waits on.
[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

// The wmsg binary is looked up in the directory named by LUMORA_BIN_DIR.
const std::string kWmsg = std::string(LUMORA_BIN_DIR) + "/wmsg";

// Runs wmsg while this process's UI loop answers; its last JSON line.
nlohmann::json Wmsg(std::vector<std::string> args, int* status = nullptr) {
  // wmsg's own path becomes the first argument, ahead of the caller's arguments.
  args.insert(args.begin(), kWmsg);
  std::string out;
  // RunToolPumping runs the UI loop while the child is alive, so a send from wmsg that waits for a
  // reply is answered by this process's forms.
  int rc = RunToolPumping(args, "", &out);
  if (status) *status = rc;
  // Trailing newlines are skipped. end is the last character of the last nonempty line and start
  // is the newline before it, if there is one. For output "x\n{...}\n\n" the result is "{...}";
  // for empty output, last is empty.
  size_t end = out.find_last_not_of('\n');
  size_t start = end == std::string::npos ? std::string::npos : out.rfind('\n', end);
  std::string last = end == std::string::npos ? "" : out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  // With allow_exceptions false, text that is not JSON (including an empty last line) gives a
  // discarded value instead of a throw.
  return nlohmann::json::parse(last, nullptr, false);
}

// Formats the handle as 0x followed by lowercase hex with no padding, which is what the lookups
// compare with wmsg's "hwnd" field.
std::string Hex(HWND hwnd) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
  return buf;
}

// Answered inside TProbeForm::WndProc and never passed on, so the reply comes only from the
// formula there.
constexpr UINT WM_PROBE_CMD = WM_USER + 100;

// Subclasses its window the way the programs' main forms do: a thunk bound to WndProc,
// the previous procedure kept and put back.
class TProbeForm : public TForm {
 public:
  // "ProbeForm" is the title the lookups and sends pass to wmsg.
  explicit TProbeForm(TComponent* owner) : TForm(owner) { SetCaption("ProbeForm"); }
  // Inside this destructor the call reaches TProbeForm::DestroyHandle, so the old procedure is put
  // back and the stub freed before the base destructor runs.
  ~TProbeForm() override {
    if (HandleAllocated()) DestroyHandle();
  }
  // Message ids only, used to ask whether a message ever arrived.
  std::vector<UINT> seen;
  // Id with both parameters; tests clear it before each step and then search it for one message.
  std::vector<std::tuple<UINT, WPARAM, LPARAM>> messages;
  // Read by the OnCloseQuery handler that the send test installs, each time a close is queried.
  bool allowClose = true;

  // The base must create the window first, because the swap below needs its handle.
  void CreateHandle() override {
    TForm::CreateHandle();
    // The stub is a callable window procedure that forwards to this object's WndProc.
    stub_ = MakeObjectInstance([this](TMessage& m) { WndProc(m); });
    // SetWindowLongPtrW returns the procedure it replaced; old_ keeps it, both to forward messages
    // to and to restore later.
    old_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(FormToHWND(this), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(stub_)));
  }
  void DestroyHandle() override {
    // The old procedure goes back before the stub is freed, so the window never calls into freed
    // code; this step is skipped when there is no window.
    if (HWND hwnd = FormToHWND(this)) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old_));
    FreeObjectInstance(stub_);
    TForm::DestroyHandle();
  }
  virtual void WndProc(TMessage& m) {
    // Every message is recorded, including the ones answered here.
    seen.push_back(m.Msg);
    messages.emplace_back(m.Msg, m.WParam, m.LParam);
    if (m.Msg == WM_PROBE_CMD) {
      // wParam 21 and lParam 0 give 42; wParam 7 and lParam -3 give 11.
      m.Result = LRESULT(m.WParam) * 2 + m.LParam;
      return;
    }
    // Every other message goes to the previous procedure, so the form still shows, hides and
    // handles close queries as usual.
    m.Result = CallWindowProcW(old_, FormToHWND(this), m.Msg, m.WParam, m.LParam);
  }

 private:
  WNDPROC stub_ = nullptr;
  WNDPROC old_ = nullptr;
};

class WindowMessageTest : public FormsTest {};

TEST_F(WindowMessageTest, AnotherProcessFindsTheFormByClassAndTitle) {
  TProbeForm* form = nullptr;
  // CreateForm makes the window handle at once, so FormToHWND is valid before any Show.
  Application->CreateForm(form);  // makes the window; the form stays hidden
  HWND hwnd = FormToHWND(form);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(form->WindowClassName(), "FMTProbeForm");

  struct Lookup {
    std::vector<std::string> args;
    bool found;
  };
  // Each key alone finds the form. A wrong title, or a class with no window, must make wmsg exit
  // nonzero. Only the found cases are checked for the matching handle.
  const Lookup lookups[] = {
      {{"--class", "FMTProbeForm", "--title", "ProbeForm"}, true},
      {{"--class", "FMTProbeForm"}, true},
      {{"--title", "ProbeForm"}, true},
      {{"--class", "FMTProbeForm", "--title", "OtherForm"}, false},
      {{"--class", "FMTZenfaForm"}, false},
  };
  for (auto& l : lookups) {
    std::vector<std::string> args{"find"};
    args.insert(args.end(), l.args.begin(), l.args.end());
    int status = -1;
    nlohmann::json j = Wmsg(args, &status);
    // Exit status 0 stands for found, anything else for not found.
    EXPECT_EQ(status == 0, l.found) << nlohmann::json(l.args).dump();
    if (l.found) {
      EXPECT_EQ(j.value("hwnd", ""), Hex(hwnd)) << nlohmann::json(l.args).dump();
    }
  }
  // The same lookup made in-process with UTF-16 strings must give the same handle.
  EXPECT_EQ(FindWindowW(u"FMTProbeForm", u"ProbeForm"), hwnd);
  EXPECT_EQ(FindFormByHWND(hwnd), form);

  // Visibility and title follow the form.
  EXPECT_FALSE(IsWindowVisible(hwnd));
  form->Show();
  EXPECT_TRUE(IsWindowVisible(hwnd));
  form->SetCaption("Renamed");
  int status = -1;
  // The new caption must be visible to the other process straight away.
  Wmsg({"find", "--class", "FMTProbeForm", "--title", "Renamed"}, &status);
  EXPECT_EQ(status, 0);

  delete form;  // the window goes with the form
  // After the delete, no window of this class remains, and the test expects wmsg to exit with 1.
  Wmsg({"find", "--class", "FMTProbeForm"}, &status);
  EXPECT_EQ(status, 1);
}

TEST_F(WindowMessageTest, SubclassedProcedureAnswersAndHandsTheRestOn) {
  TProbeForm* form = nullptr;
  Application->CreateForm(form);
  form->Show();
  struct Send {
    const char* msg;
    const char* wParam;
    const char* lParam;
    long long reply;
  };
  // Replies follow WM_PROBE_CMD's formula (21*2+0=42, 7*2-3=11). WM_USER+5 falls through to the
  // previous procedure, which answers 0.
  const Send sends[] = {
      {"WM_USER+100", "21", "0", 42},
      {"WM_USER+100", "7", "-3", 11},
      {"WM_USER+5", "1", "1", 0},  // not the form's: the previous procedure answers 0
  };
  for (auto& s : sends) {
    // wmsg waits for the reply, and Wmsg pumps meanwhile, so WndProc runs during this call.
    nlohmann::json j = Wmsg({"send", "--class", "FMTProbeForm", "--title", "ProbeForm", s.msg, s.wParam, s.lParam});
    EXPECT_EQ(j.value("ok", false), true) << s.msg;
    EXPECT_EQ(j.value("result", -1LL), s.reply) << s.msg << " " << s.wParam;
  }

  // WM_CLOSE handed on reaches the form, which decides: refused, then allowed.
  form->OnCloseQuery = [form](TObject*, bool& can) { can = form->allowClose; };
  form->allowClose = false;
  // A send returns only after the form has handled WM_CLOSE, so Visible can be checked at once.
  // The post below returns immediately, so the hide has to be awaited with PumpUntil.
  Wmsg({"send", "--class", "FMTProbeForm", "WM_CLOSE"});
  EXPECT_TRUE(form->Visible());
  form->allowClose = true;
  Wmsg({"post", "--class", "FMTProbeForm", "WM_CLOSE"});
  EXPECT_TRUE(PumpUntil([&] { return !form->Visible(); }));
  EXPECT_FALSE(IsWindowVisible(FormToHWND(form)));
  EXPECT_TRUE(IsWindow(FormToHWND(form)));  // hidden, not destroyed
  // The procedure heard the form being shown and hidden, as a window does.
  EXPECT_NE(std::find(form->seen.begin(), form->seen.end(), UINT(WM_SHOWWINDOW)), form->seen.end());
  delete form;
}

// The callback message that the tray icon delivers to the window.
constexpr UINT WM_TRAY_ICON = WM_USER + 1;

TEST_F(WindowMessageTest, TrayIconPressesReachTheWindowAsItsCallbackMessage) {
  TProbeForm* form = nullptr;
  Application->CreateForm(form);
  // Value-initialising zeroes szTip, so the copied tip keeps a terminating zero.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = FormToHWND(form);
  data.uID = 1;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_TRAY_ICON;
  std::u16string tip = u"Lumora";
  std::copy(tip.begin(), tip.end(), data.szTip);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  // A second NIM_ADD with the same hWnd and uID must fail.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));  // one icon per window and id
  auto icons = fmx_testing::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0]->Tip(), "Lumora");

  struct Press {
    TMouseButton button;
    fmx::TrayAction action;
    LPARAM expected;
  };
  // For each press, the icon must post WM_TRAY_ICON with uID 1 in wParam and this mouse message in
  // lParam.
  const Press presses[] = {
      {TMouseButton::mbLeft, fmx::TrayAction::Down, WM_LBUTTONDOWN},
      {TMouseButton::mbLeft, fmx::TrayAction::DoubleClick, WM_LBUTTONDBLCLK},
      {TMouseButton::mbRight, fmx::TrayAction::Down, WM_RBUTTONDOWN},
      {TMouseButton::mbRight, fmx::TrayAction::Up, WM_RBUTTONUP},
  };
  for (auto& p : presses) {
    // Cleared so that arrived and the checks see only this press's messages.
    form->messages.clear();
    icons[0]->Deliver(p.button, p.action, 10, 10);
    auto arrived = [&] {
      for (auto& [msg, w, l] : form->messages)
        if (msg == WM_TRAY_ICON) return true;
      return false;
    };
    ASSERT_TRUE(PumpUntil(arrived)) << p.expected;
    for (auto& [msg, w, l] : form->messages)
      if (msg == WM_TRAY_ICON) {
        EXPECT_EQ(w, 1u);
        EXPECT_EQ(l, p.expected);
      }
  }
  std::u16string tip2 = u"小组 3";
  // The old tip is wiped first, so no characters of it are left after the new, differently sized
  // text.
  std::fill(std::begin(data.szTip), std::end(data.szTip), 0);
  std::copy(tip2.begin(), tip2.end(), data.szTip);
  // With only NIF_TIP set, NIM_MODIFY changes the tip and nothing else.
  data.uFlags = NIF_TIP;
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
  EXPECT_EQ(icons[0]->Tip(), "小组 3");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  EXPECT_TRUE(fmx_testing::TrayIcons().empty());
  // The icon is already gone, so a second delete must fail.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
  delete form;
}

// The tray menu's shape: two commands with a separator between them.
HMENU TrayMenu() {
  // Ids 1 and 2 are what TrackPopupMenu returns with TPM_RETURNCMD. The separator, with id 0, is
  // not among the offered items.
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 1, u"关于...");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, 2, u"退出");
  return menu;
}

// A menu asked for outside any event of the toolkit (a tray menu posted to the program's
// own window) still opens, at the given point: below it, or above it when bottom-aligned;
// and the keyboard picks from it.
TEST_F(WindowMessageTest, NativeMenuWithoutAnEventOpensAtThePoint) {
  TProbeForm* form = nullptr;
  Application->CreateForm(form);
  HMENU menu = TrayMenu();
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "900", "700"}), 0);
  // Two Downs end on the second command (id 2), one Down on the first (id 1), and Escape closes
  // the menu with 0.
  const struct {
    UINT flags;
    std::vector<std::string> keys;
    BOOL answer;
  } cases[] = {
      {TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, {"Down", "Down", "Return"}, 2},
      {TPM_RETURNCMD | TPM_BOTTOMALIGN, {"Down", "Return"}, 1},
      {TPM_RETURNCMD, {"Down", "Return"}, 1},
      {TPM_RETURNCMD, {"Escape"}, 0},
  };
  for (const auto& c : cases) {
    bool bottom = c.flags & TPM_BOTTOMALIGN;
    SCOPED_TRACE(bottom ? "bottom-aligned" : "top-aligned");
    Shot shot;
    // TrackPopupMenu runs its own loop on this thread, so a second thread watches the screen and
    // presses the keys.
    std::thread user([&] {
      // The menu is drawn on the screen's black: light pixels just above or just below
      // the point, on its side only.
      for (int i = 0; i < 50; ++i) {
        shot = RootScreenshot();
        // Up to 50 screenshots, 100 ms apart, until the pixel 10 above the point (bottom-aligned)
        // or 10 below it (top-aligned) is no longer black.
        if (shot.At(310, bottom ? 290 : 310) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::vector<std::string> args = {"xdotool"};
      for (const std::string& k : c.keys) args.insert(args.end(), {"key", k, "sleep", "0.1"});
      // The keys are sent even when no menu was seen; the pixel checks after the join then fail.
      RunTool(args);
    });
    EXPECT_EQ(TrackPopupMenu(menu, c.flags, 300, 300, 0, FormToHWND(form), nullptr), c.answer);
    user.join();
    // Only the expected side of the point is light. Pixels on the other side, and to the left of
    // x=300, stay black, because the menu extends right from the point.
    EXPECT_NE(shot.At(310, bottom ? 290 : 310), 0u);
    EXPECT_EQ(shot.At(310, bottom ? 310 : 290), 0u);
    EXPECT_EQ(shot.At(290, bottom ? 290 : 310), 0u);
  }
  DestroyMenu(menu);
  delete form;
}

TEST_F(WindowMessageTest, NativeMenuAnswersTheChosenCommandOrPostsIt) {
  TProbeForm* form = nullptr;
  Application->CreateForm(form);
  HMENU menu = TrayMenu();
  struct Case {
    int pick;
    UINT flags;
    BOOL answer;
    WPARAM posted;  // WM_COMMAND's wParam, 0 for none
  };
  // Index 1 gives id 2 and index 0 gives id 1; -1 gives 0. Without TPM_RETURNCMD the call returns
  // TRUE and instead posts WM_COMMAND with the chosen id as wParam.
  const Case cases[] = {
      {1, TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, 2, 0},
      {0, TPM_RETURNCMD, 1, 0},
      {-1, TPM_RETURNCMD, 0, 0},
      {1, TPM_RIGHTBUTTON, TRUE, 2},
  };
  for (auto& c : cases) {
    std::vector<std::string> offered;
    // The hook stands in for the on-screen menu: it receives the item labels and returns the index
    // to pick, with -1 for none.
    fmx_testing::SetMenuHook([&](const std::vector<std::string>& items) {
      offered = items;
      return c.pick;
    });
    form->messages.clear();
    EXPECT_EQ(TrackPopupMenu(menu, c.flags, 5, 5, 0, FormToHWND(form), nullptr), c.answer) << c.pick;
    EXPECT_EQ(offered, (std::vector<std::string>{"关于...", "退出"}));
    if (c.posted) {
      auto posted = [&] {
        for (auto& [msg, w, l] : form->messages)
          if (msg == WM_COMMAND && w == c.posted) return true;
        return false;
      };
      EXPECT_TRUE(PumpUntil(posted));
    }
  }
  // The hook is removed so that later menus are real again.
  fmx_testing::SetMenuHook(nullptr);
  DestroyMenu(menu);
  delete form;
}

TEST_F(WindowMessageTest, ThreadTimersRunUntilKilled) {
  TProbeForm* form = nullptr;
  Application->CreateForm(form);
  // Static because a lambda converted to TIMERPROC cannot capture; cleared because a static
  // outlives earlier runs.
  static std::vector<UINT_PTR> ticks;
  ticks.clear();
  // Thread timers arrive with a null window; anything else is ignored.
  TIMERPROC proc = [](HWND hwnd, UINT msg, UINT_PTR id, DWORD) {
    if (!hwnd && msg == WM_TIMER) ticks.push_back(id);
  };
  // With no window and id 0, SetTimer picks the id, so a and b must differ.
  UINT_PTR a = SetTimer(nullptr, 0, 20, proc);
  UINT_PTR b = SetTimer(nullptr, 0, 30, proc);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  auto count = [&](UINT_PTR id) { return std::count(ticks.begin(), ticks.end(), id); };
  ASSERT_TRUE(PumpUntil([&] { return count(a) >= 3 && count(b) >= 2; }));
  EXPECT_TRUE(KillTimer(nullptr, a));
  // The id is already freed, so a second kill fails.
  EXPECT_FALSE(KillTimer(nullptr, a));
  auto before = count(a);
  // b keeps ticking while a's count must stay frozen, which shows the kill took effect.
  ASSERT_TRUE(PumpUntil([&] { return count(b) >= 6; }));
  EXPECT_EQ(count(a), before);
  KillTimer(nullptr, b);

  // A timer of a window without a routine reaches the window procedure.
  HWND hwnd = FormToHWND(form);
  // Given a window, SetTimer returns nonzero (1 is expected), and WM_TIMER reaches the window
  // procedure with id 7 in wParam.
  ASSERT_EQ(SetTimer(hwnd, 7, 20, nullptr), 1u);
  auto got = [&] {
    for (auto& [msg, w, l] : form->messages)
      if (msg == WM_TIMER && w == 7) return true;
    return false;
  };
  EXPECT_TRUE(PumpUntil(got));
  EXPECT_TRUE(KillTimer(hwnd, 7));
  delete form;
}

TEST_F(WindowMessageTest, ClipboardCallsPutAnsiTextWhereXclipReadsIt) {
  const std::string text = "https://lumora.example/下载";
  ASSERT_TRUE(OpenClipboard(nullptr));
  // The clipboard has one opener at a time, so a second open fails while it is held.
  EXPECT_FALSE(OpenClipboard(nullptr));  // one opener at a time
  ASSERT_TRUE(EmptyClipboard());
  // One extra byte holds the terminator. Moveable memory must be locked to get a pointer for the
  // copy.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  ASSERT_NE(memory, nullptr);
  std::memcpy(GlobalLock(memory), text.c_str(), text.size() + 1);
  GlobalUnlock(memory);
  ASSERT_NE(SetClipboardData(CF_TEXT, memory), nullptr);
  ASSERT_TRUE(CloseClipboard());
  std::string out;
  // Pumping lets this process answer xclip's request for the clipboard contents while xclip runs.
  ASSERT_EQ(RunToolPumping({"xclip", "-o", "-selection", "clipboard"}, "", &out), 0);
  EXPECT_EQ(out, text);

  ASSERT_TRUE(OpenClipboard(nullptr));
  // Only CF_TEXT was set, so the wide text comes from converting it; the bytes are treated as
  // UTF-8.
  HANDLE wide = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(wide))), Utf8ToUtf16(text));
  EXPECT_TRUE(CloseClipboard());
}

TEST_F(WindowMessageTest, ScreenMetricsAndMessageBoxes) {
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
  DEVMODEW mode{};
  ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1920u);
  EXPECT_EQ(mode.dmPelsHeight, 1080u);
  EXPECT_EQ(GetDpiForWindow(nullptr), 96u);

  // The recorder answers message boxes from its script (IDYES here) and records each call's kind,
  // text, title and type.
  fmx_testing::DialogRecorder recorder;
  recorder.Script(IDYES);
  EXPECT_EQ(MessageBoxW(nullptr, u"您已经启动了本程序!", u"提醒：禁止多次运行。", MB_YESNO | MB_ICONWARNING), IDYES);
  auto calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Kind, "box");
  EXPECT_EQ(calls[0].Text, "您已经启动了本程序!");
  EXPECT_EQ(calls[0].Title, "提醒：禁止多次运行。");
  EXPECT_EQ(calls[0].Type, int(MB_YESNO | MB_ICONWARNING));
}

}  // namespace
