// Controls at absolute positions inside forms. UI thread only.
//
// Geometry, visibility, opacity and texts are set through setters, which lay the form
// out again and repaint it. Styling fields (Fill, Stroke, TextSettings, WrapMode) are
// read at paint time: the form repaints after every event, timer and queued procedure
// the layer dispatches; code that changes them elsewhere calls Repaint().
#pragma once

#include "fmx/graphics.h"
#include "fmx/types.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

class TForm;
class TControl;

enum class TAlignLayout { None, Top, Left, Right, Bottom, Client, Contents, Center };

using TAnchors = uint32_t;
constexpr TAnchors akLeft = 1, akTop = 2, akRight = 4, akBottom = 8;
constexpr TAnchors AnchorAlign = akLeft | akTop;

struct TBounds {
  float Left = 0, Top = 0, Right = 0, Bottom = 0;
};

enum class TCursor { crDefault, crHandPoint };

using TOnPaintEvent = std::function<void(TObject* Sender, TCanvas* Canvas, const TRectF& ARect)>;

// Holds child controls: a control or a form.
class TFmxObject : public TComponent {
 public:
  explicit TFmxObject(TComponent* AOwner) : TComponent(AOwner) {}
  ~TFmxObject() override;
  const std::vector<TControl*>& Controls() const { return children_; }
  // The form the object lies in (itself for a form), or null.
  virtual TForm* ParentForm() = 0;
  // Width and height of the area children are aligned in.
  virtual TSizeF ClientSize() const = 0;

 protected:
  friend class TControl;
  std::vector<TControl*> children_;
};

class TControl : public TFmxObject {
 public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;

  TFmxObject* Parent() const { return parent_; }
  void SetParent(TFmxObject* parent);
  TForm* ParentForm() override;
  TSizeF ClientSize() const override { return {width_, height_}; }

  float X() const { return x_; }
  float Y() const { return y_; }
  float Width() const { return width_; }
  float Height() const { return height_; }
  void SetX(float x) { SetBounds(x, y_, width_, height_); }
  void SetY(float y) { SetBounds(x_, y, width_, height_); }
  void SetPosition(float x, float y) { SetBounds(x, y, width_, height_); }
  void SetWidth(float w) { SetBounds(x_, y_, w, height_); }
  void SetHeight(float h) { SetBounds(x_, y_, width_, h); }
  void SetSize(float w, float h) { SetBounds(x_, y_, w, h); }
  virtual void SetBounds(float x, float y, float w, float h);
  TRectF LocalRect() const { return {0, 0, width_, height_}; }
  TRectF BoundsRect() const { return {x_, y_, x_ + width_, y_ + height_}; }
  // Top-left corner in the form's client coordinates.
  TPointF AbsolutePosition() const;

  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  // Visible together with every parent (the form itself not counted).
  bool IsShown() const;
  float Opacity() const { return opacity_; }
  void SetOpacity(float o);
  TAlignLayout Align() const { return align_; }
  void SetAlign(TAlignLayout a);
  TAnchors Anchors() const { return anchors_; }
  void SetAnchors(TAnchors a);
  TBounds Margins;
  TBounds Padding;

  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool e);
  bool HitTest = true;
  TCursor Cursor = TCursor::crDefault;

  int TabOrder() const { return tabOrder_; }
  void SetTabOrder(int order);
  virtual bool CanFocus() const { return false; }
  virtual void SetFocus();
  virtual bool IsFocused() const { return false; }

  void Repaint();
  void BringToFront();

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseMoveEvent OnMouseMove;
  TMouseEvent OnMouseUp;
  TNotifyEvent OnMouseEnter;
  TNotifyEvent OnMouseLeave;
  TOnPaintEvent OnPaint;
  TNotifyEvent OnResize;

  // The layer's own workings (form painting, alignment, native widgets).
  virtual void Paint(TCanvas& canvas);
  virtual GtkWidget* NativeWidget() const { return nullptr; }
  virtual void Click();
  void SetBoundsInternal(float x, float y, float w, float h);
  float anchorParentW = -1, anchorParentH = -1;

 protected:
  void Changed();  // lays the form out again and repaints it

 private:
  void RememberParentSize();
  TFmxObject* parent_ = nullptr;
  float x_ = 0, y_ = 0, width_ = 100, height_ = 100;
  bool visible_ = true, enabled_ = true;
  float opacity_ = 1;
  TAlignLayout align_ = TAlignLayout::None;
  TAnchors anchors_ = AnchorAlign;
  int tabOrder_ = -1;
};

class TLayout : public TControl {
 public:
  explicit TLayout(TComponent* AOwner) : TControl(AOwner) {}
};

enum class TBrushKind { None, Solid };

struct TBrush {
  TBrushKind Kind = TBrushKind::Solid;
  TAlphaColor Color = TAlphaColors::White;
};

struct TStrokeBrush {
  TBrushKind Kind = TBrushKind::Solid;
  TAlphaColor Color = TAlphaColors::Black;
  float Thickness = 1;
};

class TRectangle : public TControl {
 public:
  explicit TRectangle(TComponent* AOwner) : TControl(AOwner) {}
  TBrush Fill;
  TStrokeBrush Stroke;
  float XRadius = 0, YRadius = 0;
  uint32_t Corners = AllCorners;
  void Paint(TCanvas& canvas) override;
};

struct TTextSettings {
  TFont Font;
  TAlphaColor FontColor = TAlphaColors::Black;
  TTextAlign HorzAlign = TTextAlign::Leading;
  TTextAlign VertAlign = TTextAlign::Center;
  bool WordWrap = false;
};

class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* AOwner);
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);
  TTextSettings TextSettings;
  void Paint(TCanvas& canvas) override;

 private:
  std::string text_;
};

// How an image control draws its bitmap into its rectangle.
enum class TImageWrapMode { Original, Fit, Stretch, Center };

class TImage : public TControl {
 public:
  explicit TImage(TComponent* AOwner);
  ~TImage() override;
  // The image's own bitmap; changes to it repaint the image.
  TBitmap* Bitmap() const { return bitmap_.get(); }
  TImageWrapMode WrapMode = TImageWrapMode::Fit;
  void Paint(TCanvas& canvas) override;

 private:
  std::unique_ptr<TBitmap> bitmap_;
};

class TProgressBar : public TControl {
 public:
  explicit TProgressBar(TComponent* AOwner);
  float Min() const { return min_; }
  float Max() const { return max_; }
  float Value() const { return value_; }
  void SetMin(float v);
  void SetMax(float v);
  void SetValue(float v);
  TAlphaColor TrackColor = 0xFFE6E6E6;
  TAlphaColor BarColor = 0xFF2088FF;
  void Paint(TCanvas& canvas) override;

 private:
  float min_ = 0, max_ = 100, value_ = 0;
};

// Controls drawn by the toolkit itself, kept above the painted controls of their form.
class TNativeControl : public TControl {
 public:
  TNativeControl(TComponent* AOwner, GtkWidget* widget);
  ~TNativeControl() override;
  GtkWidget* NativeWidget() const override { return widget_; }
  bool CanFocus() const override { return true; }
  void SetFocus() override;
  bool IsFocused() const override;
  void SetEnabled(bool e) override;

 protected:
  GtkWidget* widget_;
};

class TButton : public TNativeControl {
 public:
  explicit TButton(TComponent* AOwner);
  std::string Text() const;
  void SetText(const std::string& text);
  // A click sets this result on the button's form (ending its modal loop) when not 0.
  TModalResult ModalResult = mrNone;
  void Click() override;
};

class TEdit : public TNativeControl {
 public:
  explicit TEdit(TComponent* AOwner);
  std::string Text() const;
  void SetText(const std::string& text);
  int MaxLength() const { return maxLength_; }
  void SetMaxLength(int n);  // 0: no limit (in characters)
  TNotifyEvent OnChange;

 private:
  int maxLength_ = 0;
};

class TListBox;
// The items of a list box, as texts.
class TListBoxItems {
 public:
  explicit TListBoxItems(TListBox* owner) : owner_(owner) {}
  int Add(const std::string& text);
  void Delete(int index);
  void Clear();
  int Count() const { return int(items_.size()); }
  int IndexOf(const std::string& text) const;
  const std::string& operator[](int index) const { return items_.at(size_t(index)); }

 private:
  TListBox* owner_;
  std::vector<std::string> items_;
};

class TListBox : public TNativeControl {
 public:
  explicit TListBox(TComponent* AOwner);
  TListBoxItems Items{this};
  int ItemIndex() const;  // -1: none selected
  void SetItemIndex(int index);

 private:
  friend class TListBoxItems;
  GtkWidget* list_;
};
