/*
 * Runs the group client's overlay window. The constructor lays out the tag and queues a one-off
 * check that starts Zenfa. CreateHandle subclasses the native window so WndProc sees tray, menu
 * and page messages before the forms layer does. The tag is dragged by three mouse handlers that
 * share file-level drag state. Closing the form ends only a Zenfa this overlay started, kept in
 * LiveProcess. TeamMainForm points at the live form and is cleared in the destructor, which the
 * queued check relies on.
 */
#include "wyxteam/uTeamMainForm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "fmx/classes.h"
#include "fmx/dialogs.h"
#include "fmx/sysutils.h"
#include "win32/windows.h"
#include "wyxteam/Utils.h"
#include "wyxteam/uAboutForm.h"
#include "wyxteam/uBrowserForm.h"
#include "wyxteam/uMainDm.h"
#include "wyxteam/uSysConfig.h"
#include "wyxteam/uZnDisplay.h"

TTeamMainForm* TeamMainForm = nullptr;
bool AppExiting = false;
int32_t PageAppStatus = 0;

namespace {

// The Zenfa this overlay started, ended when the overlay closes; null when none was
// started (a Zenfa that was already running is never ended).
HANDLE LiveProcess = nullptr;

// The tag being dragged and the press point in it.
TControl* DragControl = nullptr;
TPointF DragPoint;

// The menu items of the native tray menu.
constexpr UINT_PTR kMenuAbout = 1, kMenuExit = 2;

// The overlay is designed on a 640-pixel-wide form; the tag keeps its right margin.
constexpr float kDesignWidth = 640;

}  // namespace

TTeamMainForm::TTeamMainForm(TComponent* AOwner) : TForm(AOwner) {
  TeamMainForm = this;
  SetBorderStyle(TFmxFormBorderStyle::None);
  SetCaption("TeamMainForm");  // the window class and title other programs look for
  SetTransparency(true);
  SetFormStyle(TFormStyle::StayOnTop);
  SetShowInTaskbar(false);
  SetBounds(0, 0, int32_t(kDesignWidth), 480);

  TagBkg = new TRectangle(this);
  TagBkg->SetParent(this);
  // On the design width the tag's left edge is 640 - 212 - 180 = 248; anchored top right, it keeps
  // the 212-pixel margin once the form is maximized.
  TagBkg->SetBounds(kDesignWidth - kTagRightMargin - 180, 28, 180, 54);
  TagBkg->SetAnchors(akTop | akRight);
  TagBkg->Fill.Color = 0xAD0C2A5C;
  TagBkg->Stroke.Kind = TBrushKind::None;
  TagBkg->XRadius = TagBkg->YRadius = 27;
  TagBkg->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) {
    TagBkgMouseDown(s, b, sh, x, y);
  };
  TagBkg->OnMouseMove = [this](TObject* s, TShiftState sh, float x, float y) { TagBkgMouseMove(s, sh, x, y); };
  TagBkg->OnMouseUp = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) {
    TagBkgMouseUp(s, b, sh, x, y);
  };

  TagNum = new TLabel(this);
  TagNum->SetParent(this);
  TagNum->SetBounds(TagBkg->X() + 24, 32, 137, 43);
  TagNum->SetAnchors(akTop | akRight);
  TagNum->TextSettings.Font.Size = 32;
  TagNum->TextSettings.FontColor = TAlphaColors::White;
  TagNum->TextSettings.HorzAlign = TTextAlign::Center;
  TagNum->HitTest = false;  // presses go to the tag behind it

  TrayMenu = new TPopupMenu(this);
  AboutMi = new TMenuItem(this);
  AboutMi->Text = "关于...";
  AboutMi->OnClick = [this](TObject* s) { AboutMiClick(s); };
  ExitMi = new TMenuItem(this);
  ExitMi->Text = "退出";
  ExitMi->OnClick = [this](TObject* s) { ExitMiClick(s); };
  TrayMenu->AddItem(AboutMi);
  TrayMenu->AddItem(ExitMi);

  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  SetWindowState(TWindowState::wsMaximized);

  // Zenfa is looked for once the overlay is up, so a Zenfa started by a companion a
  // moment earlier is found rather than started twice.
  FStarter = std::thread([] {
    // The thread only sleeps and hands the check to the UI thread through ForceQueue. The queued
    // call may run after the form is gone, and then finds TeamMainForm cleared by the destructor.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TThread::ForceQueue(nullptr, [] {
      if (!TeamMainForm) return;
      if (FindWindowW(kZenfaWindowClass, nullptr)) {
        Log("Zenfa 已在运行\\n");
        return;
      }
      TeamMainForm->RunLiveExe();
    });
  });
}

TTeamMainForm::~TTeamMainForm() {
  // Joined first so the start-up thread never outlives the form; then the tray icon and icon
  // handle go, and DestroyHandle undoes the subclassing.
  if (FStarter.joinable()) FStarter.join();
  Shell_NotifyIconW(NIM_DELETE, &FTrayIcon);
  if (FSmallIcon) DestroyIcon(FSmallIcon);
  if (HandleAllocated()) DestroyHandle();
  if (TeamMainForm == this) TeamMainForm = nullptr;
}

void TTeamMainForm::CreateHandle() {
  TForm::CreateHandle();
  HWND hwnd = FormToHWND(this);
  // Skips when no native window exists yet or this handle is already subclassed; DestroyHandle
  // clears FFormStub, so a recreated handle is subclassed again.
  if (!hwnd || FFormStub) return;
  FFormStub = MakeObjectInstance([this](TMessage& m) { WndProc(m); });
  // SetWindowLongPtrW returns the previous procedure, which is kept so WndProc can pass unhandled
  // messages on and DestroyHandle can put it back.
  FOldWndPrc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FFormStub)));
  // No taskbar button: the forms layer makes a tool window of a form without one.
  SetShowInTaskbar(false);
  AddTrayIcon();
}

void TTeamMainForm::DestroyHandle() {
  if (FFormStub) {
    if (HWND hwnd = FormToHWND(this)) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FOldWndPrc));
    FreeObjectInstance(FFormStub);
    FFormStub = nullptr;
    FOldWndPrc = nullptr;
  }
  TForm::DestroyHandle();
}

void TTeamMainForm::AddTrayIcon() {
  // Removes the icon of an earlier handle before adding again, so a recreated window does not
  // leave a second icon behind.
  Shell_NotifyIconW(NIM_DELETE, &FTrayIcon);
  // Zeroing the structure leaves szTip null-terminated after the copy below, which writes only the
  // six characters.
  FTrayIcon = NOTIFYICONDATAW{};
  FTrayIcon.cbSize = sizeof FTrayIcon;
  FTrayIcon.hWnd = FormToHWND(this);
  FTrayIcon.uID = 1;
  FTrayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  FTrayIcon.uCallbackMessage = WM_TRAY_ICON;
  if (!FSmallIcon) FSmallIcon = LoadIconW(nullptr, u"MAINICON");
  FTrayIcon.hIcon = FSmallIcon;
  const std::u16string tip = u"Lumora";
  std::copy(tip.begin(), tip.end(), FTrayIcon.szTip);
  Shell_NotifyIconW(NIM_ADD, &FTrayIcon);
}

void TTeamMainForm::WndProc(TMessage& Message) {
  HWND hwnd = FormToHWND(this);
  try {
    switch (Message.Msg) {
      case WM_TRAY_ICON:
        // Left click or double click brings the browser window back. Right click only posts
        // WM_TRAY_MENU, so the menu opens after this callback has returned.
        if (Message.LParam == WM_LBUTTONDOWN || Message.LParam == WM_LBUTTONDBLCLK) {
          if (BrowserForm) {
            BrowserForm->Show();
            BrowserForm->BringToFront();
          }
        } else if (Message.LParam == WM_RBUTTONDOWN) {
          SetForegroundWindow(hwnd);
          PostMessageW(hwnd, WM_TRAY_MENU, 0, 0);
        }
        return;
      case WM_TRAY_MENU: {
        HMENU menu = CreatePopupMenu();
        struct MenuGuard {
          HMENU m;
          ~MenuGuard() { DestroyMenu(m); }
        } guard{menu};
        AppendMenuW(menu, MF_STRING, kMenuAbout, u"关于...");
        AppendMenuW(menu, MF_STRING, kMenuExit, u"退出");
        POINT cursor{};
        if (!GetCursorPos(&cursor)) return;
        // The window must be in the foreground for the menu to close when the user clicks
        // elsewhere, and the WM_NULL posted afterwards lets it close cleanly. TPM_RETURNCMD makes
        // TrackPopupMenu return the chosen item, or 0 when none is chosen.
        SetForegroundWindow(hwnd);
        UINT_PTR command = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y,
                                          0, hwnd, nullptr);
        PostMessageW(hwnd, WM_NULL, 0, 0);
        if (command == kMenuAbout) AboutMiClick(this);
        if (command == kMenuExit) ExitMiClick(this);
        return;
      }
      case WM_TEAM_PAGE:
        // wParam selects the action. App status stores lParam and sets no answer. Browser shows
        // the window when lParam is 1, hides it for any other value, and answers 1.
        if (Message.WParam == TEAM_PAGE_APP_STATUS) {
          PageAppStatus = int32_t(Message.LParam);
        } else if (Message.WParam == TEAM_PAGE_BROWSER) {
          if (BrowserForm) BrowserForm->SetVisible(Message.LParam == 1);
          Message.Result = 1;
        }
        return;
      default:
        Message.Result = CallWindowProcW(FOldWndPrc, hwnd, Message.Msg, Message.WParam, Message.LParam);
    }
  } catch (...) {
    Message.Result = 0;
  }
}

bool TTeamMainForm::RunLiveExe() {
  std::string dir = GetAppDir();
  std::string path = dir + "Zenfa.exe";
  if (FileExists(path)) {
    std::u16string file = u"Zenfa.exe", folder = Utf8ToUtf16(dir);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS makes ShellExecuteExW return the process handle, which stays open in
    // LiveProcess until FormClose.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file.c_str();
    // Zenfa is started by name with the program's folder as working directory; the full path
    // serves only the existence check and the log.
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOW;
    if (ShellExecuteExW(&info) && info.hProcess) {
      LiveProcess = info.hProcess;
      Log("Zenfa 已启动 pid=%u\\n", unsigned(GetProcessId(LiveProcess)));
      return true;
    }
  }
  Log("Zenfa 未能启动：%s\\n", path.c_str());
  MessageDlg("没有找到直播&投屏模块，请与技术人员联系！", TMsgDlgType::mtError, mbOK);
  return false;
}

void TTeamMainForm::FormShow(TObject*) {
  if (BrowserForm) {
    try {
      // LogicWorkArea raises std::exception when there is no primary display; the browser then
      // keeps its size but is still shown.
      TZnRect area = TZnDisplay::GetPrimary()->LogicWorkArea();
      BrowserForm->SetBounds(area.Left, area.Top, area.Width(), area.Height());
    } catch (const std::exception&) {
      Log("没有主显示器：浏览器窗口保持原来的大小\\n");
    }
    BrowserForm->Show();
  }
  char text[32];
  std::snprintf(text, sizeof text, "小组 %u", SysConfig ? unsigned(SysConfig->FTeamNum) : 0u);
  TagNum->SetText(text);
}

void TTeamMainForm::FormClose(TObject*, TCloseAction&) {
  // Only a Zenfa this overlay started is ended; the close itself goes ahead with Action untouched.
  if (!LiveProcess) return;
  TerminateProcess(LiveProcess, 4);
  // The end is asynchronous; the exit code is known once the process is gone.
  WaitForSingleObject(LiveProcess, 5000);
  DWORD code = 0;
  // If the 5 s pass before the process is gone, GetExitCodeProcess gives the still-active code,
  // and that is the value logged.
  GetExitCodeProcess(LiveProcess, &code);
  Log("Zenfa 已结束，退出码 %u\\n", unsigned(code));
  CloseHandle(LiveProcess);
  LiveProcess = nullptr;
}

void TTeamMainForm::AboutMiClick(TObject*) {
  auto* about = new TAboutForm(Application);
  try {
    TZnRect area = TZnDisplay::GetPrimary()->LogicWorkArea();
    // Centres the dialog on the primary work area: a 1920×1040 area at 0,0 and a 400×300 dialog
    // give 760, 370. Without a primary display the form centres itself on the screen.
    about->SetBounds(area.Left + (area.Width() - about->Width()) / 2, area.Top + (area.Height() - about->Height()) / 2,
                     about->Width(), about->Height());
  } catch (const std::exception&) {
    about->Position = TFormPosition::ScreenCenter;
  }
  about->ShowModal();
}

void TTeamMainForm::ExitMiClick(TObject*) {
  AppExiting = true;
  Log("退出：用户从托盘菜单退出\\n");
  if (BrowserForm) BrowserForm->Close();
}

void TTeamMainForm::TagBkgMouseDown(TObject* Sender, TMouseButton Button, TShiftState, float X, float Y) {
  if (Button != TMouseButton::mbLeft) return;
  DragControl = static_cast<TControl*>(Sender);
  DragPoint = {std::round(X), std::round(Y)};
  DragControl->SetOpacity(0.7f);
}

void TTeamMainForm::TagBkgMouseMove(TObject*, TShiftState Shift, float X, float Y) {
  if (!DragControl || !(Shift & ssLeft)) return;
  // X and Y are relative to the tag, so the move is the difference from the press point: a tag at
  // 248, pressed at 30 and now at 50, moves to 268.
  float x = DragControl->X() + X - DragPoint.X;
  float y = DragControl->Y() + Y - DragPoint.Y;
  // Clamped to the client area: on a 1920-pixel-wide client a 180-pixel tag stops at x 1740, and
  // TagNum follows at its 24, 4 offset.
  x = std::max(0.0f, std::min(x, float(ClientWidth()) - DragControl->Width()));
  y = std::max(0.0f, std::min(y, float(ClientHeight()) - DragControl->Height()));
  DragControl->SetPosition(x, y);
  TagNum->SetPosition(x + 24, y + 4);
}

void TTeamMainForm::TagBkgMouseUp(TObject*, TMouseButton, TShiftState, float, float) {
  if (DragControl) DragControl->SetOpacity(1);
  DragControl = nullptr;
}
