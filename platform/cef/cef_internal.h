// Shared workings of the layer's implementation files. Not for system code.
#pragma once

#include "cef/uCEFApplication.h"

// The main process's web context, made by StartMainProcess (app_webkit.cpp) and released
// through the function it leaves here, so that a child process links no WebKit.
struct TCefApplication::Impl {
  void* context = nullptr;
  void (*release)(void* context) = nullptr;
};

namespace cefchild {
// The command-line switch that hands the child its end of the socket pair.
inline constexpr char kIpcSwitch[] = "--cef-ipc-fd=";
}  // namespace cefchild
