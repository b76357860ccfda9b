// Scaling of a channel's decoded frame (in system memory) to the size of its tile, for
// both drawing paths. The scaling context and the scaled frame are kept per channel
// (MediaChannel::scaler, MediaChannel::scaledFrame) and made again only when the source
// format, size, range or colour space, or the target size, changes.
//
// Thread: the display thread, under VideoScreen::mutex.
#pragma once

#include <cstdint>

#include "zenfa/display/channel/MediaChannel.h"

// Takes the channel's decoder lock and leaves it held: the caller draws from
// channel->scaledFrame (planar YUV 4:2:0, limited range, BT.601 coefficients, which both
// drawing paths convert with) and then calls ReleaseScaledFrame. The frame is scaled when
// it is new (MediaChannel::frameDirty); a frame in video memory, an unknown format or a
// channel without a decoder or frame is not. Streams that signal BT.709 are converted
// from BT.709, every other from BT.601. True when a new frame was scaled into
// channel->scaledFrame.
bool ScaleChannelFrame(MediaChannel* channel, int32_t width, int32_t height);
// Clears MediaChannel::framePending and MediaChannel::frameDirty, and releases the lock.
void ReleaseScaledFrame(MediaChannel* channel);
