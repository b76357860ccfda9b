#include "zenfa/streaming/WgcCapture.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "fmx/classes.h"
#include "fmx/controls.h"
#include "fmx/graphics.h"
#include "win32/windows.h"
#include "zenfa/streaming/StreamPipelines.h"

using namespace streaming;

namespace {

// The frame handed from the streaming thread to the UI thread. `lock` guards every field;
// the streaming thread fills `pixels`, the UI thread swaps them out, so the two buffers
// are reused and the steady state allocates nothing.
struct PreviewFrame {
  std::mutex lock;
  TImage* image = nullptr;  // where frames go; null once the preview stopped
  std::vector<uint8_t> pixels;  // BGRA, rows packed, top first
  int32_t width = 0, height = 0;
  bool waiting = false;  // a frame is in `pixels` that the UI thread has not drawn
  bool queued = false;   // a procedure to draw it is queued to the UI thread
};

// Module state: changed by the UI thread only.
bool previewRunning = false;
ElementRef previewPipeline;
ElementRef previewSink;
// Shared with the queued procedures, which may run after a stop.
std::shared_ptr<PreviewFrame> preview = std::make_shared<PreviewFrame>();
std::vector<uint8_t> drawing;  // the UI thread's buffer

// Draws one frame into the image's bitmap. UI thread.
void UpdatePreviewImage(TImage* image, const uint8_t* pixels, int32_t width, int32_t height) {
  TBitmap* bitmap = image->Bitmap();
  if (!bitmap) return;
  if (bitmap->Width() != width || bitmap->Height() != height) bitmap->SetSize(width, height);
  TBitmapData data;
  if (!bitmap->Map(TMapAccess::Write, data)) return;
  const size_t row = size_t(width) * 4;
  for (int32_t y = 0; y < height; ++y) std::memcpy(data.GetScanline(y), pixels + size_t(y) * row, row);
  bitmap->Unmap(data);
  image->Repaint();
}

void DrawWaitingFrame(const std::shared_ptr<PreviewFrame>& frame) {
  TImage* image;
  int32_t width, height;
  {
    std::lock_guard<std::mutex> hold(frame->lock);
    frame->queued = false;
    if (!frame->waiting || !frame->image) return;
    frame->waiting = false;
    image = frame->image;
    width = frame->width;
    height = frame->height;
    drawing.swap(frame->pixels);
  }
  UpdatePreviewImage(image, drawing.data(), width, height);
}

GstFlowReturn OnWgcSample(GstAppSink* sink, gpointer) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (caps && buffer && gst_video_info_from_caps(&info, caps) && GST_VIDEO_INFO_WIDTH(&info) > 0 &&
      GST_VIDEO_INFO_HEIGHT(&info) > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const int32_t width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
    const size_t stride = size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    const size_t row = size_t(width) * 4;
    bool fits = stride >= row && map.size >= stride * size_t(height - 1) + row;
    bool queue = false;
    if (fits) {
      std::lock_guard<std::mutex> hold(preview->lock);
      if (preview->image) {
        preview->pixels.resize(row * size_t(height));
        for (int32_t y = 0; y < height; ++y)
          std::memcpy(preview->pixels.data() + size_t(y) * row, map.data + size_t(y) * stride, row);
        // A screen is opaque, but a capture may leave the fourth byte of each pixel at 0
        // (X servers deliver BGRx): the bitmap takes it as alpha and would show nothing.
        uint8_t* p = preview->pixels.data();
        for (size_t i = 3; i < preview->pixels.size(); i += 4) p[i] = 0xFF;
        preview->width = width;
        preview->height = height;
        preview->waiting = true;
        queue = !preview->queued;
        preview->queued = true;
      }
    }
      gst_buffer_unmap(buffer, &map);
    if (queue) {
      std::shared_ptr<PreviewFrame> frame = preview;
      TThread::Queue(nullptr, [frame] { DrawWaitingFrame(frame); });
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

void StartWgcCapture(TImage* image) {
  if (!image || previewRunning) return;
  {
    std::lock_guard<std::mutex> hold(preview->lock);
    preview->image = image;
    preview->waiting = false;
  }
  gst_init(nullptr, nullptr);
  ParsedLaunch parsed = ParseLaunch(LocalLaunch(Pipeline::Preview, kPreviewLaunch));
  if (!parsed.pipeline) {
    OutputDebugStringW(Utf8ToUtf16("WGC pipeline parse error: " + (parsed.hadError ? parsed.message : "?")).c_str());
    std::lock_guard<std::mutex> hold(preview->lock);
    preview->image = nullptr;
    return;
  }
  previewPipeline = std::move(parsed.pipeline);
  previewSink.reset(gst_bin_get_by_name(GST_BIN(previewPipeline.get()), "sink"));
  if (previewSink && GST_IS_APP_SINK(previewSink.get())) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnWgcSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(previewSink.get()), &callbacks, nullptr, nullptr);
    g_object_set(previewSink.get(), "max-buffers", 2u, "drop", TRUE, nullptr);
  }
  gst_element_set_state(previewPipeline.get(), GST_STATE_PLAYING);
  previewRunning = true;
}

void StopWgcCapture() {
  if (!previewRunning) return;
  gst_element_set_state(previewPipeline.get(), GST_STATE_NULL);
  previewSink.reset();
  previewPipeline.reset();
  {
    std::lock_guard<std::mutex> hold(preview->lock);
    preview->image = nullptr;
    preview->waiting = false;
  }
  previewRunning = false;
}

bool IsWgcCaptureRunning() { return previewRunning; }
