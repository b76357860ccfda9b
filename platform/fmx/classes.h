// Hand-over of work to the UI thread, as the run-time library's TThread offers it.
#pragma once

#include <functional>

class TThread {
 public:
  using TThreadProcedure = std::function<void()>;

  // Runs proc on the UI thread later and returns at once. On the UI thread itself it
  // runs proc before returning. The thread argument is accepted for the Windows call
  // form the programs use, and not used (nullptr is "queue without a thread"). Any thread.
  static void Queue(TThread* thread, TThreadProcedure proc);
  // Like Queue, but always later, also on the UI thread. Any thread.
  static void ForceQueue(TThread* thread, TThreadProcedure proc);
  // Runs proc on the UI thread and waits for it; an exception it raises is raised again
  // in the caller. On the UI thread it runs proc directly. Any thread.
  static void Synchronize(TThread* thread, TThreadProcedure proc);

  // True on the thread that runs the UI loop.
  static bool IsUiThread();
};
