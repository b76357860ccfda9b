// The crash log "zenfa_crash.txt" in the data folder: one CR LF line per crash,
//   "%04d-%02d-%02d %02d:%02d:%02d UTC tid=%u %s code=0x%08X addr=%p"
// It is never deleted by the program, so its lines accumulate over runs.
#pragma once

#include <cstdint>

// Installs the unhandled-exception filter (tag "SEH"), the terminate handler
// ("std::terminate") and the SIGABRT handler ("SIGABRT"). The last two end the process
// at once with exit code 3. Called first of all, on the main thread.
void InstallCrashHandlers();

// Formats one crash line and appends it to the crash log. Safe inside a signal handler:
// fixed buffers, no allocation, no lock; a log that cannot be written is skipped.
void WriteCrashLine(const char* tag, uint32_t code, uintptr_t address);
