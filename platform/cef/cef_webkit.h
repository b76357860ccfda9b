// Shared workings of the main process's files. Not for system code.
#pragma once

#include <string>

#include "cef/uCEFApplication.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace cefwebkit {
inline constexpr char kExtensionFile[] = "libcefwebext.so";
// Where the web-process extension lives: FrameworkDirPath + "/webext".
std::string ExtensionDir(const TCefApplication& app);
// The started runtime's web context, or null.
WebKitWebContext* Context();
// The folder of the window-message sockets (created when missing).
std::string WindowMessageDir();
}  // namespace cefwebkit
