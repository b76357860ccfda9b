// Stand-in for the Miracast library while it is not part of the build: never running,
// session failed. Compiled into Zenfa only when there is no Castiva target.
#include "castiva/castiva.h"

extern "C" {
int32_t CV_Start(const WCHAR*, ID3D11Device*, CV_FrameCallback, CV_EventCallback) { return CV_ERR_THREAD_START; }
void CV_Stop() {}
int32_t CV_IsRunning() { return 0; }
int32_t CV_GetSessionState() { return CV_SESSION_FAILED; }
void CV_SetMuted(int32_t, int32_t) {}
}
