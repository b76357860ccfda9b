// The streaming modules the shell drives: the RTSP screen server, the RTSP RECORD
// pusher, the RTSP pull player and the capture preview. UI thread.
//
// Until the pull player is part of the build, pending/StreamingPending.cpp stands in for
// it: its query answers "not running" and its start raises, so a pull command answers 0.
#pragma once

#include <string>
#include <vector>

#include "zenfa/streaming/RtspPusher.h"
#include "zenfa/streaming/RtspServer.h"
#include "zenfa/streaming/WgcCapture.h"

bool PullStart(const std::vector<std::u16string>& urls);
void PullStop(bool keepDisplay);
bool IsPulling();
