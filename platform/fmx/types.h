// Basic types of the form library: geometry, colours, events, components and timers.
// Everything here belongs to the UI thread (the thread that runs Application) unless a
// comment says otherwise. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TObject {
 public:
  virtual ~TObject() = default;
};

struct TPointF {
  float X = 0, Y = 0;
};

struct TSizeF {
  float Width = 0, Height = 0;
};

struct TRectF {
  float Left = 0, Top = 0, Right = 0, Bottom = 0;
  float Width() const { return Right - Left; }
  float Height() const { return Bottom - Top; }
  bool Contains(TPointF p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
};

struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
};

// 0xAARRGGBB, as the designer writes colours ("AD0C2A5C").
using TAlphaColor = uint32_t;
namespace TAlphaColors {
constexpr TAlphaColor Null = 0x00000000;
constexpr TAlphaColor Black = 0xFF000000;
constexpr TAlphaColor White = 0xFFFFFFFF;
constexpr TAlphaColor Red = 0xFFFF0000;
constexpr TAlphaColor Lime = 0xFF00FF00;
constexpr TAlphaColor Blue = 0xFF0000FF;
constexpr TAlphaColor Gray = 0xFF808080;
constexpr TAlphaColor Sandybrown = 0xFFF4A460;
}  // namespace TAlphaColors

enum class TMouseButton { mbLeft, mbRight, mbMiddle };

// Shift state as a bit set.
using TShiftState = uint32_t;
constexpr TShiftState ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32,
                      ssDouble = 64;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, float X, float Y)>;

// Modal results of forms and dialogs.
using TModalResult = int32_t;
constexpr TModalResult mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5,
                       mrYes = 6, mrNo = 7, mrClose = 8;

// A component owns the components created with it as owner and frees them, last
// created first, when it is freed itself.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  // Frees every component this one owns, newest first.
  void DestroyComponents();
  std::string Name;
  intptr_t Tag = 0;

 private:
  void RemoveOwned(TComponent* c);
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> owned_;
};

// A timer on the UI loop. Ticks never pile up: a tick that comes while the handler of
// the previous one still runs (a modal loop inside it) is skipped.
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* AOwner);
  ~TTimer() override;

  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t ms);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);
  TNotifyEvent OnTimer;

 private:
  void Restart();
  static int Tick(void* self);
  uint32_t interval_ = 1000;
  bool enabled_ = true;
  bool running_ = false;
  unsigned source_ = 0;
};
