// The native window behind a form, as the Windows platform unit of the form library
// gives it: the handle other processes find with FindWindow and that the programs subclass.
#pragma once

#include "win32/windows.h"

#include <functional>

class TForm;

// The form's window handle (made when the form's native window is), or null.
HWND FormToHWND(TForm* form);
// The form that owns a window of this process, or null.
TForm* FindFormByHWND(HWND hwnd);

// A window message as a method of an object receives it; Result starts at 0 and is the
// answer to the sender.
struct TMessage {
  UINT Msg;
  WPARAM WParam;
  LPARAM LParam;
  LRESULT Result;
};
using TWndMethod = std::function<void(TMessage& Message)>;

// Turns a method into a window procedure that can be installed with SetWindowLongPtrW
// (GWLP_WNDPROC). At most 256 exist at once; FreeObjectInstance gives one back. UI thread.
WNDPROC MakeObjectInstance(TWndMethod method);
void FreeObjectInstance(WNDPROC instance);
