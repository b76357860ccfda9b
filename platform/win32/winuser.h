// Windows and window messages between processes, with the Windows names. Included by
// windows.h.
//
// Every window is top-level and reachable from other processes of this user: it listens
// on a Unix-domain socket in the runtime folder and publishes its class, title and
// visibility beside it, so FindWindowW, IsWindow and IsWindowVisible answer without
// asking the owner. Handles are unique across processes and never reused.
//
// Threads: a window belongs to the thread that creates it. Messages that other threads
// or processes send or post to it run on GLib's default main context (the UI loop; GTK
// runs on it), so whoever runs that context (a nested modal loop too) dispatches them.
// A window created with WS_EX_NO_UI_LOOP belongs to a thread that runs no GLib loop (the
// SDL display thread): look-ups still work, and its messages wait in the owner thread's
// queue until that thread calls PeekMessageW or GetMessageW.
#pragma once

#include <string>
#include <vector>

typedef WORD ATOM;
typedef struct HMENU__* HMENU;
typedef struct HICON__* HICON;
typedef struct HCURSOR__* HCURSOR;
typedef struct HBRUSH__* HBRUSH;
typedef LRESULT(CALLBACK* WNDPROC)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_SETTEXT 0x000Cu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_SHOWWINDOW 0x0018u
#define WM_COPYDATA 0x004Au
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define HWND_BROADCAST ((HWND)(ULONG_PTR)0xFFFF)

#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u
#define SMTO_ERRORONEXIT 0x0020u

#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_VISIBLE 0x10000000u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define WS_EX_TOOLWINDOW 0x00000080u
// Not a Windows style: the creating thread runs no GLib loop; see the top of this file.
#define WS_EX_NO_UI_LOOP 0x80000000u
#define CW_USEDEFAULT ((int)0x80000000)

struct POINT {
  LONG x, y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

// lpData is a copy that holds exactly cbData bytes (null when cbData is 0), valid
// until the window procedure returns. At most 16 MiB travel between processes.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  LPVOID lpData;
};
typedef COPYDATASTRUCT* PCOPYDATASTRUCT;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy, cx, y, x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// The same name gives the same id (0xC000..0xFFFF) in every process; names compare
// without regard to case. Registered ids travel between processes by name.
UINT RegisterWindowMessageW(LPCWSTR name);
UINT RegisterWindowMessageA(LPCSTR name);

// Window classes of this process: a name and a window procedure.
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
ATOM RegisterClassW(const WNDCLASSW* wc);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

// Creates a top-level window of a registered class (any class name with
// WS_EX_NO_UI_LOOP: its messages go to DefWindowProcW unless a procedure is set). The
// window procedure receives WM_CREATE (lParam: CREATESTRUCTW) before it is published;
// returning -1 fails the creation. Parent and menu are ignored: windows are top-level.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Sends WM_DESTROY, then withdraws the window: senders waiting on it get
// ERROR_INVALID_WINDOW_HANDLE. Only the owning process may destroy a window.
BOOL DestroyWindow(HWND hwnd);
// Publishes the visibility; returns whether the window was visible before.
BOOL ShowWindow(HWND hwnd, int command);
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
// Class and title of any window, also of another process.
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size);
int GetClassNameW(HWND hwnd, LPWSTR buffer, int size);
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);

// A null class or title matches any; both compare without regard to case. Windows whose
// process has gone are removed on the way.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);

// Posting never waits for the receiver. WM_COPYDATA cannot be posted
// (ERROR_MESSAGE_SYNC_ONLY). HWND_BROADCAST reaches every top-level window.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Sending from the owning thread calls the window procedure at once; from any other
// thread or process the procedure runs on the owner's UI loop and the sender waits for
// its result. SendMessageTimeoutW returns 0 with GetLastError() ERROR_TIMEOUT when the
// time runs out (the message may still be handled; its result is dropped) and
// ERROR_INVALID_WINDOW_HANDLE when the window does not exist or goes away meanwhile.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result);
// Inside a window procedure handling a message sent from another thread or process:
// answers the sender now; the procedure's own result is then dropped.
BOOL ReplyMessage(LRESULT result);
// TRUE inside a window procedure handling a message sent from another thread or process.
BOOL InSendMessage();

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// WM_CLOSE destroys the window; every other message answers 0.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The message queue of a thread that runs no GLib loop (windows with WS_EX_NO_UI_LOOP).
// Both first run the window procedures of messages sent to the thread's windows.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMessage);
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);  // FALSE on WM_QUIT
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);

// ---- not Windows APIs: for tools and tests ---------------------------------------------
namespace win32 {
struct WindowInfo {
  HWND hwnd = nullptr;
  std::u16string className;
  std::u16string title;
  bool visible = false;
  bool noUiLoop = false;
  DWORD processId = 0;
};
// Every live top-level window of this user, oldest first.
std::vector<WindowInfo> ListWindows();
// The name of a registered message id, or empty.
std::u16string RegisteredMessageName(UINT message);
}  // namespace win32
