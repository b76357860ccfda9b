/*
 * Caps the capture element's output rate: each buffer on its source pad passes or is dropped by
 * its presentation time, against a per-pad state the probe owns.
 */
#include "zenfa/streaming/FrameProbe.h"

#include "zenfa/streaming/GstHandles.h"

namespace streaming {

bool FramePasses(FrameProbeState& state, uint64_t pts) {
  if (pts == GST_CLOCK_TIME_NONE) return true;
  // At start `last` is GST_CLOCK_TIME_NONE, the largest value, so the first stamped buffer passes.
  // With a 40 ms interval and `last` at 100 ms, 120 ms drops and 140 ms passes.
  if (pts >= state.last && pts - state.last < state.interval) return false;
  state.last = pts;
  return true;
}

GstPadProbeReturn FrameProbe(GstPadProbeInfo* info, FrameProbeState* state) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !state) return GST_PAD_PROBE_OK;
  return FramePasses(*state, GST_BUFFER_PTS(buffer)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

bool InstallFrameProbe(GstElement* bin, uint64_t interval, GstPadProbeCallback probe) {
  if (!bin || !GST_IS_BIN(bin)) return false;
  ElementRef capture(gst_bin_get_by_name(GST_BIN(bin), "screencap"));
  if (!capture) return false;
  PadRef pad(gst_element_get_static_pad(capture.get(), "src"));
  if (!pad) return false;
  // The pad keeps the state and frees it with g_free when the probe is removed; `capture` and
  // `pad` drop only their own references here.
  auto* state = static_cast<FrameProbeState*>(g_malloc0(sizeof(FrameProbeState)));
  state->interval = interval;
  state->last = GST_CLOCK_TIME_NONE;
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, probe, state, g_free);
  return true;
}

}  // namespace streaming
