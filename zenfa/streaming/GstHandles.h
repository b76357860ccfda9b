// Small owners for GLib and GStreamer references, so every early return releases what it
// took. Each wrapper owns one reference and is moved, never copied.
#pragma once

#include <gst/gst.h>

#include <utility>

namespace streaming {

template <typename T, void (*Release)(T*)>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* owned) : p_(owned) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~GRef() { reset(); }

  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* owned = nullptr) {
    T* old = std::exchange(p_, owned);
    if (old) Release(old);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

inline void ReleaseGstObject(GstElement* e) { gst_object_unref(e); }
inline void ReleaseGstPad(GstPad* p) { gst_object_unref(p); }
inline void ReleaseGstBus(GstBus* b) { gst_object_unref(b); }
inline void ReleaseGError(GError* e) { g_error_free(e); }
inline void ReleaseGSample(GstSample* s) { gst_sample_unref(s); }

using ElementRef = GRef<GstElement, ReleaseGstObject>;
using PadRef = GRef<GstPad, ReleaseGstPad>;
using BusRef = GRef<GstBus, ReleaseGstBus>;
using ErrorRef = GRef<GError, ReleaseGError>;
using SampleRef = GRef<GstSample, ReleaseGSample>;

}  // namespace streaming
