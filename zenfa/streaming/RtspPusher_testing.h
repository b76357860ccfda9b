// Test access to the pusher's running pipelines (only tests include this header): lets a
// test end or break a pipeline the way a failing capture would.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <string>

namespace streaming {
// A new reference to the current pipeline of target `index`, or null. UI thread.
GstElement* PusherPipelineForTesting(size_t index);
// Replaces the description target `index` is rebuilt from (one that cannot be built
// makes every rebuild fail). UI thread.
void SetPusherLaunchForTesting(size_t index, const std::string& launch);
}  // namespace streaming
