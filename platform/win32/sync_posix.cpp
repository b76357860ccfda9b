// Kernel objects over POSIX: the handle table, waits, events, recursive and named
// mutexes, threads and critical sections.
//
// Every waitable object keeps its state under one process-wide lock (WaitMutex) with one
// condition variable; a state change wakes every waiter, which looks at its own objects
// again. The system waits on few objects at a time, so the simplicity is worth more than
// per-object wake-ups.
#include "win32/posix_internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace win32_posix {
namespace {

// Threads of the program may still end, and wake the waiters as they do, while the process
// ends and destroys its statics: the variable, as WaitMutex, is made once and never
// destroyed.
std::condition_variable& WaitCv() {
  static std::condition_variable& cv = *new std::condition_variable;
  return cv;
}
std::mutex tableMutex;  // guards the handle table only; never held with WaitMutex
std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> handleTable;
uintptr_t nextHandle = 0x1000;

bool EnsureDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  if ((st.st_mode & 0777) != 0700) chmod(path.c_str(), 0700);
  return true;
}

}  // namespace

std::string RuntimeDir() {
  std::string dir;
  if (const char* v = std::getenv("LUMORA_WM_DIR"); v && *v) {
    dir = v;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    dir = std::string(x) + "/lumora-wm";
  } else {
    dir = "/tmp/lumora-wm-" + std::to_string(getuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  thread_local std::string checked;  // the last folder this thread found in order
  if (dir == checked) return dir;
  if (!EnsureDir(dir)) {
    // A folder of another user (say a /tmp name taken first) would let that user answer
    // for our windows: use none. This path can never be created, so every window and
    // named-mutex call fails instead.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) OutputDebugStringA(("runtime folder refused (not a private folder of ours): " + dir).c_str());
    return "/proc/lumora-wm-refused";
  }
  checked = dir;
  return dir;
}

std::mutex& WaitMutex() {
  static std::mutex& m = *new std::mutex;  // never destroyed, as WaitCv
  return m;
}

void NotifyWaiters() { WaitCv().notify_all(); }

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> lock(tableMutex);
  uintptr_t value = nextHandle;
  nextHandle += 4;
  handleTable.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = handleTable.find(reinterpret_cast<uintptr_t>(handle));
  return it == handleTable.end() ? nullptr : it->second;
}

}  // namespace win32_posix

using namespace win32_posix;

namespace {

struct Event : KernelObject {
  bool manualReset = false;
  bool signaled = false;
  bool IsSignaled(DWORD) override { return signaled; }
  void Acquire(DWORD) override {
    if (!manualReset) signaled = false;
  }
};

struct Mutex : KernelObject {
  DWORD owner = 0;
  unsigned count = 0;
  bool IsSignaled(DWORD tid) override { return count == 0 || owner == tid; }
  void Acquire(DWORD tid) override {
    owner = tid;
    ++count;
  }
};

// A named mutex: existence across processes is an exclusive flock on its lock file.
struct NamedMutex : Mutex {
  int fd = -1;
  bool holdsFile = false;
  ~NamedMutex() override {
    if (fd >= 0) close(fd);  // drops the flock
  }
  bool TryLockFile() {
    if (!holdsFile && flock(fd, LOCK_EX | LOCK_NB) == 0) holdsFile = true;
    return holdsFile;
  }
  bool IsSignaled(DWORD tid) override { return TryLockFile() && Mutex::IsSignaled(tid); }
  bool NeedsPolling() const override { return !holdsFile; }
};

struct Thread : KernelObject {
  DWORD tid = 0;
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
  bool IsSignaled(DWORD) override { return done; }
};

template <typename T>
std::shared_ptr<T> Lookup(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Lock-file name of a mutex name: characters outside [A-Za-z0-9._-] become %XX, so any
// name maps to one plain file name and distinct names never meet.
std::string LockFileName(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "mutex.";
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + ".lock";
}

pthread_mutex_t* SectionMutex(LPCRITICAL_SECTION section) {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Opaque));
  return reinterpret_cast<pthread_mutex_t*>(section->Opaque);
}

}  // namespace

BOOL CloseHandle(HANDLE handle) {
  if (IsFileHandle(handle)) return CloseFileHandle(handle);
  std::shared_ptr<KernelObject> object;  // destroyed outside the table lock
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = handleTable.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handleTable.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    handleTable.erase(it);
  }
  {
    // Objects are only touched under the wait lock; release the last reference there.
    std::lock_guard<std::mutex> lock(WaitMutex());
    object.reset();
  }
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    objects.push_back(LookupHandle(handles[i]));
    if (!objects.back()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  const DWORD tid = GetCurrentThreadId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(WaitMutex());
  for (;;) {
    bool polling = false;
    if (waitAll) {
      bool all = true;
      for (auto& o : objects) {
        all = all && o->IsSignaled(tid);
        polling = polling || o->NeedsPolling();
      }
      if (all) {
        for (auto& o : objects) o->Acquire(tid);
        return WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->IsSignaled(tid)) {
          objects[i]->Acquire(tid);
          return WAIT_OBJECT_0 + i;
        }
        polling = polling || objects[i]->NeedsPolling();
      }
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(polling ? 10 : 1000);
    if (milliseconds != INFINITE) {
      if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
      until = std::min(until, deadline);
    }
    WaitCv().wait_until(lock, until);
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
  auto event = std::make_shared<Event>();
  event->manualReset = manualReset;
  event->signaled = initialState;
  return InsertHandle(std::move(event));
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR) {
  return CreateEventW(attributes, manualReset, initialState, nullptr);
}

BOOL SetEvent(HANDLE handle) {
  auto event = Lookup<Event>(handle);
  if (!event) return FALSE;
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    event->signaled = true;
  }
  NotifyWaiters();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = Lookup<Event>(handle);
  if (!event) return FALSE;
  std::lock_guard<std::mutex> lock(WaitMutex());
  event->signaled = false;
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  const DWORD tid = GetCurrentThreadId();
  if (!name || !*name) {
    auto mutex = std::make_shared<Mutex>();
    if (initialOwner) mutex->Acquire(tid);
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(mutex));
  }
  std::string path = RuntimeDir() + "/" + LockFileName(Utf16ToUtf8(name));
  auto mutex = std::make_shared<NamedMutex>();
  mutex->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (mutex->fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Another holder (this process included, as on Windows) means the mutex exists: the
  // handle opens it without ownership, whatever initialOwner asked.
  bool exists = !mutex->TryLockFile();
  if (!exists && initialOwner) mutex->Acquire(tid);
  HANDLE handle = InsertHandle(std::move(mutex));
  SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  if (!name) return CreateMutexW(attributes, initialOwner, nullptr);
  return CreateMutexW(attributes, initialOwner, Utf8ToUtf16(name).c_str());
}

BOOL ReleaseMutex(HANDLE handle) {
  auto mutex = Lookup<Mutex>(handle);
  if (!mutex) return FALSE;
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    if (mutex->count == 0 || mutex->owner != GetCurrentThreadId()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--mutex->count == 0) mutex->owner = 0;
  }
  NotifyWaiters();
  return TRUE;
}

namespace {
// The k-th CreateThread from now fails (win32_testing::FailThreadCreation); 0: none.
std::atomic<int> threadFailureCountdown{0};

bool InjectedThreadFailure() {
  int k = threadFailureCountdown.load();
  while (k > 0) {
    if (threadFailureCountdown.compare_exchange_weak(k, k - 1)) return k == 1;
  }
  return false;
}

struct ThreadStart {
  std::shared_ptr<Thread> thread;
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
};

void* RunThread(void* arg) {
  std::unique_ptr<ThreadStart> s(static_cast<ThreadStart*>(arg));
  PrepareThread();
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    s->thread->tid = GetCurrentThreadId();
  }
  NotifyWaiters();
  DWORD code = s->start(s->parameter);
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    s->thread->done = true;
    s->thread->exitCode = code;
    s->thread.reset();
  }
  NotifyWaiters();
  return nullptr;
}
}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (!start || creationFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (InjectedThreadFailure()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto thread = std::make_shared<Thread>();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize > 0) pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stackSize, 256 * 1024));
  auto* s = new ThreadStart{thread, start, parameter};
  pthread_t id;
  int rc = pthread_create(&id, &attr, RunThread, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId) {
    // The id is the kernel's thread id, known once the thread runs.
    std::unique_lock<std::mutex> lock(WaitMutex());
    WaitCv().wait(lock, [&] { return thread->tid != 0; });
    *threadId = thread->tid;
  }
  return InsertHandle(std::move(thread));
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  auto thread = Lookup<Thread>(handle);
  if (!thread || !exitCode) return FALSE;
  std::lock_guard<std::mutex> lock(WaitMutex());
  *exitCode = thread->exitCode;
  return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(SectionMutex(section), &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(SectionMutex(section)); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(SectionMutex(section)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(SectionMutex(section)); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(SectionMutex(section)); }

namespace win32_testing {
void FailThreadCreation(int k) { threadFailureCountdown.store(k > 0 ? k : 0); }
}  // namespace win32_testing
