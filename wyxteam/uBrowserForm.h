// The browser window of the group client, as a shell without a browser engine: the main
// window (made at start-up, hidden, shown and hidden by the overlay, the tray icon and
// WM_TEAM_PAGE) and secondary windows made with an address. It keeps the address it is
// asked to load and runs the close protocol of a window whose browser was never made:
// without the exit flag the main window only hides; with it the window closes and closes
// the overlay once, which ends the program. The embedded browser replaces this shell with
// the same interface.
//
// Threads: the UI thread only.
#pragma once

#include <string>

#include "fmx/forms.h"

class TBrowserForm : public TForm {
 public:
  // The main browser window.
  explicit TBrowserForm(TComponent* AOwner);
  // A secondary window that will load AUrl.
  TBrowserForm(TComponent* AOwner, const std::string& AUrl);

  // Loads AUrl in the browser when there is one; otherwise keeps it as the address the
  // browser is made with.
  void LoadURL(const std::string& AUrl);
  const std::string& Url() const { return FUrl; }
  bool IsMain() const { return FIsMain; }
  // Whether the embedded browser exists (never, in this shell).
  bool BrowserCreated() const { return false; }

  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormCloseQuery(TObject* Sender, bool& CanClose);
  void FormClose(TObject* Sender, TCloseAction& Action);

 private:
  void Design();

  bool FIsMain = false;
  bool FCanClose = false;   // the browser is gone: the form may close
  bool FClosing = false;    // closing has begun
  bool FExitDone = false;   // the overlay has been closed once
  bool FLoadTried = false;  // the first show tried to make the browser and load the page
  std::string FUrl;
};

// The main browser window; null before start-up makes it and after it is freed.
extern TBrowserForm* BrowserForm;
