/*
 * Loads PNG resources into bitmaps and maps a screen scale to the resource-name suffixes; the two
 * suffix functions round differently. For example, 1.7 gives "_15" for state icons but "20" for
 * device icons.
 */
#include "zenfa/shell/PngResource.h"

float screenScale = 1.0f;

void LoadPngResource(TBitmap* bitmap, const std::string& name) {
  TResourceStream stream(name);
  bitmap->LoadFromData(stream.Memory(), stream.Size());
}

std::string StateIconSuffix(float scale) {
  if (scale >= 3.0f) return "_30";
  if (scale >= 2.0f) return "_20";
  if (scale >= 1.5f) return "_15";
  return "_10";
}

std::string DeviceIconSuffix(float scale) {
  if (scale <= 1.0f) return "10";
  if (scale <= 1.5f) return "15";
  if (scale <= 2.0f) return "20";
  return "30";
}
