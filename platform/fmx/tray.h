// The notification-area icon and the clipboard, as the toolkit offers them. UI thread.
// The Windows-named calls the programs make (Shell_NotifyIconW, the clipboard functions)
// are built on these.
#pragma once

#include "fmx/graphics.h"
#include "fmx/types.h"

#include <functional>
#include <string>

namespace fmx {

enum class TrayAction { Down, Up, DoubleClick };

// One icon in the notification area. Without a tray on the display it still exists
// (Embedded() is false) and tests can press it through fmx_testing.
class TrayIcon {
 public:
  TrayIcon();
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void SetTip(const std::string& tip);
  const std::string& Tip() const { return tip_; }
  // The picture; an empty bitmap gives the toolkit's generic program icon.
  void SetIcon(const TBitmap* bitmap);
  bool Embedded() const;
  // Pointer buttons on the icon, with the pointer's screen position.
  std::function<void(TMouseButton button, TrayAction action, int x, int y)> OnMouse;

  // The layer's own workings.
  void Deliver(TMouseButton button, TrayAction action, int x, int y);

 private:
  struct Native;
  Native* native_;
  std::string tip_;
};

// Plain text on the system clipboard. SetClipboardText answers false when the clipboard
// cannot be taken; GetClipboardText waits for the owner's answer on the UI loop.
bool SetClipboardText(const std::string& text);
std::string GetClipboardText();

}  // namespace fmx
