// The streaming modules the shell drives: the RTSP screen server, the RTSP RECORD
// pusher, the RTSP pull player and the capture preview. UI thread.
//
// Until a module is part of the build, pending/StreamingPending.cpp stands in for it:
// its queries answer "not running", its starts start nothing and say so in the debug
// log, and the pull player's start raises, so a pull command answers 0.
#pragma once

#include <string>
#include <vector>

#include "zenfa/streaming/RtspServer.h"

class TImage;

bool PushStart(const std::vector<std::u16string>& urls, int width, int height, int fps);
void PushStop();
bool IsPushing();

bool PullStart(const std::vector<std::u16string>& urls);
void PullStop(bool keepDisplay);
bool IsPulling();

void StartWgcCapture(TImage* image);
void StopWgcCapture();
bool IsWgcCaptureRunning();
