// The audio callbacks of the receiver stack recorded for tests: PCM, the order of events
// and the thread they ran on. The callbacks carry no context, so one recorder serves a
// whole test program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "zenfa/airplay/receiver_callbacks.h"

namespace {

using Bytes = std::vector<uint8_t>;

using test_hex::HexOf;

// What the receiver's callbacks saw. The callbacks carry no context, so one recorder serves
// the whole test program.
struct Recorder {
  // Guards every field below; the callbacks run on receiver threads while the test reads and
  // waits.
  std::mutex mutex;
  // Notified on every event and every PCM append, so WaitFor rechecks its predicate.
  std::condition_variable changed;
  std::vector<std::string> events;  // init/stop/flush/volume/... in order
  std::string host;
  Bytes pcm;
  int inits = 0, stops = 0;
  // Set by the first Event; later events and data on any other thread clear one_thread.
  std::thread::id data_thread;
  bool one_thread = true;

  // Restores the starting state between tests, since the global recorder outlives each test.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    host.clear();
    pcm.clear();
    inits = stops = 0;
    data_thread = {};
    one_thread = true;
  }
  void Event(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    // OnData never sets data_thread, so data before any event clears one_thread.
    if (data_thread == std::thread::id()) data_thread = std::this_thread::get_id();
    if (data_thread != std::this_thread::get_id()) one_thread = false;
    events.push_back(e);
    changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred, int ms = 15000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
  }
};
Recorder g_rec;

void OnInit(const char* host, int bits, int channels, int rate, int tcp) {
  {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    g_rec.inits++;
    g_rec.host = host;
  }
  g_rec.Event("init " + std::to_string(bits) + " " + std::to_string(channels) + " " + std::to_string(rate) + " " +
              std::to_string(tcp));
}
void OnData(const void* sender, const unsigned char* data, int length, double, int) {
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  // The sender is compared as a C string against the host from the last init.
  if (g_rec.host != static_cast<const char*>(sender)) g_rec.events.push_back("data from another host");
  if (g_rec.data_thread != std::this_thread::get_id()) g_rec.one_thread = false;
  g_rec.pcm.insert(g_rec.pcm.end(), data, data + length);
  g_rec.changed.notify_all();
}
void OnStop(const char*) {
  {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    g_rec.stops++;
  }
  g_rec.Event("stop");
}
void OnFlush(const char*) { g_rec.Event("flush"); }
void OnVolume(const char*, int volume) { g_rec.Event("volume " + std::to_string(volume)); }
void OnMetadata(const char*, const unsigned char* data, int length) {
  g_rec.Event("metadata " + std::string(reinterpret_cast<const char*>(data), size_t(length)));
}
void OnCoverArt(const char*, const unsigned char*, int length) { g_rec.Event("cover art " + std::to_string(length)); }
void OnRemote(const char*, const char* id, const char* active) {
  g_rec.Event(std::string("remote ") + id + " " + active);
}
void OnProgress(const char*, uint32_t start, uint32_t current, uint32_t end) {
  g_rec.Event("progress " + std::to_string(start) + " " + std::to_string(current) + " " + std::to_string(end));
}

receiver_callbacks Callbacks() {
  // Value-initialized, so any callback not set below stays null.
  receiver_callbacks cb{};
  cb.audio_init = OnInit;
  cb.audio_data = OnData;
  cb.audio_stop = OnStop;
  cb.audio_flush = OnFlush;
  cb.audio_volume = OnVolume;
  cb.audio_metadata = OnMetadata;
  cb.audio_cover_art = OnCoverArt;
  cb.audio_remote_id = OnRemote;
  cb.audio_progress = OnProgress;
  return cb;
}

}  // namespace
