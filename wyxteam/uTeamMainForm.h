// The overlay: the group client's main form. A transparent, borderless, always-on-top
// window over the whole screen that shows only the draggable group tag ("小组 %d"). Its
// window owns the tray icon with the native menu ("关于...", "退出"), receives
// WM_TEAM_PAGE from the page bridge, starts Zenfa 100 ms after it is made and ends that
// Zenfa when it closes. Other programs find it by class "FMTTeamMainForm" and title
// "TeamMainForm".
//
// Threads: the UI thread only; the start-up thread only waits 100 ms and hands the check
// for Zenfa back to the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "common/ZenfaInterface.h"
#include "fmx/controls.h"
#include "fmx/forms.h"
#include "fmx/menus.h"
#include "fmx/platform_win.h"
#include "fmx/winui.h"

// The tray icon's callback message.
inline constexpr UINT WM_TRAY_ICON = WM_USER + 1;
// Posted to the overlay itself: show the tray menu.
inline constexpr UINT WM_TRAY_MENU = WM_APP + 101;

// The tag's distance from the right edge of the overlay: the tag stays top right whatever
// the screen's width (a 640-pixel design placing it at x 248).
inline constexpr float kTagRightMargin = 212;

class TTeamMainForm : public TForm {
 public:
  explicit TTeamMainForm(TComponent* AOwner);
  ~TTeamMainForm() override;

  void CreateHandle() override;
  void DestroyHandle() override;
  // Every message of the window. Exceptions inside are swallowed; the answer is then 0.
  virtual void WndProc(TMessage& Message);

  void AddTrayIcon();
  // Starts "Zenfa.exe" from the program's folder and keeps its process handle; shows an
  // error and answers false when it is missing or does not start (no retry).
  bool RunLiveExe();

  void FormShow(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void AboutMiClick(TObject* Sender);
  void ExitMiClick(TObject* Sender);
  void TagBkgMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
  void TagBkgMouseMove(TObject* Sender, TShiftState Shift, float X, float Y);
  void TagBkgMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);

  TRectangle* TagBkg;
  TLabel* TagNum;
  TPopupMenu* TrayMenu;
  TMenuItem* AboutMi;
  TMenuItem* ExitMi;

 private:
  NOTIFYICONDATAW FTrayIcon{};
  WNDPROC FOldWndPrc = nullptr;
  WNDPROC FFormStub = nullptr;
  HICON FSmallIcon = nullptr;
  std::thread FStarter;
};

extern TTeamMainForm* TeamMainForm;

// Set by the tray menu's "退出": the main browser window's close then ends the program
// instead of hiding it.
extern bool AppExiting;
// The page's application status (WM_TEAM_PAGE, wParam 0).
extern int32_t PageAppStatus;
