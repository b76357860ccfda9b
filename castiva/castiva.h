// The Miracast receiver library's five exports, its callback types and its codes: all a
// host includes.
#pragma once

#include <cstdint>

#include "win32/windows.h"

struct ID3D11Device;
struct ID3D11Texture2D;

#define CV_OK 0
#define CV_ERR_ALREADY_RUNNING 1
#define CV_ERR_NO_FRAME_CALLBACK 2
#define CV_ERR_THREAD_START 3

#define CV_EVENT_CONNECTED 1
#define CV_EVENT_DISCONNECTED 2
#define CV_EVENT_MEDIA_OPENED 3
#define CV_EVENT_MEDIA_FAILED 4

#define CV_SESSION_IDLE 0
#define CV_SESSION_ADVERTISING 1
#define CV_SESSION_FAILED (-1)

// A frame of one connection: one of the connection's ring textures, owned by the
// library and passed without an added reference.
typedef void (*CV_FrameCallback)(int32_t connectionId, ID3D11Texture2D* texture, int32_t width, int32_t height);
// A connection event; the name is valid during the call only.
typedef void (*CV_EventCallback)(int32_t connectionId, int32_t event, const WCHAR* transmitterName, int32_t width,
                                 int32_t height);

extern "C" {
int32_t CV_Start(const WCHAR* name, ID3D11Device* device, CV_FrameCallback onFrame, CV_EventCallback onEvent);
void CV_Stop();
int32_t CV_IsRunning();
int32_t CV_GetSessionState();
void CV_SetMuted(int32_t connectionId, int32_t muted);
}
