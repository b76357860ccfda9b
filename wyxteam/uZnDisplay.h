// The display list: every monitor with its bounds, work area and scale, and the primary
// display's work area in logical units for the overlay.
//
// Threads: the UI thread only (the list is read from the display connection, which
// belongs to that thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TZnRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TZnRect&) const = default;
};

// One monitor; owned by the display list.
class TZnDisplay {
 public:
  TZnDisplay(int32_t AIndex, const std::string& ADeviceName, bool APrimary, int32_t AScale, const TZnRect& ABounds,
             const TZnRect& AWorkArea);

  int32_t Index() const { return FIndex; }
  const std::string& DeviceName() const { return FDeviceName; }
  bool Primary() const { return FPrimary; }
  int32_t Scale() const { return FScale; }  // percent; 100 is 96 dots per inch
  const TZnRect& BoundsRect() const { return FBoundsRect; }  // physical pixels
  const TZnRect& Bounds() const { return FBoundsRect; }
  const TZnRect& WorkareaRect() const { return FWorkareaRect; }  // without the taskbar
  const TZnRect& WorkArea() const { return FWorkareaRect; }
  // Left and top as they are; width and height divided by the scale, rounded half to
  // even. A scale of 0 or less counts as 100.
  TZnRect LogicBounds() const;
  TZnRect LogicWorkArea() const;

  int32_t Type_ = 0;    // secondary monitors: 1 normal, 2 wide, 3 tall; 0 the primary
  int32_t TypeIdx = 0;  // a wide monitor's 1-based position among the wide ones
  void* hdc = nullptr;  // left empty

  // The first primary display of the list. Raises Exception (without text) when the
  // list has none (no display connection, or no monitor): callers decide what a
  // missing screen means for them.
  static TZnDisplay* GetPrimary();
  // Enumerates again, keeping only secondary monitors whose device names are in
  // Indexs (all of them when it is empty).
  static void ReInit(const std::vector<std::string>& Indexs);

 private:
  int32_t FIndex;
  std::string FDeviceName;
  bool FPrimary;
  int32_t FScale;
  TZnRect FBoundsRect;
  TZnRect FWorkareaRect;
};

class TZnDisplays {
 public:
  // Enumerates the monitors.
  TZnDisplays();
  TZnDisplays(const TZnDisplays&) = delete;
  TZnDisplays& operator=(const TZnDisplays&) = delete;

  const std::vector<std::unique_ptr<TZnDisplay>>& All() const { return FAll; }
  const std::vector<TZnDisplay*>& Normal() const { return FNormal; }
  const std::vector<TZnDisplay*>& Wide() const { return FWide; }
  const std::vector<TZnDisplay*>& Tall() const { return FTall; }
  void ReInit(const std::vector<std::string>& Indexs);

 private:
  void Enumerate();

  std::vector<std::unique_ptr<TZnDisplay>> FAll;  // owns every display
  std::vector<TZnDisplay*> FNormal, FWide, FTall;
  int32_t FIndex = 0;
  std::vector<std::string> FIndexs;  // filter of device names
};

// The program's one display list, enumerated on first use (the display connection must
// be open by then, or the list is empty).
TZnDisplays& ZnDisplays();
