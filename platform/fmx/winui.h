// Windows user-interface calls of the programs that need the toolkit, with the Windows
// names: screen metrics and display mode, thread timers, notification-area icons, native
// popup menus, the cursor, the clipboard, message boxes and window DPI. Window messages
// themselves are the Windows layer's (win32/windows.h). UI thread unless said otherwise.
#pragma once

#include "win32/windows.h"

typedef void* HGLOBAL;

#ifndef WM_COMMAND
#define WM_COMMAND 0x0111u
#endif
#ifndef WM_TIMER
#define WM_TIMER 0x0113u
#endif
#ifndef WM_MOUSEMOVE
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_RBUTTONDBLCLK 0x0206u
#define WM_MBUTTONDOWN 0x0207u
#define WM_MBUTTONUP 0x0208u
#define WM_MBUTTONDBLCLK 0x0209u
#endif

// ---- screen ----------------------------------------------------------------------------
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
int GetSystemMetrics(int index);  // 0 for an index this layer does not know

#define ENUM_CURRENT_SETTINGS ((DWORD)-1)
// The fields of the display-mode record that the system reads.
struct DEVMODEW {
  WORD dmSize;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmDisplayFrequency;
};
// The primary display's current mode (deviceName null). FALSE for other modes or devices.
BOOL EnumDisplaySettingsW(LPCWSTR deviceName, DWORD modeNum, DEVMODEW* devMode);
UINT GetDpiForWindow(HWND hwnd);  // 96 at scale 1

// ---- timers ----------------------------------------------------------------------------
typedef void(CALLBACK* TIMERPROC)(HWND hwnd, UINT message, UINT_PTR id, DWORD time);
// A timer on the UI loop: proc runs with WM_TIMER, or without proc the window procedure
// of hwnd gets WM_TIMER. Without a window the id is chosen here and returned. A tick that
// comes while the previous one is still handled is skipped, as timer messages are.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---- notification-area icons -------------------------------------------------------------
#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u

struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
};
typedef NOTIFYICONDATAW* PNOTIFYICONDATAW;
// Pointer buttons on the icon reach hWnd as uCallbackMessage with wParam uID and lParam
// WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_RBUTTONUP, ...
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

// An icon from a picture resource of the program (by name); null when there is none.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyIcon(HICON icon);

// ---- popup menus -------------------------------------------------------------------------
#define MF_STRING 0x00000000u
#define MF_SEPARATOR 0x00000800u
#define TPM_LEFTALIGN 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_BOTTOMALIGN 0x0020u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u
HMENU CreatePopupMenu();
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
// Shows the menu at the screen point (x, y) -- its bottom left there with TPM_BOTTOMALIGN,
// else its top left -- and waits until it closes. With TPM_RETURNCMD answers the chosen
// item's id (0 for none); otherwise posts WM_COMMAND with it to hwnd.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd, const void* rect);
BOOL DestroyMenu(HMENU menu);

BOOL GetCursorPos(POINT* point);
// The window of this program's visible form under a screen point, or null.
HWND WindowFromPoint(POINT point);
// Ends the pointer capture: the control that took the press gets no further moves or
// release (a window drag that follows takes the pointer instead).
BOOL ReleaseCapture();
// Raises and activates the form whose window this is.
BOOL SetForegroundWindow(HWND hwnd);

// ---- clipboard and global memory ---------------------------------------------------------
#define CF_TEXT 1u
#define CF_UNICODETEXT 13u
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);  // null when freed

BOOL OpenClipboard(HWND owner);
BOOL EmptyClipboard();
// Takes ownership of the memory. CF_TEXT is ANSI (UTF-8) text, CF_UNICODETEXT UTF-16,
// both ending at their terminator (or the block's end).
HANDLE SetClipboardData(UINT format, HANDLE memory);
// The clipboard's text in that format, owned by the clipboard until it is closed.
HANDLE GetClipboardData(UINT format);
BOOL CloseClipboard();

// ---- message boxes -----------------------------------------------------------------------
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
// Through the dialog hook of the form library (recorded in tests).
int MessageBoxW(HWND hwnd, LPCWSTR text, LPCWSTR caption, UINT type);
int MessageBoxA(HWND hwnd, LPCSTR text, LPCSTR caption, UINT type);
