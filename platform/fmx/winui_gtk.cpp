// The Windows user-interface calls of winui.h over the form library and GTK.
#include "fmx/winui.h"

#include "fmx/dialogs.h"
#include "fmx/forms.h"
#include "fmx/platform_win.h"
#include "fmx/tray.h"
#include "internal.h"

#include <glib.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- screen ----------------------------------------------------------------------------

int GetSystemMetrics(int index) {
  // Fractional sizes are truncated.
  TSizeF size = Screen->Size();
  switch (index) {
    case SM_CXSCREEN: return int(size.Width);
    case SM_CYSCREEN: return int(size.Height);
    default: return 0;
  }
}

// Only the current mode of the primary display is answered. The depth and refresh rate are fixed
// values, and dmSize is not touched.
BOOL EnumDisplaySettingsW(LPCWSTR deviceName, DWORD modeNum, DEVMODEW* devMode) {
  if (deviceName || modeNum != ENUM_CURRENT_SETTINGS || !devMode) return FALSE;
  TSizeF size = Screen->Size();
  devMode->dmBitsPerPel = 32;
  devMode->dmPelsWidth = DWORD(size.Width);
  devMode->dmPelsHeight = DWORD(size.Height);
  devMode->dmDisplayFrequency = 60;
  return TRUE;
}

// The screen scale times 96, rounded: a scale of 1.25 gives 120. Without a screen service the
// scale is taken as 1.
UINT GetDpiForWindow(HWND) {
  IFMXScreenService* service = GetScreenService();
  return UINT(std::lround(96.0 * (service ? service->GetScreenScale() : 1.0f)));
}

// ---- timers ----------------------------------------------------------------------------

namespace {
// One timer, with what each tick needs and the GLib source that drives it.
struct ThreadTimer {
  HWND hwnd;
  UINT_PTR id;
  TIMERPROC proc;
  guint source;
};
// Timers are keyed by window and id, so equal ids on different windows are separate timers. Timers
// without a window use a null window with ids from nextTimerId.
std::map<std::pair<HWND, UINT_PTR>, std::unique_ptr<ThreadTimer>> timers;  // UI thread
UINT_PTR nextTimerId = 1;

gboolean TimerTick(gpointer data) {
  auto* t = static_cast<ThreadTimer*>(data);
  HWND hwnd = t->hwnd;
  UINT_PTR id = t->id;
  TIMERPROC proc = t->proc;
  // The routine may kill or replace this timer: nothing of it is read afterwards.
  fmx::Dispatch([&] {
    if (proc) proc(hwnd, WM_TIMER, id, GetTickCount());
    else SendMessageW(hwnd, WM_TIMER, id, 0);
  });
  // The source keeps running until KillTimer removes it.
  return G_SOURCE_CONTINUE;
}
}  // namespace

// Without a window, the id passed in is ignored and a fresh one, counted from 1, is returned. With
// a window, the answer is just 1, and the caller's id names the timer.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  if (!hwnd) {
    id = nextTimerId++;
  } else if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Setting a timer that exists again replaces its interval and routine.
  KillTimer(hwnd, id);
  auto t = std::make_unique<ThreadTimer>(ThreadTimer{hwnd, id, proc, 0});
  // Intervals below 10 ms run at 10 ms, so an elapse of 0 ticks every 10 ms.
  t->source = g_timeout_add(elapse < 10 ? 10 : elapse, TimerTick, t.get());
  timers[{hwnd, id}] = std::move(t);
  return hwnd ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto it = timers.find({hwnd, id});
  if (it == timers.end()) return FALSE;
  // Removing the source stops its ticks before the record it points to is freed.
  g_source_remove(it->second->source);
  timers.erase(it);
  return TRUE;
}

// ---- icons and notification-area icons ---------------------------------------------------

namespace {
// An HICON is a pointer to one of these, made by LoadIconW and freed by DestroyIcon.
struct Icon {
  TBitmap bitmap;
};

// callback is the message number for pointer events; 0 means none is posted.
struct NotifyIcon {
  std::unique_ptr<fmx::TrayIcon> tray;
  UINT callback = 0;
};
std::map<std::pair<HWND, UINT>, NotifyIcon> notifyIcons;  // UI thread

// Down, Up and DoubleClick add 0, 1 and 2 to the button's down message: a right-button Up gives
// 0x0204 + 1 = 0x0205, WM_RBUTTONUP.
UINT ButtonMessage(TMouseButton button, fmx::TrayAction action) {
  UINT base = button == TMouseButton::mbRight ? WM_RBUTTONDOWN : button == TMouseButton::mbMiddle ? WM_MBUTTONDOWN
                                                                                                   : WM_LBUTTONDOWN;
  return base + (action == fmx::TrayAction::Down ? 0 : action == fmx::TrayAction::Up ? 1 : 2);
}

// Only the members named in uFlags are applied, so NIM_MODIFY can change the tip alone.
void ApplyNotifyData(NotifyIcon& icon, const NOTIFYICONDATAW& data) {
  if (data.uFlags & NIF_MESSAGE) icon.callback = data.uCallbackMessage;
  if (data.uFlags & NIF_TIP) {
    size_t n = 0;
    while (n < 128 && data.szTip[n]) ++n;
    icon.tray->SetTip(Utf16ToUtf8(std::u16string_view(data.szTip, n)));
  }
  // A null hIcon shows the generic icon. The pixels are copied into the tray, so the Icon may be
  // destroyed afterwards.
  if (data.uFlags & NIF_ICON) icon.tray->SetIcon(data.hIcon ? &reinterpret_cast<Icon*>(data.hIcon)->bitmap : nullptr);
}
}  // namespace

// The name is looked up as a program resource. A missing resource raises Exception, which becomes
// null with ERROR_FILE_NOT_FOUND. The caller owns the result and frees it with DestroyIcon.
HICON LoadIconW(HINSTANCE, LPCWSTR name) {
  if (!name) return nullptr;
  try {
    TResourceStream stream(Utf16ToUtf8(std::u16string_view(name, WcsLen(name))));
    auto icon = std::make_unique<Icon>();
    icon->bitmap.LoadFromData(stream.Memory(), stream.Size());
    return reinterpret_cast<HICON>(icon.release());
  } catch (const Exception&) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
}

// A null handle is accepted.
BOOL DestroyIcon(HICON icon) {
  delete reinterpret_cast<Icon*>(icon);
  return TRUE;
}

// An icon is identified by hWnd and uID together.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
  if (!data) return FALSE;
  auto key = std::make_pair(data->hWnd, data->uID);
  auto it = notifyIcons.find(key);
  switch (message) {
    case NIM_ADD: {
      // Adding a pair that is already present fails and changes nothing.
      if (it != notifyIcons.end()) return FALSE;
      NotifyIcon& icon = notifyIcons[key];
      icon.tray = std::make_unique<fmx::TrayIcon>();
      HWND hwnd = data->hWnd;
      UINT uid = data->uID;
      // std::map nodes do not move, so this pointer stays valid until NIM_DELETE erases the entry.
      // The TrayIcon and its handler go away with it.
      NotifyIcon* self = &icon;
      // callback is read on each click, so a later NIM_MODIFY with NIF_MESSAGE takes effect.
      // wParam carries uID and lParam the button message.
      icon.tray->OnMouse = [hwnd, uid, self](TMouseButton button, fmx::TrayAction action, int, int) {
        if (self->callback) PostMessageW(hwnd, self->callback, uid, LPARAM(ButtonMessage(button, action)));
      };
      ApplyNotifyData(icon, *data);
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == notifyIcons.end()) return FALSE;
      ApplyNotifyData(it->second, *data);
      return TRUE;
    case NIM_DELETE:
      if (it == notifyIcons.end()) return FALSE;
      // Erasing destroys the TrayIcon, which hides and releases the GTK icon.
      notifyIcons.erase(it);
      return TRUE;
    default:
      return FALSE;
  }
}

// ---- popup menus -------------------------------------------------------------------------

namespace {
// An HMENU is a pointer to one of these. It holds command items only, in order.
struct Menu {
  std::vector<std::pair<UINT_PTR, std::string>> items;
};
}  // namespace

HMENU CreatePopupMenu() { return reinterpret_cast<HMENU>(new Menu); }

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
  if (!menu) return FALSE;
  // Separators are not stored, so a menu index maps straight onto items.
  if (flags & MF_SEPARATOR) return TRUE;  // separators carry no command
  reinterpret_cast<Menu*>(menu)->items.push_back({id, text ? Utf16ToUtf8(std::u16string_view(text, WcsLen(text))) : ""});
  return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND hwnd, const void*) {
  if (!menu) return FALSE;
  auto* m = reinterpret_cast<Menu*>(menu);
  std::vector<std::string> texts;
  for (auto& item : m->items) texts.push_back(item.second);
  // Separators are not shown in the native menu.
  int index = fmx::RunNativeMenu(texts, x, y, (flags & TPM_BOTTOMALIGN) != 0);
  // Any index outside items, such as a negative one, gives command 0.
  UINT_PTR command = index >= 0 && size_t(index) < m->items.size() ? m->items[size_t(index)].first : 0;
  // With TPM_RETURNCMD the command id itself is the answer, and nothing is posted.
  if (flags & TPM_RETURNCMD) return BOOL(command);
  if (command && hwnd) PostMessageW(hwnd, WM_COMMAND, command, 0);
  return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
  delete reinterpret_cast<Menu*>(menu);
  return TRUE;
}

// Screen coordinates are truncated to whole pixels.
BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  TPointF p = Screen->MousePos();
  point->x = LONG(p.X);
  point->y = LONG(p.Y);
  return TRUE;
}

// Forms are checked in fmx::Forms() order, and the first visible one that contains the point wins.
// The right and bottom edges are excluded: Left 100 and Width 200 cover x 100 to 299. A form
// without a window handle is passed over.
HWND WindowFromPoint(POINT point) {
  for (TForm* form : fmx::Forms()) {
    if (!form->Visible()) continue;
    if (point.x >= form->Left() && point.x < form->Left() + form->Width() && point.y >= form->Top() &&
        point.y < form->Top() + form->Height())
      if (HWND hwnd = FormToHWND(form)) return hwnd;
  }
  return nullptr;
}

BOOL ReleaseCapture() {
  fmx::ReleasePointerCapture();
  return TRUE;
}

// For a hidden form the answer is still TRUE, but the form is not shown.
BOOL SetForegroundWindow(HWND hwnd) {
  TForm* form = FindFormByHWND(hwnd);
  if (!form) return FALSE;
  if (form->Visible()) form->Show();  // a visible form is raised and activated
  return TRUE;
}

// ---- global memory and the clipboard --------------------------------------------------------

namespace {
// An HGLOBAL points to this header. The byte count comes first, and the aligned data that
// GlobalLock hands out follows.
struct GlobalBlock {
  size_t size;
  alignas(std::max_align_t) unsigned char data[1];
};

GlobalBlock* BlockOf(HGLOBAL memory) { return static_cast<GlobalBlock*>(memory); }

// One clipboard session at a time. changed is set once EmptyClipboard or SetClipboardData runs
// after opening. It makes CloseClipboard publish text, and makes GetClipboardData answer with the
// pending text instead of the system's.
struct ClipboardState {
  bool open = false;
  bool changed = false;
  std::string text;                // what SetClipboardData gave, as UTF-8
  std::vector<HGLOBAL> handedOut;  // GetClipboardData's blocks, freed at close
} clipboard;

// The block is zero-filled and the copy includes the terminator given in size.
HGLOBAL TextBlock(const void* bytes, size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, size);
  if (block) std::memcpy(GlobalLock(block), bytes, size);
  return block;
}
}  // namespace

// One byte more than asked is allocated. With GMEM_ZEROINIT it is zero, so text filling the block
// still ends in a terminator. GMEM_MOVEABLE changes nothing: the handle is the block itself.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  void* raw = (flags & GMEM_ZEROINIT) ? calloc(1, offsetof(GlobalBlock, data) + bytes + 1)
                                      : malloc(offsetof(GlobalBlock, data) + bytes + 1);
  if (!raw) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* block = static_cast<GlobalBlock*>(raw);
  block->size = bytes;
  return block;
}

// A lock is just the data address; nothing is counted or pinned.
LPVOID GlobalLock(HGLOBAL memory) { return memory ? BlockOf(memory)->data : nullptr; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }  // FALSE: no lock left, as on Windows
SIZE_T GlobalSize(HGLOBAL memory) { return memory ? BlockOf(memory)->size : 0; }

// Null is accepted.
HGLOBAL GlobalFree(HGLOBAL memory) {
  free(memory);
  return nullptr;
}

// A second open before CloseClipboard fails. A toolkit that cannot start, reported as Exception,
// fails too.
BOOL OpenClipboard(HWND) {
  if (clipboard.open) return FALSE;
  try {
    fmx::EnsureToolkit();
  } catch (const Exception&) {
    return FALSE;
  }
  clipboard.open = true;
  clipboard.changed = false;
  return TRUE;
}

// The pending text becomes empty, and closing then publishes an empty string.
BOOL EmptyClipboard() {
  if (!clipboard.open) return FALSE;
  clipboard.text.clear();
  clipboard.changed = true;
  return TRUE;
}

// Both formats overwrite one string, so only the last call of a session counts.
HANDLE SetClipboardData(UINT format, HANDLE memory) {
  if (!clipboard.open || !memory || (format != CF_TEXT && format != CF_UNICODETEXT)) return nullptr;
  const size_t size = GlobalSize(memory);
  const auto* bytes = static_cast<const char*>(GlobalLock(memory));
  if (format == CF_TEXT) {
    // Text runs to the first NUL or the block's end, whichever comes first.
    clipboard.text.assign(bytes, strnlen(bytes, size));
  } else {
    const auto* units = reinterpret_cast<const char16_t*>(bytes);
    size_t n = 0;
    while (n < size / 2 && units[n]) ++n;
    clipboard.text = Utf16ToUtf8(std::u16string_view(units, n));
  }
  // The block is freed here, so the caller must not free it again.
  GlobalFree(memory);  // the clipboard owns it now
  clipboard.changed = true;
  return memory;
}

HANDLE GetClipboardData(UINT format) {
  if (!clipboard.open || (format != CF_TEXT && format != CF_UNICODETEXT)) return nullptr;
  // Without changes in this session, the system clipboard is asked, which waits for the owner's
  // answer.
  std::string text = clipboard.changed ? clipboard.text : fmx::GetClipboardText();
  HGLOBAL block;
  if (format == CF_TEXT) {
    block = TextBlock(text.c_str(), text.size() + 1);
  } else {
    std::u16string wide = Utf8ToUtf16(text);
    block = TextBlock(wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  }
  // Each call makes a new block. All of them are freed at CloseClipboard, so their pointers are
  // valid only until then.
  if (block) clipboard.handedOut.push_back(block);
  return block;
}

// The session is closed and handed-out blocks are freed even when publishing then fails and FALSE
// is returned.
BOOL CloseClipboard() {
  if (!clipboard.open) return FALSE;
  clipboard.open = false;
  for (HGLOBAL block : clipboard.handedOut) GlobalFree(block);
  clipboard.handedOut.clear();
  if (clipboard.changed && !fmx::SetClipboardText(clipboard.text)) return FALSE;
  return TRUE;
}

// ---- message boxes -----------------------------------------------------------------------

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  // A null text shows as empty; a null caption gets a fixed default.
  return fmx::MessageBox(text ? Utf16ToUtf8(std::u16string_view(text, WcsLen(text))) : "",
                         caption ? Utf16ToUtf8(std::u16string_view(caption, WcsLen(caption))) : "错误", type);
}

// The text is passed on as UTF-8, without conversion.
int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  return fmx::MessageBox(text ? text : "", caption ? caption : "错误", type);
}
