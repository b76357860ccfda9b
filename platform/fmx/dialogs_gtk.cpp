// Message dialogs, message boxes and the save dialog: the test hook when installed,
// else real GTK dialogs run modally on the UI loop.
#include "fmx/dialogs.h"
#include "fmx/fmx_testing.h"
#include "fmx/forms.h"
#include "internal.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {
// While non-empty, every dialog function answers through this hook and never touches GTK.
fmx_testing::DialogHook dialogHook;

// Answers of the Windows message box.
constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;
// The low four bits of a type choose the buttons and the next four choose the icon; MessageBox
// separates them with these masks.
constexpr uint32_t MB_TYPEMASK = 0x0F, MB_OKCANCEL = 0x01, MB_YESNOCANCEL = 0x03, MB_YESNO = 0x04;
constexpr uint32_t MB_ICONMASK = 0xF0, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30;

// Returns the first active top-level window as the dialog's parent, or null when none is active,
// in which case the dialog has no parent.
GtkWindow* ActiveParent() {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = list; it && !found; it = it->next)
    if (gtk_window_is_active(GTK_WINDOW(it->data))) found = GTK_WINDOW(it->data);
  g_list_free(list);
  return found;
}

// A message dialog; its answer, or -1 when it was closed without one. Without a display
// (a program started outside a desktop) nothing can be shown: the title and the text go
// to the standard error output, where the one who started the program sees them, and
// the dialog counts as closed. Failing here would turn a report into a second failure.
int RunMessageDialog(const std::string& text, const std::string& title, GtkMessageType type,
                     const std::vector<std::pair<const char*, int>>& buttons) {
  std::string why;
  if (!fmx::StartToolkit(&why)) {
    // Prints "program: title: text"; the title and its colon are left out when the title is empty.
    std::fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, title.c_str(), title.empty() ? "" : ": ",
                 text.c_str());
    return -1;
  }
  // No stock buttons are used, since buttons come from the list. The text is passed as a "%s"
  // argument so that percent signs in it print literally.
  GtkWidget* dialog = gtk_message_dialog_new(ActiveParent(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  for (auto& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.first, b.second);
  // Blocks in a nested loop and answers the response id of the pressed button, which is the pair's
  // second member. A window closed without a button gives a negative GTK response.
  int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer;
}
}  // namespace

// The help context is accepted and ignored.
TModalResult MessageDlg(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons, int) {
  if (dialogHook) {
    fmx_testing::DialogCall call{"message", message, "", int(type), buttons};
    std::string unused;
    return dialogHook(call, unused);
  }
  GtkMessageType gtype = type == TMsgDlgType::mtError         ? GTK_MESSAGE_ERROR
                         : type == TMsgDlgType::mtWarning     ? GTK_MESSAGE_WARNING
                         : type == TMsgDlgType::mtConfirmation ? GTK_MESSAGE_QUESTION
                         : type == TMsgDlgType::mtInformation ? GTK_MESSAGE_INFO
                                                               : GTK_MESSAGE_OTHER;
  std::vector<std::pair<const char*, int>> list;
  // The table's order fixes the buttons' order in the dialog, whatever order the flags were
  // combined in; each button's response id is its modal result.
  const std::pair<TMsgDlgButtons, std::pair<const char*, int>> table[] = {
      {mbYes, {"是(_Y)", mrYes}},         {mbNo, {"否(_N)", mrNo}},         {mbOK, {"确定", mrOk}},
      {mbCancel, {"取消", mrCancel}},     {mbAbort, {"中止", mrAbort}},     {mbRetry, {"重试", mrRetry}},
      {mbIgnore, {"忽略", mrIgnore}},     {mbClose, {"关闭", mrClose}}};
  for (auto& row : table)
    if (buttons & row.first) list.push_back(row.second);
  // Flags that match no button still get one OK button, so the dialog can be answered. Example:
  // buttons=0 shows OK only.
  if (list.empty()) list.push_back({"确定", mrOk});
  int answer = RunMessageDialog(message, "", gtype, list);
  return answer < 0 ? mrCancel : answer;
}

void ShowMessage(const std::string& message) { MessageDlg(message, TMsgDlgType::mtCustom, mbOK); }

bool TSaveDialog::Execute() {
  if (dialogHook) {
    fmx_testing::DialogCall call{"save", FileName, Title, 0, 0};
    // The hook starts from the suggested name and may replace it; any answer other than mrOk
    // counts as cancelled and leaves FileName untouched.
    std::string chosen = FileName;
    if (dialogHook(call, chosen) != mrOk) return false;
    FileName = chosen;
    return true;
  }
  std::string why;
  if (!fmx::StartToolkit(&why)) return false;  // nothing chosen: no display to choose on
  GtkWidget* dialog = gtk_file_chooser_dialog_new(Title.empty() ? "保存" : Title.c_str(), ActiveParent(),
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "取消", GTK_RESPONSE_CANCEL,
                                                  "保存", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK itself asks before an existing file is overwritten.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!InitialDir.empty()) gtk_file_chooser_set_current_folder(chooser, InitialDir.c_str());
  if (!FileName.empty()) gtk_file_chooser_set_current_name(chooser, FileName.c_str());
  bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  if (ok) {
    char* path = gtk_file_chooser_get_filename(chooser);
    // A null path after Accept also counts as nothing chosen.
    ok = path != nullptr;
    if (path) {
      FileName = path;
      // DefaultExt is added only when the part after the last '/' has no dot, and a leading dot in
      // it is not doubled. Example: "/tmp/notes" with "txt" becomes "/tmp/notes.txt";
      // "/tmp/notes.md" stays as it is.
      if (!DefaultExt.empty() && FileName.find('.', FileName.rfind('/') + 1) == std::string::npos)
        FileName += (DefaultExt[0] == '.' ? "" : ".") + DefaultExt;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return ok;
}

namespace fmx {
int MessageBox(const std::string& text, const std::string& title, uint32_t type) {
  if (dialogHook) {
    fmx_testing::DialogCall call{"box", text, title, int(type), 0};
    std::string unused;
    return dialogHook(call, unused);
  }
  // Icon values are matched exactly; any other value, including 0, shows an information dialog.
  uint32_t icon = type & MB_ICONMASK;
  GtkMessageType gtype = icon == MB_ICONERROR      ? GTK_MESSAGE_ERROR
                         : icon == MB_ICONWARNING  ? GTK_MESSAGE_WARNING
                         : icon == MB_ICONQUESTION ? GTK_MESSAGE_QUESTION
                                                   : GTK_MESSAGE_INFO;
  std::vector<std::pair<const char*, int>> buttons;
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons = {{"确定", IDOK}, {"取消", IDCANCEL}}; break;
    case MB_YESNOCANCEL: buttons = {{"是(_Y)", IDYES}, {"否(_N)", IDNO}, {"取消", IDCANCEL}}; break;
    case MB_YESNO: buttons = {{"是(_Y)", IDYES}, {"否(_N)", IDNO}}; break;
    default: buttons = {{"确定", IDOK}}; break;
  }
  int answer = RunMessageDialog(text, title, gtype, buttons);
  // A box closed without an answer reports IDNO for MB_YESNO, which has no Cancel button, and
  // IDCANCEL for every other type.
  return answer < 0 ? ((type & MB_TYPEMASK) == MB_YESNO ? IDNO : IDCANCEL) : answer;
}
}  // namespace fmx

// ---- test hooks -----------------------------------------------------------------------

namespace fmx_testing {
void SetDialogHook(DialogHook hook) { dialogHook = std::move(hook); }

// The mutex lets Script and Calls run on another thread while dialogs are being raised.
struct DialogRecorder::State {
  std::mutex mutex;
  std::vector<DialogCall> calls;
  std::deque<std::pair<int, std::string>> answers;
};

DialogRecorder::DialogRecorder() : state_(new State) {
  State* s = state_;
  // The hook captures the state pointer rather than this; the destructor removes the hook before
  // it frees that state.
  SetDialogHook([s](const DialogCall& call, std::string& fileName) {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->calls.push_back(call);
    // With no scripted answer left, a box answers IDOK and every other kind answers mrOk.
    if (s->answers.empty()) return call.Kind == "box" ? IDOK : int(mrOk);
    auto [answer, name] = s->answers.front();
    s->answers.pop_front();
    // A scripted answer with an empty name leaves the suggested file name unchanged.
    if (!name.empty()) fileName = name;
    return answer;
  });
}

DialogRecorder::~DialogRecorder() {
  SetDialogHook(nullptr);
  delete state_;
}

void DialogRecorder::Script(int answer, const std::string& fileName) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->answers.push_back({answer, fileName});
}

std::vector<DialogCall> DialogRecorder::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy taken under the lock, so the caller can read it while new calls are still being
  // recorded.
  return state_->calls;
}
}  // namespace fmx_testing
