// The streaming modules the shell drives: the RTSP screen server, the RTSP RECORD
// pusher, the RTSP pull player and the capture preview, and GStreamer's readying. UI
// thread.
#pragma once

#include <string>
#include <vector>

#include "zenfa/streaming/GstReadying.h"
#include "zenfa/streaming/RtspPlayer.h"
#include "zenfa/streaming/RtspPusher.h"
#include "zenfa/streaming/RtspServer.h"
#include "zenfa/streaming/WgcCapture.h"
