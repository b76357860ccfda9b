// Controls of the projection windows made as their designer lays them out: a label or an
// image at a position inside a parent, owned by the form. UI thread.
#pragma once

#include <memory>
#include <string>

#include "fmx/controls.h"

TLabel* MakeLabel(TFmxObject* parent, TComponent* owner, float x, float y, float w, float h, float size,
                  TAlphaColor color, const std::string& text, TTextAlign align = TTextAlign::Leading);
// With a resource name the image shows that picture (LoadPngResource; raises as it does).
TImage* MakeImage(TFmxObject* parent, TComponent* owner, float x, float y, float w, float h,
                  const std::string& resource = "");
// A bitmap loaded from a picture resource.
std::unique_ptr<TBitmap> LoadBitmap(const std::string& resource);
