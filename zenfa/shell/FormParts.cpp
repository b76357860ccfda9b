/*
 * Creates controls in code at fixed bounds, each owned by the given component for destruction and
 * shown inside the given parent; pictures come from PNG resources.
 */
#include "zenfa/shell/FormParts.h"

#include "zenfa/shell/PngResource.h"

TLabel* MakeLabel(TFmxObject* parent, TComponent* owner, float x, float y, float w, float h, float size,
                  TAlphaColor color, const std::string& text, TTextAlign align) {
  auto* l = new TLabel(owner);
  l->SetParent(parent);
  l->SetBounds(x, y, w, h);
  l->TextSettings.Font.Size = size;
  l->TextSettings.FontColor = color;
  l->TextSettings.HorzAlign = align;
  l->SetText(text);
  // Labels let mouse events pass through to the control beneath, such as a clickable tile.
  l->HitTest = false;
  return l;
}

TImage* MakeImage(TFmxObject* parent, TComponent* owner, float x, float y, float w, float h,
                  const std::string& resource) {
  auto* i = new TImage(owner);
  i->SetParent(parent);
  i->SetBounds(x, y, w, h);
  i->WrapMode = TImageWrapMode::Stretch;
  if (!resource.empty()) LoadPngResource(i->Bitmap(), resource);
  return i;
}

// The returned bitmap is owned by the caller, not by any form.
std::unique_ptr<TBitmap> LoadBitmap(const std::string& resource) {
  auto b = std::make_unique<TBitmap>();
  LoadPngResource(b.get(), resource);
  return b;
}
