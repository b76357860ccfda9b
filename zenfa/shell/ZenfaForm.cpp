/*
 * Builds the hidden main form: its controls and their click handlers, a 500 ms show timer and a 1
 * s watchdog timer, and a subclass of its window that sends every message through WndProc first.
 * Reception starts here. StartAirplay names the service after a network adapter's hardware address
 * and shares the projection code with the help window. EnsureDisplay starts the display alone so
 * that a pull has somewhere to draw. The global ZenfaForm is read by the display callbacks and by
 * a deferred server start, so those need it set and are skipped once the destructor clears it.
 */
#include "zenfa/shell/ZenfaForm.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "common/ZenfaInterface.h"
#include "fmx/dialogs.h"
#include "fmx/sysutils.h"
#include "fmx/winui.h"
#include "win32/winsock2.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/shell/CommandLine.h"
#include "zenfa/datadir/DataDir.h"
#include "zenfa/shell/NetStatus.h"
#include "zenfa/shell/ProjectionForm.h"
#include "zenfa/shell/StreamingModules.h"

// Cleared by the destructor only when it still points to that form.
TZenfaForm* ZenfaForm = nullptr;
UINT ProStartMessage = 0;

namespace {

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

// Turns the display's plain function-and-pointer callback into a member call; a null address
// arrives as "".
bool AcceptThunk(void* form, const char* address) {
  return static_cast<TZenfaForm*>(form)->OnAcceptConnection(address ? address : "");
}

void CaptionThunk(void* form, std::string* caption, const char* key) {
  *caption = static_cast<TZenfaForm*>(form)->OnChannelCaption(key ? key : "");
}

// Each closure carries the value ZenfaForm has when it is built, not this.
AcceptClosure AcceptCallback() { return {AcceptThunk, ZenfaForm}; }
CaptionClosure CaptionCallback() { return {CaptionThunk, ZenfaForm}; }

}  // namespace

void ScreenSize(int& width, int& height) {
  width = std::min(GetSystemMetrics(SM_CXSCREEN), kMaxScreenWidth);
  height = std::min(GetSystemMetrics(SM_CYSCREEN), kMaxScreenHeight);
}

void AppendBootLog(const std::string& line) {
  std::ofstream out(GetLogPath("zenfa_boot.log"), std::ios::app);
  if (out) out << line << '\n';
}

TZenfaForm::TZenfaForm(TComponent* AOwner) : TForm(AOwner) {
  // The form as designed.
  Name = "ZenfaForm";
  SetCaption("ZenfaForm");
  SetClientSize(840, 480);

  PreviewImage = new TImage(this);
  PreviewImage->SetParent(this);
  PreviewImage->SetBounds(0, 0, 640, 480);
  PreviewImage->SetAlign(TAlignLayout::Client);

  RightPanel = new TLayout(this);
  RightPanel->SetParent(this);
  RightPanel->SetWidth(200);
  RightPanel->SetAlign(TAlignLayout::Right);

  // Each button spans the panel's full 200-pixel width, placed at y with height h.
  auto button = [this](const char* text, float y, float h) {
    auto* b = new TButton(this);
    b->SetParent(RightPanel);
    b->SetBounds(0, y, 200, h);
    b->SetText(text);
    return b;
  };
  edtUrl = new TEdit(this);
  edtUrl->SetParent(RightPanel);
  edtUrl->SetBounds(0, 0, 200, 30);
  edtUrl->SetText("rtsp://127.0.0.1:5000/");
  btnAddUrl = button("Add URL", 30, 30);
  btnRemoveUrl = button("Remove URL", 60, 30);
  lbUrls = new TListBox(this);
  lbUrls->SetParent(RightPanel);
  lbUrls->SetBounds(0, 90, 200, 180);
  btnPull = button("Start Pull", 280, 40);
  btnAirPlay = button("Start AirPlay", 320, 40);
  btnCapture = button("Start Capture", 360, 40);
  btnPush = button("Start Push", 400, 40);
  btnServer = button("Start Server", 440, 40);

  btnAddUrl->OnClick = [this](TObject* s) { btnAddUrlClick(s); };
  btnRemoveUrl->OnClick = [this](TObject* s) { btnRemoveUrlClick(s); };
  btnPull->OnClick = [this](TObject* s) { btnPullClick(s); };
  btnAirPlay->OnClick = [this](TObject* s) { btnAirPlayClick(s); };
  btnCapture->OnClick = [this](TObject* s) { btnCaptureClick(s); };
  btnPush->OnClick = [this](TObject* s) { btnPushClick(s); };
  btnServer->OnClick = [this](TObject* s) { btnServerClick(s); };
  FormCreate(this);

  showTimer_ = new TTimer(this);
  showTimer_->SetInterval(500);
  showTimer_->OnTimer = [this](TObject* s) { OnShowTimer(s); };
  watchdogTimer_ = new TTimer(this);
  watchdogTimer_->SetInterval(1000);
  watchdogTimer_->OnTimer = [this](TObject* s) { OnWatchdogTimer(s); };

  // Hiding on every show keeps the form unseen while its window still takes messages.
  OnShow = [this](TObject*) { Hide(); };
}

// The pull and push threads are waited for after their stops, and the display, capture and server
// are stopped, before the handle goes.
TZenfaForm::~TZenfaForm() {
  PullStop(false);
  WaitPullThreadsEnded();
  if (VideoScreen::IsRunning()) VideoScreen::Stop();
  StopWgcCapture();
  PushStop();
  WaitPushThreadsEnded();
  RtspServer::Stop();
  VideoScreen::Stop();
  // No callback of the display object runs after this: the caption table and its lock
  // may go with the form.
  if (HandleAllocated()) DestroyHandle();
  if (ZenfaForm == this) ZenfaForm = nullptr;
}

void TZenfaForm::FormCreate(TObject*) {
  std::string url = Trim(edtUrl->Text());
  if (!url.empty()) lbUrls->Items.Add(url);
}

// The newWndProc_ check keeps a second call from subclassing again, which would make oldWndProc_
// the form's own thunk and loop forever.
void TZenfaForm::CreateHandle() {
  TForm::CreateHandle();
  HWND hwnd = FormToHWND(this);
  if (!hwnd || newWndProc_) return;
  newWndProc_ = MakeObjectInstance([this](TMessage& m) { WndProc(m); });
  oldWndProc_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(newWndProc_)));
}

// The original procedure is put back before the thunk is freed, so the window never calls freed
// memory.
void TZenfaForm::DestroyHandle() {
  if (newWndProc_) {
    if (HWND hwnd = FormToHWND(this)) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(oldWndProc_));
    FreeObjectInstance(newWndProc_);
    newWndProc_ = nullptr;
    oldWndProc_ = nullptr;
  }
  TForm::DestroyHandle();
}

// With "/pro", reception starts at the current display mode, each side rounded down to even and
// capped. A width of 1365 becomes 1364. A failure goes to the boot log, and the call still returns
// true.
bool TZenfaForm::CanShow() {
  if (StartedWithPro()) {
    try {
      DEVMODEW mode{};  // a mode that cannot be read gives 0 x 0
      mode.dmSize = sizeof mode;
      EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode);
      int width = std::min(int(mode.dmPelsWidth) & ~1, kMaxScreenWidth);
      int height = std::min(int(mode.dmPelsHeight) & ~1, kMaxScreenHeight);
      std::string code = GetProjectionCode();
      StartAirplay(width, height, code);
      btnAirPlay->SetText("Stop AirPlay");
    } catch (const std::exception& e) {
      AppendBootLog(std::string("CanShow /pro StartAirplay exception: ") + e.what());
    }
  }
  return true;
}

// Takes the first Wi-Fi or Ethernet adapter that has an IPv4 address. Its hardware address (up to
// 8 bytes) goes to the display, and its first 6 bytes make the name. The address 00:1A:2B:3C:4D:5E
// gives "QX-001A2B3C4D5E", which is 15 characters plus the terminator in 16 bytes.
void TZenfaForm::StartAirplay(int width, int height, const std::string& projectionCode) {
  uint8_t hw[8] = {};
  try {
    std::vector<uint8_t> buffer = ReadAdapterInfo();
    for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
      if (a->Type != IF_TYPE_IEEE80211 && a->Type != MIB_IF_TYPE_ETHERNET) continue;
      uint32_t v = inet_addr(a->IpAddressList.IpAddress.String);
      // 0 is an unassigned address, and INADDR_NONE is a text that did not parse.
      if (v == 0 || v == INADDR_NONE) continue;
      std::copy(a->Address, a->Address + std::min<UINT>(a->AddressLength, 8), hw);
      break;
    }
  } catch (const Exception&) {
    // No adapter list: the name keeps its prefix and length with zero digits.
  }
  char name[16];
  std::snprintf(name, sizeof name, "QX-%02X%02X%02X%02X%02X%02X", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);

  VideoScreen::Start(name, hw, width, height, AcceptCallback(), CaptionCallback(), projectionCode);
  // The help window opens only for a non-empty code; a plain start only passes on the name and
  // code.
  ProjectionCode.Set(projectionCode);
  if (ProjectionForm) {
    ProjectionForm->SetServiceName(name);
    ProjectionForm->SetProjectionCode(projectionCode);
    if (!projectionCode.empty()) ProjectionForm->Show();
  }
}

// Starts the display without a service name, for pulls; it does nothing while the display runs.
void TZenfaForm::EnsureDisplay() {
  if (VideoScreen::IsRunning()) return;
  int width, height;
  ScreenSize(width, height);
  VideoScreen::StartDisplay(width, height, AcceptCallback(), CaptionCallback());
}

bool TZenfaForm::OnAcceptConnection(const std::string&) { return true; }

// While a code is set, the help window is shown when the display window is missing or hidden, and
// hidden otherwise. Without a code, it is hidden.
void TZenfaForm::OnShowTimer(TObject*) {
  if (!ProjectionForm) return;
  if (!ProjectionCode.Get().empty()) {
    HWND display = FindWindowRetry(kDisplayWindowClass, kDisplayWindowTitle);
    if (!display || !IsWindowVisible(display))
      ProjectionForm->Show();
    else
      ProjectionForm->Hide();
  } else if (ProjectionForm->Visible()) {
    ProjectionForm->Hide();
  }
}

bool TZenfaForm::CompanionExists() {
  for (const CompanionWindow& c : kCompanionWindows)
    if (FindWindowRetry(c.className, c.title)) return true;
  return false;
}

// Only a start without arguments is watched. The timer is turned off before Close so that it
// cannot fire again during the close.
void TZenfaForm::OnWatchdogTimer(TObject*) {
  if (ParamCount() > 0) return;
  if (CompanionExists()) return;
  AppendBootLog("watchdog: no companion process (TeamMainForm/LumoraClass/LumoraBoard), auto close");
  watchdogTimer_->SetEnabled(false);
  Close();
}

// Stopping the display also ends the surface a pull draws into. When the pull is kept (stopPulling
// false), a bare display is started again. Clearing the code lets the show timer hide the help
// window.
void TZenfaForm::StopReception(bool stopPulling) {
  VideoScreen::UnregisterAirPlay();
  const bool pulling = IsPulling();
  if (stopPulling && pulling) PullStop(false);
  if (VideoScreen::IsRunning()) VideoScreen::Stop();
  if (!stopPulling && pulling) EnsureDisplay();
  ProjectionCode.Set("");
  if (ProjectionForm) ProjectionForm->SetProjectionCode("");
  btnAirPlay->SetText("Start AirPlay");
}

// With no companion window left, the whole program closes instead of only ending reception.
void TZenfaForm::CloseProjection() {
  if (!CompanionExists()) {
    Close();
    return;
  }
  StopReception(false);
}

// An empty list takes the edit's trimmed text first. If both are empty, the result is empty and
// the callers do nothing.
std::vector<std::u16string> TZenfaForm::UrlList() {
  std::vector<std::u16string> urls;
  if (lbUrls->Items.Count() == 0) {
    std::string url = Trim(edtUrl->Text());
    if (url.empty()) return urls;
    lbUrls->Items.Add(url);
  }
  for (int i = 0; i < lbUrls->Items.Count(); ++i) urls.push_back(Utf8ToUtf16(lbUrls->Items[i]));
  return urls;
}

void TZenfaForm::btnCaptureClick(TObject*) {
  if (IsWgcCaptureRunning()) {
    StopWgcCapture();
    btnCapture->SetText("Start Capture");
  } else {
    StartWgcCapture(PreviewImage);
    btnCapture->SetText("Stop Capture");
  }
}

void TZenfaForm::btnPushClick(TObject*) {
  if (IsPushing()) {
    PushStop();
    btnPush->SetText("Start Push");
    return;
  }
  std::vector<std::u16string> urls = UrlList();
  if (urls.empty()) return;
  int width, height;
  ScreenSize(width, height);
  if (PushStart(urls, width, height, 30)) btnPush->SetText("Stop Push");
}

void TZenfaForm::btnPullClick(TObject*) {
  if (IsPulling()) {
    PullStop(false);
    btnPull->SetText("Start Pull");
    return;
  }
  std::vector<std::u16string> urls = UrlList();
  if (urls.empty()) return;
  EnsureDisplay();
  if (PullStart(urls)) btnPull->SetText("Stop Pull");
}

// The request number is taken now and compared when GStreamer is ready. A start (1) followed by a
// stop (2) before then leaves the callback seeing 2, so it starts nothing.
void TZenfaForm::StartServer(std::function<void()> started) {
  const unsigned request = ++serverRequest_;
  streaming::WhenGstreamerReady([request, started = std::move(started)] {
    if (!ZenfaForm || ZenfaForm->serverRequest_ != request) return;
    int width, height;
    ScreenSize(width, height);
    RtspServer::Start(8554, "/live.sdp", width, height);
    started();
  });
}

void TZenfaForm::StopServer() {
  ++serverRequest_;
  RtspServer::Stop();
}

void TZenfaForm::btnServerClick(TObject*) {
  if (RtspServer::IsRunning()) {
    StopServer();
    btnServer->SetText("Start Server");
    return;
  }
  StartServer([] { ZenfaForm->btnServer->SetText("Stop Server"); });
}

// Stopping the screen also ends the display a running pull uses, so that display is restarted.
void TZenfaForm::btnAirPlayClick(TObject*) {
  if (VideoScreen::HasReceivers()) {
    const bool pulling = IsPulling();
    VideoScreen::Stop();
    if (pulling) EnsureDisplay();
    btnAirPlay->SetText("Start AirPlay");
    return;
  }
  int width, height;
  ScreenSize(width, height);
  try {
    StartAirplay(width, height, "");
    btnAirPlay->SetText("Stop AirPlay");
  } catch (const std::exception& e) {
    ShowMessage(e.what());
  }
}

void TZenfaForm::btnAddUrlClick(TObject*) {
  std::string url = Trim(edtUrl->Text());
  // A URL already in the list is not added twice.
  if (!url.empty() && lbUrls->Items.IndexOf(url) < 0) lbUrls->Items.Add(url);
}

void TZenfaForm::btnRemoveUrlClick(TObject*) {
  int i = lbUrls->ItemIndex();
  // ItemIndex is negative when nothing is selected.
  if (i >= 0) lbUrls->Items.Delete(i);
}
