/*
 * Connects page script to native code. CreateGlobalCEFApp builds the runtime's application object
 * with the client's folders and sets RegisterPageExtension to run once WebKit is initialized; that
 * function registers kWyxExtensionCode with a TV8Handler. Each Wyx method declares a native
 * function, and the runtime routes the call to Execute, which forwards it by name to JsHandler.
 */
#include "wyxsubprocess/uV8Handler.h"

#include <memory>

#include "common/uBrowserSettings.h"
#include "common/uDataDir.h"
#include "win32/windows.h"

TAbsJsHandler* JsHandler = nullptr;

const char kWyxExtensionName[] = "v8/Wyx";
const char kWyxExtensionCode[] =
    "var Wyx;if(!Wyx)Wyx={};(function(){"
    "Wyx.jsTest=function(Value){native function jsTest(Value);return jsTest(Value);};"
    "Wyx.onAppStatus=function(Value){native function onAppStatus(Value);return onAppStatus(Value);};"
    "Wyx.openScreen=function(){native function openScreen();return openScreen();};"
    "Wyx.closeScreen=function(){native function closeScreen();return closeScreen();};"
    "Wyx.setStudentInfo=function(Value){native function setStudentInfo(Value);return setStudentInfo(Value);};"
    "})();";

bool TV8Handler::Execute(const std::string& name, const TCefv8Value&, const TCefv8ValueArray& arguments,
                         TCefv8Value& retval, std::string&) {
  // Returning false, here or for an unknown name, leaves the call unhandled.
  if (!JsHandler) return false;
  // The script's wrappers always pass one argument to the functions that take one; a page
  // that reaches a native another way may pass none, which reads as undefined.
  const TCefv8Value first = arguments.empty() ? TCefv8Value::NewUndefined() : arguments[0];
  // jsTest echoes its first argument without calling the handler, so Wyx.jsTest(5) returns 5.
  if (name == "jsTest") {
    retval = first;
    return true;
  }
  if (name == "onAppStatus") {
    JsHandler->OnAppStatus(first.GetIntValue());
    return true;
  }
  if (name == "openScreen") {
    JsHandler->OpenScreen();
    return true;
  }
  if (name == "closeScreen") {
    JsHandler->CloseScreen();
    return true;
  }
  if (name == "setStudentInfo") {
    JsHandler->SetStudentInfo(first.GetStringValue());
    return true;
  }
  return false;
}

void RegisterPageExtension() {
  CefRegisterExtension(kWyxExtensionName, kWyxExtensionCode, std::make_shared<TV8Handler>());
}

void CreateGlobalCEFApp() {
  const std::string base = win32::ExeDir() + "/";
  const std::string data = GetDataDir("Lumora\\Team");
  GlobalCEFApp = new TCefApplication;
  ApplySharedBrowserSettings(*GlobalCEFApp, base, data);
  GlobalCEFApp->OnWebKitInitialized = RegisterPageExtension;
}
