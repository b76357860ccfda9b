// The page bridge's handler: the script object Wyx and the native functions behind it.
//
// Threads: the child process's main thread (the runtime calls Execute there, inside the
// page's script call).
#pragma once

#include <cstdint>
#include <string>

#include "cef/uCEFApplication.h"
#include "cef/uCEFv8Handler.h"

// What the page's native calls turn into. The program holds one, JsHandler.
class TAbsJsHandler {
 public:
  virtual ~TAbsJsHandler() = default;
  virtual void OnAppStatus(int32_t Value) = 0;
  virtual void OpenScreen() = 0;
  virtual void CloseScreen() = 0;
  virtual void SetStudentInfo(const std::string& Value) = 0;
};

// Null outside the program body's span.
extern TAbsJsHandler* JsHandler;

// The extension "v8/Wyx": declares the global Wyx and gives it the five methods, each
// returning what its native function returns.
extern const char kWyxExtensionName[];
extern const char kWyxExtensionCode[];

class TV8Handler : public TCefv8HandlerOwn {
 public:
  bool Execute(const std::string& name, const TCefv8Value& object, const TCefv8ValueArray& arguments,
               TCefv8Value& retval, std::string& exception) override;
};

// Makes GlobalCEFApp with the group client's folders and registers the extension when
// the runtime is ready for it.
void CreateGlobalCEFApp();
// The OnWebKitInitialized handler.
void RegisterPageExtension();
