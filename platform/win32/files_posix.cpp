// Files: folders, open/read/write/close by handle, delete. Everything here works on fixed
// buffers and plain system calls, so a crash handler can use it.
#include "win32/posix_internal.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// File handles: the descriptor in the low bits under a tag no table handle carries.
constexpr uintptr_t kFileTag = uintptr_t(0x4C46) << 48;
constexpr uintptr_t kTagMask = uintptr_t(0xFFFF) << 48;

HANDLE FileHandle(int fd) { return reinterpret_cast<HANDLE>(kFileTag | uintptr_t(fd)); }

int FileDescriptor(HANDLE h) { return int(reinterpret_cast<uintptr_t>(h) & ~kTagMask); }

// A path as this platform spells it, in buf: UTF-8 with "\" turned into "/".
bool NarrowPath(LPCWSTR path, char (&buf)[PATH_MAX]) {
  if (!path) return false;
  size_t n = win32_posix::Utf16ToUtf8Into(path, WcsLen(path), buf, sizeof buf);
  if (n >= sizeof buf) return false;
  buf[n] = '\0';
  for (size_t i = 0; i < n; ++i)
    if (buf[i] == '\\') buf[i] = '/';
  return true;
}

bool NarrowPath(LPCSTR path, char (&buf)[PATH_MAX]) {
  if (!path) return false;
  size_t n = 0;
  for (; path[n]; ++n) {
    if (n + 1 >= sizeof buf) return false;
    buf[n] = path[n] == '\\' ? '/' : path[n];
  }
  buf[n] = '\0';
  return true;
}

DWORD ErrorOf(int err, bool folder) {
  switch (err) {
    case ENOENT: return folder ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_ACCESS_DENIED;
  }
}

BOOL MakeFolder(const char* path) {
  if (mkdir(path, 0755) == 0) return TRUE;
  SetLastError(ErrorOf(errno, true));
  return FALSE;
}

HANDLE OpenFile(const char* path, DWORD access, DWORD disposition) {
  int flags = O_CLOEXEC;
  bool write = access & (GENERIC_WRITE | FILE_APPEND_DATA);
  bool read = access & GENERIC_READ;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // Append-only access (without GENERIC_WRITE) writes at the end, as Windows does.
  if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE)) flags |= O_APPEND;
  struct stat st;
  bool existed = stat(path, &st) == 0;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  int fd;
  do {
    fd = open(path, flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorOf(errno, false));
    return INVALID_HANDLE_VALUE;
  }
  bool reopened = existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS);
  SetLastError(reopened ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return FileHandle(fd);
}

// Windows refuses to delete a file that another handle holds open without sharing its
// deletion. Here such a holder (a download being written) keeps an exclusive lock on it,
// which a delete respects: the file stays and the delete fails as it would there.
bool HeldByAnother(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

BOOL RemoveFile(const char* path) {
  if (win32_posix::FileNameHeld(path) || HeldByAnother(path)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (unlink(path) == 0) return TRUE;
  SetLastError(ErrorOf(errno, false));
  return FALSE;
}

// Runs fn on the path spelt for this platform, or fails with ERROR_INVALID_PARAMETER.
template <typename Char, typename Result, typename Fn>
Result OnPath(const Char* path, Result failure, Fn fn) {
  char buf[PATH_MAX];
  if (!NarrowPath(path, buf)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return failure;
  }
  return fn(buf);
}

}  // namespace

namespace win32_posix {
bool IsFileHandle(HANDLE handle) { return (reinterpret_cast<uintptr_t>(handle) & kTagMask) == kFileTag; }
BOOL CloseFileHandle(HANDLE handle) {
  if (close(FileDescriptor(handle)) == 0) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
}  // namespace win32_posix

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) { return OnPath(path, FALSE, MakeFolder); }
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) { return OnPath(path, FALSE, MakeFolder); }

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
  return OnPath(path, INVALID_HANDLE_VALUE, [&](const char* p) { return OpenFile(p, access, disposition); });
}
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
  return OnPath(path, INVALID_HANDLE_VALUE, [&](const char* p) { return OpenFile(p, access, disposition); });
}

BOOL WriteFile(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED) {
  if (written) *written = 0;
  if (!win32_posix::IsFileHandle(file) || (!data && bytes)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const char* p = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < bytes) {
    ssize_t n = write(FileDescriptor(file), p + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(ErrorOf(errno, false));
      if (written) *written = done;
      return FALSE;
    }
    done += DWORD(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID data, DWORD bytes, LPDWORD read, LPOVERLAPPED) {
  if (read) *read = 0;
  if (!win32_posix::IsFileHandle(file) || (!data && bytes)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ssize_t n;
  do {
    n = ::read(FileDescriptor(file), data, bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastError(ErrorOf(errno, false));
    return FALSE;
  }
  if (read) *read = DWORD(n);  // 0 at the end of the file, as on Windows
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) { return OnPath(path, FALSE, RemoveFile); }
BOOL DeleteFileA(LPCSTR path) { return OnPath(path, FALSE, RemoveFile); }
