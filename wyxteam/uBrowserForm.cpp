#include "wyxteam/uBrowserForm.h"

#include "fmx/classes.h"
#include "wyxteam/Utils.h"
#include "wyxteam/uMainDm.h"
#include "wyxteam/uTeamMainForm.h"

TBrowserForm* BrowserForm = nullptr;

TBrowserForm::TBrowserForm(TComponent* AOwner, const std::string& AUrl) : TForm(AOwner), FUrl(AUrl) { Design(); }

TBrowserForm::TBrowserForm(TComponent* AOwner) : TBrowserForm(AOwner, std::string()) { FIsMain = true; }

void TBrowserForm::Design() {
  SetBorderStyle(TFmxFormBorderStyle::None);
  SetCaption("Initializing browser. Please wait...");
  Position = TFormPosition::ScreenCenter;
  SetBounds(Left(), Top(), 1136, 708);
  OnShow = [this](TObject* s) { FormShow(s); };
  OnCloseQuery = [this](TObject* s, bool& c) { FormCloseQuery(s, c); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  FormCreate(this);
}

void TBrowserForm::FormCreate(TObject*) {
  FCanClose = false;
  FClosing = false;
  SetAppWindow(this);
}

void TBrowserForm::LoadURL(const std::string& AUrl) { FUrl = AUrl; }

void TBrowserForm::FormShow(TObject*) {
  if (FIsMain) SetBounds(0, 0, Width(), Height());
  if (FClosing) {
    FClosing = false;
    FCanClose = false;
  }
  SetAppWindow(this);
  if (!FIsMain || FLoadTried) return;
  // The first show makes the browser and loads the page; the page then hides the window
  // at its load end. Without a browser engine the load fails, and a failed load hides the
  // main window: the page shows it again through WM_TEAM_PAGE or the tray icon.
  FLoadTried = true;
  Log("浏览器未接入：页面未加载\\n");
  TThread::ForceQueue(nullptr, [this] {
    if (BrowserForm == this) Hide();
  });
}

void TBrowserForm::FormCloseQuery(TObject*, bool& CanClose) {
  if (FIsMain && !AppExiting) {
    // Closing the main window without the exit flag only hides it.
    CanClose = false;
    Hide();
    return;
  }
  // No browser to close first: the window may go at once.
  FClosing = true;
  FCanClose = true;
  CanClose = true;
}

void TBrowserForm::FormClose(TObject*, TCloseAction& Action) {
  Action = TCloseAction::caHide;
  if (FIsMain && AppExiting && !FExitDone) {
    FExitDone = true;
    Log("退出：浏览器窗口已关闭\\n");
    if (TeamMainForm) TeamMainForm->Close();
  }
}
