// Stand-in for the pull player while it is not part of Zenfa yet (see StreamingModules.h).
#include "fmx/sysutils.h"
#include "win32/windows.h"
#include "zenfa/shell/StreamingModules.h"

bool PullStart(const std::vector<std::u16string>&) { throw Exception("pull player not linked into this build"); }
void PullStop(bool) {}
bool IsPulling() { return false; }
