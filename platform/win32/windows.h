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

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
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
// 0 with ERROR_ENVVAR_NOT_FOUND when unset.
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

// ---- layer registration (not a Windows API) ------------------------------------------
namespace win32 {
// Resolves a symbol of a built-in module; returns null when the module lacks it.
using BuiltinResolver = void* (*)(const char* symbol);
// Makes LoadLibrary of dllName (case-insensitive) return a module answered by resolver.
void RegisterBuiltinModule(const char* dllName, BuiltinResolver resolver);
// The executable's full path and its folder (without a trailing separator), UTF-8.
std::string ExePath();
std::string ExeDir();
}  // namespace win32
