// Shared workings of the form library's implementation files. Not for system code.
#pragma once

#include "fmx/forms.h"

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace fmx {
// Starts GTK on first use and records the UI thread. False when the display cannot be
// opened, with the reason, naming the display, in *why.
bool StartToolkit(std::string* why);
// StartToolkit, raising Exception with the reason when there is no display.
void EnsureToolkit();
// Runs a handler of the program: an exception it raises goes to the application's
// exception display, and the forms repaint afterwards (handlers change styling fields).
void Dispatch(const std::function<void()>& handler);
void RepaintForms();
void RegisterForm(TForm* form);
// Every form that exists, newest last.
const std::vector<TForm*>& Forms();
// Forgets the control holding the pointer in every form and ends the toolkit's grab.
void ReleasePointerCapture();
void UnregisterForm(TForm* form);
// Frees at once every form whose Release is still waiting on the UI loop.
void FreeReleasedForms();
// Screen service missing (tests).
bool ScreenServiceMissing();
// The popup-menu hook of the tests, or an empty function.
bool MenuHookInstalled();
int AskMenuHook(const std::vector<std::string>& items);
// Shows a toolkit menu at a screen point (its bottom left there when bottomAligned, else
// its top left) and waits until it closes; the index picked or -1.
int RunNativeMenu(const std::vector<std::string>& items, int x, int y, bool bottomAligned);
// True when a window manager runs (one that maximises windows; x11_gtk.cpp, kept apart
// because Xlib's names clash with the form library's).
bool WindowManagerRuns(GtkWidget* window);
// The X id of a toplevel that is viewable, else 0.
unsigned long MappedXid(GtkWidget* window);
}  // namespace fmx

// The form's handle in the window-message layer (handle_win32.cpp).
namespace fmx::handle {
void Create(TForm* form);
void Destroy(TForm* form);
void SetTitle(TForm* form, const std::string& title);
void SetVisible(TForm* form, bool visible);
}  // namespace fmx::handle
