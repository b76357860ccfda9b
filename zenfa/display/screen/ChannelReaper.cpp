// Removed channels destroyed away from the display's lock (see ChannelReaper.h).
#include "zenfa/display/screen/ChannelReaper.h"

#include <system_error>

#include "zenfa/display/device/DebugLog.h"

void ChannelReaper::Retire(std::unique_ptr<MediaChannel> channel) {
  if (!channel) return;
  channel->decoderRunning = false;  // the thread ends after the unit it is in
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push_back(std::move(channel));
  if (!thread_.joinable()) {
    stop_ = false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      // No thread now: the channel waits in the queue, for the next retirement's thread
      // or for Drain.
      DebugLog("ChannelReaper: no thread: %s", e.what());
    }
  }
  wake_.notify_one();
}

void ChannelReaper::Drain() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  // What was retired while no thread could be started.
  std::deque<std::unique_ptr<MediaChannel>> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    left.swap(queue_);
  }
}

void ChannelReaper::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped, and nothing left
    std::unique_ptr<MediaChannel> channel = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    channel.reset();
    hold.lock();
  }
}
