// Pull channels of the display (see PullChannel.h).
#include "zenfa/display/screen/PullChannel.h"

#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/screen/VideoScreen.h"

namespace {

// After the user closes the display, pulled streams stay away this long.
constexpr DWORD kPullPauseAfterCloseMs = 10000;

// The caption callback's answer for `key`; empty when there is no callback or no answer.
std::string AskCaption(const VideoScreen* screen, const std::string& key) {
  std::string caption;
  if (screen->onCaption.code) screen->onCaption.code(screen->onCaption.data, &caption, key.c_str());
  return caption;
}

}  // namespace

MediaChannel* AddPullChannel(const std::string& key, const uint8_t* config, uint32_t length, bool* hwDecoding) {
  if (hwDecoding) *hwDecoding = false;
  ScreenUse use;
  VideoScreen* screen = use.get();
  if (!screen || LastCloseTick.Within(kPullPauseAfterCloseMs)) return nullptr;

  ScreenLock hold(screen);
  MediaChannel* channel = nullptr;
  auto it = screen->channels.find(key);
  if (it != screen->channels.end()) {
    channel = it->second.get();
    // A caption that was still the bare key may have become known since.
    if (screen->onCaption.code && channel->caption == key) {
      std::string caption = AskCaption(screen, key);
      if (!caption.empty()) channel->caption = caption;
    }
  } else {
    auto created = std::make_unique<MediaChannel>();
    channel = created.get();
    std::string caption = AskCaption(screen, key);
    channel->caption = caption.empty() ? key : caption;
    channel->budgetAddress = key;
    screen->channels[key] = std::move(created);
    if (!screen->selected) screen->selected = channel;
    DebugLog("拉流频道建立: %s\n", channel->caption.c_str());
  }
  channel->packetsEndInsidePictures = true;
  if (!InitVideo(channel, length > 0 ? config : nullptr, static_cast<int32_t>(config ? length : 0))) {
    DebugLog("拉流频道 InitVideo 失败: %s\n", key.c_str());
    return nullptr;
  }
  // The decoder thread opens the decoder: with the hardware device whenever there is one.
  if (hwDecoding) *hwDecoding = D3D11Render::GetDecoderDevice() != nullptr;
  return channel;
}

int32_t FeedPullChannel(const std::string& key, const uint8_t* bytes, int32_t length, uint32_t type) {
  if (length < 1 || !bytes) return 0;
  ScreenUse use;
  VideoScreen* screen = use.get();
  if (!screen) return 0;
  ScreenLock hold(screen);
  auto it = screen->channels.find(key);
  if (it == screen->channels.end()) return 0;
  PushVideo(it->second.get(), bytes, static_cast<uint32_t>(length), type);
  return 1;
}

void RemovePullChannel(const std::string& key) {
  ScreenUse use;
  VideoScreen* screen = use.get();
  if (!screen) return;
  ScreenLock hold(screen);
  auto it = screen->channels.find(key);
  if (it == screen->channels.end()) return;
  DebugLog("拉流频道移除: %s\n", it->second->caption.c_str());
  RemoveChannel(screen, key);
}
