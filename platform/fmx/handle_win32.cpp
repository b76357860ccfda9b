// Forms as windows of the window-message layer: each form's native window has a handle
// with the class "FMT" + the form's class name without its "T" and the form's caption as
// title, so other processes find it with FindWindow; its window procedure is reachable
// for subclassing. Also the object-instance thunks that bind a window procedure to a
// method.
#include "fmx/forms.h"
#include "fmx/platform_win.h"
#include "internal.h"

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace {
std::map<HWND, TForm*> formsByHandle;  // UI thread
std::map<TForm*, HWND> handlesByForm;
std::set<std::u16string> registeredClasses;

// The form's own procedure, the one a subclassing procedure hands on to.
LRESULT CALLBACK FormWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE: {
      // Closing is the form's decision (OnCloseQuery, OnClose), not the window's.
      auto it = formsByHandle.find(hwnd);
      if (it != formsByHandle.end()) {
        TForm* form = it->second;
        fmx::Dispatch([form] { form->Close(); });
      }
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

bool EnsureClass(const std::u16string& name) {
  if (registeredClasses.count(name)) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = FormWindowProc;
  wc.lpszClassName = name.c_str();
  if (!RegisterClassExW(&wc)) return false;
  registeredClasses.insert(name);
  return true;
}

// ---- object instances ----------------------------------------------------------------

constexpr size_t kInstances = 256;
std::array<TWndMethod, kInstances> instanceMethods;

template <size_t N>
LRESULT CALLBACK Instance(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  TMessage m{message, wParam, lParam, 0};
  if (instanceMethods[N]) instanceMethods[N](m);
  return m.Result;
}

template <size_t... N>
constexpr std::array<WNDPROC, sizeof...(N)> MakeInstanceTable(std::index_sequence<N...>) {
  return {&Instance<N>...};
}
constexpr std::array<WNDPROC, kInstances> instanceProcs = MakeInstanceTable(std::make_index_sequence<kInstances>());
}  // namespace

namespace fmx::handle {
void Create(TForm* form) {
  std::u16string cls = Utf8ToUtf16(form->WindowClassName());
  if (!EnsureClass(cls)) {
    std::fprintf(stderr, "fmx: cannot register the window class of %s (error %u)\n", form->ClassName().c_str(),
                 GetLastError());
    return;
  }
  DWORD exStyle = form->ShowInTaskbar() ? 0 : WS_EX_TOOLWINDOW;
  DWORD style = WS_POPUP | (form->Visible() ? WS_VISIBLE : 0);
  HWND hwnd = CreateWindowExW(exStyle, cls.c_str(), Utf8ToUtf16(form->Caption()).c_str(), style, form->Left(),
                              form->Top(), form->Width(), form->Height(), nullptr, nullptr, nullptr, form);
  if (!hwnd) {
    // The form still works; only other processes cannot reach it.
    std::fprintf(stderr, "fmx: no window handle for %s (error %u)\n", form->ClassName().c_str(), GetLastError());
    return;
  }
  formsByHandle[hwnd] = form;
  handlesByForm[form] = hwnd;
}

void Destroy(TForm* form) {
  auto it = handlesByForm.find(form);
  if (it == handlesByForm.end()) return;
  HWND hwnd = it->second;
  handlesByForm.erase(it);
  formsByHandle.erase(hwnd);
  // A subclassing procedure may belong to a part of the form already destroyed (C++ runs
  // no override from a base destructor): the window ends with the form's own procedure.
  SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FormWindowProc));
  DestroyWindow(hwnd);
}

void SetTitle(TForm* form, const std::string& title) {
  if (HWND hwnd = FormToHWND(form)) SetWindowTextW(hwnd, Utf8ToUtf16(title).c_str());
}

void SetVisible(TForm* form, bool visible) {
  HWND hwnd = FormToHWND(form);
  if (!hwnd) return;
  ShowWindow(hwnd, visible ? SW_SHOW : SW_HIDE);
  // As on Windows, the window's procedure hears of it (lParam 0: a ShowWindow call).
  SendMessageW(hwnd, WM_SHOWWINDOW, visible ? 1 : 0, 0);
}
}  // namespace fmx::handle

HWND FormToHWND(TForm* form) {
  auto it = handlesByForm.find(form);
  return it == handlesByForm.end() ? nullptr : it->second;
}

TForm* FindFormByHWND(HWND hwnd) {
  auto it = formsByHandle.find(hwnd);
  return it == formsByHandle.end() ? nullptr : it->second;
}

WNDPROC MakeObjectInstance(TWndMethod method) {
  for (size_t i = 0; i < kInstances; ++i)
    if (!instanceMethods[i]) {
      instanceMethods[i] = std::move(method);
      return instanceProcs[i];
    }
  throw Exception("Out of object instances");
}

void FreeObjectInstance(WNDPROC instance) {
  for (size_t i = 0; i < kInstances; ++i)
    if (instanceProcs[i] == instance) instanceMethods[i] = nullptr;
}
