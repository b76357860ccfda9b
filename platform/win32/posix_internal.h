// Shared pieces of the Linux implementation of the Windows layer. Not for system code.
#pragma once

#include "win32/windows.h"

#include <memory>
#include <mutex>
#include <string>

namespace win32_posix {

// The per-user runtime folder of window sockets and named-mutex lock files:
// $LUMORA_WM_DIR, else $XDG_RUNTIME_DIR/lumora-wm, else /tmp/lumora-wm-<uid>. Created
// with mode 0700 on first use; read from the environment on every call (tests move it).
std::string RuntimeDir();

// A waitable kernel object. Its state is read and changed only under WaitMutex();
// whoever changes it calls NotifyWaiters so blocked waits look again.
struct KernelObject {
  virtual ~KernelObject() = default;
  virtual bool IsSignaled(DWORD threadId) = 0;
  virtual void Acquire(DWORD threadId) { (void)threadId; }
  // True while the state may change without NotifyWaiters (a lock held by another
  // process): waits then look again every few milliseconds.
  virtual bool NeedsPolling() const { return false; }
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object of a handle, or null; the caller checks its type with dynamic_cast.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
std::mutex& WaitMutex();
void NotifyWaiters();

// Allocation-free text conversions (usable in a crash handler): write at most cap
// units or bytes and return how many the whole text needs; no terminating zero.
size_t Utf8ToUtf16Into(const char* text, size_t bytes, char16_t* out, size_t cap);
size_t Utf16ToUtf8Into(const char16_t* text, size_t units, char* out, size_t cap);

// File handles carry their descriptor in the handle value (no table, no lock), so
// CloseHandle on them is safe in a crash handler.
bool IsFileHandle(HANDLE handle);
BOOL CloseFileHandle(HANDLE handle);

// Whether this process holds the file name of `path` as in use (win32::HoldFileName).
bool FileNameHeld(const char* path);

// Called by each thread the layer starts, before its work: sets up what the crash hooks
// need per thread (an alternate signal stack).
void PrepareThread();

// The symbols of the built-in "ntdll.dll" (RtlGetNtVersionNumbers).
void* NtdllSymbol(const char* symbol);

}  // namespace win32_posix
