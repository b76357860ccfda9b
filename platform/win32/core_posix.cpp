// Linux implementation of the core of windows.h: secret wiping, errors, clock, debugger output,
// identity, module path and environment.
#include "win32/windows.h"
#include "win32/win32_testing.h"
#include "win32/posix_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Kept per thread, and starts at 0 in each new thread.
thread_local DWORD tlsLastError = 0;

// Set by the test hooks and added to the real monotonic time by GetTickCount64.
std::atomic<int64_t> clockOffset{0};
// While set, GetTickCount64 returns frozenValue and ignores the real clock.
std::atomic<bool> clockFrozen{false};
std::atomic<uint64_t> frozenValue{0};

// Milliseconds from CLOCK_MONOTONIC, so changes to the wall clock do not move it.
uint64_t RealMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

std::mutex sinkMutex;
// Guarded by sinkMutex. When it is non-empty it receives all debug output instead of stderr.
win32_testing::DebugSink debugSink;

// UTC calendar fields from seconds since 1970 by arithmetic alone (no time-zone lock and
// no allocation), so GetSystemTime is safe inside a crash handler.
void UtcFields(int64_t secs, tm& parts) {
  // Division truncates toward zero, so a negative remainder moves into the previous day: secs = -1
  // gives days = -1 and rem = 86399, which is 23:59:59.
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) rem += 86400, --days;
  parts.tm_hour = int(rem / 3600);
  parts.tm_min = int(rem / 60 % 60);
  parts.tm_sec = int(rem % 60);
  // days = 0 gives (0 + 11) % 7 = 4, Thursday; days = -1 gives 10 % 7 = 3, Wednesday, since the
  // +11 keeps negative remainders positive.
  parts.tm_wday = int((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from a day number (proleptic Gregorian, eras of 400 years).
  int64_t z = days + 719468;
  // Worked for days = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, day =
  // 1, month = 1, and the year is 369 + 1600 + 1 = 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year.
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  parts.tm_year = int(yoe + era * 400 + (month <= 2 ? 1 : 0) - 1900);
  parts.tm_mon = int(month - 1);
  parts.tm_mday = int(day);
}

void FillSystemTime(SYSTEMTIME* st, bool local) {
  if (!st) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm parts{};
  // Local time goes through localtime_r and the time zone; only the UTC path uses arithmetic
  // alone.
  if (local) localtime_r(&secs, &parts); else UtcFields(secs, parts);
  st->wYear = WORD(parts.tm_year + 1900);
  st->wMonth = WORD(parts.tm_mon + 1);
  st->wDayOfWeek = WORD(parts.tm_wday);
  st->wDay = WORD(parts.tm_mday);
  st->wHour = WORD(parts.tm_hour);
  st->wMinute = WORD(parts.tm_min);
  st->wSecond = WORD(parts.tm_sec);
  st->wMilliseconds = WORD(ts.tv_nsec / 1000000);
}

// Copies a UTF-16 text into a caller's buffer with the Windows length conventions.
DWORD CopyOutW(const std::u16string& text, LPWSTR buffer, DWORD size, bool truncate) {
  // If the text fits with its terminator, it is copied and the length without the zero is
  // returned: abc into size 4 gives 3.
  if (buffer && size > text.size()) {
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return DWORD(text.size());
  }
  // In truncating mode it keeps size - 1 units, terminates, sets ERROR_INSUFFICIENT_BUFFER and
  // returns size: abc into size 3 gives ab and 3.
  if (truncate && buffer && size > 0) {
    std::memcpy(buffer, text.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  // Otherwise nothing is written and the size needed with the zero is returned, such as 4 for abc.
  return DWORD(text.size() + 1);
}

// A view, so that reading the environment allocates nothing (a crash handler does it).
DWORD CopyOutA(std::string_view text, LPSTR buffer, DWORD size, bool truncate) {
  // Same three outcomes as CopyOutW, counted in bytes.
  if (buffer && size > text.size()) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    return DWORD(text.size());
  }
  if (truncate && buffer && size > 0) {
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return DWORD(text.size() + 1);
}
}  // namespace

void SecureZeroMemory(void* destination, SIZE_T length) {
  // explicit_bzero is not dropped as a dead store, as a plain memset before freeing may be.
  if (destination && length) explicit_bzero(destination, length);
}

DWORD GetLastError() { return tlsLastError; }
void SetLastError(DWORD error) { tlsLastError = error; }

ULONGLONG GetTickCount64() {
  // The acquire load pairs with the release store in FreezeClock, so a true flag is seen together
  // with its frozen value.
  if (clockFrozen.load(std::memory_order_acquire)) return frozenValue.load();
  return ULONGLONG(int64_t(RealMonotonicMs()) + clockOffset.load());
}
// Cut to 32 bits, so the value wraps after about 49.7 days.
DWORD GetTickCount() { return DWORD(GetTickCount64()); }
DWORD timeGetTime() { return DWORD(GetTickCount64()); }

void Sleep(DWORD milliseconds) {
  // For example, 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{time_t(milliseconds / 1000u), long(milliseconds % 1000u) * 1000000L};
  // Zero only yields the processor.
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // When a signal interrupts it, nanosleep writes the time left back into ts, so the loop resumes
  // with the remainder instead of starting over.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

void GetLocalTime(SYSTEMTIME* st) { FillSystemTime(st, true); }
void GetSystemTime(SYSTEMTIME* st) { FillSystemTime(st, false); }

void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(sinkMutex);
  // An installed sink takes all output. It runs under sinkMutex, which is not recursive, so the
  // sink must not call OutputDebugString itself.
  if (debugSink) {
    debugSink(text);
    return;
  }
  // Read once, on the first call made without a sink, and later changes are ignored; only a value
  // starting with 1 enables stderr.
  static const bool toStderr = [] {
    const char* v = std::getenv("LUMORA_DEBUG_OUTPUT");
    return v && v[0] == '1';
  }();
  if (toStderr) {
    std::fputs(text, stderr);
    size_t n = std::strlen(text);
    // A line ending is added only when the text lacks one, so an empty text prints a bare newline.
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stderr);
  }
}

void OutputDebugStringW(LPCWSTR text) {
  if (!text) return;
  OutputDebugStringA(Utf16ToUtf8(text).c_str());
}

// The kernel's id for the calling thread.
DWORD GetCurrentThreadId() { return DWORD(syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return DWORD(getpid()); }

namespace win32 {
std::string ExePath() {
  char buf[4096];
  // readlink does not terminate the buffer, so n gives the length; a failure or an empty result
  // yields an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}
std::string ExeDir() {
  std::string p = ExePath();
  size_t slash = p.find_last_of('/');
  // A path with no slash yields the current directory.
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}
}  // namespace win32

// The module handle is ignored, so the path is always the executable's.
DWORD GetModuleFileNameA(HMODULE, LPSTR buffer, DWORD size) {
  // Cleared first so that a full copy reads as success, while a truncation is marked
  // ERROR_INSUFFICIENT_BUFFER by CopyOutA.
  SetLastError(ERROR_SUCCESS);
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return CopyOutA(win32::ExePath(), buffer, size, true);
}

DWORD GetModuleFileNameW(HMODULE, LPWSTR buffer, DWORD size) {
  SetLastError(ERROR_SUCCESS);
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return CopyOutW(Utf8ToUtf16(win32::ExePath()), buffer, size, true);
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // No truncation here: a small buffer gets nothing, and the return is the size needed with the
  // zero.
  return CopyOutA(v, buffer, size, false);
}

// Allocation-free (fixed buffers, getenv), so a crash handler may read the environment.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  char narrow[1024];
  const char* v = nullptr;
  if (name) {
    // A name whose UTF-8 form cannot fit in narrow with a terminator is treated as not set.
    size_t len = win32_posix::Utf16ToUtf8Into(name, WcsLen(name), narrow, sizeof narrow);
    if (len < sizeof narrow) {
      narrow[len] = '\0';
      v = std::getenv(narrow);
    }
  }
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  size_t bytes = std::strlen(v);
  // This first call only measures the value's UTF-16 length.
  size_t units = win32_posix::Utf8ToUtf16Into(v, bytes, nullptr, 0);
  // A missing or too-small buffer returns the units needed, zero included.
  if (!buffer || size <= units) return DWORD(units + 1);
  win32_posix::Utf8ToUtf16Into(v, bytes, buffer, units);
  buffer[units] = 0;
  return DWORD(units);
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  // A null or empty name is rejected; a null value removes the variable.
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int rc = value ? setenv(name, value, 1) : unsetenv(name);
  return rc == 0 ? TRUE : FALSE;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An empty name passes through to the A form, which rejects it.
  std::string n = Utf16ToUtf8(name);
  if (!value) return SetEnvironmentVariableA(n.c_str(), nullptr);
  return SetEnvironmentVariableA(n.c_str(), Utf16ToUtf8(value).c_str());
}

namespace win32_testing {
void SetClockOffset(int64_t milliseconds) { clockOffset.store(milliseconds); }
// frozenValue is stored before the flag is released, so a reader never sees the flag with an old
// value.
void FreezeClock(uint64_t tickCount64) {
  frozenValue.store(tickCount64);
  clockFrozen.store(true, std::memory_order_release);
}
void AdvanceClock(int64_t milliseconds) {
  // A negative step wraps in the unsigned add and so subtracts: -100 added to 5000 gives 4900.
  if (clockFrozen.load()) frozenValue.fetch_add(uint64_t(milliseconds));
  else clockOffset.fetch_add(milliseconds);
}
void ThawClock() {
  if (!clockFrozen.load()) return;
  // Keep time continuous: the real clock resumes from the frozen value.
  clockOffset.store(int64_t(frozenValue.load()) - int64_t(RealMonotonicMs()));
  // The offset stored above makes the next read go on from the frozen value: frozen 5000 with real
  // 1200 gives offset 3800, so the next read is again 5000.
  clockFrozen.store(false, std::memory_order_release);
}
void ResetClock() {
  // Back to the real clock with no offset; frozenValue is left in place but goes unread.
  clockFrozen.store(false);
  clockOffset.store(0);
}
void SetDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  // An empty sink returns OutputDebugStringA to its stderr path.
  debugSink = std::move(sink);
}
}  // namespace win32_testing
