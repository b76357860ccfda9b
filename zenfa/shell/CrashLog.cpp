/*
 * Writes one timestamped line per crash to a file under the data folder, from three hooks
 * installed together: the unhandled-exception filter, the terminate handler and the SIGABRT
 * handler. Each hook builds the line and the path in fixed stack buffers, then opens, appends and
 * closes the file for that one line, so no state is kept between crashes.
 */
#include "zenfa/shell/CrashLog.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>

#include "win32/windows.h"
#include "zenfa/datadir/DataDir.h"

namespace {

constexpr DWORD kPathSize = MAX_PATH;

// Appends text to a zero-ended path buffer; false when it does not fit (the path is then
// left as it was, so nothing is written outside the buffer).
bool Append(char* path, const char* text) {
  const size_t used = std::strlen(path), add = std::strlen(text);
  // The +1 counts the terminating zero; e.g. a 255-byte path plus a 5-byte text needs 261 bytes,
  // past MAX_PATH (260), so it is refused.
  if (used + add + 1 > kPathSize) return false;
  std::memcpy(path + used, text, add + 1);
  return true;
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception ? exception->ExceptionRecord : nullptr;
  WriteCrashLine("SEH", record ? record->ExceptionCode : 0,
                 record ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0);
  // Lets the search go on, so the system's own unhandled-exception handling still runs after the
  // line is written.
  return EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void TerminateHandler() {
  WriteCrashLine("std::terminate", 0, 0);
  // _Exit skips atexit handlers and static destructors.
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
  // snprintf returns the length it wanted, so a truncated line is written as the 255 bytes that
  // fit, without the zero.
  const DWORD length = DWORD(size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);

  // The data folder, found here without MakeDataDir, which allocates.
  char programData[MAX_PATH];
  char path[kPathSize];
  if (win32::DataRoot(ZenfaProgramData(programData), path, kPathSize) >= kPathSize) return;
  if (!Append(path, "/Lumora")) return;
  CreateDirectoryA(path, nullptr);  // an existing folder is no error
  if (!Append(path, "/Zenfa")) return;
  CreateDirectoryA(path, nullptr);
  if (!Append(path, "/zenfa_crash.txt")) return;

  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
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
