// The display object: construction and destruction, the static operations of the shell,
// the session ending of a close by the user, and the globals beside the object.
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/display/screen/ReceiverSessions.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/log.h>
}

#include <SDL.h>

#include "win32/winsock2.h"
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/ReceiverHooks.h"

ProjectionCodeText ProjectionCode;
CloseTick LastCloseTick;
ReceiverSettingsData ReceiverSettings;

namespace {

std::atomic<VideoScreen*> instance{nullptr};
std::once_flag ffmpegLogOnce;

// Holds of other threads on the object (ScreenUse). useLock is taken only briefly and
// never while VideoScreen::mutex is held by the same thread.
std::mutex useLock;
std::condition_variable useDone;
int users = 0;

// Unpublishes the object, waits until no other thread holds it, then destroys it. New
// holds find no object from the moment it is unpublished.
void Retire(VideoScreen* screen) {
  {
    std::unique_lock<std::mutex> hold(useLock);
    VideoScreen* expected = screen;
    instance.compare_exchange_strong(expected, nullptr);
    useDone.wait(hold, [] { return users == 0; });
  }
  delete screen;
}


}  // namespace

std::string ProjectionCodeText::Get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return text_;
}

void ProjectionCodeText::Set(const std::string& code) {
  std::lock_guard<std::mutex> hold(lock_);
  if (code == text_) return;
  text_ = code;
  version_.fetch_add(1);
}

bool CloseTick::Within(DWORD ms) const {
  if (!closed_.load()) return false;
  return TickDiff(timeGetTime(), tick_.load()) < static_cast<int32_t>(ms);
}

VideoScreen::VideoScreen(const char* name, const uint8_t hwAddr[6], int w, int h, AcceptClosure accept,
                         CaptionClosure caption, bool receivers)
    : withReceivers(receivers), onAccept(accept), onCaption(caption) {
  width = w & ~1;
  height = h & ~1;
  std::call_once(ffmpegLogOnce, [] { av_log_set_callback(FfmpegLogCallback); });

  ReceiverSettings = ReceiverSettingsData{};
  if (name) std::strncpy(ReceiverSettings.name, name, sizeof ReceiverSettings.name - 1);
  ReceiverSettings.raopPort = 5000;
  ReceiverSettings.airplayPort = 7000;
  if (hwAddr) std::memcpy(ReceiverSettings.hwAddr, hwAddr, 6);
  ReceiverSettings.displayWidth = w;
  ReceiverSettings.displayHeight = h;

  // Everything a callback may touch exists before anything that can call back starts.
  mutex = CreateMutexW(nullptr, FALSE, nullptr);
  fifo_init(&audioQueue, 0);
  fifo_set_option(&audioQueue, FIFO_OPT_CAPACITY, kAudioQueueBlocks, nullptr);
  MakeAudioPool(this);
  running = 1;

  if (withReceivers) {
    DebugLog("VideoScreen: starting receivers for %s\n", ReceiverSettings.name);
    try {
      StartReceivers(this);
    } catch (...) {
      fifo_destroy(&audioQueue);
      fifo_destroy(&audioPool);
      CloseHandle(mutex);
      throw;
    }
  }

  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");

  // The display thread ends its loop when it finds no object: publish first.
  instance = this;
  thread = CreateThread(nullptr, 0, &VideoScreen::ThreadProc, this, 0, nullptr);
  if (!thread) {
    DebugLog("VideoScreen: display thread could not start\n");
    running = 0;
  }
  audioIdle = 1;
}

DWORD WINAPI VideoScreen::ThreadProc(LPVOID screen) {
  RenderLoop(static_cast<VideoScreen*>(screen));
  return 0;
}

VideoScreen::~VideoScreen() {
  DebugLog("VideoScreen: destroying\n");
  running = 0;
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
  // The display thread closed the outputs as it ended, and only its output thread opens
  // them: no output outlives this object, whatever a receiver still asks for.
  if (withReceivers) StopReceivers(this);
  InitAudioPlayer(this, -1, -1);
  // The receivers and Castiva are stopped, so no callback writes into a channel any more:
  // the channels (and their decoder threads) go now, while the mutex still exists.
  DestroyChannels();
  retired.Drain();
  FlushAudioQueue(this);
  fifo_destroy(&audioQueue);
  fifo_destroy(&audioPool);
  CloseHandle(mutex);
  mutex = nullptr;
  VideoScreen* self = this;
  instance.compare_exchange_strong(self, nullptr);
  DebugLog("VideoScreen: destroyed\n");
}

void VideoScreen::DestroyChannels() {
  ScreenLock hold(this);
  selected = nullptr;
  zoomed = nullptr;
  // The renderer forgets each channel before the channel is freed: it never holds the
  // address of a freed one.
  for (auto& [key, channel] : channels) {
    D3D11Render::RemoveChannel(channel.get());
    retired.Retire(std::move(channel));
  }
  channels.clear();
  ciphers.clear();
  paramSets.clear();
}

void VideoScreen::Start(const char* name, const uint8_t hwAddr[6], int w, int h, AcceptClosure accept,
                        CaptionClosure caption, const std::string& code) {
  VideoScreen* current = instance.load();
  if (current && !current->withReceivers) {
    Retire(current);  // a display-only screen's pulled channels are not carried over
    current = nullptr;
  }
  if (!current) new VideoScreen(name, hwAddr, w, h, accept, caption, true);
  ProjectionCode.Set(code);
}

void VideoScreen::StartDisplay(int w, int h, AcceptClosure accept, CaptionClosure caption) {
  if (instance.load()) return;
  const uint8_t zero[6] = {};
  new VideoScreen("ZenfaDisplay", zero, w, h, accept, caption, false);
}

void VideoScreen::Stop() {
  if (VideoScreen* current = instance.load()) Retire(current);
  ProjectionCode.Set("");
}

bool VideoScreen::IsRunning() { return instance.load() != nullptr; }

bool VideoScreen::HasReceivers() {
  VideoScreen* s = instance.load();
  return s && s->withReceivers;
}

void VideoScreen::RegisterAirPlay(const char*) {
  // The stored name is announced (the given one is not): an announcement under another
  // name would not match the RAOP service of the same receiver.
  if (instance.load()) RegisterAirPlayService();
}

void VideoScreen::UnregisterAirPlay() { WithdrawAirPlay(); }

VideoScreen* VideoScreen::Instance() { return instance.load(); }

ScreenUse::ScreenUse() {
  std::lock_guard<std::mutex> hold(useLock);
  screen_ = instance.load();
  if (screen_) ++users;
}

ScreenUse::~ScreenUse() {
  if (!screen_) return;
  std::lock_guard<std::mutex> hold(useLock);
  if (--users == 0) useDone.notify_all();
}

void VideoScreen::StopSessions(VideoScreen* s) {
  s->audioIdle = 1;
  {
    ScreenLock hold(s);
    s->selected = nullptr;
    for (auto& [key, channel] : s->channels) {
      if (channel->socket != -1) SendReverseControlMessage(static_cast<SOCKET>(channel->socket), {});
    }
  }
  // Outside the mutex: connection threads and Castiva's callbacks that wait for it can
  // finish while their connections are dropped.
  DropReceiverConnections(s);
  Sleep(1000);
  {
    ScreenLock hold(s);
    for (auto& [key, channel] : s->channels) {
      D3D11Render::RemoveChannel(channel.get());
      s->retired.Retire(std::move(channel));
    }
    s->channels.clear();
    s->zoomed = nullptr;  // only compared, but a new channel may get the same address
    // Audio that came during the pause selected its sender again: nothing may point at a
    // freed channel, and the output goes back to silence.
    s->selected = nullptr;
    s->audioIdle = 1;
    s->ciphers.clear();
    s->paramSets.clear();
  }
  InitAudioPlayer(s, -1, -1);
}

void RemoveChannel(VideoScreen* s, const std::string& key) {
  auto it = s->channels.find(key);
  if (it == s->channels.end()) return;
  MediaChannel* channel = it->second.get();
  if (s->selected == channel) s->selected = nullptr;
  if (s->zoomed == channel) s->zoomed = nullptr;
  D3D11Render::RemoveChannel(channel);
  // Its decoder thread may be in the middle of a picture: joined by the reaper, not here.
  s->retired.Retire(std::move(it->second));
  s->channels.erase(it);
  if (!s->selected && !s->channels.empty()) {
    MediaChannel* first = s->channels.begin()->second.get();
    s->selected = first;
    if (first->miracastId < 0) PlayChannelAudio(s, first);
  }
  UpdateMiracastMute(s);
}

HWND FindWindowRetry(const std::u16string& className, const std::u16string& title) {
  const LPCWSTR c = className.empty() ? nullptr : className.c_str();
  const LPCWSTR t = title.empty() ? nullptr : title.c_str();
  HWND hwnd = nullptr;
  for (int i = 0; i < 4 && !hwnd; ++i) hwnd = FindWindowW(c, t);
  return hwnd;
}

void FfmpegLogCallback(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING || !format) return;
  char line[1024];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n < 0) return;
  size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
  if (len == 0) return;
  DebugLog("[ffmpeg] %s", line);
}

std::string GetExeDir() {
  std::string dir = win32::ExeDir() + "/";
  for (size_t p; (p = dir.find("/./")) != std::string::npos;) dir.erase(p, 2);
  return dir;
}
