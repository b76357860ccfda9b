// The debug log of the receiving side: progress and fault texts are formatted and handed
// to a sink, which discards them unless one is installed (tests install one through
// DebugLog_testing.h). Callable from any thread.
#pragma once

void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
