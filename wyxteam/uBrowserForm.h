// The browser window of the group client: a borderless window with its own caption bar
// around an embedded browser. The main window (made at start-up, hidden) loads the
// group's page "mulit/mulit.html" with the station's identity in the query and hides at
// the page's load end; the page, WM_TEAM_PAGE and the tray icon show and hide it.
// Secondary windows load an address of their own and show an error page when it fails.
//
// Closing is two steps: the browser is closed first, the window afterwards. Without the
// exit flag the main window only hides; with it the browser closes, then the overlay,
// which ends the program.
//
// Threads: the UI thread; the page-load thread only waits and hands LoadURL over.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "cef/uFMXChromium.h"
#include "fmx/dialogs.h"
#include "fmx/forms.h"

class TSysConfig;

class TBrowserForm : public TForm {
 public:
  // The main browser window.
  explicit TBrowserForm(TComponent* AOwner);
  // A secondary window that will load AUrl.
  TBrowserForm(TComponent* AOwner, const std::string& AUrl);
  ~TBrowserForm() override;

  // Loads AUrl in the browser when there is one; otherwise keeps it as the address the
  // browser is made with.
  void LoadURL(const std::string& AUrl);
  const std::string& Url() const { return FUrl; }
  bool IsMain() const { return FIsMain; }
  // Whether the embedded browser exists.
  bool BrowserCreated() const { return FMXChromium1->Initialized(); }
  // Runs onLiveStatusChange(Type_, Code, Msg) in the page; Msg goes as a script string.
  void LiveStatusResult(int Type_, int Code, const std::string& Msg);
  // The script LiveStatusResult runs.
  static std::string LiveStatusScript(int Type_, int Code, const std::string& Msg);

  void FormCreate(TObject* Sender);
  void TitleRectPaint(TObject* Sender, TCanvas* Canvas, const TRectF& ARect);
  void FormShow(TObject* Sender);
  void FormResize(TObject* Sender);
  void FormCloseQuery(TObject* Sender, bool& CanClose);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void Timer1Timer(TObject* Sender);

  TRectangle* BkgRect;
  TLayout* ClientLayout;
  TRectangle* TitleRect;
  TLayout* CloseLayout;
  TLayout* MaxLayout;
  TLayout* MinLayout;
  TProgressBar* LoadingBar;
  TProgressBar* DownloadPb;
  TLayout* BrowserLay;
  TSaveDialog* DownloadSaveDialog;
  TFMXChromium* FMXChromium1;
  TTimer* Timer1;

 private:
  void Design();
  void CreateWindowParent();
  void FreeWindowParent();
  void ResizeWindowParent();
  void StartPageLoad();

  void FMXChromium1LoadStart(TObject* Sender, const ICefFramePtr& frame);
  void FMXChromium1LoadingProgressChange(TObject* Sender, double progress);
  void FMXChromium1LoadEnd(TObject* Sender, const ICefFramePtr& frame, int httpStatusCode);
  void FMXChromium1LoadError(TObject* Sender, const ICefFramePtr& frame, int errorCode, const std::string& errorText,
                             const std::string& failedUrl);
  void FMXChromium1TitleChange(TObject* Sender, const std::string& title);
  void FMXChromium1AfterCreated(TObject* Sender);
  void FMXChromium1Close(TObject* Sender, TCefCloseBrowserAction& aAction);
  void FMXChromium1BeforeClose(TObject* Sender);
  void FMXChromium1BeforeDownload(TObject* Sender, const ICefDownloadItem& item, const std::string& suggestedName,
                                  ICefBeforeDownloadCallback& callback);
  void FMXChromium1DownloadUpdated(TObject* Sender, const ICefDownloadItem& item);
  void FMXChromium1ContextMenuCommand(TObject* Sender, const ICefFramePtr& frame, int commandId, int x, int y);

  // The caption buttons: the pressed and the hovered one (0 for none, else its Tag), and
  // their layouts in Tag order (Close, Max, Min).
  int32_t SelectIdx = 0;
  int32_t OverIdx = 0;
  TLayout* SysLayouts[3] = {};
  bool FIsMain = false;
  bool FCanClose = false;   // the browser is gone: the form may close
  bool FClosing = false;    // closing has begun
  bool FExitDone = false;   // the overlay has been closed once
  std::string FUrl;
  TFMXWindowParent* FMXWindowParent = nullptr;
  // Lives as long as the form; set when it goes, so queued work of the form is dropped.
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  std::thread FPageLoadThread;
  std::atomic<bool> FStopPageLoad{false};
};

// The main browser window; null before start-up makes it and after it is freed.
extern TBrowserForm* BrowserForm;

// The per-machine device code (/etc/machine-id, at most 64 characters) and the page
// address of the main window, set when the main window is made.
extern std::string DeviceCode;
extern std::string PageUrl;
// Set once a load has ended in the main window; ends the page-load thread's requests.
extern std::atomic<bool> PageLoaded;

// The run-time library's URL encoding: ! $ ' ( ) * - . 0-9 @ A-Z _ a-z kept, a space as
// "+", every other byte (UTF-8 for characters from 128 up) as "%" and two upper-case
// hexadecimal digits.
std::string UrlEncode(const std::string& Text);
// AppDir + "mulit/mulit.html?host=..&roomId=..&screenCode=..&seq=..&ip=..&eigen=..".
std::string BuildPageUrl(const std::string& AppDir, const TSysConfig& Config, const std::string& Code);
// /etc/machine-id's first line, cut to 64 characters ("" when it cannot be read).
std::string ReadDeviceCode(const std::string& File = "/etc/machine-id");
// Whether an address names the host itself (any port, either scheme).
bool UrlOnHost(const std::string& Url, const std::string& Host);
// A file that must never be opened for the user: executable bits, an ELF or a script header.
bool IsExecutableFile(const std::string& Path);
