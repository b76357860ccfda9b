// The browser runtime's settings that the group client and its browser child process
// share: the same runtime folders beside the program, the same cache under the data
// folder, the sandbox on, the Chinese locale.
#pragma once

#include <string>

#include "cef/uCEFApplication.h"

// AppDir: the program's folder with a trailing separator; DataDir: the data folder
// ("Lumora/Team") without one. Any thread, before the runtime starts.
void ApplySharedBrowserSettings(TCefApplication& App, const std::string& AppDir, const std::string& DataDir);
