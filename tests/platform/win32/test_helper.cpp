// The other process of the layer's tests. Modes:
//   hold-mutex NAME READYFILE   create the named mutex owned, create READYFILE, wait forever
//   sleep                        wait forever (to be terminated)
//   exit CODE                    return CODE
//   crash LOGFILE KIND           install an exception filter that appends one line to
//                                LOGFILE, then crash (KIND: segv, fpe, ill, overflow)
//   record FILE ARGS...          write ARGS to FILE, one per line (a stand-in opener)
//   crash-log KIND               the same through the Windows calls only, into
//                                %PROGRAMDATA%\Lumora\Zenfa\zenfa_crash.txt
#include "win32/windows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

char logPath[4096];

// Async-signal-safe: fixed buffers, write(2) only.
void AppendHex(char*& p, unsigned long long v, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) *p++ = hex[(v >> (4 * i)) & 15];
}

LONG WINAPI WriteCrash(EXCEPTION_POINTERS* e) {
  char line[128];
  char* p = line;
  const char head[] = "crash code=0x";
  std::memcpy(p, head, sizeof head - 1);
  p += sizeof head - 1;
  AppendHex(p, e->ExceptionRecord->ExceptionCode, 8);
  const char mid[] = " addr=0x";
  std::memcpy(p, mid, sizeof mid - 1);
  p += sizeof mid - 1;
  AppendHex(p, reinterpret_cast<uintptr_t>(e->ExceptionRecord->ExceptionAddress), 16);
  *p++ = '\n';
  int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t n = write(fd, line, size_t(p - line));
    (void)n;
    close(fd);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// The crash line written as the program's own handler does: Windows calls only, fixed
// buffers, nothing allocated.
LONG WINAPI WriteCrashThroughWindowsCalls(EXCEPTION_POINTERS* e) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  char line[256];
  char* p = line;
  auto num = [&p](unsigned v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) p[i] = char('0' + v % 10);
    p += digits;
  };
  num(st.wYear, 4);
  *p++ = '-';
  num(st.wMonth, 2);
  *p++ = '-';
  num(st.wDay, 2);
  const char tag[] = " tid=";
  std::memcpy(p, tag, sizeof tag - 1);
  p += sizeof tag - 1;
  num(GetCurrentThreadId(), 10);
  const char code[] = " SEH code=0x";
  std::memcpy(p, code, sizeof code - 1);
  p += sizeof code - 1;
  AppendHex(p, e->ExceptionRecord->ExceptionCode, 8);
  *p++ = '\r';
  *p++ = '\n';
  WCHAR path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(u"PROGRAMDATA", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH - 40) return EXCEPTION_CONTINUE_SEARCH;
  for (const char16_t* part : {u"\\Lumora", u"\\Zenfa"}) {
    while (*part) path[n++] = *part++;
    path[n] = 0;
    CreateDirectoryW(path, nullptr);
  }
  for (const char16_t* tail = u"\\zenfa_crash.txt"; *tail;) path[n++] = *tail++;
  path[n] = 0;
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return EXCEPTION_CONTINUE_SEARCH;
  DWORD written = 0;
  WriteFile(f, line, DWORD(p - line), &written, nullptr);
  CloseHandle(f);
  return EXCEPTION_CONTINUE_SEARCH;
}

volatile int zero = 0;

int Recurse(int depth) {
  volatile char pad[4096];
  pad[0] = char(depth);
  if (zero < 0) return pad[0];  // never: keeps the compiler from calling this endless
  return Recurse(depth + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-mutex" && argc > 3) {
    HANDLE m = CreateMutexW(nullptr, TRUE, Utf8ToUtf16(argv[2]).c_str());
    if (!m || GetLastError() == ERROR_ALREADY_EXISTS) return 2;
    FILE* f = std::fopen(argv[3], "w");
    if (f) std::fclose(f);
    for (;;) Sleep(1000);
  }
  if (mode == "sleep") {
    for (;;) Sleep(1000);
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "record" && argc > 2) {
    FILE* f = std::fopen(argv[2], "w");
    if (!f) return 2;
    for (int i = 3; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return 0;
  }
  if (mode == "crash" && argc > 3) {
    std::snprintf(logPath, sizeof logPath, "%s", argv[2]);
    SetUnhandledExceptionFilter(WriteCrash);
    std::string kind = argv[3];
    if (kind == "segv") return *reinterpret_cast<volatile int*>(uintptr_t(zero) + 16);
    if (kind == "fpe") return 10 / zero;
    if (kind == "ill") __builtin_trap();
    if (kind == "overflow") return Recurse(0);
  }
  if (mode == "crash-log" && argc > 2) {
    SetUnhandledExceptionFilter(WriteCrashThroughWindowsCalls);
    std::string kind = argv[2];
    if (kind == "segv") return *reinterpret_cast<volatile int*>(uintptr_t(zero) + 16);
    if (kind == "thread") {
      // A crash on a thread the layer started.
      HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return DWORD(Recurse(0)); }, nullptr, 0, nullptr);
      WaitForSingleObject(t, INFINITE);
    }
  }
  return 1;
}
