// The X11 forms of the capture pipelines. Our own X screen source takes the place of the
// Direct3D 11 screen capture (videotestsrc, live, when no X display is set; ximagesrc
// would freeze the process and the display, see XScreenSource.h), and videoconvert with
// videoscale the place of the GPU conversion, with the same NV12 caps, size and rate
// and square pixels (the download to system memory has nothing left to do).
// The encoders stay as written: qsvh264enc does not exist here, so the Quick Sync tries
// fail for real and the x264 descriptions run.
#include <cstdlib>

#include "zenfa/streaming/StreamPipelines.h"
#include "zenfa/streaming/XScreenSource.h"

namespace streaming {

namespace {

std::string ScreenSource() {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return std::string(XScreenSourceName()) + " show-pointer=true";
  return "videotestsrc is-live=true";
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

const char kD3dConvert[] = " ! d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,";
// Square pixels: a screen that changes size under a running stream is scaled into the
// stream's size with black bars where its shape differs, and the encoder's caps stay as
// they were (an unfixed aspect would give the stream other pixels and restart the encoder).
const char kCpuConvert[] = " ! videoconvert ! videoscale ! video/x-raw,format=NV12,pixel-aspect-ratio=1/1,";

}  // namespace

std::string LocalLaunch(Pipeline which, const std::string& description) {
  std::string text = description;
  switch (which) {
    case Pipeline::Server:
    case Pipeline::Pusher: {
      const std::string capture =
          which == Pipeline::Server
              ? "d3d11screencapturesrc name=screencap monitor-index=-1 show-cursor=true do-timestamp=true"
              : "d3d11screencapturesrc name=screencap monitor-index=-1 show-cursor=true crop-width=0 crop-height=0 "
                "capture-api=wgc do-timestamp=true";
      Replace(text, capture + kD3dConvert, ScreenSource() + " name=screencap do-timestamp=true" + kCpuConvert);
      Replace(text, "d3d11download ! video/x-raw,format=NV12 ! ", "");
      break;
    }
    case Pipeline::Preview:
      Replace(text,
              "d3d11screencapturesrc capture-api=wgc monitor-index=-1 show-border=true show-cursor=true ! "
              "d3d11download ! ",
              ScreenSource() + " ! videoconvert ! ");
      break;
  }
  return text;
}

}  // namespace streaming
