// Controls: tree, geometry and the painted controls (layout, rectangle, label, image,
// progress bar).
#include "fmx/controls.h"
#include "fmx/forms.h"
#include "internal.h"

#include <algorithm>

namespace fmx {
void ForgetControl(TForm* form, TControl* control);  // forms_gtk.cpp
}

TFmxObject::~TFmxObject() {
  // Children go with their parent; each one's destructor takes it out of the list.
  while (!children_.empty()) delete children_.back();
}

TControl::TControl(TComponent* AOwner) : TFmxObject(AOwner) {}

// Children are deleted first, while this control still has its parent, so each child's destructor
// can still reach the form through the parent chain and take itself out of this control's list.
TControl::~TControl() {
  while (!children_.empty()) delete children_.back();
  // This must come before SetParent(nullptr): once the parent is cleared, ParentForm answers null
  // and the form could no longer be told.
  if (TForm* form = ParentForm()) fmx::ForgetControl(form, this);
  SetParent(nullptr);
}

// Walks up the parent chain to the form, which answers itself; a control that is not yet inside a
// form answers null.
TForm* TControl::ParentForm() { return parent_ ? parent_->ParentForm() : nullptr; }

void TControl::SetParent(TFmxObject* parent) {
  // Setting the same parent again changes nothing, so the control is never appended twice to the
  // children list.
  if (parent == parent_) return;
  // The old form is read before parent_ changes, because afterwards ParentForm answers the new
  // one.
  TForm* oldForm = ParentForm();
  if (parent_) {
    auto& list = parent_->children_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  parent_ = parent;
  if (parent_) {
    // Appended last; the end of the list is the front, the same end BringToFront moves a control
    // to.
    parent_->children_.push_back(this);
    RememberParentSize();
  }
  // The old form is laid out and its focus chain rebuilt only when the control left that form; a
  // move within one form is handled by the block below.
  if (oldForm && oldForm != ParentForm()) {
    oldForm->Realign();
    oldForm->FocusChainChanged();
  }
  if (TForm* form = ParentForm()) {
    form->Realign();
    form->FocusChainChanged();
  }
}

// Remembering the parent size first makes these bounds the anchors' new starting point, so a later
// parent resize moves the control from here.
void TControl::SetBounds(float x, float y, float w, float h) {
  RememberParentSize();
  SetBoundsInternal(x, y, w, h);
  Changed();
}

// Sets bounds without remembering the parent size or realigning. Negative sizes become 0. OnResize
// is raised only when width or height changes, and it goes through fmx::Dispatch rather than being
// called here.
void TControl::SetBoundsInternal(float x, float y, float w, float h) {
  bool resized = w != width_ || h != height_;
  x_ = x;
  y_ = y;
  width_ = std::max(0.0f, w);
  height_ = std::max(0.0f, h);
  if (resized && OnResize) fmx::Dispatch([this] { OnResize(this); });
}

TPointF TControl::AbsolutePosition() const {
  TPointF p{x_, y_};
  // The loop adds each parent control's offset and stops at the form, which is not a TControl.
  // Example: x=10 inside a panel at x=30 gives 40.
  for (auto* c = dynamic_cast<TControl*>(parent_); c; c = dynamic_cast<TControl*>(c->parent_)) {
    p.X += c->x_;
    p.Y += c->y_;
  }
  return p;
}

void TControl::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  Changed();
}

bool TControl::IsShown() const {
  for (const TControl* c = this; c; c = dynamic_cast<const TControl*>(c->parent_))
    if (!c->visible_) return false;
  return true;
}

void TControl::SetOpacity(float o) {
  // Clamped to 0..1, so 1.5 becomes 1. Only a repaint follows, because opacity does not affect
  // layout.
  opacity_ = std::clamp(o, 0.0f, 1.0f);
  Repaint();
}

void TControl::SetAlign(TAlignLayout a) {
  align_ = a;
  Changed();
}

void TControl::SetAnchors(TAnchors a) {
  anchors_ = a;
  // Anchors are not applied here; only the base size they measure from is reset.
  RememberParentSize();
}

// Anchors move a control by how much its parent changed since this size.
void TControl::RememberParentSize() {
  // A control without a parent keeps its earlier base, or -1 if none was ever recorded.
  if (!parent_) return;
  TSizeF size = parent_->ClientSize();
  anchorParentW = size.Width;
  anchorParentH = size.Height;
}

void TControl::SetEnabled(bool e) {
  enabled_ = e;
  Repaint();
}

void TControl::SetTabOrder(int order) {
  tabOrder_ = order;
  if (TForm* form = ParentForm()) form->FocusChainChanged();
}

void TControl::SetFocus() {}

void TControl::Repaint() {
  if (TForm* form = ParentForm()) form->Invalidate();
}

void TControl::BringToFront() {
  if (!parent_) return;
  auto& list = parent_->children_;
  // Moves the control to the end of its parent's list. Geometry does not change, so a repaint is
  // enough and no realign is needed.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  list.push_back(this);
  Repaint();
}

void TControl::Changed() {
  if (TForm* form = ParentForm()) form->Realign();
}

void TControl::Paint(TCanvas&) {}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

// ---- painted controls ----------------------------------------------------------------

void TRectangle::Paint(TCanvas& canvas) {
  TRectF r = LocalRect();
  // Fill is drawn first so that the stroke lies on top of it. A stroke with thickness 0 or less is
  // skipped.
  if (Fill.Kind == TBrushKind::Solid) {
    canvas.FillColor = Fill.Color;
    canvas.FillRect(r, XRadius, YRadius, Corners, 1);
  }
  if (Stroke.Kind == TBrushKind::Solid && Stroke.Thickness > 0) {
    canvas.StrokeColor = Stroke.Color;
    canvas.StrokeThickness = Stroke.Thickness;
    canvas.DrawRect(r, XRadius, YRadius, Corners, 1);
  }
}

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) {
  HitTest = false;
  // Sets the default size directly, because the label has no parent yet whose size could be
  // remembered.
  SetBoundsInternal(0, 0, 120, 17);
}

void TLabel::SetText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  Repaint();
}

void TLabel::Paint(TCanvas& canvas) {
  canvas.Font = TextSettings.Font;
  canvas.FillColor = TextSettings.FontColor;
  canvas.FillText(LocalRect(), text_, TextSettings.WordWrap, 1, TextSettings.HorzAlign, TextSettings.VertAlign);
}

TImage::TImage(TComponent* AOwner) : TControl(AOwner), bitmap_(std::make_unique<TBitmap>()) {
  bitmap_->OnChange = [this](TObject*) { Repaint(); };
}

// Clears the callback so that nothing the bitmap does after this body, while it is being
// destroyed, calls Repaint on this image.
TImage::~TImage() { bitmap_->OnChange = nullptr; }

void TImage::Paint(TCanvas& canvas) {
  // An empty bitmap draws nothing, which also keeps the Fit case from dividing by a zero width or
  // height.
  if (bitmap_->IsEmpty()) return;
  float bw = float(bitmap_->Width()), bh = float(bitmap_->Height());
  TRectF src{0, 0, bw, bh};
  TRectF dst = LocalRect();
  switch (WrapMode) {
    case TImageWrapMode::Original:
      dst = {0, 0, bw, bh};
      break;
    case TImageWrapMode::Center:
      dst = {(Width() - bw) / 2, (Height() - bh) / 2, (Width() + bw) / 2, (Height() + bh) / 2};
      break;
    case TImageWrapMode::Fit: {
      // Scales uniformly and centres the result. Example: a 400x100 bitmap in a 200x100 control
      // gives scale min(0.5, 1) = 0.5, a 200x50 image and dst (0,25)-(200,75).
      float scale = std::min(Width() / bw, Height() / bh);
      float w = bw * scale, h = bh * scale;
      dst = {(Width() - w) / 2, (Height() - h) / 2, (Width() + w) / 2, (Height() + h) / 2};
      break;
    }
    case TImageWrapMode::Stretch:
      break;
  }
  canvas.DrawBitmap(bitmap_.get(), src, dst, 1);
}

TProgressBar::TProgressBar(TComponent* AOwner) : TControl(AOwner) { SetBoundsInternal(0, 0, 100, 20); }

void TProgressBar::SetMin(float v) {
  min_ = v;
  Repaint();
}

void TProgressBar::SetMax(float v) {
  max_ = v;
  Repaint();
}

void TProgressBar::SetValue(float v) {
  // The upper bound is max(min, max), so when max is below min the value is pinned to min.
  // Example: range 0..100 with v=150 gives 100.
  value_ = std::clamp(v, min_, std::max(min_, max_));
  Repaint();
}

void TProgressBar::Paint(TCanvas& canvas) {
  canvas.FillColor = TrackColor;
  canvas.FillRect(LocalRect(), 0, 0, AllCorners, 1);
  float span = max_ - min_;
  // An empty or inverted range draws only the track, which avoids dividing by zero below.
  if (span <= 0) return;
  // Example: range 0..200, value 50, width 100 gives a 25-wide bar.
  float w = Width() * (value_ - min_) / span;
  canvas.FillColor = BarColor;
  canvas.FillRect({0, 0, w, Height()}, 0, 0, AllCorners, 1);
}
