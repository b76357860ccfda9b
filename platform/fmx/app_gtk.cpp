// Components, timers, hand-over to the UI thread and the application object, on GTK's
// main loop over GLib's default main context.
#include "fmx/dialogs.h"
#include "fmx/forms.h"
#include "internal.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {
// Set only after gtk_init_check succeeds. IsUiThread reads it before comparing thread ids, so
// before start-up no thread counts as the UI thread.
std::atomic<bool> toolkitStarted{false};
std::thread::id uiThread;
std::atomic<bool> terminated{false};
// Read and changed without a lock, so only the UI thread may register, unregister or repaint
// forms.
std::vector<TForm*> liveForms;  // UI thread

// A procedure queued to the UI thread; for Synchronize the caller waits on it.
struct QueuedCall {
  std::function<void()> proc;
  bool wait = false;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

// Each record runs once, since the source is removed. Queued calls report exceptions through
// Dispatch to the application. Synchronize calls capture the exception so the waiting thread
// rethrows it.
gboolean RunQueued(gpointer data) {
  auto* call = static_cast<QueuedCall*>(data);
  if (!call->wait) {
    fmx::Dispatch(call->proc);
    delete call;
    return G_SOURCE_REMOVE;
  }
  try {
    call->proc();
  } catch (...) {
    call->error = std::current_exception();
  }
  // Repaints as Dispatch does, so both paths leave the forms invalidated.
  fmx::RepaintForms();
  // Sets done and notifies under the mutex. The waiter cannot see done, and so cannot destroy the
  // record, until this lock is released. After that this function no longer touches the record.
  std::lock_guard<std::mutex> lock(call->mutex);
  call->done = true;
  call->cv.notify_all();  // the waiter owns the record
  return G_SOURCE_REMOVE;
}

void Post(QueuedCall* call) {
  // Default priority, above GLib's default idle priority. No destroy notify, because RunQueued or
  // the waiter frees the record.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, call, nullptr);
}

TApplication applicationObject;
TScreen screenObject;
}  // namespace

TApplication* Application = &applicationObject;
TScreen* Screen = &screenObject;

namespace fmx {
bool StartToolkit(std::string* why) {
  if (toolkitStarted.load()) return true;
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    *why = display && *display ? std::string("cannot open the display \"") + display + "\""
                               : std::string("cannot open the display: DISPLAY is not set");
    return false;
  }
  // Stored before the atomic flag, so a thread that sees the flag true also sees this id.
  uiThread = std::this_thread::get_id();
  toolkitStarted = true;
  return true;
}

void EnsureToolkit() {
  std::string why;
  if (!StartToolkit(&why)) throw Exception(why);
}

// An empty handler returns without a repaint. Exceptions from the handler go to the application
// instead of up the GLib loop.
void Dispatch(const std::function<void()>& handler) {
  if (!handler) return;
  try {
    handler();
  } catch (...) {
    Application->HandleException(std::current_exception());
  }
  RepaintForms();
}

void RepaintForms() {
  for (TForm* f : liveForms) f->Invalidate();
}

void RegisterForm(TForm* form) { liveForms.push_back(form); }
const std::vector<TForm*>& Forms() { return liveForms; }
void UnregisterForm(TForm* form) {
  liveForms.erase(std::remove(liveForms.begin(), liveForms.end(), form), liveForms.end());
}
}  // namespace fmx

// ---- components ------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
  if (owner_) owner_->owned_.push_back(this);
}

TComponent::~TComponent() {
  // Each child's destructor calls RemoveOwned on this owner, which shrinks owned_ and ends the
  // loop. Children die newest first.
  DestroyComponents();
  if (owner_) owner_->RemoveOwned(this);
}

void TComponent::DestroyComponents() {
  while (!owned_.empty()) delete owned_.back();  // each removes itself
}

void TComponent::RemoveOwned(TComponent* c) {
  owned_.erase(std::remove(owned_.begin(), owned_.end(), c), owned_.end());
}

// ---- timers ----------------------------------------------------------------------

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) { Restart(); }

TTimer::~TTimer() {
  if (source_) g_source_remove(source_);
}

void TTimer::SetInterval(uint32_t ms) {
  if (ms == interval_) return;
  interval_ = ms;
  Restart();
}

void TTimer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  Restart();
}

void TTimer::Restart() {
  if (source_) g_source_remove(source_);
  source_ = 0;
  // Disabled or interval 0 leaves no source at all. Tick's int result is the gboolean the GLib
  // source function expects.
  if (enabled_ && interval_ > 0) source_ = g_timeout_add(interval_, reinterpret_cast<GSourceFunc>(&TTimer::Tick), this);
}

int TTimer::Tick(void* self) {
  auto* timer = static_cast<TTimer*>(self);
  if (!timer->OnTimer) return G_SOURCE_CONTINUE;  // nothing to run, nothing to repaint
  // The reference keeps the source readable if the handler removes it. Example: OnTimer calls
  // SetEnabled(false), Restart removes this source, and Tick then returns G_SOURCE_REMOVE.
  GSource* current = g_main_current_source();
  g_source_ref(current);
  // GLib never runs a source inside its own callback, so a modal loop in the handler
  // skips ticks instead of nesting them, as timer messages do.
  fmx::Dispatch([timer] { timer->OnTimer(timer); });
  // The handler may have freed the timer or restarted it; then this source is gone.
  bool keep = !g_source_is_destroyed(current);
  g_source_unref(current);
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// ---- hand-over to the UI thread ------------------------------------------------------

bool TThread::IsUiThread() { return toolkitStarted.load() && std::this_thread::get_id() == uiThread; }

// On the UI thread the procedure runs at once. ForceQueue posts even from there, so the procedure
// runs on a later loop iteration.
void TThread::Queue(TThread*, TThreadProcedure proc) {
  if (IsUiThread()) {
    fmx::Dispatch(proc);
    return;
  }
  ForceQueue(nullptr, std::move(proc));
}

void TThread::ForceQueue(TThread*, TThreadProcedure proc) {
  auto* call = new QueuedCall;
  call->proc = std::move(proc);
  Post(call);
}

// On the UI thread the procedure runs directly, without Dispatch: its exceptions reach the caller
// and nothing is repainted. Elsewhere the caller blocks until the main loop runs the procedure.
void TThread::Synchronize(TThread*, TThreadProcedure proc) {
  if (IsUiThread()) {
    proc();
    return;
  }
  QueuedCall call;
  call.proc = std::move(proc);
  call.wait = true;
  Post(&call);
  std::unique_lock<std::mutex> lock(call.mutex);
  call.cv.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

// ---- the application object -----------------------------------------------------------

void TApplication::Initialize() { fmx::EnsureToolkit(); }

void TApplication::AddForm(TForm* form) {
  // The first form added becomes the main form.
  if (!mainForm_) mainForm_ = form;
  form->HandleNeeded();
}

void TApplication::FormDestroyed(TForm* form) {
  if (mainForm_ == form) mainForm_ = nullptr;
}

TApplication::~TApplication() { DestroyComponents(); }

void TApplication::Run() {
  fmx::EnsureToolkit();
  // Blocking iterations until Terminate. Terminate's wakeup lets a call from another thread end a
  // blocked iteration.
  if (mainForm_ && !terminated) fmx::Dispatch([this] { mainForm_->Show(); });
  while (!terminated) g_main_context_iteration(nullptr, TRUE);
  fmx::FreeReleasedForms();
}

void TApplication::Terminate() {
  terminated = true;
  g_main_context_wakeup(nullptr);
}

bool TApplication::Terminated() const { return terminated; }

void TApplication::ProcessMessages() {
  // Runs only what is already pending; it never blocks.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void TApplication::HandleException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ShowException(ex);
  } catch (...) {
    // Exceptions not derived from std::exception are shown with an empty message.
    ShowException(Exception(""));
  }
}

void TApplication::ShowException(const std::exception& e) {
  if (OnException) {
    OnException(e);
    return;
  }
  // An RTL Exception shows its Message; other exceptions show what().
  auto* rtl = dynamic_cast<const Exception*>(&e);
  MessageDlg(rtl ? rtl->Message : std::string(e.what()), TMsgDlgType::mtError, mbOK);
}
