/*
 * Implements the group client's browser window and the helpers behind its page address and
 * downloads. The main window builds its address from the configuration and device code, and a
 * worker thread asks the UI thread to load it until the main frame's load ends. An address given
 * before the browser exists waits in FUrl for FormShow or Timer1's retries. Closing runs
 * CloseQuery, the browser's close, its Close and BeforeClose events, then a second Close that
 * passes. A download from the classroom host ending in "&open=1" goes to an emptied temporary
 * folder and opens unless executable; any other is saved where the user picks and shown in its
 * folder.
 */
#include "wyxteam/uBrowserForm.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cef/uCEFApplication.h"
#include "fmx/classes.h"
#include "win32/windows.h"
#include "wyxteam/Utils.h"
#include "wyxteam/uMainDm.h"
#include "wyxteam/uSysConfig.h"
#include "wyxteam/uTeamMainForm.h"

TBrowserForm* BrowserForm = nullptr;
std::string DeviceCode;
std::string PageUrl;
// Shared with the page-load thread, hence atomic; only the main window's main-frame load end sets
// it.
std::atomic<bool> PageLoaded{false};

namespace {
// The id of the last finished download that was handled: a finish reported twice is
// handled once.
uint32_t LastDownloadId = 0;

// The suffix that, on an address of the classroom host, marks a download to open at once (see
// OpensAtOnce).
constexpr char kOpenSuffix[] = "&open=1";

// The caption buttons' bitmaps, rows Close, Max, Min, Restore by states normal, over and
// select; loaded from the program's resources by the first form and kept for the program.
TBitmap* SysBitmaps[4][3] = {};

void LoadSysBitmaps() {
  // SysBitmaps[0][0] is filled last, so it is set only after the whole table has loaded, and later
  // forms skip the work.
  if (SysBitmaps[0][0]) return;
  static const char* const rows[] = {"SYS_CLOSE", "SYS_MAX", "SYS_MIN", "SYS_RESTORE"};
  static const char* const states[] = {"_NORMAL", "_OVER", "_SELECT"};
  for (int r = 3; r >= 0; --r)  // the first one last: it says all are loaded
    for (int st = 2; st >= 0; --st) {
      auto* b = new TBitmap;
      // Resource names join row and state: row 1 with state 1 gives "SYS_MAX_OVER".
      LoadFromResource(b, std::string(rows[r]) + states[st]);
      SysBitmaps[r][st] = b;
    }
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // A tail longer than s never matches, so a short address gives false.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

// Only a name: a server's suggestion may carry folders ("../x") that must not lead the
// file out of the folder it is saved in.
std::string BaseName(const std::string& name) {
  // Both separators count: "../x" gives "x" and "a\\b" gives "b"; a name ending in a separator
  // leaves "" and becomes "download".
  size_t slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") base = "download";
  return base;
}

// Shows the file in its folder (the desktop's file manager).
void SelectFile(const std::string& path) {
  // Explorer's /select switch opens the folder with the file marked.
  std::u16string params = W("/select, " + path);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = u"open";
  info.lpFile = u"Explorer.exe";
  info.lpParameters = params.c_str();
  info.nShow = 10;
  ShellExecuteExW(&info);
}
}  // namespace

std::string UrlEncode(const std::string& Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a UTF-8 character is encoded byte by byte: "a b/é" gives "a+b%2F%C3%A9".
  for (unsigned char c : Text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '$' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '@' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble, then the low one: 0x2F gives "2" then "F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string BuildPageUrl(const std::string& AppDir, const TSysConfig& Config, const std::string& Code) {
  // Host, screen code, IP and eigen (the same code again) are encoded; roomId and seq are numbers
  // and go in as plain digits.
  return AppDir + "mulit/mulit.html?host=" + UrlEncode(Config.FHost) + "&roomId=" + std::to_string(Config.FRoomId) +
         "&screenCode=" + UrlEncode(Code) + "&seq=" + std::to_string(Config.FTeamNum) +
         "&ip=" + UrlEncode(Config.LocalIp) + "&eigen=" + UrlEncode(Code);
}

std::string ReadDeviceCode(const std::string& File) {
  std::ifstream in(File);
  std::string line;
  // A file that cannot be opened leaves the line empty, so the result is "".
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // substr(0, 64) takes the whole line when it is shorter.
  return line.substr(0, 64);
}

bool UrlOnHost(const std::string& Url, const std::string& Host) {
  size_t scheme = Url.find("://");
  // An empty host or an address without "://" never matches.
  if (Host.empty() || scheme == std::string::npos) return false;
  std::string s = Url.substr(0, scheme);
  if (s != "http" && s != "https") return false;
  std::string authority = Url.substr(scheme + 3, Url.find_first_of("/?#", scheme + 3) - (scheme + 3));
  // The last @ ends any user part, so "u@h:8080" becomes "h:8080", and the port cut below leaves
  // "h".
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  // A bracketed IPv6 literal keeps its brackets and loses its port, so Host must be written with
  // brackets to match.
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host.erase(colon);
  }
  // The comparison is exact: a different case or a subdomain does not match.
  return host == Host;
}

bool IsExecutableFile(const std::string& Path) {
  struct stat st;
  // A path that stat cannot read counts as not executable.
  if (stat(Path.c_str(), &st) != 0) return false;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  char head[4] = {};
  std::ifstream(Path, std::ios::binary).read(head, 4);
  // A file shorter than 4 bytes leaves zeros in head and fails both tests.
  return (head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') || (head[0] == '#' && head[1] == '!');
}

// ---- the form -------------------------------------------------------------------------

TBrowserForm::TBrowserForm(TComponent* AOwner, const std::string& AUrl) : TForm(AOwner), FUrl(AUrl) {
  // Design makes the layouts, so SysLayouts can be filled only after it.
  Design();
  // The index is Tag - 1, which TitleRectPaint relies on.
  SysLayouts[0] = CloseLayout;
  SysLayouts[1] = MaxLayout;
  SysLayouts[2] = MinLayout;
  LoadSysBitmaps();
}

TBrowserForm::TBrowserForm(TComponent* AOwner) : TBrowserForm(AOwner, std::string()) {
  // Set after the delegated constructor, so Design and FormCreate ran with FIsMain still false.
  FIsMain = true;
  // Without a configuration no address is built and no load thread starts, so PageUrl stays empty.
  if (SysConfig) {
    DeviceCode = ReadDeviceCode();
    PageUrl = BuildPageUrl(GetAppDir(), *SysConfig, DeviceCode);
    StartPageLoad();
  }
}

TBrowserForm::~TBrowserForm() {
  // The thread reads this form's stop flag, so it is stopped and joined before the members go.
  FStopPageLoad = true;
  if (FPageLoadThread.joinable()) FPageLoadThread.join();
  *FAlive = false;
}

void TBrowserForm::Design() {
  SetBorderStyle(TFmxFormBorderStyle::None);
  SetCaption("Initializing browser. Please wait...");
  Position = TFormPosition::ScreenCenter;
  SetBounds(Left(), Top(), 1136, 708);

  BkgRect = new TRectangle(this);
  BkgRect->SetParent(this);
  BkgRect->SetAlign(TAlignLayout::Client);
  BkgRect->Margins = {5, 5, 5, 5};
  BkgRect->Stroke.Color = 0xFFDDDDDD;
  ClientLayout = new TLayout(this);
  ClientLayout->SetParent(BkgRect);
  ClientLayout->SetAlign(TAlignLayout::Client);
  TitleRect = new TRectangle(this);
  TitleRect->SetParent(ClientLayout);
  TitleRect->SetAlign(TAlignLayout::Top);
  TitleRect->SetHeight(30);
  TitleRect->Stroke.Kind = TBrushKind::None;
  // Pressing the bar starts dragging the borderless window.
  TitleRect->OnMouseDown = [this](TObject*, TMouseButton, TShiftState, float, float) { StartWindowDrag(); };
  // The caption buttons are 40×30 layouts anchored top right, so they keep their place at the
  // right edge on resize; Tag is 1 for Close, 2 for Max and 3 for Min.
  auto captionButton = [this](float x, int tag) {
    auto* l = new TLayout(this);
    l->SetParent(TitleRect);
    l->SetBounds(x, 0, 40, 30);
    l->SetAnchors(akTop | akRight);
    l->Tag = tag;
    return l;
  };
  CloseLayout = captionButton(1086, 1);
  MaxLayout = captionButton(1048, 2);
  MinLayout = captionButton(1008, 3);
  // The minimize button exists but is hidden, so TitleRectPaint skips it.
  MinLayout->SetVisible(false);
  CloseLayout->OnClick = [this](TObject*) { Close(); };
  MaxLayout->OnClick = [this](TObject*) {
    SetWindowState(WindowState() == TWindowState::wsMaximized ? TWindowState::wsNormal : TWindowState::wsMaximized);
    TitleRect->Repaint();  // the middle button follows the state
  };
  MinLayout->OnClick = [this](TObject*) { SetWindowState(TWindowState::wsMinimized); };
  // Pressed and hovered buttons are drawn in their states; the three share the handlers.
  for (TLayout* l : {CloseLayout, MaxLayout, MinLayout}) {
    l->OnMouseDown = [this, l](TObject*, TMouseButton, TShiftState, float, float) {
      SelectIdx = l->Tag;
      TitleRect->Repaint();
    };
    l->OnMouseUp = [this](TObject*, TMouseButton, TShiftState, float, float) {
      SelectIdx = 0;
      TitleRect->Repaint();
    };
    l->OnMouseEnter = [this, l](TObject*) {
      OverIdx = l->Tag;
      TitleRect->Repaint();
    };
    l->OnMouseLeave = [this](TObject*) {
      OverIdx = 0;
      TitleRect->Repaint();
    };
  }
  TitleRect->OnPaint = [this](TObject* s, TCanvas* c, const TRectF& r) { TitleRectPaint(s, c, r); };
  LoadingBar = new TProgressBar(this);
  LoadingBar->SetParent(TitleRect);
  LoadingBar->SetAlign(TAlignLayout::Bottom);
  LoadingBar->SetHeight(4);
  LoadingBar->SetVisible(false);
  DownloadPb = new TProgressBar(this);
  DownloadPb->SetParent(ClientLayout);
  DownloadPb->SetAlign(TAlignLayout::Bottom);
  DownloadPb->SetHeight(4);
  DownloadPb->SetVisible(false);
  BrowserLay = new TLayout(this);
  BrowserLay->SetParent(ClientLayout);
  BrowserLay->SetAlign(TAlignLayout::Client);
  DownloadSaveDialog = new TSaveDialog(this);

  FMXChromium1 = new TFMXChromium(this);
  FMXChromium1->OnLoadStart = [this](TObject* s, const ICefFramePtr& f) { FMXChromium1LoadStart(s, f); };
  FMXChromium1->OnLoadingProgressChange = [this](TObject* s, double p) { FMXChromium1LoadingProgressChange(s, p); };
  FMXChromium1->OnLoadEnd = [this](TObject* s, const ICefFramePtr& f, int c) { FMXChromium1LoadEnd(s, f, c); };
  FMXChromium1->OnLoadError = [this](TObject* s, const ICefFramePtr& f, int code, const std::string& text,
                                     const std::string& url) { FMXChromium1LoadError(s, f, code, text, url); };
  FMXChromium1->OnTitleChange = [this](TObject* s, const std::string& t) { FMXChromium1TitleChange(s, t); };
  FMXChromium1->OnAfterCreated = [this](TObject* s) { FMXChromium1AfterCreated(s); };
  FMXChromium1->OnClose = [this](TObject* s, TCefCloseBrowserAction& a) { FMXChromium1Close(s, a); };
  FMXChromium1->OnBeforeClose = [this](TObject* s) { FMXChromium1BeforeClose(s); };
  FMXChromium1->OnBeforeDownload = [this](TObject* s, const ICefDownloadItem& i, const std::string& n,
                                          ICefBeforeDownloadCallback& cb) { FMXChromium1BeforeDownload(s, i, n, cb); };
  FMXChromium1->OnDownloadUpdated = [this](TObject* s, const ICefDownloadItem& i) { FMXChromium1DownloadUpdated(s, i); };
  FMXChromium1->OnContextMenuCommand = [this](TObject* s, const ICefFramePtr& f, int id, int x, int y) {
    FMXChromium1ContextMenuCommand(s, f, id, x, y);
  };

  Timer1 = new TTimer(this);
  Timer1->SetInterval(300);
  // Off until CreateBrowser fails; after that it retries every 300 ms.
  Timer1->SetEnabled(false);
  Timer1->OnTimer = [this](TObject* s) { Timer1Timer(s); };

  OnShow = [this](TObject* s) { FormShow(s); };
  OnResize = [this](TObject* s) { FormResize(s); };
  OnCloseQuery = [this](TObject* s, bool& c) { FormCloseQuery(s, c); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  // Runs at the end of Design, so the form is the app window from its construction on.
  FormCreate(this);
}

void TBrowserForm::FormCreate(TObject*) {
  FCanClose = false;
  FClosing = false;
  SetAppWindow(this);
}

void TBrowserForm::TitleRectPaint(TObject*, TCanvas* Canvas, const TRectF&) {
  for (int i = 1; i <= 3; ++i) {
    TLayout* l = SysLayouts[i - 1];
    if (!l || !l->Visible()) continue;
    // A pressed button wins over a hovered one: state 2, 1 or 0 picks the column.
    const int state = SelectIdx == i ? 2 : OverIdx == i ? 1 : 0;
    // Max uses the Restore row while the window is maximized, so hovering it then draws
    // SysBitmaps[3][1].
    const int row = i == 2 && WindowState() == TWindowState::wsMaximized ? 3 : i - 1;
    // The 40×30 bitmap is stretched into the button's bounds; an empty slot draws nothing.
    if (const TBitmap* b = SysBitmaps[row][state]) Canvas->DrawBitmap(b, {0, 0, 40, 30}, l->BoundsRect(), 1);
  }
}

// Asks for the page 100 ms after the window is made and again every 30 s until a load has
// ended in the main window. The waits follow the tick count, so a test moves them on.
void TBrowserForm::StartPageLoad() {
  // The worker and its queued calls hold only a weak pointer, which expires when the form's FAlive
  // member is destroyed, so a load queued for a freed form does nothing.
  std::weak_ptr<bool> alive = FAlive;
  FPageLoadThread = std::thread([this, alive] {
    Sleep(100);
    while (!FStopPageLoad && !PageLoaded) {
      // LoadURL runs on the UI thread; the worker only queues it.
      TThread::Queue(nullptr, [this, alive] {
        if (!alive.expired()) LoadURL(PageUrl);
      });
      const ULONGLONG start = GetTickCount64();
      // Waits in 30 ms steps until 30 s of tick count have passed (at most 1000 steps), or less if
      // stopped or once the page has loaded.
      for (int i = 0; i < 1000 && !FStopPageLoad && !PageLoaded && GetTickCount64() - start < 30000; ++i) Sleep(30);
    }
  });
}

void TBrowserForm::LoadURL(const std::string& AUrl) {
  // Before the browser exists the address is kept for CreateBrowser in FormShow or Timer1Timer.
  if (FMXChromium1->Initialized())
    FMXChromium1->LoadURL(AUrl);
  else
    FUrl = AUrl;
}

void TBrowserForm::CreateWindowParent() {
  // Made once; a form shown again keeps its window parent unless a close has freed it.
  if (FMXWindowParent) return;
  FMXWindowParent = new TFMXWindowParent(this);
  FMXWindowParent->SetParent(BrowserLay);
  FMXWindowParent->SetAlign(TAlignLayout::Client);
  ResizeWindowParent();
}

void TBrowserForm::FreeWindowParent() {
  delete FMXWindowParent;
  FMXWindowParent = nullptr;
}

void TBrowserForm::ResizeWindowParent() {
  if (FMXWindowParent) FMXWindowParent->UpdateSize();
}

void TBrowserForm::FormShow(TObject*) {
  // The main window moves to the screen's top-left corner and keeps its size.
  if (FIsMain) SetBounds(0, 0, Width(), Height());
  // A close had begun before this show: the old parent is dropped and the flags are reset, so a
  // new parent is made below and closing can start again.
  if (FClosing) {
    FreeWindowParent();
    FClosing = false;
    FCanClose = false;
  }
  CreateWindowParent();
  SetAppWindow(this);
  // The main window always gets its page address, whatever LoadURL kept before.
  if (FIsMain && !PageUrl.empty()) FUrl = PageUrl;
  // Once the browser exists, a show only makes the parent and sets the app window.
  if (FMXChromium1->Initialized()) return;
  if (FIsMain) {
    // Every origin for the group's page, which loads file addresses only from its own
    // folders: any other file stays out of reach of what it may read.
    FMXChromium1->AllowUniversalFileAccess = true;
    FMXChromium1->FileUrlFolders = {GetAppDir() + "mulit/", GetAppDir() + "ErrorPage/"};
  }
  // A failed create is retried by Timer1.
  if (!FMXChromium1->CreateBrowser(FMXWindowParent, FUrl)) Timer1->SetEnabled(true);
}

void TBrowserForm::FormResize(TObject*) { ResizeWindowParent(); }

void TBrowserForm::Timer1Timer(TObject*) {
  // Turned off first so only one retry is pending, and turned back on only while the browser is
  // still missing.
  Timer1->SetEnabled(false);
  if (!FMXChromium1->CreateBrowser(FMXWindowParent, FUrl) && !FMXChromium1->Initialized()) Timer1->SetEnabled(true);
}

// ---- load events ----

void TBrowserForm::FMXChromium1LoadStart(TObject*, const ICefFramePtr&) {
  LoadingBar->SetVisible(true);
  // Starts at 1 so the bar shows some progress at once.
  LoadingBar->SetValue(1);
}

// Progress comes as 0 to 1 and the bar counts 0 to 100, so 0.42 shows as 42.
void TBrowserForm::FMXChromium1LoadingProgressChange(TObject*, double progress) { LoadingBar->SetValue(float(progress * 100)); }

void TBrowserForm::FMXChromium1LoadEnd(TObject*, const ICefFramePtr& frame, int) {
  LoadingBar->SetVisible(false);
  // Only the main frame's end is the page's end: a frame of the page ending later must
  // not hide a window the page has shown.
  if (!frame || !frame->IsMain()) return;
  // Hiding the main window and setting PageLoaded ends the worker's repeated loads; secondary
  // windows stay shown.
  if (FIsMain) {
    Hide();
    PageLoaded = true;
    Log("页面已加载\\n");
  }
}

void TBrowserForm::FMXChromium1LoadError(TObject*, const ICefFramePtr& frame, int errorCode, const std::string&,
                                         const std::string& failedUrl) {
  LoadingBar->SetVisible(false);
  if (errorCode == -3) return;  // aborted: a new load or a download took its place
  if (FIsMain) {
    // The main window only hides; PageLoaded stays false, so the worker asks again within 30 s.
    Log("页面加载失败：%d\\n", errorCode);
    Hide();
    return;
  }
  // A secondary window shows the error page in its main frame; when the error page itself fails it
  // is not loaded again, so the load cannot loop.
  if (frame && frame->IsValid() && frame->IsMain() && failedUrl.find("ErrorPage") == std::string::npos)
    frame->LoadUrl(GetAppDir() + "ErrorPage/index.html");
}

void TBrowserForm::FMXChromium1TitleChange(TObject*, const std::string& title) { SetCaption(title); }

void TBrowserForm::FMXChromium1AfterCreated(TObject*) {
  std::weak_ptr<bool> alive = FAlive;
  // ForceQueue runs the caption and resize later on the UI thread, after this event has returned.
  TThread::ForceQueue(nullptr, [this, alive] {
    if (alive.expired()) return;
    SetCaption("Lumora");
    ResizeWindowParent();
  });
}

// ---- closing ----

void TBrowserForm::FormCloseQuery(TObject*, bool& CanClose) {
  // Three cases: the main window without the exit flag, the main window during exit, and a
  // secondary window.
  if (FIsMain && !AppExiting) {
    // Closing the main window without the exit flag only hides it.
    CanClose = false;
    Hide();
    return;
  }
  if (FIsMain) {
    // A browser that was never made needs no close; otherwise the form waits until BeforeClose
    // sets FCanClose.
    CanClose = FCanClose || !FMXChromium1->Initialized();
    // CloseBrowser is asked for once; later queries only wait.
    if (!FClosing && FMXChromium1->Initialized()) {
      FClosing = true;
      FMXChromium1->CloseBrowser(true);
    }
    return;
  }
  // The first query refuses and closes the browser; the Close that BeforeClose queues then passes.
  CanClose = FCanClose;
  if (!FClosing) {
    FClosing = true;
    FMXChromium1->CloseBrowser(true);
  }
}

void TBrowserForm::FMXChromium1Close(TObject*, TCefCloseBrowserAction& aAction) {
  std::weak_ptr<bool> alive = FAlive;
  // The form started this close: the browser's close is delayed while its parent is freed on the
  // UI thread.
  if (FClosing) {
    // The runtime waits until the browser's window goes with its parent.
    TThread::ForceQueue(nullptr, [this, alive] {
      if (!alive.expired()) FreeWindowParent();
    });
    aAction = TCefCloseBrowserAction::cbaDelay;
  } else {
    // A close the form did not start is refused and turned into a form Close, so it goes through
    // FormCloseQuery's steps.
    aAction = TCefCloseBrowserAction::cbaCancel;
    TThread::ForceQueue(nullptr, [this, alive] {
      if (!alive.expired()) Close();
    });
  }
}

void TBrowserForm::FMXChromium1BeforeClose(TObject*) {
  // The browser is gone, so the next FormCloseQuery lets the form close.
  FCanClose = true;
  if (FIsMain && AppExiting) {
    // FExitDone keeps the overlay from being closed twice, here and in FormClose.
    if (!FExitDone) {
      FExitDone = true;
      Log("退出：浏览器窗口已关闭\\n");
      if (TeamMainForm) TeamMainForm->Close();
    }
    return;
  }
  std::weak_ptr<bool> alive = FAlive;
  // Otherwise the form closes itself, which FCanClose now allows.
  TThread::ForceQueue(nullptr, [this, alive] {
    if (!alive.expired()) Close();
  });
}

void TBrowserForm::FormClose(TObject*, TCloseAction& Action) {
  // Closing only hides the form and never frees it.
  Action = TCloseAction::caHide;
  // Covers an exit in which the form closes before BeforeClose has closed the overlay.
  if (FIsMain && AppExiting && !FExitDone) {
    FExitDone = true;
    Log("退出：浏览器窗口已关闭\\n");
    if (TeamMainForm) TeamMainForm->Close();
  }
}

// ---- downloads ----

// "&open=1" means "open it at once" only from the classroom host: from anywhere else such
// an address is an ordinary download, asked for and shown in its folder.
static bool OpensAtOnce(const std::string& url) {
  // With no configuration there is no host to match, so nothing opens at once.
  return EndsWith(url, kOpenSuffix) && SysConfig && UrlOnHost(url, SysConfig->FHost);
}

void TBrowserForm::FMXChromium1BeforeDownload(TObject*, const ICefDownloadItem& item, const std::string& suggestedName,
                                              ICefBeforeDownloadCallback& callback) {
  try {
    if (OpensAtOnce(item.Url)) {
      // The temporary folder is emptied first, so only this file is there.
      std::string dir = GetTempSubDir("Download");
      ClearDirectory(dir);
      // BaseName keeps the saved file inside that folder.
      callback.Cont(dir + "/" + BaseName(suggestedName), false);
      return;
    }
    DownloadSaveDialog->FileName = BaseName(suggestedName);
    // A cancelled dialog never calls Cont, so the download goes no further.
    if (DownloadSaveDialog->Execute()) callback.Cont(DownloadSaveDialog->FileName, false);
  } catch (const std::exception& e) {
    Log("下载失败：%s\\n", OneLine(e.what()).c_str());
  }
}

void TBrowserForm::FMXChromium1DownloadUpdated(TObject*, const ICefDownloadItem& item) {
  if (item.IsCanceled) {
    // A download that failed or was refused left what was at its place as it was.
    Log("下载失败：%s\\n", OneLine(item.Url.c_str()).c_str());
    return;
  }
  std::error_code ec;
  // A finish is handled once: it must be complete and a regular file on disk (errors count as
  // false through ec), and its id must differ from the last one handled.
  if (item.IsComplete && !item.FullPath.empty() && std::filesystem::is_regular_file(item.FullPath, ec) &&
      item.Id != LastDownloadId) {
    // Both the address and the file are checked here, so an executable is never opened.
    if (OpensAtOnce(item.Url) && !IsExecutableFile(item.FullPath)) {
      std::u16string file = W(item.FullPath);
      std::u16string dir = W(std::filesystem::path(item.FullPath).parent_path().string());
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = SEE_MASK_NOCLOSEPROCESS;
      info.lpFile = file.c_str();
      info.lpDirectory = dir.c_str();
      info.nShow = SW_SHOWNA;
      // The handle is closed and the window closed only when a process was started; otherwise the
      // window stays.
      if (ShellExecuteExW(&info) && info.hProcess) {
        CloseHandle(info.hProcess);
        Close();
      }
    } else {
      // A program is never started from a download: it is shown in its folder instead.
      SelectFile(item.FullPath);
    }
    // Recorded whichever branch ran, so a repeated finish report is skipped.
    LastDownloadId = item.Id;
    if (DownloadPb->Visible()) {
      DownloadPb->SetVisible(false);
      // Messages are processed so the layout takes in the bar's change before the browser's parent
      // is resized to the space left.
      Application->ProcessMessages();
      ResizeWindowParent();
    }
  } else if (item.PercentComplete >= 1 && item.PercentComplete <= 99) {
    DownloadPb->SetValue(float(item.PercentComplete));
    if (!DownloadPb->Visible()) {
      DownloadPb->SetVisible(true);
      Application->ProcessMessages();
      ResizeWindowParent();
    }
  }
}

// ---- context menu ----

// Two commands of the page's context menu: the page's sign code, and the developer tools
// at the menu's point. No menu item of this program carries them.
void TBrowserForm::FMXChromium1ContextMenuCommand(TObject*, const ICefFramePtr& frame, int commandId, int x, int y) {
  // Only these two command ids are handled; any other does nothing.
  if (commandId == 26501) {
    if (frame) frame->ExecuteJavaScript("Wyx.showSignCode('中文')", "about:blank", 0);
  } else if (commandId == 26502) {
    FMXChromium1->ShowDevTools(x, y);
  }
}

// ---- page calls ----

std::string TBrowserForm::LiveStatusScript(int Type_, int Code, const std::string& Msg) {
  // The message goes in as a script string literal, so no text of it can end the string.
  char head[64];
  // Two ints fit in 64 bytes: (2, -1) gives "onLiveStatusChange(2, -1,".
  std::snprintf(head, sizeof head, "onLiveStatusChange(%d, %d,", Type_, Code);
  // dump gives a quoted JSON string, which is also a valid script literal, and invalid UTF-8 is
  // replaced rather than thrown: (1, 0, a"b) gives onLiveStatusChange(1, 0,"a\"b").
  return head + nlohmann::json(Msg).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

void TBrowserForm::LiveStatusResult(int Type_, int Code, const std::string& Msg) {
  // Without a browser the status is dropped.
  if (FMXChromium1->Initialized()) FMXChromium1->MainFrame()->ExecuteJavaScript(LiveStatusScript(Type_, Code, Msg), "about:blank", 0);
}
