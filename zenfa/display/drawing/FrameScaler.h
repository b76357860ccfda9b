// Scaling of a channel's decoded frame (in system memory) to the size of its tile, for
// both drawing paths. The scaling context and the scaled frame are kept per channel
// (MediaChannel::scaler, MediaChannel::scaledFrame) and made again only when the source
// format, size, range or colour space, the target size or the drawn matrix changes.
//
// Thread: the display thread, under VideoScreen::mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "zenfa/display/channel/MediaChannel.h"

// The matrix a stream is drawn with: BT.709 for a stream that signals it, BT.601 for
// every other (SD streams, older senders and streams that signal nothing). Both drawing
// paths convert with either; other matrices are converted to BT.601 while scaling.
AVColorSpace DrawnMatrix(int streamColorspace);

// Scales the channel's newest frame into channel->scaledFrame (planar YUV 4:2:0,
// limited range) when it is new (MediaChannel::frameDirty), then clears
// MediaChannel::framePending and MediaChannel::frameDirty. The decoder lock is held only
// while the decoder's frame is read: the scaled frame is the display thread's own, so
// the caller draws it with the lock released. scaledFrame->colorspace names the matrix
// the frame carries: `matrix` when given, else DrawnMatrix of the stream's (so the
// colours are not converted at all in the common case). A frame in video memory, an
// unknown format or a channel without a decoder or frame is not scaled. True when a new
// frame was scaled.
bool ScaleChannelFrame(MediaChannel* channel, int32_t width, int32_t height,
                       AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED);

// One channel of a pass to scale: its target size and matrix as for ScaleChannelFrame;
// scaled is its result.
struct ScaleJob {
  MediaChannel* channel = nullptr;
  int32_t width = 0, height = 0;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  ChannelRect tile;  // where the caller draws it
  bool scaled = false;
};
// ScaleChannelFrame for every job, the channels spread over a few threads (the caller's
// among them); returns when all are done. Each channel takes only its own decoder lock.
// `done`, when given, is called on the caller's thread once for each job as soon as it
// is scaled (in the order they finish), while the other threads scale the rest: a pass
// draws its first tiles while the last are still being scaled.
void ScaleChannelFrames(std::span<ScaleJob> jobs, const std::function<void(const ScaleJob&)>& done = {});
