// VideoScreen: the one display object of the projection program. It owns the display
// thread and its window, the channel maps, the audio output state and, when started with
// receivers, the receiver stack's servers, the DNS-SD announcement and the Miracast start.
// The program's shell reaches it only through the static operations below and the
// pull-channel operations.
//
// Threads and locks:
// - The static operations run on the UI thread only, never concurrently with each other;
//   the singleton pointer changes only there (and in the destructor, on that thread).
// - VideoScreen::mutex (a recursive Win32 mutex) guards channels, ciphers, paramSets,
//   zoomed and selected, and every MediaChannel while it is reached through the map. The
//   display thread holds it for its whole render pass and for click handling; receiver
//   callbacks, pull-channel and Miracast callbacks take it for their work.
// - Lock order: VideoScreen::mutex, then one lock of a channel, then the renderer's mutex.
// - The audio output's lock (audioOutputLock) is taken under VideoScreen::mutex, and only
//   briefly: SDL's outputs are opened and closed by the output thread without it.
// - running, audioIdle and the display size are atomics or written before the display
//   thread starts; the display thread's own state lives in its thread function.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mycrypt/mycrypt.h"
#include "win32/windows.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/channel/fifo.h"
#include "zenfa/display/screen/ChannelReaper.h"

// The largest display the screen is made for: whoever sizes it from the primary screen
// caps each side at these.
constexpr int kMaxScreenWidth = 3840;
constexpr int kMaxScreenHeight = 2160;

// The shell's callbacks, passed by value and called as code(data, argument).
struct AcceptClosure {
  // True: the sender at this address text may connect.
  bool (*code)(void* data, const char* address) = nullptr;
  void* data = nullptr;
};
struct CaptionClosure {
  // Fills the caption of a sender address or pulled host, or leaves it empty.
  void (*code)(void* data, std::string* caption, const char* key) = nullptr;
  void* data = nullptr;
};

// One block of 16-bit stereo PCM on its way to the output. Blocks come from a pool made
// with the display object (kAudioPoolBlocks of them), so queueing audio never allocates.
constexpr int32_t kAudioBlockBytes = 8192;
constexpr int32_t kAudioQueueBlocks = 100;  // the queue's capacity; older blocks are dropped
struct PcmBlock {
  fifo_link link;
  int32_t length = 0;
  uint8_t bytes[kAudioBlockBytes];
};

// Per-sender stream decryption state of a mirroring session. The stream's key lives in
// it: wiped when the cipher is replaced or erased.
struct SenderCipher {
  SenderCipher() = default;
  SenderCipher(const SenderCipher&) = delete;
  SenderCipher& operator=(const SenderCipher&) = delete;
  ~SenderCipher() { SecureZeroMemory(this, sizeof *this); }
  mycrypt::AES_KEY schedule;  // the expanded encryption key
  uint8_t key[16] = {};
  uint8_t counter[16] = {};   // starts as the IV and advances with the stream
  uint8_t keystream[16] = {}; // the keystream block of the current counter
  uint32_t used = 0;          // keystream bytes of that block already used
};

// The SPS and PPS a sender announced, as Annex-B data.
struct ParamSetRecord {
  uint8_t bytes[128] = {};
  uint32_t length = 0;
  uint64_t stored = 0;  // the order in which records were stored: the oldest gives way first
};

// What every announcement of the receiver uses.
struct ReceiverSettingsData {
  char name[56] = {};  // at most 55 bytes and the zero
  uint16_t raopPort = 0;
  uint16_t airplayPort = 0;
  uint8_t hwAddr[6] = {};
  // The display size as the shell gave it (not rounded): the RAOP server reports it.
  int displayWidth = 0;
  int displayHeight = 0;
};

// The projection code: written by the UI thread, read by the display thread for its
// banner and by the shell. Each change counts up the version, so the display sees a new
// code without comparing texts.
class ProjectionCodeText {
 public:
  std::string Get() const;
  void Set(const std::string& code);
  uint32_t Version() const { return version_.load(); }

 private:
  mutable std::mutex lock_;
  std::string text_;
  std::atomic<uint32_t> version_{0};
};

// The tick of the user's last closing of the display. "Never closed" is its own state:
// a tick of 0 is a real tick shortly after boot. Differences are signed, so a tick a
// moment ahead of the reader's "now" counts as recent rather than 49 days old.
class CloseTick {
 public:
  void Mark() { Mark(timeGetTime()); }
  void Mark(DWORD tick) {
    tick_.store(tick);
    closed_.store(true);
  }
  void Clear() { closed_.store(false); }
  bool Closed() const { return closed_.load(); }
  DWORD Tick() const { return tick_.load(); }
  // True when the display was closed less than `ms` milliseconds ago.
  bool Within(DWORD ms) const;

 private:
  std::atomic<bool> closed_{false};
  std::atomic<DWORD> tick_{0};
};

// Milliseconds from `earlier` to `later` of a wrapping 32-bit tick, negative when
// `earlier` is in fact the later one.
inline int32_t TickDiff(DWORD later, DWORD earlier) { return static_cast<int32_t>(later - earlier); }

extern ProjectionCodeText ProjectionCode;
extern CloseTick LastCloseTick;
extern ReceiverSettingsData ReceiverSettings;

class VideoScreen {
 public:
  // ---- static operations (UI thread) ----
  // Reception with receivers: an object without receivers is destroyed first; an object
  // with receivers stays. ProjectionCode := code in every case. Errors of the receiver
  // start steps are raised as std::runtime_error and leave no object.
  static void Start(const char* name, const uint8_t hwAddr[6], int width, int height, AcceptClosure accept,
                    CaptionClosure caption, const std::string& code);
  // The display alone, named "ZenfaDisplay", when no object exists.
  static void StartDisplay(int width, int height, AcceptClosure accept, CaptionClosure caption);
  // Destroys the object when one exists; ProjectionCode := empty.
  static void Stop();
  static bool IsRunning();
  static bool HasReceivers();
  static void RegisterAirPlay(const char* name);
  static void UnregisterAirPlay();
  // The singleton, or null. Other threads reach it through a ScreenUse.
  static VideoScreen* Instance();

  // Ends every session (display thread, on a close by the user).
  static void StopSessions(VideoScreen* screen);
  // Body of the display thread.
  static void RenderLoop(VideoScreen* screen);

  VideoScreen(const char* name, const uint8_t hwAddr[6], int width, int height, AcceptClosure accept,
              CaptionClosure caption, bool withReceivers);
  ~VideoScreen();
  VideoScreen(const VideoScreen&) = delete;
  VideoScreen& operator=(const VideoScreen&) = delete;

  void Lock() { WaitForSingleObject(mutex, INFINITE); }
  void Unlock() { ReleaseMutex(mutex); }

  // ---- fields ----
  const bool withReceivers;
  bool miracastRunning = false;
  AcceptClosure onAccept;
  CaptionClosure onCaption;
  HANDLE thread = nullptr;
  HANDLE mutex = nullptr;
  std::atomic<uint8_t> running{0};
  std::atomic<int32_t> width{0}, height{0};
  std::map<std::string, std::unique_ptr<MediaChannel>> channels;  // by key text, ordinal order
  MediaChannel* zoomed = nullptr;
  MediaChannel* selected = nullptr;
  std::map<std::string, std::unique_ptr<SenderCipher>> ciphers;
  // At most 32 records: the oldest of a sender without a channel gives way (stream_announce).
  std::map<std::string, std::unique_ptr<ParamSetRecord>> paramSets;
  // Audio output (AudioOutput.cpp). audioQueue and audioPool guard themselves; the block
  // being played (audioBlock, its size and position) belongs to the output callbacks and
  // is touched elsewhere only with both outputs locked. audioOutputLock guards audioWanted,
  // audioThreadStop, audioThread and the publishing of the open outputs (audioOpen,
  // audioDevice); it is never held while SDL opens or closes an output, which only the
  // output thread does, and the callbacks never take it.
  fifo audioQueue;
  fifo audioPool;
  std::unique_ptr<PcmBlock[]> audioBlockStore;
  std::atomic<uint8_t> audioIdle{1};
  std::atomic<uint32_t> volume{100};
  PcmBlock* audioBlock = nullptr;
  int32_t audioBlockSize = 0;
  int32_t audioBlockPos = 0;
  std::atomic<int32_t> audioFrameSamples{-1};
  std::atomic<int32_t> audioRate{-1};
  std::mutex audioOutputLock;
  std::condition_variable audioOutputWake;  // the output thread waits on it
  bool audioWanted = false;                 // a format was asked for since the last close
  bool audioThreadStop = false;
  std::thread audioThread;  // the output thread, while the display thread runs SDL
  std::atomic<bool> audioOpen{false};
  std::atomic<uint32_t> audioDevice{0};
  std::atomic_flag audioMixing;  // set while an output callback owns the playing block
  // Removed channels are destroyed here, away from the mutex (their decoder threads are
  // joined); the destructor waits for the last.
  ChannelReaper retired;

 private:
  static DWORD WINAPI ThreadProc(LPVOID screen);
  void DestroyChannels();
};

// A hold on the display object for a thread other than the UI thread (a pull thread, a
// receiver callback). While any hold exists, Start and Stop wait before they destroy the
// object, so a holder never touches a freed one; a hold taken once the object is being
// retired finds none. Take it around one operation and never across a wait: the UI
// thread waits for it.
class ScreenUse {
 public:
  ScreenUse();
  ~ScreenUse();
  ScreenUse(const ScreenUse&) = delete;
  ScreenUse& operator=(const ScreenUse&) = delete;
  VideoScreen* get() const { return screen_; }
  explicit operator bool() const { return screen_ != nullptr; }

 private:
  VideoScreen* screen_;
};

// Holds VideoScreen::mutex for a scope.
class ScreenLock {
 public:
  explicit ScreenLock(VideoScreen* screen) : screen_(screen) { screen_->Lock(); }
  ~ScreenLock() { screen_->Unlock(); }
  ScreenLock(const ScreenLock&) = delete;
  ScreenLock& operator=(const ScreenLock&) = delete;

 private:
  VideoScreen* screen_;
};

// The channel-removal steps for the channel stored under `key` (the caller holds the
// mutex): selection and zoom cleared when they point at it, the renderer's textures for
// it dropped, erased and handed to VideoScreen::retired, which stops its decoder thread at
// once and destroys it without the mutex; then the first remaining channel is
// selected when none is (its audio format opened unless it is a Miracast channel) and the
// Miracast mute rule applied.
void RemoveChannel(VideoScreen* screen, const std::string& key);

// FindWindowW once and, while nothing is found, up to three more times at once. An empty
// text matches any class or title.
HWND FindWindowRetry(const std::u16string& className, const std::u16string& title);

// FFmpeg's log callback: warnings and worse, one line each, to the debug log.
void FfmpegLogCallback(void* context, int level, const char* format, va_list args);

// The program's folder with a trailing separator.
std::string GetExeDir();
