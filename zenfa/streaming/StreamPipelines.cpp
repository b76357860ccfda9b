/*
 * Builds the launch descriptions of the screen pipelines and parses them. Two families share one
 * capture front end: the server ones, wrapped in parentheses and ending in a payloader named pay0,
 * and the pusher ones, ending in an appsink named rtpsink. Each family has a QSV and an x264
 * variant.
 */
#include "zenfa/streaming/StreamPipelines.h"

namespace streaming {

namespace {
// Ends at "width=" so the builders append the digits; each server launch closes the parenthesis
// with its final " )".
const char kServerSource[] =
    "( d3d11screencapturesrc name=screencap monitor-index=-1 show-cursor=true do-timestamp=true ! "
    "d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,width=";
const char kPusherSource[] =
    "d3d11screencapturesrc name=screencap monitor-index=-1 show-cursor=true crop-width=0 crop-height=0 "
    "capture-api=wgc do-timestamp=true ! "
    "d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,width=";
// With drop=false a full appsink holds back the pipeline, and the leaky queue before the encoder
// then drops frames instead.
const char kPusherTail[] =
    "rtph264pay name=pay mtu=1400 pt=96 config-interval=-1 aggregate-mode=0 ! "
    "appsink name=rtpsink max-buffers=64 drop=false sync=false";

std::string Dec(int64_t v) { return std::to_string(v); }
}  // namespace

const char kQsvProbeLaunch[] =
    "videotestsrc num-buffers=2 ! video/x-raw,format=NV12,width=64,height=64,framerate=30/1 ! qsvh264enc ! fakesink";

// The sink's caps are quoted: unquoted, the blank after the comma ends the property value,
// "format=BGRA" becomes an unknown property of the sink, and GStreamer leaves the sink out
// of the pipeline (the capture then stops at once, not linked).
const char kPreviewLaunch[] =
    "d3d11screencapturesrc capture-api=wgc monitor-index=-1 show-border=true show-cursor=true ! d3d11download ! "
    "video/x-raw, format=BGRA ! appsink name=sink caps=\"video/x-raw, format=BGRA\"";

std::string ServerLaunchQsv(int32_t w, int32_t h, int32_t bitrate) {
  // For example, 1280, 720 and 4000 give width=1280,height=720 and bitrate=4000; gop-size=60 at 30
  // frames a second puts a key frame every two seconds.
  return kServerSource + Dec(w) + ",height=" + Dec(h) + ",framerate=30/1 ! qsvh264enc bitrate=" + Dec(bitrate) +
         " gop-size=60 low-latency=true ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

std::string ServerLaunchX264(int32_t w, int32_t h, int32_t bitrate) {
  // x264enc takes frames in system memory, so they are downloaded from D3D11 first; key-int-max=30
  // gives one key frame each second at 30 fps.
  return kServerSource + Dec(w) + ",height=" + Dec(h) +
         ",framerate=30/1 ! d3d11download ! video/x-raw,format=NV12 ! queue max-size-buffers=1 leaky=downstream ! "
         "x264enc speed-preset=fast tune=zerolatency sliced-threads=false threads=1 rc-lookahead=0 "
         "sync-lookahead=0 aud=false bitrate=" +
         Dec(bitrate) + " key-int-max=30 ref=1 bframes=0 ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

std::string PusherLaunchQsv(int32_t w, int32_t h, int32_t fps, int32_t bitrate) {
  return kPusherSource + Dec(w) + ",height=" + Dec(h) + ",framerate=" + Dec(fps) + "/1 ! " +
         "queue max-size-buffers=1 leaky=downstream ! qsvh264enc bitrate=" + Dec(bitrate) +
         " gop-size=30 low-latency=true ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! " + kPusherTail;
}

std::string PusherLaunchX264(int32_t w, int32_t h, int32_t fps) {
  // Unlike the QSV pusher, the bitrate is fixed at 10000 and the caps ask for the baseline
  // profile.
  return kPusherSource + Dec(w) + ",height=" + Dec(h) + ",framerate=" + Dec(fps) + "/1 ! " +
         "d3d11download ! video/x-raw,format=NV12 ! queue max-size-buffers=1 leaky=downstream ! "
         "x264enc speed-preset=fast tune=zerolatency sliced-threads=false threads=1 rc-lookahead=0 "
         "sync-lookahead=0 aud=false bitrate=10000 key-int-max=30 ref=1 bframes=0 ! "
         "h264parse ! video/x-h264,stream-format=avc,alignment=au,profile=baseline ! " +
         kPusherTail;
}

ParsedLaunch ParseLaunch(const std::string& description) {
  ParsedLaunch out;
  GError* error = nullptr;
  ElementRef pipeline(gst_parse_launch(description.c_str(), &error));
  // Any error counts as a failure, even one that came with a partial pipeline.
  if (error) {
    out.hadError = true;
    out.message = error->message ? error->message : "?";
    g_error_free(error);
    return out;  // a partial pipeline is released with `pipeline`
  }
  out.pipeline = std::move(pipeline);
  return out;
}

}  // namespace streaming
