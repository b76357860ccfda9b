#include "zenfa/streaming/GstReadying.h"

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fmx/classes.h"

namespace streaming {

namespace {

// The readying's state; `started`, `ready` and `waiting` under `lock`. The thread is
// joined when the process exits, so exit never runs while it is inside GStreamer.
struct Readying {
  std::mutex lock;
  std::condition_variable done;
  bool started = false;
  bool ready = false;
  std::vector<std::function<void()>> waiting;  // for the UI thread, once ready
  std::thread thread;
  ~Readying() {
    if (thread.joinable()) thread.join();
  }
};

Readying& State() {
  static Readying readying;
  return readying;
}

// A failure here (none is known without arguments) leaves it to the modules' own
// gst_init calls, which report it as they always did.
void Ready() {
  GError* error = nullptr;
  gst_init_check(nullptr, nullptr, &error);
  g_clear_error(&error);
  Readying& r = State();
  std::vector<std::function<void()>> then;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.ready = true;
    then.swap(r.waiting);
  }
  r.done.notify_all();
  for (auto& f : then) TThread::ForceQueue(nullptr, std::move(f));
}

}  // namespace

void ReadyGstreamer() {
  Readying& r = State();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.started) return;
    r.started = true;
    try {
      r.thread = std::thread(Ready);
      return;
    } catch (const std::system_error&) {
      // No thread to be had: ready it here, as before.
    }
  }
  Ready();
}

bool WaitForGstreamer(uint32_t milliseconds) {
  ReadyGstreamer();
  Readying& r = State();
  std::unique_lock<std::mutex> hold(r.lock);
  return r.done.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return r.ready; });
}

void WhenGstreamerReady(std::function<void()> then) {
  ReadyGstreamer();
  Readying& r = State();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (!r.ready) {
      r.waiting.push_back(std::move(then));
      return;
    }
  }
  then();
}

}  // namespace streaming
