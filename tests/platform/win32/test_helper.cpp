// The other process of the layer's tests. Modes:
//   hold-mutex NAME READYFILE   create the named mutex owned, create READYFILE, wait forever
//   sleep                        wait forever (to be terminated)
//   exit CODE                    return CODE
//   crash LOGFILE KIND           install an exception filter that appends one line to
//                                LOGFILE, then crash (KIND: segv, fpe, ill, overflow)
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
  if (mode == "crash" && argc > 3) {
    std::snprintf(logPath, sizeof logPath, "%s", argv[2]);
    SetUnhandledExceptionFilter(WriteCrash);
    std::string kind = argv[3];
    if (kind == "segv") return *reinterpret_cast<volatile int*>(uintptr_t(zero) + 16);
    if (kind == "fpe") return 10 / zero;
    if (kind == "ill") __builtin_trap();
    if (kind == "overflow") return Recurse(0);
  }
  return 1;
}
