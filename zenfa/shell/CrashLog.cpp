#include "zenfa/shell/CrashLog.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>

#include "win32/windows.h"

namespace {

constexpr DWORD kPathSize = MAX_PATH;

size_t Length(const WCHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Appends text to a zero-ended path buffer; false when it does not fit (the path is then
// left as it was, so nothing is written outside the buffer).
bool Append(WCHAR* path, const WCHAR* text) {
  size_t used = Length(path), add = Length(text);
  if (used + add + 1 > kPathSize) return false;
  for (size_t i = 0; i <= add; ++i) path[used + i] = text[i];
  return true;
}

// The data root, as the data folder finds it: PROGRAMDATA when 1 to 259 characters long,
// else XDG_DATA_HOME, else ~/.local/share (made when missing).
bool Root(WCHAR* path) {
  DWORD n = GetEnvironmentVariableW(u"PROGRAMDATA", path, kPathSize);
  if (n > 0 && n < kPathSize) return true;
  n = GetEnvironmentVariableW(u"XDG_DATA_HOME", path, kPathSize);
  if (n > 0 && n < kPathSize && path[0] == u'/') return true;
  n = GetEnvironmentVariableW(u"HOME", path, kPathSize);
  if (n == 0 || n >= kPathSize) path[0] = u'\0';
  if (!Append(path, u"/.local")) return false;
  CreateDirectoryW(path, nullptr);
  if (!Append(path, u"/share")) return false;
  CreateDirectoryW(path, nullptr);
  return true;
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception ? exception->ExceptionRecord : nullptr;
  WriteCrashLine("SEH", record ? record->ExceptionCode : 0,
                 record ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0);
  return EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void TerminateHandler() {
  WriteCrashLine("std::terminate", 0, 0);
  std::_Exit(3);
}

void AbortHandler(int) {
  WriteCrashLine("SIGABRT", 0, 0);
  std::_Exit(3);
}

}  // namespace

void WriteCrashLine(const char* tag, uint32_t code, uintptr_t address) {
  SYSTEMTIME st{};
  GetSystemTime(&st);
  char line[256];
  int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d UTC tid=%u %s code=0x%08X addr=%p\r\n",
                        st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                        unsigned(GetCurrentThreadId()), tag ? tag : "", unsigned(code),
                        reinterpret_cast<void*>(address));
  if (n <= 0) return;
  const DWORD length = DWORD(size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);

  WCHAR path[kPathSize] = {};
  if (!Root(path)) return;
  if (!Append(path, u"/Lumora")) return;
  CreateDirectoryW(path, nullptr);  // an existing folder is no error
  if (!Append(path, u"/Zenfa")) return;
  CreateDirectoryW(path, nullptr);
  if (!Append(path, u"/zenfa_crash.txt")) return;

  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, length, &written, nullptr);
  CloseHandle(file);
}

void InstallCrashHandlers() {
  SetUnhandledExceptionFilter(UnhandledFilter);
  std::set_terminate(TerminateHandler);
  std::signal(SIGABRT, AbortHandler);
}
