// Pictures built into the program as resources (PNG), loaded by name into bitmaps.
#pragma once

#include <string>

#include "fmx/graphics.h"

// Loads the named resource into the bitmap. Raises Exception when the program has no
// such resource or its data is no picture; the bitmap is then unchanged.
void LoadPngResource(TBitmap* bitmap, const std::string& name);

// The suffix of the help, copy, network-check and OK icons for a screen scale.
std::string StateIconSuffix(float scale);
// The suffix of the device icons for a screen scale.
std::string DeviceIconSuffix(float scale);

// The screen scale reported by the screen service, 1.0 until a projection window's
// constructor reads it. UI thread.
extern float screenScale;
