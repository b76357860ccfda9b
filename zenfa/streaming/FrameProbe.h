// The frame-rate cap that the screen server and the pusher put on the source pad of their
// capture element: at most one buffer per `interval`, decided on presentation times.
// Runs on the capture element's streaming thread; each state belongs to one pad.
#pragma once

#include <gst/gst.h>

#include <cstdint>

struct FrameProbeState {
  uint64_t interval;  // nanoseconds
  uint64_t last;      // presentation time of the last passed buffer; GST_CLOCK_TIME_NONE at start
};

namespace streaming {

// True when a buffer stamped `pts` passes, and then remembers it. An unstamped buffer
// passes without changing the state; a time before `last` (a restarted clock) passes.
bool FramePasses(FrameProbeState& state, uint64_t pts);

// Installs `probe` as a buffer probe on the "src" pad of the element named "screencap"
// in `bin`, with a fresh state of the given interval (released with g_free together with
// the probe). False when the element or its pad is missing.
bool InstallFrameProbe(GstElement* bin, uint64_t interval, GstPadProbeCallback probe);

// The shared body of both probes.
GstPadProbeReturn FrameProbe(GstPadProbeInfo* info, FrameProbeState* state);

}  // namespace streaming
