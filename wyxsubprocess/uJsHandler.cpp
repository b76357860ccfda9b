#include "wyxsubprocess/uJsHandler.h"

#include "common/ZenfaInterface.h"
#include "win32/windows.h"

namespace {

constexpr UINT kSendTimeoutMs = 300;

// Nothing is retried and no answer is read: a window that is missing or slow only makes
// the page's call return (after the time-out at most).
void SendTo(const WCHAR* className, const WCHAR* title, UINT msg, WPARAM wParam, LPARAM lParam) {
  HWND wnd = FindWindowW(className, title);
  if (!wnd) return;
  DWORD_PTR result = 0;
  SendMessageTimeoutW(wnd, msg, wParam, lParam, SMTO_NORMAL, kSendTimeoutMs, &result);
}

}  // namespace

void TJsHandler::OnAppStatus(int32_t Value) {
  SendTo(kTeamMainWindowClass, kTeamMainWindowTitle, WM_TEAM_PAGE, TEAM_PAGE_APP_STATUS, LPARAM(Value));
}

void TJsHandler::OpenScreen() { SendTo(kTeamMainWindowClass, kTeamMainWindowTitle, WM_TEAM_PAGE, TEAM_PAGE_BROWSER, 1); }

void TJsHandler::CloseScreen() {
  SendTo(kTeamMainWindowClass, kTeamMainWindowTitle, WM_TEAM_PAGE, TEAM_PAGE_BROWSER, 0);
}

void TJsHandler::SetStudentInfo(const std::string& Value) {
  std::u16string text = Utf8ToUtf16(Value);
  COPYDATASTRUCT cds;
  cds.dwData = COPYDATA_TAG;
  cds.cbData = DWORD(text.size() * 2);
  cds.lpData = text.empty() ? nullptr : text.data();
  SendTo(kZenfaWindowClass, kZenfaWindowTitle, WM_COPYDATA, ZENFA_DATA_SCREENS, LPARAM(&cds));
}
