// Forms: a GtkWindow holding a drawing area, on which the painted controls are drawn
// and which turns pointer events into control events, and a fixed container that
// carries the toolkit's own widgets at the controls' positions.
#include "fmx/fmx_testing.h"
#include "fmx/forms.h"
#include "internal.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace {
// Builds the modifier and button set from a GDK state mask; button adds the button of a press
// event, whose own button GDK does not yet include in the state mask.
TShiftState ShiftOf(guint state, guint button = 0) {
  TShiftState s = 0;
  if (state & GDK_SHIFT_MASK) s |= ssShift;
  if (state & GDK_CONTROL_MASK) s |= ssCtrl;
  if (state & GDK_MOD1_MASK) s |= ssAlt;
  if ((state & GDK_BUTTON1_MASK) || button == 1) s |= ssLeft;
  if ((state & GDK_BUTTON2_MASK) || button == 2) s |= ssMiddle;
  if ((state & GDK_BUTTON3_MASK) || button == 3) s |= ssRight;
  return s;
}

// Buttons other than 2 and 3, including 1 and any extra buttons, count as the left button.
TMouseButton ButtonOf(guint button) {
  return button == 3 ? TMouseButton::mbRight : button == 2 ? TMouseButton::mbMiddle : TMouseButton::mbLeft;
}

// Topmost control under p (in container coordinates) that takes the pointer.
TControl* ControlAt(const TFmxObject* container, TPointF p) {
  const auto& list = container->Controls();
  // Walks the list back to front because PaintControl draws it front to back, so the last child is
  // the one on top.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    TControl* c = *it;
    // Controls backed by a toolkit widget are skipped, since that widget gets its own pointer
    // events.
    if (!c->Visible() || !c->Enabled() || c->NativeWidget()) continue;
    if (!c->BoundsRect().Contains(p)) continue;
    // Children are tried first, in the control's own coordinates, so a nested control wins over
    // its parent, and a control with HitTest off still lets its children be hit.
    if (TControl* inner = ControlAt(c, {p.X - c->X(), p.Y - c->Y()})) return inner;
    if (c->HitTest) return c;
  }
  return nullptr;
}

TPointF ToLocal(TControl* c, double x, double y) {
  TPointF abs = c->AbsolutePosition();
  return {float(x - abs.X), float(y - abs.Y)};
}

// Paints a control and then its children, each translated by its X and Y, so every level draws in
// its own coordinates.
void PaintControl(TControl* c, cairo_t* cr) {
  if (!c->Visible()) return;
  cairo_save(cr);
  cairo_translate(cr, c->X(), c->Y());
  // Below full opacity the control and its children are drawn into a group and then composited
  // once, so overlapping children do not show through each other.
  bool group = c->Opacity() < 1;
  if (group) cairo_push_group(cr);
  TCanvas canvas(cr);
  c->Paint(canvas);
  if (c->OnPaint) {
    // The paint hook gets a fresh canvas, so font and colours changed in Paint do not carry over
    // to it.
    TCanvas hookCanvas(cr);
    try {
      c->OnPaint(c, &hookCanvas, c->LocalRect());
    } catch (...) {
      // An exception from the hook goes to the application, and painting of the remaining controls
      // goes on.
      Application->HandleException(std::current_exception());
    }
  }
  for (TControl* child : c->Controls()) PaintControl(child, cr);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, c->Opacity());
  }
  cairo_restore(cr);
}

// Lays out the children of a container: edge-aligned ones first, in order, then the
// client-filling and centred ones in what remains; anchored ones follow their parent.
void AlignChildren(TFmxObject* container, TBounds padding) {
  // Example: a 400 x 300 client with no padding, a Top child 40 high and a Client child with zero
  // margins: pass 0 gives the Top child (0, 0, 400, 40) and moves avail.Top to 40, and pass 1
  // gives the Client child (0, 40, 400, 260).
  TSizeF size = container->ClientSize();
  TRectF avail{padding.Left, padding.Top, size.Width - padding.Right, size.Height - padding.Bottom};
  // auto without a reference gives this loop its own list, which layout calls cannot change under
  // it.
  const auto children = container->Controls();
  for (int pass = 0; pass < 2; ++pass) {
    for (TControl* c : children) {
      if (!c->Visible()) continue;
      const TBounds& m = c->Margins;
      TAlignLayout a = c->Align();
      bool edge = a == TAlignLayout::Top || a == TAlignLayout::Bottom || a == TAlignLayout::Left ||
                  a == TAlignLayout::Right;
      // Pass 0 takes only edge-aligned children and pass 1 only the rest, so Client and Center see
      // the space the edges left.
      if (a == TAlignLayout::None || (pass == 0) != edge) continue;
      float w = c->Width(), h = c->Height();
      switch (a) {
        case TAlignLayout::Top:
          c->SetBoundsInternal(avail.Left + m.Left, avail.Top + m.Top, avail.Width() - m.Left - m.Right, h);
          avail.Top += h + m.Top + m.Bottom;
          break;
        case TAlignLayout::Bottom:
          c->SetBoundsInternal(avail.Left + m.Left, avail.Bottom - m.Bottom - h, avail.Width() - m.Left - m.Right, h);
          avail.Bottom -= h + m.Top + m.Bottom;
          break;
        case TAlignLayout::Left:
          c->SetBoundsInternal(avail.Left + m.Left, avail.Top + m.Top, w, avail.Height() - m.Top - m.Bottom);
          avail.Left += w + m.Left + m.Right;
          break;
        case TAlignLayout::Right:
          c->SetBoundsInternal(avail.Right - m.Right - w, avail.Top + m.Top, w, avail.Height() - m.Top - m.Bottom);
          avail.Right -= w + m.Left + m.Right;
          break;
        case TAlignLayout::Client:
          c->SetBoundsInternal(avail.Left + m.Left, avail.Top + m.Top, avail.Width() - m.Left - m.Right,
                               avail.Height() - m.Top - m.Bottom);
          break;
        case TAlignLayout::Contents:
          // Contents ignores both the padding and the edge-aligned children and covers the whole
          // client area.
          c->SetBoundsInternal(m.Left, m.Top, size.Width - m.Left - m.Right, size.Height - m.Top - m.Bottom);
          break;
        case TAlignLayout::Center:
          c->SetBoundsInternal(avail.Left + (avail.Width() - w) / 2, avail.Top + (avail.Height() - h) / 2, w, h);
          break;
        case TAlignLayout::None:
          break;
      }
    }
  }
  for (TControl* c : children) {
    // A negative anchorParentW means no parent size has been recorded yet, so the first layout
    // only records one.
    if (c->Align() == TAlignLayout::None && c->anchorParentW >= 0) {
      // dw and dh are how much the parent grew since the last layout. Example: parent 400 to 500
      // wide, a child anchored right only at x 350 moves to 450, while one anchored left and right
      // grows 100 wider.
      float dw = size.Width - c->anchorParentW, dh = size.Height - c->anchorParentH;
      float x = c->X(), y = c->Y(), w = c->Width(), h = c->Height();
      TAnchors an = c->Anchors();
      if (an & akRight) (an & akLeft) ? w += dw : x += dw;
      if (an & akBottom) (an & akTop) ? h += dh : y += dh;
      if (dw != 0 || dh != 0) c->SetBoundsInternal(x, y, w, h);
    }
    // The size is recorded for every child, aligned ones too, so a child later set to None has a
    // baseline.
    c->anchorParentW = size.Width;
    c->anchorParentH = size.Height;
    // Recursion comes after the child's bounds are final, so its own children are laid out in its
    // new size.
    AlignChildren(c, c->Padding);
  }
}

// Depth first, parents before children, so out follows tree order; children of a native control
// are searched too.
void CollectNative(TFmxObject* container, std::vector<TControl*>& out) {
  for (TControl* c : container->Controls()) {
    if (c->NativeWidget()) out.push_back(c);
    CollectNative(c, out);
  }
}
}  // namespace

// The native window of a form and its pointer state. UI thread.
class TFormWindow {
 public:
  explicit TFormWindow(TForm* form);
  ~TFormWindow();
  TForm* form;
  GtkWidget* window;
  GtkWidget* fixed;
  GtkWidget* area;
  // Control under the pointer, the one that last got OnMouseEnter; ForgetControl clears it when
  // that control goes.
  TControl* hovered = nullptr;
  // Control that took the last press; until release every motion goes to it, even outside its
  // bounds.
  TControl* captured = nullptr;
  // Set to false by the destructor; handlers keep a weak_ptr and check it after dispatching, since
  // a handler may delete the form and this window.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void SetHovered(TControl* c);
  static gboolean Draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean Press(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean Release(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean Motion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean Leave(GtkWidget*, GdkEventCrossing* e, gpointer self);
  static void Allocated(GtkWidget*, GdkRectangle* a, gpointer self);
  static gboolean Configured(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean DeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
};

namespace fmx {
// Clears the press capture of every form and releases any toolkit grab on the default seat.
void ReleasePointerCapture() {
  for (TForm* form : Forms())
    if (TFormWindow* w = form->NativeWindow()) w->captured = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) gdk_seat_ungrab(gdk_display_get_default_seat(display));
}

// Must run before a control goes, so the window keeps no pointer to it and the fixed container
// lets go of its widget.
void ForgetControl(TForm* form, TControl* control) {
  TFormWindow* w = form->NativeWindow();
  if (!w) return;
  if (w->hovered == control) w->hovered = nullptr;
  if (w->captured == control) w->captured = nullptr;
  if (GtkWidget* widget = control->NativeWidget())
    if (gtk_widget_get_parent(widget) == w->fixed) gtk_container_remove(GTK_CONTAINER(w->fixed), widget);
}
}  // namespace fmx

TFormWindow::TFormWindow(TForm* f) : form(f) {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  fixed = gtk_fixed_new();
  area = gtk_drawing_area_new();
  // The drawing area is the fixed container's first child, so native widgets put there later lie
  // above it.
  gtk_container_add(GTK_CONTAINER(window), fixed);
  gtk_fixed_put(GTK_FIXED(fixed), area, 0, 0);
  // A drawing area gets no pointer events unless asked for with these masks.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(Draw), this);
  g_signal_connect(area, "button-press-event", G_CALLBACK(Press), this);
  g_signal_connect(area, "button-release-event", G_CALLBACK(Release), this);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(Motion), this);
  g_signal_connect(area, "leave-notify-event", G_CALLBACK(Leave), this);
  // The fixed container's allocation is the client size; the window's configure events give its
  // position.
  g_signal_connect(fixed, "size-allocate", G_CALLBACK(Allocated), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(Configured), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(DeleteEvent), this);
  gtk_widget_show(fixed);
  gtk_widget_show(area);
}

TFormWindow::~TFormWindow() {
  *alive = false;
  gtk_widget_destroy(window);
}

void TFormWindow::SetHovered(TControl* c) {
  // Entering and leaving fire only on a real change of control.
  if (c == hovered) return;
  TControl* old = hovered;
  hovered = c;
  if (old && old->OnMouseLeave) fmx::Dispatch([old] { old->OnMouseLeave(old); });
  // hovered is checked again in case the leave handler changed it.
  if (c && hovered == c && c->OnMouseEnter) fmx::Dispatch([c] { c->OnMouseEnter(c); });
  if (GdkWindow* gw = gtk_widget_get_window(area)) {
    GdkCursor* cursor = nullptr;
    // Only crHandPoint sets a cursor; null gives the window its default cursor back.
    if (hovered && hovered->Cursor == TCursor::crHandPoint)
      cursor = gdk_cursor_new_from_name(gdk_window_get_display(gw), "pointer");
    gdk_window_set_cursor(gw, cursor);
    // The window holds its own reference to the cursor, so this one is dropped.
    if (cursor) g_object_unref(cursor);
  }
}

gboolean TFormWindow::Draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* w = static_cast<TFormWindow*>(self);
  TForm* form = w->form;
  cairo_save(cr);
  // SOURCE replaces the pixels alpha included, so a transparent form is cleared to alpha 0 instead
  // of drawn over.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (form->Transparency() || form->Fill.Kind == TBrushKind::None) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  } else {
    TAlphaColor c = form->Fill.Color;
    // The fill colour's alpha is ignored: an opaque background is always fully opaque.
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, 1);
  }
  cairo_paint(cr);
  cairo_restore(cr);
  for (TControl* c : form->Controls()) PaintControl(c, cr);
  return TRUE;
}

gboolean TFormWindow::Press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<TFormWindow*>(self);
  // Triple clicks and other press types are swallowed without events.
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_2BUTTON_PRESS) return TRUE;
  TControl* c = ControlAt(w->form, {float(e->x), float(e->y)});
  w->SetHovered(c);
  if (!c) return TRUE;
  // GDK sends two ordinary presses before the double press, so a double click yields two
  // OnMouseDown and then only OnDblClick, and the double press sets no capture.
  if (e->type == GDK_2BUTTON_PRESS) {
    if (c->OnDblClick) fmx::Dispatch([c] { c->OnDblClick(c); });
    return TRUE;
  }
  w->captured = c;
  TPointF p = ToLocal(c, e->x, e->y);
  TMouseButton button = ButtonOf(e->button);
  TShiftState shift = ShiftOf(e->state, e->button);
  if (c->OnMouseDown) fmx::Dispatch([=] { c->OnMouseDown(c, button, shift, p.X, p.Y); });
  return TRUE;
}

gboolean TFormWindow::Release(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<TFormWindow*>(self);
  // Taken before any handler runs, to tell afterwards whether the window still exists.
  std::weak_ptr<bool> alive = w->alive;
  TControl* c = w->captured;
  w->captured = nullptr;
  if (c) {
    TPointF p = ToLocal(c, e->x, e->y);
    TMouseButton button = ButtonOf(e->button);
    TShiftState shift = ShiftOf(e->state, 0);
    if (c->OnMouseUp) fmx::Dispatch([=] { c->OnMouseUp(c, button, shift, p.X, p.Y); });
    // The up handler may have freed the control or the form.
    if (alive.expired() || !*alive.lock()) return TRUE;
    // Click fires only for the left button and only when the pointer is released over the pressed
    // control, so sliding off before release cancels it.
    if (button == TMouseButton::mbLeft && ControlAt(w->form, {float(e->x), float(e->y)}) == c)
      fmx::Dispatch([c] { c->Click(); });
  }
  if (alive.expired() || !*alive.lock()) return TRUE;
  // Hover stays frozen while captured, so it is worked out again once the capture ends.
  w->SetHovered(ControlAt(w->form, {float(e->x), float(e->y)}));
  return TRUE;
}

gboolean TFormWindow::Motion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  auto* w = static_cast<TFormWindow*>(self);
  TControl* target = w->captured;
  if (!target) {
    // Without a capture, motion updates hover and goes to the control under the pointer; with one,
    // hover stays put and the captured control gets coordinates that may lie outside it.
    w->SetHovered(ControlAt(w->form, {float(e->x), float(e->y)}));
    target = w->hovered;
  }
  if (target && target->OnMouseMove) {
    TPointF p = ToLocal(target, e->x, e->y);
    TShiftState shift = ShiftOf(e->state);
    fmx::Dispatch([=] { target->OnMouseMove(target, shift, p.X, p.Y); });
  }
  return TRUE;
}

gboolean TFormWindow::Leave(GtkWidget*, GdkEventCrossing* e, gpointer self) {
  auto* w = static_cast<TFormWindow*>(self);
  // Crossings caused by grabs and ungrabs are ignored, and so is leaving while a control holds the
  // capture.
  if (e->mode == GDK_CROSSING_NORMAL && !w->captured) w->SetHovered(nullptr);
  return TRUE;
}

void TFormWindow::Allocated(GtkWidget*, GdkRectangle* a, gpointer self) {
  auto* w = static_cast<TFormWindow*>(self);
  TForm* form = w->form;
  // Allocations of 1 pixel or less are placeholders and would shrink the form.
  if (a->width <= 1 || a->height <= 1) return;
  // Setting the area's size request below triggers a new allocation; the equality check ends that
  // loop and spares a layout when nothing changed.
  if (a->width == form->width_ && a->height == form->height_) return;
  form->width_ = a->width;
  form->height_ = a->height;
  gtk_widget_set_size_request(w->area, a->width, a->height);
  form->Realign();
  if (form->OnResize) fmx::Dispatch([form] { form->OnResize(form); });
}

gboolean TFormWindow::Configured(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<TFormWindow*>(self);
  int x = e->x, y = e->y;
  // The window's real position is asked from GTK; the event's x and y only serve as initial
  // values.
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  w->form->left_ = x;
  w->form->top_ = y;
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

gboolean TFormWindow::DeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<TFormWindow*>(self);
  TForm* form = w->form;
  // Closing goes through Close, so OnCloseQuery and OnClose decide.
  fmx::Dispatch([form] { form->Close(); });
  return TRUE;  // the form decides; the toolkit never destroys the window itself
}

namespace fmx_testing {
unsigned long MappedWindowId(TForm* form) {
  TFormWindow* w = form->NativeWindow();
  // 0 when the form has no native window.
  return w ? fmx::MappedXid(w->window) : 0;
}
}  // namespace fmx_testing

namespace {
// Forms whose Release waits on the UI loop. UI thread.
std::vector<TForm*> releasedForms;

bool Released(TForm* form) {
  return std::find(releasedForms.begin(), releasedForms.end(), form) != releasedForms.end();
}
void ForgetReleased(TForm* form) {
  releasedForms.erase(std::remove(releasedForms.begin(), releasedForms.end(), form), releasedForms.end());
}
}  // namespace

// ---- TForm --------------------------------------------------------------------------

TForm::TForm(TComponent* AOwner) : TFmxObject(AOwner) {
  fmx::EnsureToolkit();
  Fill.Color = 0xFFF2F2F2;
  fmx::RegisterForm(this);
}

TForm::~TForm() {
  // Taken out of the released list, so its queued deletion and FreeReleasedForms skip it.
  ForgetReleased(this);
  fmx::UnregisterForm(this);
  Application->FormDestroyed(this);
  realigning_ = true;  // no layout while the controls go
  while (!children_.empty()) delete children_.back();
  if (window_) DestroyHandle();
}

std::string TForm::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails.
  std::string name = (status == 0 && plain) ? plain : mangled;
  free(plain);
  size_t colon = name.rfind("::");
  // Namespaces are dropped: app::TMainForm gives TMainForm.
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string TForm::WindowClassName() const {
  std::string name = ClassName();
  if (!name.empty() && name[0] == 'T') name.erase(0, 1);
  // TMainForm gives FMTMainForm; a name without a leading T keeps all its letters.
  return "FMT" + name;
}

TSizeF TForm::ClientSize() const { return {float(width_), float(height_)}; }

void TForm::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (window_) {
    gtk_window_set_title(GTK_WINDOW(window_->window), caption.c_str());
    fmx::handle::SetTitle(this, caption);
  }
}

void TForm::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  // Sizes below 1 are raised to 1.
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  // Marks the position as chosen, so SetVisible no longer centres the form.
  positioned_ = true;
  if (window_) {
    gtk_widget_set_size_request(window_->area, width_, height_);
    gtk_window_resize(GTK_WINDOW(window_->window), width_, height_);
    gtk_window_move(GTK_WINDOW(window_->window), left_, top_);
    // A shown window without a window manager takes no resize request through GTK: move
    // the native window itself, GTK follows its configure notification.
    GdkWindow* native = gtk_widget_get_window(window_->window);
    if (native && visible_ && !fmx::WindowManagerRuns(window_->window))
      gdk_window_move_resize(native, left_, top_, width_, height_);
  }
  Realign();
  if (resized && OnResize) fmx::Dispatch([this] { OnResize(this); });
}

void TForm::SetBorderStyle(TFmxFormBorderStyle s) {
  borderStyle_ = s;
  if (window_) gtk_window_set_decorated(GTK_WINDOW(window_->window), s != TFmxFormBorderStyle::None);
}

void TForm::SetFormStyle(TFormStyle s) {
  formStyle_ = s;
  if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_->window), s == TFormStyle::StayOnTop);
}

void TForm::SetTransparency(bool on) {
  transparency_ = on;
  // Only repaints: the RGBA visual is chosen only in CreateHandle.
  Invalidate();
}

void TForm::SetShowInTaskbar(bool on) {
  showInTaskbar_ = on;
  if (window_) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_->window), !on);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_->window), !on);
  }
}

void TForm::SetWindowState(TWindowState s) {
  windowState_ = s;
  // A hidden form keeps the state, and SetVisible applies it when shown.
  if (window_ && visible_) ApplyWindowState();
}

void TForm::ApplyWindowState() {
  GtkWindow* w = GTK_WINDOW(window_->window);
  bool managed = fmx::WindowManagerRuns(window_->window);
  switch (windowState_) {
    case TWindowState::wsMaximized:
      // A nonzero Right marks saved bounds; saving only once keeps the first normal bounds across
      // repeated maximising.
      if (!restore_.Right) restore_ = {left_, top_, left_ + width_, top_ + height_};
      if (managed) {
        gtk_window_maximize(w);
      } else {
        // Without a window manager nobody maximises: cover the work area ourselves.
        TRectF area = Screen->WorkAreaRect();
        SetBounds(int32_t(area.Left), int32_t(area.Top), int32_t(area.Width()), int32_t(area.Height()));
      }
      break;
    case TWindowState::wsMinimized:
      gtk_window_iconify(w);
      break;
    case TWindowState::wsNormal:
      gtk_window_unmaximize(w);
      gtk_window_deiconify(w);
      // The client area grew with the window: give it back its size from before, or the
      // window could never shrink below the maximised size.
      if (restore_.Right) {
        TRect r = restore_;
        restore_ = {};
        SetBounds(r.Left, r.Top, r.Width(), r.Height());
      }
      break;
  }
}

void TForm::HandleNeeded() {
  if (!window_) CreateHandle();
}

void TForm::CreateHandle() {
  if (window_) return;
  // Setters push to GTK only while window_ exists, so the stored properties are copied into the
  // new window here.
  window_ = new TFormWindow(this);
  GtkWindow* w = GTK_WINDOW(window_->window);
  gtk_window_set_title(w, caption_.c_str());
  gtk_window_set_decorated(w, borderStyle_ != TFmxFormBorderStyle::None);
  gtk_window_set_keep_above(w, formStyle_ == TFormStyle::StayOnTop);
  gtk_window_set_skip_taskbar_hint(w, !showInTaskbar_);
  gtk_window_set_skip_pager_hint(w, !showInTaskbar_);
  if (transparency_) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_->window)))
      gtk_widget_set_visual(window_->window, rgba);
    gtk_widget_set_app_paintable(window_->window, TRUE);
  }
  gtk_widget_set_size_request(window_->area, width_, height_);
  gtk_window_resize(w, width_, height_);
  gtk_window_move(w, left_, top_);
  gtk_widget_realize(window_->window);
  fmx::handle::Create(this);
  // Places the native widgets into the new fixed container and builds its focus chain.
  Realign();
  FocusChainChanged();
}

void TForm::DestroyHandle() {
  if (!window_) return;
  fmx::handle::Destroy(this);
  std::vector<TControl*> natives;
  CollectNative(this, natives);
  // Native widgets are detached before the window goes, and Realign puts them into the next
  // window.
  for (TControl* c : natives)
    if (gtk_widget_get_parent(c->NativeWidget()) == window_->fixed)
      gtk_container_remove(GTK_CONTAINER(window_->fixed), c->NativeWidget());
  delete window_;
  window_ = nullptr;
}

void TForm::SetVisible(bool v) {
  if (v) {
    if (visible_) {
      if (window_) gtk_window_present(GTK_WINDOW(window_->window));
      return;
    }
    // A form that may not be shown stays hidden, and nothing else happens.
    if (!CanShow()) return;
    HandleNeeded();
    if (!positioned_) {
      positioned_ = true;
      TForm* main = Application->MainForm();
      // Example: a 1920 x 1080 screen and a 400 x 300 form give (760, 390). MainFormCenter falls
      // back to the screen without a main form, and the main form itself is not moved.
      if (Position == TFormPosition::ScreenCenter || (Position == TFormPosition::MainFormCenter && !main)) {
        TSizeF screen = Screen->Size();
        SetBounds(int32_t((screen.Width - width_) / 2), int32_t((screen.Height - height_) / 2), width_, height_);
      } else if (Position == TFormPosition::MainFormCenter && main != this) {
        SetBounds(main->Left() + (main->Width() - width_) / 2, main->Top() + (main->Height() - height_) / 2,
                  width_, height_);
      }
    }
    visible_ = true;
    gtk_window_move(GTK_WINDOW(window_->window), left_, top_);
    gtk_widget_show(window_->window);
    // Maximising or iconifying is applied after the window is shown.
    if (windowState_ != TWindowState::wsNormal) ApplyWindowState();
    fmx::handle::SetVisible(this, true);
    if (OnShow) fmx::Dispatch([this] { OnShow(this); });
  } else {
    if (!visible_) return;
    visible_ = false;
    if (window_) gtk_widget_hide(window_->window);
    fmx::handle::SetVisible(this, false);
    if (OnHide) fmx::Dispatch([this] { OnHide(this); });
  }
}

void TForm::Close() {
  bool canClose = true;
  // Order: OnCloseQuery can refuse, then OnClose picks the action, caHide by default, and caNone
  // stops.
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  if (!canClose) return;
  TCloseAction action = TCloseAction::caHide;
  if (OnClose) OnClose(this, action);
  if (action == TCloseAction::caNone) return;
  // A modal form closed without a result ends its loop with mrCancel.
  if (inModal_ && modalResult_ == mrNone) modalResult_ = mrCancel;
  // Closing the main form ends the application whatever the action.
  if (Application->MainForm() == this) Application->Terminate();
  switch (action) {
    case TCloseAction::caMinimize:
      SetWindowState(TWindowState::wsMinimized);
      break;
    case TCloseAction::caFree:
      Hide();
      // Hidden at once, deleted later by Release.
      Release();
      break;
    default:
      Hide();
      break;
  }
}

void TForm::SetModalResult(TModalResult r) { modalResult_ = r; }

TModalResult TForm::ShowModal() {
  std::weak_ptr<bool> alive;
  modalResult_ = mrNone;
  inModal_ = true;
  // Show can refuse; then the form is not visible and the call returns mrCancel.
  Show();
  if (!visible_) {
    inModal_ = false;
    return mrCancel;
  }
  // window_ exists here because Show made the form visible through HandleNeeded.
  alive = window_->alive;
  gtk_window_set_modal(GTK_WINDOW(window_->window), TRUE);
  for (;;) {
    while (!alive.expired() && *alive.lock() && visible_ && modalResult_ == mrNone && !Application->Terminated())
      g_main_context_iteration(nullptr, TRUE);
    if (alive.expired() || !*alive.lock()) return mrCancel;  // the form went away
    // Hiding ends the loop without asking again; Close already ran the close handlers before it
    // hid the form.
    if (!visible_) break;
    // The application ending ends its modal loops too, as a cancel: the loop that would
    // run them afterwards is over.
    const bool ending = Application->Terminated();
    if (ending && modalResult_ == mrNone) modalResult_ = mrCancel;
    // A modal result ends the loop only when the form agrees to close.
    bool canClose = true;
    if (OnCloseQuery) fmx::Dispatch([&] { OnCloseQuery(this, canClose); });
    TCloseAction action = TCloseAction::caHide;
    if (canClose && OnClose) fmx::Dispatch([&] { OnClose(this, action); });
    if (canClose && action != TCloseAction::caNone) {
      Hide();
      if (action == TCloseAction::caFree) Release();
      break;
    }
    if (ending) break;
    // A refused close clears the result, and the loop waits for the next one.
    modalResult_ = mrNone;
  }
  // Returns mrCancel when no result was set.
  TModalResult result = modalResult_ == mrNone ? mrCancel : modalResult_;
  if (window_) gtk_window_set_modal(GTK_WINDOW(window_->window), FALSE);
  inModal_ = false;
  return result;
}

void fmx::FreeReleasedForms() {
  while (!releasedForms.empty()) delete releasedForms.back();  // each forgets itself
}

void TForm::Release() {
  // Releasing twice queues one deletion only.
  if (Released(this)) return;
  releasedForms.push_back(this);
  TForm* self = this;
  TThread::ForceQueue(nullptr, [self] {
    // Skips a form that was deleted in the meantime, whose destructor took it off the list.
    if (Released(self)) delete self;
  });
}

void TForm::StartWindowDrag() {
  if (!window_) return;
  // Button, screen position and time come from the event being handled; without one, button 1 and
  // the current time are used.
  GdkEvent* e = gtk_get_current_event();
  guint button = 1;
  gdouble rx = 0, ry = 0;
  guint32 time = GDK_CURRENT_TIME;
  if (e) {
    gdk_event_get_button(e, &button);
    gdk_event_get_root_coords(e, &rx, &ry);
    time = gdk_event_get_time(e);
    // gtk_get_current_event returns a copy, which the caller frees.
    gdk_event_free(e);
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_->window), int(button), int(rx), int(ry), time);
}

void TForm::BringToFront() {
  // Raised only: activating would take the keyboard from whatever has it.
  if (window_)
    if (GdkWindow* w = gtk_widget_get_window(window_->window)) gdk_window_raise(w);
}

TControl* TForm::Focused() const {
  std::vector<TControl*> natives;
  CollectNative(const_cast<TForm*>(this), natives);
  // Only native controls can hold the focus, and the first one in tree order that has it is
  // returned.
  for (TControl* c : natives)
    if (c->IsFocused()) return c;
  return nullptr;
}

void TForm::Realign() {
  // Stops re-entry while layout runs and while the destructor deletes the controls.
  if (realigning_) return;
  realigning_ = true;
  AlignChildren(this, {});
  if (window_) {
    std::vector<TControl*> natives;
    CollectNative(this, natives);
    for (TControl* c : natives) {
      GtkWidget* widget = c->NativeWidget();
      TPointF p = c->AbsolutePosition();
      if (gtk_widget_get_parent(widget) != window_->fixed) {
        if (GtkWidget* old = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(old), widget);
        // A widget in another container is moved into this window's fixed container first.
        gtk_fixed_put(GTK_FIXED(window_->fixed), widget, int(std::lround(p.X)), int(std::lround(p.Y)));
      } else {
        // Positions are absolute within the form and rounded: 12.5 gives 13.
        gtk_fixed_move(GTK_FIXED(window_->fixed), widget, int(std::lround(p.X)), int(std::lround(p.Y)));
      }
      gtk_widget_set_size_request(widget, int(std::lround(c->Width())), int(std::lround(c->Height())));
      gtk_widget_set_visible(widget, c->IsShown());
    }
  }
  realigning_ = false;
  Invalidate();
}

void TForm::Invalidate() {
  if (window_) gtk_widget_queue_draw(window_->area);
}

void TForm::FocusChainChanged() {
  if (!window_ || realigning_) return;
  std::vector<TControl*> natives;
  CollectNative(this, natives);
  // Stable, so controls with equal TabOrder keep their tree order.
  std::stable_sort(natives.begin(), natives.end(), [](TControl* a, TControl* b) {
    unsigned ta = unsigned(a->TabOrder()), tb = unsigned(b->TabOrder());  // -1 sorts last
    return ta < tb;
  });
  GList* chain = nullptr;
  for (TControl* c : natives) chain = g_list_append(chain, c->NativeWidget());
  // gtk_container_set_focus_chain is deprecated, so its warning is silenced around the call.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_focus_chain(GTK_CONTAINER(window_->fixed), chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_list_free(chain);
}
