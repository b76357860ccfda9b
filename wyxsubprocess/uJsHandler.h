// The page's calls as window messages: the overlay of the group client shows and hides
// the browser window and hears the page's status; Zenfa takes the screen list.
//
// Threads: the child process's main thread. Each operation waits at most 300 ms.
#pragma once

#include "wyxsubprocess/uV8Handler.h"

class TJsHandler : public TAbsJsHandler {
 public:
  void OnAppStatus(int32_t Value) override;
  void OpenScreen() override;
  void CloseScreen() override;
  void SetStudentInfo(const std::string& Value) override;
};
