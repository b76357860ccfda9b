#include "zenfa/display/drawing/FrameScaler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "zenfa/airplay/logger.h"
#include "zenfa/display/device/DebugLog.h"

namespace {

bool FullRangeFormat(int format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
}

// The coefficients a frame's colour space asks for. Most HD streams signal BT.709; a
// stream that signals nothing is taken as BT.601, as SD streams and older senders are.
int SwsColorspace(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
  }
}

bool MakeScaledFrame(MediaChannel* c, int32_t width, int32_t height) {
  c->scaledFrame.reset();
  logger_write(nullptr, LOGGER_INFO, "zoom: %d %d\n", width, height);
  AVFramePtr f(av_frame_alloc());
  if (!f) return false;
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 1) < 0) return false;
  c->scaledFrame = std::move(f);
  return true;
}

// The scaling itself, under the channel's decoder lock.
bool ScaleLocked(MediaChannel* c, AVColorSpace matrix) {
  const AVFrame* frame = c->currentFrame;
  AVFrame* out = c->scaledFrame.get();
  if (!c->decoder || !frame || frame->width < 1 || frame->height < 1 ||
      frame->format == AV_PIX_FMT_NONE || frame->format == AV_PIX_FMT_D3D11 || !out)
    return false;
  const AVColorSpace drawn = matrix == AVCOL_SPC_UNSPECIFIED ? DrawnMatrix(frame->colorspace) : matrix;
  const int srcRange = (frame->color_range == AVCOL_RANGE_JPEG || FullRangeFormat(frame->format)) ? 1 : 0;
  const int width = out->width, height = out->height;
  if (frame->format == AV_PIX_FMT_YUV420P && srcRange == 0 && frame->width == width && frame->height == height &&
      DrawnMatrix(frame->colorspace) == drawn) {
    // Already what the drawing wants (a channel drawn at its own size): the scaled frame
    // refers to the decoder's picture instead of a copy. The decoder puts every new
    // picture into a buffer of its pool that nothing else refers to, so the reference
    // stays as it is once the lock is released.
    if (c->frameDirty.load() != 1) return false;
    av_frame_unref(out);
    if (av_frame_ref(out, frame) < 0) return false;
    out->colorspace = drawn;
    out->color_range = AVCOL_RANGE_MPEG;
    return true;
  }
  if (!av_frame_is_writable(out)) {
    // Still a decoder's picture, or empty: scaling writes into a buffer of its own.
    av_frame_unref(out);
    out->format = AV_PIX_FMT_YUV420P;
    out->width = width;
    out->height = height;
    if (av_frame_get_buffer(out, 1) < 0) return false;
  }
  if (c->scaler && (c->scalerFormat != frame->format || c->scalerWidth != frame->width ||
                    c->scalerHeight != frame->height || c->scalerRange != frame->color_range ||
                    c->scalerColorspace != frame->colorspace || out->colorspace != drawn))
    c->scaler.reset();
  if (!c->scaler) {
    c->scaler.reset(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                                   height, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    if (!c->scaler) return false;
    // The scaled frame keeps the stream's own matrix whenever the drawing converts with
    // it, so swscale only scales; converting between matrices here costs more than the
    // scaling itself on a 1080p frame.
    const int source = SwsColorspace(frame->colorspace);
    sws_setColorspaceDetails(c->scaler.get(), sws_getCoefficients(source), srcRange,
                             sws_getCoefficients(SwsColorspace(drawn)), 0, 0, 1 << 16, 1 << 16);
    out->colorspace = drawn;
    out->color_range = AVCOL_RANGE_MPEG;
    c->scalerFormat = frame->format;
    c->scalerWidth = frame->width;
    c->scalerHeight = frame->height;
    c->scalerRange = frame->color_range;
    c->scalerColorspace = frame->colorspace;
    const char* fmtName = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    DebugLog("sws init ch=%p fmt=%s %dx%d cs=%s range=%s inv=%d srcRange=%d", static_cast<void*>(c),
             fmtName ? fmtName : "?", frame->width, frame->height, av_color_space_name(frame->colorspace),
             av_color_range_name(frame->color_range), source == SWS_CS_ITU709 ? 709 : 601, srcRange);
  }
  if (c->frameDirty.load() != 1) return false;
  sws_scale(c->scaler.get(), frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
  return true;
}

}  // namespace

AVColorSpace DrawnMatrix(int streamColorspace) {
  return streamColorspace == AVCOL_SPC_BT709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
}

bool ScaleChannelFrame(MediaChannel* c, int32_t width, int32_t height, AVColorSpace matrix) {
  const bool newTarget = width > 0 && height > 0 &&
                         (!c->scaledFrame || c->scaledFrame->width != width || c->scaledFrame->height != height);
  if (newTarget) MakeScaledFrame(c, width, height);
  c->LockDecoder();
  // The scaler was made for the old target too. It is dropped under the decoder lock, as
  // the decoding thread drops it when it rebuilds the decoder: both at once would free it
  // twice.
  if (newTarget) {
    c->scaler.reset();
    c->scalerFormat = -1;
  }
  const bool scaled = ScaleLocked(c, matrix);
  c->framePending = 0;
  c->frameDirty = 0;
  c->UnlockDecoder();
  return scaled;
}

namespace {

// Scales the jobs of one pass on a few threads besides the caller: one channel's frame on
// one thread, each with its own scaler, so 16 channels take about a quarter of the time.
// The caller hands each finished job to its `done` as soon as it finishes, and scales
// jobs itself whenever none is waiting for it (so the pass goes on when the helpers are
// slow to get a processor). Only the display thread hands out work, one pass at a time.
class ScalePool {
 public:
  static ScalePool& Get() {
    static ScalePool pool;
    return pool;
  }

  void Run(std::span<ScaleJob> jobs, const std::function<void(const ScaleJob&)>& done) {
    if (jobs.size() < 2 || helpers_.empty()) {
      for (ScaleJob& j : jobs) {
        Scale(j);
        if (done) done(j);
      }
      return;
    }
    std::unique_lock<std::mutex> hold(mutex_);
    jobs_ = jobs;
    next_ = 0;
    finished_.clear();
    ++generation_;
    wake_.notify_all();
    for (size_t delivered = 0; delivered < jobs.size();) {
      if (!finished_.empty()) {
        ScaleJob& j = jobs[finished_.back()];
        finished_.pop_back();
        hold.unlock();
        if (done) done(j);
        hold.lock();
        ++delivered;
      } else if (next_ < jobs.size()) {
        const size_t i = next_++;
        hold.unlock();
        Scale(jobs[i]);
        hold.lock();
        finished_.push_back(i);
      } else {
        scaled_.wait(hold, [this] { return !finished_.empty(); });
      }
    }
    jobs_ = {};
  }

  ~ScalePool() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

 private:
  ScalePool() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned helpers = cores > 1 ? std::min(3u, cores - 1) : 0u;
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        helpers_.emplace_back([this] { Loop(); });
      } catch (const std::system_error& e) {
        // Fewer helpers (or none): the display thread scales the rest itself.
        DebugLog("ScalePool: %u of %u helpers: %s", i, helpers, e.what());
        break;
      }
    }
    finished_.reserve(64);
  }

  static void Scale(ScaleJob& j) { j.scaled = ScaleChannelFrame(j.channel, j.width, j.height, j.matrix); }

  // Takes jobs until none is left, each finished one handed back to the caller.
  void Loop() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
      wake_.wait(hold, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      while (next_ < jobs_.size()) {
        const size_t i = next_++;
        ScaleJob& j = jobs_[i];
        hold.unlock();
        Scale(j);
        hold.lock();
        finished_.push_back(i);
        scaled_.notify_one();
      }
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_, scaled_;
  std::vector<std::thread> helpers_;
  bool stop_ = false;
  uint64_t generation_ = 0;
  std::span<ScaleJob> jobs_;
  size_t next_ = 0;
  std::vector<size_t> finished_;  // scaled, not yet handed to the caller's `done`
};

}  // namespace

void ScaleChannelFrames(std::span<ScaleJob> jobs, const std::function<void(const ScaleJob&)>& done) {
  ScalePool::Get().Run(jobs, done);
}
