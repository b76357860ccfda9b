// Forms, the application object and the screen. UI thread only, except where a comment
// says otherwise.
#pragma once

#include "fmx/classes.h"
#include "fmx/controls.h"
#include "fmx/sysutils.h"
#include "fmx/types.h"

#include <exception>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

enum class TFmxFormBorderStyle { None, Single, Sizeable, ToolWindow, SizeToolWin };
enum class TFormStyle { Normal, Popup, StayOnTop };
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };
enum class TFormPosition { Designed, ScreenCenter, MainFormCenter, OwnerFormCenter };
enum class TCloseAction { caNone, caHide, caFree, caMinimize };

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

class TFormWindow;  // the native window of a form (internal)

// A top-level window. Its native window is made by HandleNeeded (the application's
// CreateForm and the first Show call it) through the virtual CreateHandle, so a form
// that overrides CreateHandle and DestroyHandle sees its window come and go. Sizes are
// those of the client area.
class TForm : public TFmxObject {
 public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;

  TForm* ParentForm() override { return this; }
  TSizeF ClientSize() const override;

  // The form's class name ("TZenfaForm" for a class TZenfaForm); the native window's
  // class is "FMT" followed by it without its leading "T".
  std::string ClassName() const;
  std::string WindowClassName() const;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  int32_t Left() const { return left_; }
  int32_t Top() const { return top_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t ClientWidth() const { return width_; }
  int32_t ClientHeight() const { return height_; }
  void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);
  void SetLeft(int32_t v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int32_t v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int32_t v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int32_t v) { SetBounds(left_, top_, width_, v); }
  void SetClientSize(int32_t w, int32_t h) { SetBounds(left_, top_, w, h); }

  // Design-time settings, applied when the native window is made (and by the setters).
  TFormPosition Position = TFormPosition::Designed;
  TFmxFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFmxFormBorderStyle s);
  TFormStyle FormStyle() const { return formStyle_; }
  void SetFormStyle(TFormStyle s);
  // See-through background: the window gets an RGBA visual and paints only its controls.
  bool Transparency() const { return transparency_; }
  void SetTransparency(bool on);
  // No taskbar entry (a tool window).
  bool ShowInTaskbar() const { return showInTaskbar_; }
  void SetShowInTaskbar(bool on);
  TWindowState WindowState() const { return windowState_; }
  void SetWindowState(TWindowState s);
  TBrush Fill;  // background of an opaque form

  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Asks OnCloseQuery, then runs OnClose; the action hides (default), frees (later, on
  // the UI loop) or keeps the form. Closing the application's main form ends Run.
  void Close();
  // Shows the form and runs a nested UI loop until ModalResult is set, the form is
  // closed or hidden, or the application is terminated (the form is then closed as for
  // mrCancel); answers the modal result (mrCancel for a close without one).
  TModalResult ShowModal();
  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult r);
  // Frees the form later, on the UI loop, or when Run returns, whichever comes first.
  void Release();
  // Moves the window with the pointer until the button is released.
  void StartWindowDrag();
  void BringToFront();
  // The control with the keyboard focus, or null.
  TControl* Focused() const;

  // Asked each time the form is about to be shown; false keeps it hidden.
  virtual bool CanShow() { return true; }
  // Make and destroy the native window (and its window-message handle). C++ runs no
  // override from a base destructor: a form that overrides DestroyHandle calls
  // DestroyHandle() from its own destructor while HandleAllocated(). Should it not, the
  // window still ends with the form's own procedure, never a subclassing one.
  virtual void CreateHandle();
  virtual void DestroyHandle();
  void HandleNeeded();
  bool HandleAllocated() const { return window_ != nullptr; }

  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;
  TNotifyEvent OnResize;

  // The layer's own workings.
  TFormWindow* NativeWindow() const { return window_; }
  void Realign();
  void Invalidate();
  void FocusChainChanged();

 private:
  friend class TFormWindow;
  void ApplyWindowState();
  std::string caption_;
  int32_t left_ = 0, top_ = 0, width_ = 640, height_ = 480;
  TFmxFormBorderStyle borderStyle_ = TFmxFormBorderStyle::Sizeable;
  TFormStyle formStyle_ = TFormStyle::Normal;
  bool transparency_ = false, showInTaskbar_ = true, visible_ = false;
  TWindowState windowState_ = TWindowState::wsNormal;
  TRect restore_;  // bounds before maximising; empty while not maximised
  TModalResult modalResult_ = mrNone;
  bool inModal_ = false, realigning_ = false, positioned_ = false;
  TFormWindow* window_ = nullptr;
};

class TApplication : public TComponent {
 public:
  TApplication() : TComponent(nullptr) {}
  // Frees what the application still owns while it is whole: a form's destructor calls
  // back into the application.
  ~TApplication() override;
  // Starts the toolkit on the calling thread, which becomes the UI thread. Raises
  // Exception when no display can be opened.
  void Initialize();
  // Creates a form owned by the application and makes its native window; the first
  // form created this way is the main form.
  template <class T>
  void CreateForm(T*& ref) {
    ref = new T(this);
    AddForm(ref);
  }
  TForm* MainForm() const { return mainForm_; }
  void SetMainForm(TForm* form) { mainForm_ = form; }
  // Shows the main form once, then runs the UI loop until Terminate; the forms released
  // on their close (caFree) are freed before it returns, as no loop would free them later.
  void Run();
  // Ends Run (any thread).
  void Terminate();
  bool Terminated() const;
  // Dispatches what is pending on the UI loop, without waiting.
  void ProcessMessages();
  // Reports an exception the way the program's standard display does (the dialog hook
  // in tests). Called for exceptions that escape event handlers and queued procedures.
  void HandleException(std::exception_ptr e);
  void ShowException(const std::exception& e);
  std::function<void(const std::exception& e)> OnException;

  // The layer's own workings.
  void FormDestroyed(TForm* form);

 private:
  void AddForm(TForm* form);
  TForm* mainForm_ = nullptr;
};

extern TApplication* Application;

// One monitor. Rectangles in desktop pixels; Scale 1.0 at 96 dots per inch.
struct TDisplay {
  int Index = 0;
  bool Primary = false;
  TRect Bounds;
  TRect WorkArea;
  float Scale = 1;
  std::string Name;
};

class TScreen {
 public:
  TSizeF Size() const;          // the primary display
  TRectF WorkAreaRect() const;  // the primary display's work area
  int DisplayCount() const;
  TDisplay Displays(int index) const;
  TPointF MousePos() const;
};

extern TScreen* Screen;

// The platform's screen service. Null when the platform has none.
class IFMXScreenService {
 public:
  virtual ~IFMXScreenService() = default;
  virtual TPointF GetScreenSize() = 0;
  virtual float GetScreenScale() = 0;
};
IFMXScreenService* GetScreenService();
