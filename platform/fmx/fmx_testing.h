// Test hooks of the form library. Only tests include this header.
#pragma once

#include "fmx/dialogs.h"

class TForm;
namespace fmx {
class TrayIcon;
}

#include <functional>
#include <string>
#include <vector>

class IFMXScreenService;

namespace fmx_testing {

// One dialog the program asked for.
struct DialogCall {
  std::string Kind;   // "message" (MessageDlg, ShowMessage, exceptions), "box", "save"
  std::string Text;   // message text; for "save" the suggested file name
  std::string Title;  // message box title, save dialog title
  int Type = 0;       // TMsgDlgType as int for "message", the MB_ flags for "box"
  uint32_t Buttons = 0;
};

// The hook answers with the modal result (message: mrOk, mrYes...; box: IDOK...; save:
// mrOk or mrCancel) and, for "save", may set FileName to the chosen path. While a hook is
// installed no dialog is shown and nothing blocks. An empty hook restores real dialogs.
using DialogHook = std::function<int(const DialogCall& call, std::string& fileName)>;
void SetDialogHook(DialogHook hook);

// Records every dialog and answers each with the next scripted answer (then mrOk / IDOK).
class DialogRecorder {
 public:
  DialogRecorder();
  ~DialogRecorder();
  void Script(int answer, const std::string& fileName = "");
  std::vector<DialogCall> Calls() const;

 private:
  struct State;
  State* state_;
};

// Popup menus (TPopupMenu and the native tray menu) ask this hook instead of showing a
// menu: it gets the item texts and answers the index picked, or -1 for none.
using MenuHook = std::function<int(const std::vector<std::string>& items)>;
void SetMenuHook(MenuHook hook);

// The X window id of a form's native window once it is on the screen (mapped), else 0.
unsigned long MappedWindowId(TForm* form);

// The notification-area icons that exist now, oldest first; a test presses one with
// icon->Deliver(button, action, x, y), as the toolkit does for a real click.
std::vector<fmx::TrayIcon*> TrayIcons();

// Makes the platform's screen service missing (GetScreenService answers null).
void SetScreenServiceMissing(bool missing);
// Puts a service of the test's in the platform's place (null: the platform's own again).
void SetScreenService(IFMXScreenService* service);

}  // namespace fmx_testing
