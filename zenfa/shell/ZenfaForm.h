// TZenfaForm: the main form of Zenfa. Never seen (it hides itself whenever it is shown);
// its window (class "FMTZenfaForm", title "ZenfaForm") is the program's command
// interface. It starts and stops reception, keeps the caption table that the display
// reads, shows or hides the projection help window, watches for its companion programs,
// and carries a small manual control panel.
//
// Threads: everything runs on the UI thread except OnAcceptConnection and
// OnChannelCaption, which the display object calls on receiver and pull threads;
// OnChannelCaption reads the caption table under GroupListLock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fmx/controls.h"
#include "fmx/forms.h"
#include "fmx/platform_win.h"
#include "net/iphlpapi.h"
#include "win32/windows.h"
#include "zenfa/shell/CaptionTable.h"

class TZenfaForm : public TForm {
 public:
  explicit TZenfaForm(TComponent* AOwner);
  ~TZenfaForm() override;

  bool CanShow() override;
  void CreateHandle() override;
  void DestroyHandle() override;
  // The command interface; Message.Result starts at 0 and is the reply.
  virtual void WndProc(TMessage& Message);

  void StartAirplay(int width, int height, const std::string& projectionCode);
  void EnsureDisplay();
  void CloseProjection();
  // Stores each entry's caption under its address, under GroupListLock.
  void SetGroupList(const std::vector<ScreenEntry>& entries);
  std::string OnChannelCaption(const std::string& key);
  bool OnAcceptConnection(const std::string& address);
  void NotifyStatus(int32_t type, int32_t code, const std::string& message);

  // Projection code and LAN address.
  static std::string GetProjectionCode();
  static IP_ADDR_STRING GetLanIPv4();
  static bool IsPhysicalAdapter(const std::string& adapterName);
  static void ApplyAdapterChoice(const std::string& address);


  // Published components.
  TImage* PreviewImage;
  TLayout* RightPanel;
  TEdit* edtUrl;
  TButton* btnAddUrl;
  TButton* btnRemoveUrl;
  TListBox* lbUrls;
  TButton* btnPull;
  TButton* btnAirPlay;
  TButton* btnCapture;
  TButton* btnPush;
  TButton* btnServer;

  void FormCreate(TObject* Sender);
  void btnCaptureClick(TObject* Sender);
  void btnPushClick(TObject* Sender);
  void btnPullClick(TObject* Sender);
  void btnServerClick(TObject* Sender);
  void btnAirPlayClick(TObject* Sender);
  void btnAddUrlClick(TObject* Sender);
  void btnRemoveUrlClick(TObject* Sender);

  void OnShowTimer(TObject* Sender);
  void OnWatchdogTimer(TObject* Sender);

 private:
  // Guards captionTable: the UI thread fills it, receiver and pull threads read it.
  std::mutex GroupListLock;
  // Captions by address text, bounded.
  CaptionTable captionTable;

  LRESULT HandleCopyData(WPARAM code, const COPYDATASTRUCT* data);
  void HandleCommand(WPARAM code, LPARAM argument, LRESULT& result);
  void StopReception(bool stopPulling);
  // The screen server's start on port 8554, path "/live.sdp", at the screen's size, once
  // GStreamer is ready; `started` runs after it. Until then the UI thread goes on
  // handling messages; a later StartServer or StopServer replaces a start still waiting.
  void StartServer(std::function<void()> started);
  void StopServer();
  bool CompanionExists();
  std::vector<std::u16string> UrlList();

  // Counts the server's starts and stops; a waiting start runs only while it is the last.
  unsigned serverRequest_ = 0;
  WNDPROC newWndProc_ = nullptr;
  WNDPROC oldWndProc_ = nullptr;
  TTimer* showTimer_ = nullptr;
  TTimer* watchdogTimer_ = nullptr;
};

extern TZenfaForm* ZenfaForm;
// The identifier of the registered message "WM_ZENFA_PRO_START", 0 when registration
// failed. Written once at start-up.
extern UINT ProStartMessage;

// The primary screen's size, each side capped at 3840 x 2160.
void ScreenSize(int& width, int& height);
// Appends one line (and a line feed) to "zenfa_boot.log"; skipped when it cannot be opened.
void AppendBootLog(const std::string& line);
