// Test access to the pusher's running pipelines (only tests include this header): lets a
// test end or break a pipeline the way a failing capture would.
#pragma once

#include <gst/gst.h>

#include <cstddef>

namespace streaming {
// A new reference to the current pipeline of target `index`, or null. UI thread.
GstElement* PusherPipelineForTesting(size_t index);
}  // namespace streaming
