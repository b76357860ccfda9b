// ChannelReaper: destroys the channels a screen has removed, on a thread of its own.
// A channel's destruction joins its decoding thread, which may be in the middle of a
// picture; done under VideoScreen::mutex it would hold the display, every sender's
// callbacks and every new connection until that picture is decoded.
//
// Threads: Retire is called under VideoScreen::mutex (it only queues); the reaper's thread
// destroys; Drain (the screen's destructor, without the mutex) waits until all is done.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "zenfa/display/channel/MediaChannel.h"

class ChannelReaper {
 public:
  ChannelReaper() = default;
  ~ChannelReaper() { Drain(); }
  ChannelReaper(const ChannelReaper&) = delete;
  ChannelReaper& operator=(const ChannelReaper&) = delete;

  // Takes a channel out of every map already; its decoding thread is told to stop at once
  // and the channel is destroyed later, never on the caller's thread.
  void Retire(std::unique_ptr<MediaChannel> channel);
  // Destroys every retired channel and ends the thread; returns when done.
  void Drain();

 private:
  void Run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<MediaChannel>> queue_;
  bool stop_ = false;
  std::thread thread_;
};
