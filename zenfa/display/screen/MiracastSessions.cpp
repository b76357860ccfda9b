// Miracast sessions of the display (see MiracastSessions.h).
#include "zenfa/display/screen/MiracastSessions.h"

#include "d3d11/d3d11.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/ReceiverHooks.h"
#include "zenfa/display/screen/VideoScreen.h"

std::map<int32_t, std::string> MiracastKeys;

namespace {

// The transmitter's name when it gave one, else "Miracast#<id>".
std::string MiracastCaption(int32_t id, const std::string* name) {
  if (name && !name->empty()) return *name;
  return "Miracast#" + std::to_string(id);
}

// The caption followed by "#<id>": two transmitters of one name get two keys.
std::string MiracastKey(int32_t id, const std::string* name) {
  return MiracastCaption(id, name) + "#" + std::to_string(id);
}

// A connection whose frames came before its connect event has a channel under the key
// made without its name. It moves to the named key and caption, so the connect event
// does not make a second tile beside it.
void MoveToNamedKey(VideoScreen* s, int32_t id, const std::string& key, const std::string* name) {
  auto entry = MiracastKeys.find(id);
  if (entry == MiracastKeys.end() || entry->second == key || s->channels.count(key)) return;
  auto it = s->channels.find(entry->second);
  if (it == s->channels.end()) return;
  auto node = s->channels.extract(it);
  // Made unique among the others, so the channel never meets its own old caption.
  node.mapped()->caption = UniqueCaption(s, MiracastCaption(id, name));
  node.key() = key;
  s->channels.insert(std::move(node));
}

}  // namespace

std::string UniqueCaption(VideoScreen* s, const std::string& caption) {
  std::string result = caption;
  int n = 2;
  for (bool again = true; again;) {
    again = false;
    for (const auto& [key, channel] : s->channels) {
      if (channel->caption == result) {
        result = caption + " (" + std::to_string(n++) + ")";
        again = true;
        break;
      }
    }
  }
  return result;
}

MediaChannel* AddMiracastChannel(VideoScreen* s, int32_t id, const std::string* name) {
  const std::string key = MiracastKeys[id];
  auto it = s->channels.find(key);
  if (it != s->channels.end()) return it->second.get();
  auto made = std::make_unique<MediaChannel>();
  MediaChannel* channel = made.get();
  channel->caption = UniqueCaption(s, MiracastCaption(id, name));
  channel->miracastId = id;
  // What is made here at the transmitter's picture size counts under the channel's key
  // (the library counts its own under the transmitter's hardware address).
  channel->budgetAddress = key;
  s->channels[key] = std::move(made);
  if (!s->selected) s->selected = channel;
  UpdateMiracastMute(s);
  return channel;
}

void RemoveMiracastChannel(VideoScreen* s, const std::string& key) { RemoveChannel(s, key); }

void UpdateMiracastMute(VideoScreen* s) {
  for (const auto& [key, channel] : s->channels)
    if (channel->miracastId >= 0) CV_SetMuted(channel->miracastId, channel.get() == s->selected ? 0 : 1);
}

void OnMiracastEvent(int32_t id, int32_t event, const WCHAR* name, int32_t width, int32_t height) {
  if (event < CV_EVENT_CONNECTED || event > CV_EVENT_MEDIA_FAILED) return;
  ScreenUse use;
  VideoScreen* s = use.get();
  if (!s) return;
  std::string text;
  if (name) text = Utf16ToUtf8(name);
  const std::string* given = name ? &text : nullptr;
  if (event == CV_EVENT_MEDIA_FAILED) {
    DebugLog("Miracast 码流打开失败: %s\n", MiracastCaption(id, given).c_str());
    return;
  }
  ScreenLock hold(s);
  switch (event) {
    case CV_EVENT_CONNECTED: {
      const std::string key = MiracastKey(id, given);
      MoveToNamedKey(s, id, key, given);
      MiracastKeys[id] = key;
      MediaChannel* channel = AddMiracastChannel(s, id, given);
      DebugLog("Miracast 投屏连接成功: %s\n", channel->caption.c_str());
      break;
    }
    case CV_EVENT_DISCONNECTED: {
      auto entry = MiracastKeys.find(id);
      if (entry == MiracastKeys.end()) return;
      const std::string key = entry->second;
      MiracastKeys.erase(entry);
      auto it = s->channels.find(key);
      if (it == s->channels.end()) return;
      DebugLog("Miracast 断开连接: %s\n", it->second->caption.c_str());
      RemoveMiracastChannel(s, key);
      break;
    }
    case CV_EVENT_MEDIA_OPENED: {
      auto entry = MiracastKeys.find(id);
      if (entry == MiracastKeys.end()) return;
      auto it = s->channels.find(entry->second);
      if (it == s->channels.end()) return;
      DebugLog("Miracast 码流就绪: %s %dx%d\n", it->second->caption.c_str(), width, height);
      it->second->videoSize[0] = width;
      it->second->videoSize[1] = height;
      break;
    }
  }
}

void OnMiracastFrame(int32_t id, ID3D11Texture2D* texture, int32_t width, int32_t height) {
  if (!texture) return;
  ScreenUse use;
  VideoScreen* s = use.get();
  if (!s) return;
  ScreenLock hold(s);
  if (!MiracastKeys.count(id)) {
    MiracastKeys[id] = MiracastKey(id, nullptr);
    DebugLog("Miracast 频道自愈重建: connId=%d\n", id);
  }
  MediaChannel* channel = AddMiracastChannel(s, id, nullptr);
  channel->lastFrameTick = timeGetTime();
  texture->AddRef();
  if (channel->miracastTexture) channel->miracastTexture->Release();
  channel->miracastTexture = texture;
  channel->miracastWidth = width;
  channel->miracastHeight = height;
  channel->frameDirty = 1;
}
