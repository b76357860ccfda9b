// Message dialogs and the save dialog. UI thread. Every dialog goes through one hook:
// a test installs it (fmx_testing.h) to record the dialog and answer without showing
// anything; otherwise a real toolkit dialog is shown modally. Without a display a dialog
// raises nothing: a message's text goes to the standard error output and every dialog
// answers as one closed without a choice (mrCancel, IDCANCEL or IDNO, not saved).
#pragma once

#include "fmx/types.h"

#include <string>

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

using TMsgDlgButtons = uint32_t;
constexpr TMsgDlgButtons mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8, mbAbort = 16, mbRetry = 32,
                         mbIgnore = 64, mbClose = 128;

TModalResult MessageDlg(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons,
                        int helpContext = 0);
void ShowMessage(const std::string& message);

class TSaveDialog : public TComponent {
 public:
  explicit TSaveDialog(TComponent* AOwner) : TComponent(AOwner) {}
  std::string Title;
  std::string FileName;    // suggested name in, chosen path out
  std::string InitialDir;
  std::string Filter;      // "Text|*.txt|All|*.*"
  std::string DefaultExt;
  // True with FileName set to the chosen path; false when cancelled.
  bool Execute();
};

namespace fmx {
// Message box with a title, as the platform's MessageBox shows it (buttons and icon
// from the MB_ flags). Answers IDOK (1), IDCANCEL (2), IDYES (6) or IDNO (7).
int MessageBox(const std::string& text, const std::string& title, uint32_t type);
}  // namespace fmx
