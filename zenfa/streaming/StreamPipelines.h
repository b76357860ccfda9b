// Launch descriptions of the screen server, the pusher and the capture preview.
//
// The *Launch functions give the Windows descriptions exactly as the Windows build runs
// them (Direct3D 11 screen capture, Quick Sync). LocalLaunch turns one of them into the
// form this platform can run: the capture and GPU conversion elements are replaced, the
// encoder is kept, so a missing Quick Sync encoder fails for real and drives the x264
// fallback. Any thread.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

#include "zenfa/streaming/GstHandles.h"

namespace streaming {

// Server (shared media factory), W and H already even.
std::string ServerLaunchQsv(int32_t width, int32_t height, int32_t bitrate);
std::string ServerLaunchX264(int32_t width, int32_t height, int32_t bitrate);
// The start-up check of the Quick Sync encoder.
extern const char kQsvProbeLaunch[];

// Pusher: one pipeline per target, ending in the application sink "rtpsink".
std::string PusherLaunchQsv(int32_t width, int32_t height, int32_t fps, int32_t bitrate);
std::string PusherLaunchX264(int32_t width, int32_t height, int32_t fps);

// Preview: the screen as BGRA into the application sink "sink".
extern const char kPreviewLaunch[];

enum class Pipeline { Server, Pusher, Preview };
// This platform's form of a description made above. Unchanged where the platform has
// the elements.
std::string LocalLaunch(Pipeline which, const std::string& description);

// A parsed launch description. Any parse error is a failure: gst_parse_launch can give a
// partial pipeline together with an error (a missing element, an unknown property that
// drops its element), which is released here.
struct ParsedLaunch {
  ElementRef pipeline;  // empty on failure
  bool hadError = false;
  std::string message;  // the error's message when hadError
};
ParsedLaunch ParseLaunch(const std::string& description);

}  // namespace streaming
