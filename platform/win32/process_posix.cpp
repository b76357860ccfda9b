// Processes: start through a ShellExecuteEx-like call, keep a handle, wait, terminate.
//
// A process handle holds a pidfd taken while the child cannot yet have been reaped, so
// the handle always names that child: TerminateProcess signals through the pidfd and a
// reused process id is never hit. A watcher thread per child reaps it and records its
// exit code, which signals the handle.
#include "win32/posix_internal.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

using namespace win32_posix;

namespace {

struct Process : KernelObject {
  pid_t pid = 0;
  int pidfd = -1;
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
  bool terminated = false;  // TerminateProcess asked for terminateCode
  DWORD terminateCode = 0;
  ~Process() override {
    if (pidfd >= 0) close(pidfd);
  }
  bool IsSignaled(DWORD) override { return done; }
};

// Reaps the child when it ends; holds the process object until then.
void WatchProcess(std::shared_ptr<Process> process) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(idtype_t(P_PIDFD), id_t(process->pidfd), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(WaitMutex());
  process->done = true;
  if (rc != 0) {
    process->exitCode = 0;  // reaped by someone else: the status is lost
  } else if (info.si_code == CLD_EXITED) {
    process->exitCode = DWORD(info.si_status);
  } else if (process->terminated && info.si_status == SIGKILL) {
    process->exitCode = process->terminateCode;
  } else {
    process->exitCode = 128u + DWORD(info.si_status);
  }
  NotifyWaiters();
}

// Splits a command line as Windows programs do: white space separates arguments, double
// quotes group, a backslash escapes a quote (2n backslashes before a quote give n).
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2) cur += '"';
        else quoted = !quoted;
      } else {
        cur.append(n, '\\');
        --i;
      }
      inArg = true;
    } else if (c == '"') {
      quoted = !quoted;
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  return args;
}

std::string ToPosixPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

bool EndsWithExe(const std::string& s) {
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// "scheme://...": a letter, then letters, digits, "+", "-" or ".", then "://".
bool IsUrl(const std::string& s) {
  size_t colon = s.find("://");
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::mutex openerMutex;
std::string openerOverride;  // tests

// The desktop's handler of files and folders.
std::string Opener() {
  std::lock_guard<std::mutex> lock(openerMutex);
  return openerOverride.empty() ? "xdg-open" : openerOverride;
}

std::string BaseNameLower(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  for (char& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
  return base;
}

// "Explorer.exe" is the file manager: "/select,<path>" shows the folder of <path>, any
// other parameter is the folder to show.
std::string ExplorerTarget(const std::string& parameters) {
  std::string p = parameters;
  bool select = false;
  std::string lower = p;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("/select,", 0) == 0) {
    select = true;
    p = p.substr(8);
  }
  auto args = SplitCommandLine(p);
  std::string target;
  for (size_t i = 0; i < args.size(); ++i) target += (i ? " " : "") + args[i];
  target = ToPosixPath(target);
  if (select) {
    size_t slash = target.find_last_of('/');
    target = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  }
  return target.empty() ? "." : target;
}

}  // namespace

namespace win32_testing {
void SetShellOpener(const std::string& program) {
  std::lock_guard<std::mutex> lock(openerMutex);
  openerOverride = program;
}
}  // namespace win32_testing

BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info) {
  if (!info || !info->lpFile || !*info->lpFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  std::string dir = info->lpDirectory ? ToPosixPath(Utf16ToUtf8(info->lpDirectory)) : std::string();
  const std::string named = Utf16ToUtf8(info->lpFile);
  std::string file = ToPosixPath(named);
  std::string parameters = info->lpParameters ? Utf16ToUtf8(info->lpParameters) : std::string();
  const bool url = IsUrl(named);
  if (!url && file[0] != '/' && !dir.empty()) file = dir + "/" + file;
  if (!url && !Exists(file) && EndsWithExe(file)) file.resize(file.size() - 4);
  std::vector<std::string> args;
  const std::string opener = Opener();
  if (url) {
    args = {opener, named};  // a web address goes to the desktop's browser as it stands
  } else if (!Exists(file) && (BaseNameLower(file) == "explorer")) {
    args = {opener, ExplorerTarget(parameters)};
  } else if (!Exists(file)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  } else if (IsExecutableFile(file)) {
    args.push_back(file);
    for (auto& a : SplitCommandLine(parameters)) args.push_back(a);
  } else {
    args = {opener, file};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked, whatever this
  // process (GLib, the crash hooks) has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The opener is found on PATH; a program is the file named, relative to the folder.
  const bool viaOpener = args[0] == opener;
  int rc = viaOpener
               ? posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ)
               : posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The child is ours and unreaped until the watcher waits, so the pid still names it.
  auto process = std::make_shared<Process>();
  process->pid = pid;
  process->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (process->pidfd < 0) {
    // Without a pidfd the handle could not be kept safely: reap the child the plain way.
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::thread(WatchProcess, process).detach();
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = InsertHandle(process);
  info->hInstApp = reinterpret_cast<HINSTANCE>(intptr_t(33));  // > 32: success
  return TRUE;
}

BOOL TerminateProcess(HANDLE handle, UINT exitCode) {
  auto process = std::dynamic_pointer_cast<Process>(LookupHandle(handle));
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(WaitMutex());
  if (process->done) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!process->terminated) {
    process->terminated = true;
    process->terminateCode = exitCode;
  }
  if (syscall(SYS_pidfd_send_signal, process->pidfd, SIGKILL, nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
  auto process = std::dynamic_pointer_cast<Process>(LookupHandle(handle));
  if (!process || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(WaitMutex());
  *exitCode = process->exitCode;
  return TRUE;
}

DWORD GetProcessId(HANDLE handle) {
  auto process = std::dynamic_pointer_cast<Process>(LookupHandle(handle));
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return DWORD(process->pid);
}
