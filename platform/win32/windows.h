// The part of the Windows API that the system's code calls, with Windows names and types.
// The Linux implementation sits beside this header (*_posix.cpp); system code includes
// only this header for what it covers, so the same code builds against the real API.
//
// Wide text is UTF-16 (WCHAR is char16_t: write u"..." literals); the ANSI code page is
// UTF-8. Every function here may be called from any thread unless its comment says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int BOOL;
typedef int32_t HRESULT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void* FARPROC;
typedef size_t SIZE_T;
typedef DWORD* LPDWORD;
typedef DWORD_PTR* PDWORD_PTR;

#define WINAPI
#define CALLBACK

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define MAXIMUM_WAIT_OBJECTS 64u
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_NOT_OWNER 288u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_CANNOT_FIND_WND_CLASS 1407u
#define ERROR_CLASS_ALREADY_EXISTS 1410u
#define ERROR_MESSAGE_SYNC_ONLY 1159u
#define ERROR_TIMEOUT 1460u

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define CP_ACP 0u
#define CP_UTF8 65001u

// ---- errors ----------------------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- memory ----------------------------------------------------------------------
// Zeroes a secret in a way the compiler never drops as a dead store.
void SecureZeroMemory(void* destination, SIZE_T length);

// ---- time ------------------------------------------------------------------------
// Milliseconds from a monotonic clock. timeGetTime and GetTickCount wrap after 49.7
// days as on Windows; tests move or freeze the clock through win32_testing.h.
DWORD timeGetTime();
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);

struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);

// ---- debugger output -------------------------------------------------------------
// Discarded unless a debugger sink is installed (tests) or LUMORA_DEBUG_OUTPUT=1 is set
// in the environment (then written to standard error).
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);

// ---- process and thread identity -------------------------------------------------
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// ---- module path -----------------------------------------------------------------
// hModule null means the executable. Returns the length written (without the zero), or
// the buffer size with ERROR_INSUFFICIENT_BUFFER when the path is cut.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// ---- environment -----------------------------------------------------------------
// Returns the length without the zero when it fits, else the size needed with the zero;
// 0 with ERROR_ENVVAR_NOT_FOUND when unset. Both reads allocate nothing, so a crash handler
// may use them.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);  // value null removes
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);

// ---- run-time loading --------------------------------------------------------------
// Libraries are loaded by their Windows file names through one name table ("plist.dll",
// "dnssd.dll", ...), matched without regard to case. Layers may register built-in
// modules (a name and a symbol resolver) for libraries they stand in for.
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// Folders searched for libraries loaded later; null resets to the default.
BOOL SetDllDirectoryW(LPCWSTR path);

// ---- text --------------------------------------------------------------------------
// CP_ACP and CP_UTF8 are both UTF-8. With an output size of 0 they return the size
// needed. Invalid input is replaced by U+FFFD, as Windows does without MB_ERR_INVALID_CHARS.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR out, int outChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int chars, LPSTR out, int outBytes,
                        LPCSTR defaultChar, BOOL* usedDefault);

// C++ conveniences over the two conversions above.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
size_t WcsLen(LPCWSTR text);

// ---- kernel objects ----------------------------------------------------------------
// Handles of events, mutexes, threads and processes are closed with CloseHandle; an
// object lives until its last handle is closed (a thread or process also runs on).
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

BOOL CloseHandle(HANDLE handle);

// Returns WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT or WAIT_FAILED. A wait that succeeds on
// an auto-reset event resets it; on a mutex it takes ownership.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Events. The name is ignored: the system uses unnamed events only.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Mutexes are recursive: the owning thread may wait again and releases once per wait.
// A named mutex ("Local\\ZenfaSingleInstance") exists across processes as long as one of
// them holds a handle to it: the first creator holds a lock on a file in the runtime
// folder, which the kernel drops when that process ends, however it ends. Creating a
// name that exists returns a handle with GetLastError() == ERROR_ALREADY_EXISTS; a wait
// on that handle succeeds once the other holders are gone.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Threads. The stack size is a minimum (0: the default); creation flags are not supported
// beyond 0. The handle is signalled when the thread function returns.
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);  // STILL_ACTIVE while running

// Critical sections: recursive locks for threads of one process.
struct CRITICAL_SECTION {
  alignas(8) unsigned char Opaque[48];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- files ---------------------------------------------------------------------------
// Paths accept "\\" and "/" alike. These calls allocate nothing and take no lock: a crash
// handler may create a folder, open a file for appending, write and close it.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_APPEND_DATA 0x00000004u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;
// ERROR_ALREADY_EXISTS when the folder exists; ERROR_PATH_NOT_FOUND without its parent.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);
// Share modes, attributes and templates are ignored; INVALID_HANDLE_VALUE on failure.
// OPEN_ALWAYS and CREATE_ALWAYS on an existing file set ERROR_ALREADY_EXISTS, as on Windows.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WriteFile(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE file, LPVOID data, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped);
BOOL DeleteFileW(LPCWSTR path);
BOOL DeleteFileA(LPCSTR path);

// ---- processes -----------------------------------------------------------------------
// ShellExecuteExW starts a program (lpFile, relative to lpDirectory when given; a missing
// "name.exe" runs "name", the executable's name on this platform) with lpParameters split
// as a Windows command line, in lpDirectory. A file that is not a program is opened with
// the desktop's handler (xdg-open), and so is the folder that "Explorer.exe" is asked for
// ("/select,<file>" shows the file's folder); a web address ("scheme://...") goes to the
// desktop's handler as it is. With SEE_MASK_NOCLOSEPROCESS hProcess receives a
// process handle. Process handles hold a pidfd, so a reused process id is never signalled.
#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  LPVOID lpIDList;
  LPCWSTR lpClass;
  void* hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};
typedef SHELLEXECUTEINFOW* LPSHELLEXECUTEINFOW;
BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);
// The process ends with exitCode as what GetExitCodeProcess reports. Fails with
// ERROR_ACCESS_DENIED when the process has already ended.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE while the process runs; its exit status when it returned; 128 + the
// signal number when a signal ended it (other than TerminateProcess).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
DWORD GetProcessId(HANDLE process);

// ---- crash hooks -----------------------------------------------------------------------
// SIGSEGV, SIGBUS, SIGILL and SIGFPE reach the filter as an exception record (code and
// faulting instruction address), on an alternate signal stack so a stack overflow is
// reported too. The filter runs inside a signal handler: it may only use async-signal-
// safe code (GetSystemTime, GetCurrentThreadId and write-style calls are). Whatever it
// returns, the process then ends by the signal, as by default. std::set_terminate and
// signal(SIGABRT, ...) are installed by the program itself with the standard calls.
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_MAXIMUM_PARAMETERS 15
struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  LPVOID ExceptionAddress;  // the faulting instruction
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];  // access violation: [1] = data address
};
struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  LPVOID ContextRecord;  // the signal's ucontext_t
};
typedef LONG(WINAPI* LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exception);
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// ---- layer registration (not a Windows API) ------------------------------------------
namespace win32 {
// Resolves a symbol of a built-in module; returns null when the module lacks it.
using BuiltinResolver = void* (*)(const char* symbol);
// Makes LoadLibrary of dllName (case-insensitive) return a module answered by resolver.
void RegisterBuiltinModule(const char* dllName, BuiltinResolver resolver);
// The executable's full path and its folder (without a trailing separator), UTF-8.
std::string ExePath();
std::string ExeDir();
// The data root: the folder the programs' data folders stand under, what "C:\ProgramData"
// is on Windows. programData is the PROGRAMDATA value the calling program accepted by its
// own rule (null or empty: none). Without one, the root is $XDG_DATA_HOME when that is an
// absolute path (a relative or empty one is ignored, as the XDG rules say), else
// $HOME/.local/share ("./.local/share" without a HOME), and that folder is created with
// its missing levels, since the Windows folder always exists. The root is written with
// "/" and without a trailing separator. Read again on every call; any thread.
std::string DataRoot(const char* programData);
// The same into a caller's buffer, for a crash handler: async-signal-safe (no allocation,
// no lock). Returns the root's length when it fits with its zero; a result of size or
// more means the buffer is too small (a buffer of that many bytes plus one is enough), and
// the buffer then holds an empty text.
size_t DataRoot(const char* programData, char* buffer, size_t size);
// The user's cache folder: $XDG_CACHE_HOME when that is an absolute path, else
// $HOME/.cache, created with its missing levels (each for this user only); written with "/"
// and without a trailing separator. Empty when there is no home. Any thread.
std::string CacheRoot();
enum class PrivateFolder { kReady, kCannotMake, kNotPrivate };
// Makes Base + "/" + Relative ("/" or "\\" between levels) with its missing levels, each for
// this user only (mode 0700), and checks every level below Base, also those that were
// there before: a folder and not a link, owned by this user, closed to everyone else. A
// folder that another user made first, or that others may write, is never taken: *Level
// then names the first level that could not be made or is not private. Any thread.
PrivateFolder MakePrivateFolder(const std::string& Base, const std::string& Relative, std::string* Level);
// Holds a file name as in use by this process from before the file exists, as a program
// on Windows holds a file it writes open without sharing its deletion: while held,
// DeleteFile of that name fails with ERROR_SHARING_VIOLATION, whenever the file appears.
// The name is taken in its folder, which must exist (0 when it cannot be read, else the
// hold to release); any spelling of the path meets it. Any thread.
uint64_t HoldFileName(const std::string& path);
void ReleaseFileName(uint64_t hold);
}  // namespace win32

#include "win32/winuser.h"
