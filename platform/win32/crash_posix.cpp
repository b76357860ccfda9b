// Crash hooks: fatal signals become an exception record for the unhandled-exception
// filter. The handlers run on an alternate stack (a stack overflow leaves no room on the
// thread's own) and touch nothing but the record on their own stack and the filter.
#include "win32/posix_internal.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> filter{nullptr};
std::atomic<bool> installed{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kAltStackSize = 64 * 1024;

// The alternate stack of one thread, released when the thread ends.
struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackSize);
  }
};
thread_local AltStack altStack;

void EnsureAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // one exists
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = mem;
  st.ss_size = kAltStackSize;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(mem, kAltStackSize);
    return;
  }
  altStack.memory = mem;
}

DWORD ExceptionCode(int sig, int code) {
  switch (sig) {
    case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      if (code == FPE_INTDIV) return EXCEPTION_INT_DIVIDE_BY_ZERO;
      if (code == FPE_INTOVF) return EXCEPTION_INT_OVERFLOW;
      if (code == FPE_FLTDIV) return EXCEPTION_FLT_DIVIDE_BY_ZERO;
      return EXCEPTION_FLT_INVALID_OPERATION;
  }
  return 0;
}

void* InstructionAddress(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (!uc) return nullptr;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  EXCEPTION_RECORD record{};
  record.ExceptionCode = ExceptionCode(sig, info ? info->si_code : 0);
  record.ExceptionAddress = InstructionAddress(context);
  if (sig == SIGSEGV || sig == SIGBUS) {
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info ? info->si_addr : nullptr);
  }
  EXCEPTION_POINTERS pointers{&record, context};
  if (auto f = filter.load()) f(&pointers);
  // Default handling follows: the fault repeats (or the signal is raised again) with the
  // default action, which ends the process as an unhandled crash would.
  signal(sig, SIG_DFL);
  if (!info || info->si_code <= 0) raise(sig);  // sent by kill(), not by a fault
  errno = savedErrno;
}

}  // namespace

namespace win32_posix {
void PrepareThread() {
  if (installed.load()) EnsureAltStack();
}
}  // namespace win32_posix

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER newFilter) {
  LPTOP_LEVEL_EXCEPTION_FILTER old = filter.exchange(newFilter);
  if (!installed.exchange(true)) {
    struct sigaction sa{};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
  }
  EnsureAltStack();
  return old;
}
