// The screen-capture preview of the main form: a small pipeline captures the screen as
// BGRA and the newest frame is drawn into an image control on the UI thread.
//
// StartWgcCapture, StopWgcCapture and IsWgcCaptureRunning are called on the UI thread.
// Frames travel from the pipeline's streaming thread to the UI thread through a one-frame
// hand-over: a frame that arrives while another waits replaces it, so at most one frame
// waits and at most one procedure is queued to the UI thread at any time.
#pragma once

class TImage;

// Starts the preview into `image`. Nothing happens without an image or while it runs.
void StartWgcCapture(TImage* image);
// Stops the preview; a frame still waiting is dropped, so no frame reaches the image
// after the stop (the form may be destroyed right after). Nothing happens when stopped.
void StopWgcCapture();
bool IsWgcCaptureRunning();
