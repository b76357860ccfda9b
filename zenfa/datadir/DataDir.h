// Zenfa's data folder ("Lumora/Zenfa" under the data root) and its log files.
//
// Paths are narrow UTF-8 texts. Relative paths may separate levels with "\" or "/";
// results are written with "/". The root is the platform's data root for $PROGRAMDATA
// when that is 1 to 259 characters long (else for none: $XDG_DATA_HOME when absolute, else
// ~/.local/share); it is read again on every call.
#pragma once

#include <cstddef>
#include <string>

#include "win32/windows.h"

// PROGRAMDATA as Zenfa takes it: its value when 1 to 259 characters long, read into
// buffer; else null. Allocates nothing: the crash handler finds its folder with it too.
const char* ZenfaProgramData(char (&buffer)[MAX_PATH]);

// The root joined with relativePath. The first request for a relative path in this
// process creates every level on the way (failures ignored, never tried again); later
// requests for the same text create nothing. Any thread.
std::string MakeDataDir(const std::string& relativePath);

// The same into a caller's buffer: at most size - 1 bytes of the result, the rest of the
// buffer zero-filled; nothing is written when buffer is null or size is 0.
void MakeDataDir(const char* relativePath, char* buffer, size_t size);

// MakeDataDir("Lumora\\Zenfa") + "/" + fileName: where a log writer opens its file.
std::string GetLogPath(const std::string& fileName);

// Start-up clean-up: deletes every file ending in ".log" (any letter case) and
// "eld_dump.bin" in the data folder, creating the folder on a first start. Folders and
// other files stay; failures are passed over.
void DeleteOldLogs();
