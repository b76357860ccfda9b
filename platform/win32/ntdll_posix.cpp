// ntdll's version call, answered by a built-in "ntdll.dll". The system reads the version
// only to pick a renderer that works on old Windows releases; on Linux the answer is a
// current Windows release unless a test sets another.
#include <atomic>
#include <cstring>

#include "win32/posix_internal.h"
#include "win32/win32_testing.h"

namespace {

// Windows 10 (build 19045), with the high bits Windows sets in the build number.
std::atomic<DWORD> ntMajor{10}, ntMinor{0}, ntBuild{0xF0000000u | 19045u};

void WINAPI RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build) {
  if (major) *major = ntMajor.load();
  if (minor) *minor = ntMinor.load();
  if (build) *build = ntBuild.load();
}

}  // namespace

namespace win32_posix {
void* NtdllSymbol(const char* symbol) {
  if (std::strcmp(symbol, "RtlGetNtVersionNumbers") == 0) return reinterpret_cast<void*>(&RtlGetNtVersionNumbers);
  return nullptr;
}
}  // namespace win32_posix

namespace win32_testing {
void SetNtVersion(DWORD major, DWORD minor, DWORD build) {
  ntMajor = major;
  ntMinor = minor;
  ntBuild = build;
}
}  // namespace win32_testing
