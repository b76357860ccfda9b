// The two SDL outputs, the queue of PCM blocks they play and the pool the blocks come from.
#include "zenfa/display/screen/AudioOutput.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/AudioOutput_testing.h"
#include "zenfa/display/screen/VideoScreen.h"

namespace {

// The legacy SDL_OpenAudio output is always device 1.
constexpr SDL_AudioDeviceID kFirstOutput = 1;
constexpr int32_t kFirstFrameSamples = 1024;
constexpr int32_t kSecondFrameSamples = 960;
// The queue's blocks, the one being played and one for each producer filling a block.
constexpr int32_t kAudioPoolBlocks = kAudioQueueBlocks + 4;

std::mutex secondNameLock;
std::string secondName;  // empty: the default playback device

PcmBlock* BlockOf(fifo_link* link) { return link ? FIFO_ITEM(link, PcmBlock, link) : nullptr; }

void Release(VideoScreen* s, PcmBlock* b) {
  if (b) fifo_push(&b->link, &s->audioPool);
}

// A free block, or else the oldest queued one: a producer never waits for the output.
PcmBlock* TakeBlock(VideoScreen* s) {
  if (PcmBlock* b = BlockOf(fifo_pop(&s->audioPool))) return b;
  return BlockOf(fifo_pop(&s->audioQueue));
}

// The outputs one open made: the first is SDL's legacy device (id 1) when `first`.
struct Outputs {
  bool first = false;
  SDL_AudioDeviceID second = 0;
};

// Opens the first output, then the second. Called by the output thread without any lock:
// SDL may wait here as long as the sound server keeps silent.
Outputs OpenOutputs(VideoScreen* s) {
  Outputs made;
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = kFirstFrameSamples;
  want.callback = AudioCallback;
  want.userdata = s;
  // No obtained format: SDL converts to the device, so the callback always mixes S16 stereo.
  if (SDL_OpenAudio(&want, nullptr) != 0) {
    DebugLog("can't open audio.\n");
    DebugLog("SDL: %s\n", SDL_GetError());
    return made;
  }
  made.first = true;

  want.freq = 44100;
  want.samples = kSecondFrameSamples;
  want.callback = AudioDeviceCallback;
  std::string name;
  {
    std::lock_guard<std::mutex> hold(secondNameLock);
    name = secondName;
  }
  SDL_AudioSpec have{};
  made.second = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have, 0);
  if (made.second == 0)
    DebugLog("InitAudioPlayer: second output failed (%s): everything plays at 48000\n", SDL_GetError());
  return made;
}

// The outputs start playing (the caller holds audioOutputLock). Both are published
// together: the first plays 44,100 Hz audio only when there is no second.
void Attach(VideoScreen* s, Outputs made) {
  s->audioDevice = made.second;
  s->audioOpen = true;
  SDL_PauseAudio(0);
  if (made.second) SDL_PauseAudioDevice(made.second, 0);
  DebugLog("InitAudioPlayer2: %d,freq: %d", s->audioFrameSamples.load(), s->audioRate.load());
}

// The outputs stop being the display object's (the caller holds audioOutputLock): once
// each output's running callback has finished, no callback of theirs touches the queue or
// the playing block again, and a flush leaves them alone. Closing them is left to the
// caller, after it has released the lock.
Outputs Detach(VideoScreen* s) {
  Outputs was{s->audioOpen, s->audioDevice};
  if (was.first) SDL_LockAudioDevice(kFirstOutput);
  if (was.second) SDL_LockAudioDevice(was.second);
  s->audioOpen = false;
  s->audioDevice = 0;
  if (was.second) SDL_UnlockAudioDevice(was.second);
  if (was.first) SDL_UnlockAudioDevice(kFirstOutput);
  return was;
}

void CloseOutputs(Outputs was) {
  if (was.first) {
    SDL_PauseAudio(1);
    SDL_CloseAudio();
  }
  if (was.second) {
    SDL_PauseAudioDevice(was.second, 1);
    SDL_CloseAudioDevice(was.second);
  }
}

// Opens the outputs while they are wanted and closes them once they are not, with
// audioOutputLock released around every open and close. A failed open is tried again
// after kAudioRetryMs while the outputs are still wanted and a format is stored: once the
// last sender has gone (its end stores -1 as the format) nobody is to be heard, and the
// next format asked for wakes the thread again.
void AudioOutputThread(VideoScreen* s) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point retryAt{};
  std::unique_lock<std::mutex> hold(s->audioOutputLock);
  while (!s->audioThreadStop) {
    const bool toOpen = s->audioWanted && !s->audioOpen && s->audioFrameSamples >= 0;
    if (toOpen && Clock::now() >= retryAt) {
      hold.unlock();
      const Outputs made = OpenOutputs(s);
      hold.lock();
      if (made.first)
        Attach(s, made);  // when a close was asked for meanwhile, the next round closes them
      else
        retryAt = Clock::now() + std::chrono::milliseconds(kAudioRetryMs);
    } else if (!s->audioWanted && s->audioOpen) {
      const Outputs was = Detach(s);
      hold.unlock();
      CloseOutputs(was);
      hold.lock();
    } else if (toOpen) {
      s->audioOutputWake.wait_until(hold, retryAt);
    } else {
      s->audioOutputWake.wait(hold);
    }
  }
  const Outputs was = Detach(s);
  hold.unlock();
  CloseOutputs(was);
  // SDL keeps per-thread data (its error text) that it frees only on its own threads.
  SDL_TLSCleanup();
}

bool Plays(VideoScreen* s, bool firstOutput) {
  if (s->audioIdle || !s->audioOpen) return false;
  const int32_t frame = s->audioFrameSamples;
  if (firstOutput) return frame == kFirstFrameSamples || (frame == kSecondFrameSamples && s->audioDevice == 0);
  return frame == kSecondFrameSamples && s->audioDevice != 0;
}

void Fill(void* userdata, uint8_t* stream, int len, bool firstOutput) {
  VideoScreen* s = static_cast<VideoScreen*>(userdata);
  std::memset(stream, 0, len > 0 ? static_cast<size_t>(len) : 0);
  if (!s || len <= 0) return;
  // While the playing output switches, the other callback may still be mixing: this one
  // plays silence for one buffer rather than touch the playing block beside it.
  if (!Plays(s, firstOutput) || s->audioMixing.test_and_set(std::memory_order_acquire)) {
    SDL_Delay(1);
    return;
  }
  const int volume = static_cast<int>(std::min<uint32_t>(s->volume, SDL_MIX_MAXVOLUME));
  int done = 0;
  while (done < len) {
    if (!s->audioBlock) {
      PcmBlock* b = BlockOf(fifo_pop(&s->audioQueue));
      if (!b) break;
      if (b->length <= 0) {
        Release(s, b);
        continue;
      }
      s->audioBlock = b;
      s->audioBlockSize = b->length;
      s->audioBlockPos = 0;
    }
    const int n = std::min(s->audioBlockSize - s->audioBlockPos, len - done);
    const uint8_t* from = s->audioBlock->bytes + s->audioBlockPos;
    if (firstOutput)
      SDL_MixAudio(stream + done, from, static_cast<Uint32>(n), volume);
    else
      SDL_MixAudioFormat(stream + done, from, AUDIO_S16LSB, static_cast<Uint32>(n), volume);
    done += n;
    s->audioBlockPos += n;
    if (s->audioBlockPos >= s->audioBlockSize) {
      Release(s, s->audioBlock);
      s->audioBlock = nullptr;
      s->audioBlockSize = s->audioBlockPos = 0;
    }
  }
  s->audioMixing.clear(std::memory_order_release);
}

}  // namespace

void SetSecondAudioOutputName(const char* name) {
  std::lock_guard<std::mutex> hold(secondNameLock);
  secondName = name ? name : "";
}

void MakeAudioPool(VideoScreen* s) {
  fifo_init(&s->audioPool, 0);
  s->audioBlockStore = std::make_unique<PcmBlock[]>(kAudioPoolBlocks);
  for (int32_t i = 0; i < kAudioPoolBlocks; ++i) fifo_push(&s->audioBlockStore[i].link, &s->audioPool);
}

void InitAudioPlayer(VideoScreen* s, int32_t frameSamples, int32_t sampleRate) {
  DebugLog("InitAudioPlayer: %d,freq: %d", frameSamples, sampleRate);
  std::lock_guard<std::mutex> hold(s->audioOutputLock);
  if (frameSamples < 0 || sampleRate < 0) {
    s->audioFrameSamples = frameSamples;
    s->audioRate = sampleRate;
    s->audioWanted = false;
    s->audioOutputWake.notify_all();
    return;
  }
  if (frameSamples == s->audioFrameSamples && sampleRate == s->audioRate) return;
  s->audioFrameSamples = frameSamples;
  s->audioRate = sampleRate;
  // Once open, only the stored format changes: it switches the playing output.
  s->audioWanted = true;
  if (!s->audioOpen) s->audioOutputWake.notify_all();
}

void StartAudioOutputs(VideoScreen* s) {
  std::lock_guard<std::mutex> hold(s->audioOutputLock);
  if (s->audioThread.joinable()) return;
  s->audioThreadStop = false;
  try {
    s->audioThread = std::thread(AudioOutputThread, s);
  } catch (const std::system_error& e) {
    DebugLog("can't open audio.\n");
    DebugLog("audio output thread: %s\n", e.what());
  }
}

void StopAudioOutputs(VideoScreen* s) {
  {
    std::lock_guard<std::mutex> hold(s->audioOutputLock);
    if (!s->audioThread.joinable()) return;
    s->audioThreadStop = true;
    s->audioOutputWake.notify_all();
  }
  s->audioThread.join();
}

bool FirstOutputPlaysAll(VideoScreen* s) {
  std::lock_guard<std::mutex> hold(s->audioOutputLock);
  return s->audioOpen && s->audioDevice == 0;
}

void FlushAudioQueue(VideoScreen* s) {
  std::lock_guard<std::mutex> hold(s->audioOutputLock);
  const uint32_t second = s->audioDevice;
  // Locking an output waits for its running callback and keeps the next one out.
  if (s->audioOpen) SDL_LockAudioDevice(kFirstOutput);
  if (second) SDL_LockAudioDevice(second);
  while (PcmBlock* b = BlockOf(fifo_pop(&s->audioQueue))) Release(s, b);
  Release(s, s->audioBlock);
  s->audioBlock = nullptr;
  s->audioBlockSize = s->audioBlockPos = 0;
  if (second) SDL_UnlockAudioDevice(second);
  if (s->audioOpen) SDL_UnlockAudioDevice(kFirstOutput);
}

void PlayChannelAudio(VideoScreen* s, const MediaChannel* c) {
  InitAudioPlayer(s, c->audioFrameSamples, c->audioSampleRate);
  s->audioIdle = 0;
}

void PushAudio(VideoScreen* s, const uint8_t* bytes, int32_t length) {
  if (!bytes || length < 1) return;
  for (int32_t at = 0; at < length;) {
    PcmBlock* b = TakeBlock(s);
    if (!b) {
      // Every block is being filled by other producers: this audio is late anyway.
      DebugLog("audio: no free block, %d bytes dropped\n", length - at);
      return;
    }
    const int32_t n = std::min(length - at, kAudioBlockBytes);
    std::memcpy(b->bytes, bytes + at, static_cast<size_t>(n));
    b->length = n;
    at += n;
    fifo_push(&b->link, &s->audioQueue);
    // The queue holds the newest blocks only: a late output skips ahead, never lags.
    while (fifo_count(&s->audioQueue) > kAudioQueueBlocks) Release(s, BlockOf(fifo_pop(&s->audioQueue)));
  }
}

void AudioCallback(void* userdata, uint8_t* stream, int len) { Fill(userdata, stream, len, true); }

void AudioDeviceCallback(void* userdata, uint8_t* stream, int len) { Fill(userdata, stream, len, false); }
