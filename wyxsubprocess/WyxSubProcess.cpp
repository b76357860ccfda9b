// WyxSubProcess: the browser child process of the group client. It writes no log and
// shows no window.

#include "cef/uCEFApplication.h"
#include "wyxsubprocess/uJsHandler.h"
#include "wyxsubprocess/uV8Handler.h"

int main() {
  JsHandler = new TJsHandler;
  CreateGlobalCEFApp();
  GlobalCEFApp->StartSubProcess();
  DestroyGlobalCEFApp();
  delete JsHandler;
  JsHandler = nullptr;
  return 0;
}
