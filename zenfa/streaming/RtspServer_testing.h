// Test access to the screen server's current media pipeline (only tests include this
// header): lets a test end or break it the way a failing capture would.
#pragma once

#include <gst/gst.h>

namespace streaming {
// A new reference to the pipeline of the media the server configured last, or null.
GstElement* ServerMediaPipelineForTesting();
}  // namespace streaming
