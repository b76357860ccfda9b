// Reading real clips with libavformat, hashing decoded frames as `ffmpeg -f framemd5`
// does, driving a MediaChannel's decoder thread one unit at a time, and holding it in the
// middle of a picture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
}

#include "common/hex.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/clip_reader.h"
#include "zenfa/media_test_util.h"

namespace decode_harness {

using media_test::Bytes;
using media_test::Clip;
using media_test::ReadClip;

// The MD5 of a frame's planes, packed without row padding, as the rawvideo frames that
// `ffmpeg -f framemd5` hashes.
inline std::string FrameMd5(const AVFrame* f) {
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
  if (size <= 0) return "bad frame";
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  av_image_copy_to_buffer(buf.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
  uint8_t md5[16];
  av_md5_sum(md5, buf.data(), size);
  return test_hex::HexOf(md5, sizeof md5);
}

// The frame hashes of `ffmpeg -f framemd5` on a file.
inline std::vector<std::string> FfmpegFrameMd5(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream lines(media_test::Capture("ffmpeg -nostdin -v error -i " + path + " -map 0:v:0 -fps_mode passthrough -f framemd5 -"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

// Waits until the decoder thread has produced `count` frames since it opened.
inline bool WaitForFrames(MediaChannel& ch, uint32_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ch.framesSinceOpen < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until the decoder thread has opened a decoder other than `before` (its opening
// runs on that thread, when it reaches the configuration); the one it opened.
inline AVCodecContext* WaitForDecoder(MediaChannel& ch, const AVCodecContext* before = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    ch.LockDecoder();
    AVCodecContext* now = ch.decoderContext.get();
    ch.UnlockDecoder();
    if (now && now != before) return now;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The hash of the channel's current frame, read as the display thread reads it.
inline std::string CurrentMd5(MediaChannel& ch) {
  ch.LockDecoder();
  std::string md5 = ch.currentFrame && ch.currentFrame->width > 0 ? FrameMd5(ch.currentFrame) : "no frame";
  ch.UnlockDecoder();
  return md5;
}

// Pushes units one at a time; after each unit that must give a picture, waits for it and
// hashes it. Appends the hashes to `out`; false when a picture did not come.
inline bool PushAndHash(MediaChannel& ch, const std::vector<Bytes>& units, uint32_t type,
                        const std::vector<bool>& givesFrame, std::vector<std::string>& out) {
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t before = ch.framesSinceOpen;
    PushVideo(&ch, units[i].data(), static_cast<uint32_t>(units[i].size()), type);
    if (!givesFrame[i]) continue;
    if (!WaitForFrames(ch, before + 1)) return false;
    out.push_back(CurrentMd5(ch));
  }
  return true;
}

// An access unit of a clip (AVCC) as Annex-B with each slice cut to half its length: the
// decoder meets the cut inside the picture, says so through FFmpeg's log from within its
// decoding, conceals the rest and gives the picture out.
inline Bytes CutPicture(const Bytes& avcc) {
  Bytes out;
  for (size_t at = 0; avcc.size() - at >= 4;) {
    const size_t n = size_t(avcc[at]) << 24 | size_t(avcc[at + 1]) << 16 | size_t(avcc[at + 2]) << 8 | avcc[at + 3];
    at += 4;
    if (n == 0 || n > avcc.size() - at) break;
    const uint8_t type = avcc[at] & 31;
    const size_t kept = (type == 1 || type == 5) ? n / 2 : n;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), avcc.begin() + long(at), avcc.begin() + long(at + kept));
    at += n;
  }
  return out;
}

// Where a decoding thread waits until the test lets it go on: the hooks that stop it there
// are plain functions FFmpeg calls, so the gate is one for the process, and one hold at a
// time uses it.
class ThreadGate {
 public:
  static void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = released_ = false;
  }
  // Called by the held thread: waits until the gate opens.
  static void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [] { return released_; });
  }
  // Waits until a thread waits at the gate; false when none did within 60 s.
  static bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [] { return held_; });
  }
  static void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline bool held_ = false, released_ = false;
};

// Holds a decoding thread in the middle of its picture, as a picture slow to decode does:
// FFmpeg's log callback, which the H.264 decoder calls from inside its decoding when it
// meets a broken slice (CutPicture), waits there until released. One at a time; the log
// callback given is put back at the end.
class DecodeHold {
 public:
  using LogCallback = void (*)(void*, int, const char*, va_list);
  explicit DecodeHold(LogCallback restore = av_log_default_callback) : restore_(restore) {
    ThreadGate::Close();
    av_log_set_callback(&Hold);
  }
  ~DecodeHold() {
    Release();
    av_log_set_callback(restore_);
  }
  DecodeHold(const DecodeHold&) = delete;
  DecodeHold& operator=(const DecodeHold&) = delete;
  // Waits until a decoder is held; false when none was within 60 s.
  bool WaitHeld() { return ThreadGate::WaitHeld(); }
  void Release() { ThreadGate::Open(); }

 private:
  static void Hold(void*, int level, const char*, va_list) {
    if (level <= AV_LOG_ERROR) ThreadGate::Wait();
  }
  LogCallback restore_;
};

}  // namespace decode_harness
