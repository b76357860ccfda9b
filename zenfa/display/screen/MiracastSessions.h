// Miracast sessions of the display: the two callbacks handed to CV_Start turn each
// Miracast connection into a channel without decoder that shows the newest texture, and
// the mute rule lets only the selected channel's connection be heard.
//
// Both callbacks run on threads of the Miracast library, possibly several at once; each
// reaches the display through a ScreenUse hold and changes channels and MiracastKeys
// only under VideoScreen::mutex. The functions marked so expect the caller to hold it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "castiva/castiva.h"

class MediaChannel;
class VideoScreen;

// Connection id -> the key of its channel in VideoScreen::channels. Made when a
// connection is reported (or by its first frame), erased only by its disconnect, so a
// channel the watchdog removed comes back under its key with the next frame.
extern std::map<int32_t, std::string> MiracastKeys;

void OnMiracastEvent(int32_t id, int32_t event, const WCHAR* name, int32_t width, int32_t height);
void OnMiracastFrame(int32_t id, ID3D11Texture2D* texture, int32_t width, int32_t height);

// The connection's channel, found or made (caller holds the mutex).
MediaChannel* AddMiracastChannel(VideoScreen* screen, int32_t id, const std::string* name);
// The channel-removal steps for a Miracast channel, without a message (caller holds the
// mutex).
void RemoveMiracastChannel(VideoScreen* screen, const std::string& key);

// A caption no channel has yet: the caption itself, else with " (2)", " (3)", ...
// (caller holds the mutex).
std::string UniqueCaption(VideoScreen* screen, const std::string& caption);
