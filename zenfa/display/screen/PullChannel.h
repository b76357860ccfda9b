// Pull channels: how pulled RTSP streams reach the display. The pull player calls these
// from its pull threads (one per pulled host); each takes a hold on the display object
// (ScreenUse) and VideoScreen::mutex for its whole work, and does nothing while no
// display object exists. A pull channel is a MediaChannel keyed in VideoScreen::channels
// by the key the player passes: the pulled stream's host text.
#pragma once

#include <cstdint>
#include <string>

class MediaChannel;

// Makes (or finds) the channel of `key` and opens its decoder for the configuration
// (avcC record or Annex-B parameter sets, may be null). Sets *hwDecoding (when given) to
// whether the channel's decoder opens in hardware. None while no display exists, within
// 10 s of the user's last closing of the display, or when the configuration was refused
// (the channel then stays as it was, and the next call tries again). The channel's own
// thread opens the decoder; when it cannot, the channel shows nothing until the next
// call. The pointer is only a token of success: the caller must not follow it.
MediaChannel* AddPullChannel(const std::string& key, const uint8_t* config, uint32_t length, bool* hwDecoding);

// Queues one video packet (unit type 0 AVCC or 2 Annex-B) on the channel of `key`.
// 1 when the channel exists and was fed; 0 for an empty packet, no display or no
// channel, which tells the player to ask for the channel again.
int32_t FeedPullChannel(const std::string& key, const uint8_t* bytes, int32_t length, uint32_t type);

// Removes the channel of `key` with the channel-removal steps; nothing when none exists.
void RemovePullChannel(const std::string& key);
