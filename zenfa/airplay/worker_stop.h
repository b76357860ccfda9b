// The stop shared by the receiver stack's worker threads (the connection server, the RTP
// audio receiver, the event-port listener). Each keeps `running` (the thread goes on while
// it holds) and `joined` (a stop has waited for the thread) under its own mutex, so that a
// start after a stop, or a second stop, is refused or does nothing.
#pragma once

#include <mutex>
#include <thread>

// Ends the thread and waits for it, then runs release (what the thread used: its
// sockets, ...) before the stop counts as done. wake runs once running is cleared, so a
// thread blocked in a wait sees the stop at once. Nothing happens when the thread does not
// run or a stop has already ended it. The thread may take the mutex itself: it is joined
// without the mutex held.
template <class Wake, class Release>
void worker_stop(std::mutex& mutex, bool& running, bool& joined, std::thread& thread, Wake wake, Release release) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running || joined) return;
    running = false;
  }
  wake();
  if (thread.joinable()) thread.join();
  release();
  std::lock_guard<std::mutex> lock(mutex);
  joined = true;
}

// For threads whose waits are short enough to see a stop without a wake.
template <class Release>
void worker_stop(std::mutex& mutex, bool& running, bool& joined, std::thread& thread, Release release) {
  worker_stop(mutex, running, joined, thread, [] {}, release);
}
