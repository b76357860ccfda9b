// Stand-ins for the streaming modules that are not part of Zenfa yet (see
// StreamingModules.h). Each says in the debug log that its module is missing.
#include "fmx/sysutils.h"
#include "win32/windows.h"
#include "zenfa/shell/StreamingModules.h"

namespace {
void Missing(const char* what) {
  OutputDebugStringA((std::string(what) + ": streaming module not linked into this build\n").c_str());
}
}  // namespace

bool PushStart(const std::vector<std::u16string>&, int, int, int) {
  Missing("PushStart");
  return false;
}
void PushStop() {}
bool IsPushing() { return false; }

bool PullStart(const std::vector<std::u16string>&) { throw Exception("pull player not linked into this build"); }
void PullStop(bool) {}
bool IsPulling() { return false; }

void StartWgcCapture(TImage*) { Missing("StartWgcCapture"); }
void StopWgcCapture() {}
bool IsWgcCaptureRunning() { return false; }
