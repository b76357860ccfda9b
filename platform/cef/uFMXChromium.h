// The browser component and the window parent that holds its native window.
//
// Linux: one WebKitWebView of the application object's web context per component, put
// into the window parent (a control of the form). WebKit tells the main process about the
// main frame only, so every frame an event carries is the main frame. Events come on the
// UI thread.
//
// Threads: the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fmx/controls.h"

typedef struct _WebKitWebView WebKitWebView;

class TFMXChromium;

// The native window the browser lives in; freeing it ends the browser's window.
class TFMXWindowParent : public TNativeControl {
 public:
  explicit TFMXWindowParent(TComponent* AOwner);
  ~TFMXWindowParent() override;
  bool CanFocus() const override { return false; }
  // Lays the browser out at the parent's size (after a change of its bounds).
  void UpdateSize();
};

// A frame of the browser's page (the main frame on this system).
class ICefFrame {
 public:
  explicit ICefFrame(TFMXChromium* owner) : owner_(owner) {}
  bool IsMain() const { return true; }
  // False once the browser is gone.
  bool IsValid() const;
  std::string GetUrl() const;
  void LoadUrl(const std::string& url);
  void ExecuteJavaScript(const std::string& code, const std::string& scriptUrl, int startLine);

 private:
  TFMXChromium* owner_;
};
using ICefFramePtr = std::shared_ptr<ICefFrame>;

enum class TCefCloseBrowserAction { cbaClose, cbaDelay, cbaCancel };

// One download, as the events see it.
struct ICefDownloadItem {
  uint32_t Id = 0;
  std::string Url;               // what was asked for
  std::string OriginalUrl;       // before redirects
  // Where it goes, once known. It is written under a name of its own beside it and takes
  // this name only when whole, replacing a file that is there; one that fails leaves
  // whatever was there as it was.
  std::string FullPath;
  std::string SuggestedFileName;
  int PercentComplete = -1;      // -1 while unknown
  bool IsInProgress = false;
  bool IsComplete = false;
  bool IsCanceled = false;
};

// Answers a before-download event: where to write, and whether to ask the user (ignored:
// the component never shows a dialog of its own). Not continuing cancels the download.
class ICefBeforeDownloadCallback {
 public:
  void Cont(const std::string& downloadPath, bool showDialog);
  bool Continued() const { return continued_; }
  const std::string& Path() const { return path_; }

 private:
  bool continued_ = false;
  std::string path_;
};

class TFMXChromium : public TComponent {
 public:
  explicit TFMXChromium(TComponent* AOwner);
  ~TFMXChromium() override;

  // Makes the browser inside the window parent and loads url; false when it cannot be made
  // now (the runtime is not started, or the parent has no native window yet).
  bool CreateBrowser(TFMXWindowParent* parent, const std::string& url);
  bool Initialized() const { return view_ != nullptr; }
  void LoadURL(const std::string& url);
  void ExecuteJavaScript(const std::string& code, const std::string& scriptUrl, int startLine);
  ICefFramePtr MainFrame() { return frame_; }
  // Starts closing: OnClose answers whether to close now, after the window parent is freed
  // (delay), or not at all (cancel); OnBeforeClose follows once the browser is gone. A
  // page's window.close() raises the same OnClose.
  void CloseBrowser(bool forceClose);
  // Nothing to tell on this system: the browser's window moves with the form.
  void NotifyMoveOrResizeStarted() {}
  void SetFocus(bool) {}
  // Opens the developer tools for the page (at the given point of the screen on Windows;
  // WebKit's inspector opens where it opens).
  void ShowDevTools(int x = 0, int y = 0);

  // Set before CreateBrowser. Universal access from file URLs (when the application object
  // allows it at all) for this browser only; and, when not empty, the folders (with a
  // trailing "/") from which it may load file URLs: other file addresses are refused.
  bool AllowUniversalFileAccess = false;
  std::vector<std::string> FileUrlFolders;

  std::function<void(TObject* Sender)> OnAfterCreated;
  std::function<void(TObject* Sender, const ICefFramePtr& frame)> OnLoadStart;
  std::function<void(TObject* Sender, double progress)> OnLoadingProgressChange;
  std::function<void(TObject* Sender, const ICefFramePtr& frame, int httpStatusCode)> OnLoadEnd;
  // errorCode: the runtime's network error codes (-3 aborted, -6 file not found,
  // -102 connection refused, -2 any other failure).
  std::function<void(TObject* Sender, const ICefFramePtr& frame, int errorCode, const std::string& errorText,
                     const std::string& failedUrl)>
      OnLoadError;
  std::function<void(TObject* Sender, const std::string& title)> OnTitleChange;
  std::function<void(TObject* Sender, TCefCloseBrowserAction& aAction)> OnClose;
  std::function<void(TObject* Sender)> OnBeforeClose;
  std::function<void(TObject* Sender, const ICefDownloadItem& item, const std::string& suggestedName,
                     ICefBeforeDownloadCallback& callback)>
      OnBeforeDownload;
  std::function<void(TObject* Sender, const ICefDownloadItem& item)> OnDownloadUpdated;
  // A command of the page's context menu, by its command id, with the point the menu
  // opened at (in the view). WebKit runs the commands of its own menu itself: only items
  // that carry a command id of the program's raise it, and this system adds none.
  std::function<void(TObject* Sender, const ICefFramePtr& frame, int commandId, int x, int y)> OnContextMenuCommand;

  // The layer's own workings.
  struct Impl;
  WebKitWebView* View() const { return view_; }

 private:
  friend struct Impl;
  WebKitWebView* view_ = nullptr;
  TFMXWindowParent* parent_ = nullptr;
  ICefFramePtr frame_;
  std::unique_ptr<Impl> impl_;
};
