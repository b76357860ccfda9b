// One target of the screen pusher, shared by the UI thread (PushStart, PushStop), its
// push thread and the pusher's loop thread (bus watch). Internal to the pusher.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "win32/winsock2.h"
#include "zenfa/streaming/GstHandles.h"

namespace streaming {

struct PushTarget {
  // Set by PushStart before the push thread starts; read-only afterwards.
  std::string url;       // request URL: "rtsp://" + host + ":" + port + path ending in "/"
  std::string logUrl;    // the given URL as log lines show it (no password)
  std::string hostName;  // without brackets for IPv6
  int32_t port = 554;
  std::string launch;    // the description that started; a rebuilt pipeline uses it again
  uint64_t frameInterval = 0;  // ns between captured frames, for the frame probe

  // `lock` guards pipeline, appsink, socket and launch: the push thread replaces them (rebuild,
  // reconnect) while PushStop may stop the pipeline or shut the socket down. It is never
  // held across a blocking network call or a sample wait.
  std::mutex lock;
  ElementRef pipeline;
  ElementRef appsink;
  GSource* busWatch = nullptr;  // on the pusher's context; removed by its owner under `lock`
  // Packets that entered the sink, counted by a probe of the current pipeline (which owns
  // the counter); the push thread takes one off per sample it pulls.
  std::atomic<int>* sinkLevel = nullptr;
  SOCKET socket = INVALID_SOCKET;

  std::atomic<bool> stop{false};   // set by PushStop
  std::atomic<bool> failed{false};  // the push thread gave up (its pipeline cannot be rebuilt)
  // Set by the bus watch: end of stream or error. Shared with the watch, which may still be
  // dispatched on the loop thread while a stopped target is destroyed.
  std::shared_ptr<std::atomic<bool>> pipelineEnded = std::make_shared<std::atomic<bool>>(false);
  // Set as the push thread returns, its pipeline and socket released. Shared: a later push
  // to the same host and port waits for it.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // The stopped push to the same host and port, perhaps still ending: a receiver may take
  // one sender at a time, so this one connects once that one has let go.
  std::shared_ptr<const std::atomic<bool>> predecessorEnded;
  std::thread thread;

  // A push still running when the pusher's state goes (a program that ends without
  // waiting for its stopped pushes) is stopped and waited for, never left to a thread's
  // destructor, which would end the process.
  ~PushTarget() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// The push client of one target; returns when `stop` is seen, once the stopped push to
// the same host and port (predecessorEnded) has ended.
void PushThread(PushTarget* target);

// Appends "[" + tick + "] " + text to "RtspPusher.log". Any thread.
void PusherLog(const std::string& text);

// Builds, starts and installs a pipeline from target->launch (probe, bus watch), replacing
// the current one, which is stopped and released. False when it does not start; the
// target is then left without a pipeline. Called by the push thread.
bool RebuildPipeline(PushTarget* target);

}  // namespace streaming
