// Content-rectangle detection: the non-black part of a Miracast texture, read back
// through a staging copy without stalling the render pass.
#include "zenfa/display/drawing/D3D11Draw.h"

#include "zenfa/display/device/DebugLog.h"

namespace {

constexpr DWORD kDetectInterval = 500;
constexpr int32_t kHysteresis = 4;
constexpr int32_t kMaxRepeat = 1000;
constexpr int kMinSide = 64;

// A pixel is content when its blue, green or red byte is above 16 (alpha is ignored).
inline bool Content(const uint8_t* p) { return p[0] > 16 || p[1] > 16 || p[2] > 16; }

// Scans a mapped B, G, R, A copy from each side, stopping at the first content pixel.
void Scan(const uint8_t* data, UINT pitch, int width, int height, int32_t& left, int32_t& top, int32_t& right,
          int32_t& bottom) {
  auto row = [&](int y) { return data + size_t(y) * pitch; };
  auto columnHas = [&](int x) {
    for (int y = 0; y < height; ++y)
      if (Content(row(y) + size_t(x) * 4)) return true;
    return false;
  };
  auto rowHas = [&](int y, int from, int to) {
    for (int x = from; x < to; ++x)
      if (Content(row(y) + size_t(x) * 4)) return true;
    return false;
  };
  left = width;
  for (int x = 0; x < width; ++x)
    if (columnHas(x)) {
      left = x;
      break;
    }
  right = left;
  for (int x = width - 1; x >= left; --x)
    if (columnHas(x)) {
      right = x + 1;
      break;
    }
  top = height;
  for (int y = 0; y < height; ++y)
    if (rowHas(y, left, right)) {
      top = y;
      break;
    }
  bottom = top;
  for (int y = height - 1; y >= top; --y)
    if (rowHas(y, left, right)) {
      bottom = y + 1;
      break;
    }
  if (right - left < width / 4 || bottom - top < height / 4) {
    left = top = 0;
    right = width;
    bottom = height;
  }
}

}  // namespace

namespace D3D11Render {

bool ReadbackContentRect(MediaChannel* channel, ID3D11Texture2D* texture, int32_t& left, int32_t& top,
                         int32_t& right, int32_t& bottom) {
  RendererState& s = State();
  if (!texture || !s.device) return false;
  DeviceLock lock;
  if (!s.context) return false;
  D3D11_TEXTURE2D_DESC d{};
  texture->GetDesc(&d);
  if (d.Width < UINT(kMinSide) || d.Height < UINT(kMinSide) || d.ArraySize != 1 || d.SampleDesc.Count != 1)
    return false;
  ChannelTextureEntry* e = GetChannelEntry(channel);
  if (e->staging && (e->stagingWidth != int(d.Width) || e->stagingHeight != int(d.Height))) {
    e->staging->Release();
    e->staging = nullptr;
    e->stagingCharge.Release();
    e->copyPending = false;
  }
  if (!e->staging) {
    // A copy at the texture's size, which is the transmitter's: within the side bound and
    // the picture budget (under the channel's key), or no detection, and the whole texture
    // is drawn.
    if (d.Width > UINT(kMaxVideoSide) || d.Height > UINT(kMaxVideoSide)) {
      DebugLog("content readback: a %ux%u texture refused (sides up to %d)", d.Width, d.Height, kMaxVideoSide);
      return false;
    }
    if (!e->stagingCharge) e->stagingCharge = pictures::Charge(channel->budgetAddress, "content readback");
    if (!e->stagingCharge.Set(pictures::BgraBytes(d.Width, d.Height), std::to_string(d.Width) + "x" + std::to_string(d.Height)))
      return false;
    CD3D11_TEXTURE2D_DESC sd(d.Format, d.Width, d.Height, 1, 1, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
    if (FAILED(s.device->CreateTexture2D(&sd, nullptr, &e->staging))) {
      e->staging = nullptr;
      e->stagingCharge.Release();
      return false;
    }
    e->stagingWidth = int(d.Width);
    e->stagingHeight = int(d.Height);
  }
  if (!e->copyPending) {
    s.context->CopyResource(e->staging, texture);
    e->copyPending = true;
    return false;
  }
  D3D11_MAPPED_SUBRESOURCE mapped{};
  const HRESULT hr = s.context->Map(e->staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
  if (hr == DXGI_ERROR_WAS_STILL_DRAWING) return false;
  e->copyPending = false;
  if (FAILED(hr)) return false;
  // The scan reads four bytes a pixel: a copy of another pixel size is not read.
  if (mapped.RowPitch < d.Width * 4) {
    s.context->Unmap(e->staging, 0);
    return false;
  }
  Scan(static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, int(d.Width), int(d.Height), left, top, right,
       bottom);
  s.context->Unmap(e->staging, 0);
  return true;
}

}  // namespace D3D11Render

bool ContentRectValid(const MediaChannel* c, int32_t width, int32_t height) {
  const ContentRect& r = c->contentRect;
  return r.right > r.left && r.bottom > r.top && r.frameWidth == width && r.frameHeight == height;
}

void DetectContentRect(MediaChannel* c, DWORD passTick) {
  ContentRect& cr = c->contentRect;
  // Unsigned ticks: "the last run is later than the pass tick minus 500 ms".
  if (cr.lastTick != 0 && DWORD(passTick - cr.lastTick) < kDetectInterval) return;
  cr.lastTick = passTick;
  const DWORD t0 = timeGetTime();
  int32_t l = 0, t = 0, r = 0, b = 0;
  const int32_t tw = c->miracastWidth, th = c->miracastHeight;
  if (D3D11Render::ReadbackContentRect(c, c->miracastTexture, l, t, r, b) && tw > 0 && th > 0) {
    if (cr.right > cr.left && (cr.frameWidth != tw || cr.frameHeight != th)) {
      cr.left = cr.top = cr.right = cr.bottom = 0;
      cr.frameWidth = cr.frameHeight = 0;
      cr.repeat = 0;
      DebugLog("Miracast 内容矩形复位整帧 (%dx%d)\n", tw, th);
    }
    if (l != cr.candLeft || t != cr.candTop || r != cr.candRight || b != cr.candBottom) {
      cr.candLeft = l;
      cr.candTop = t;
      cr.candRight = r;
      cr.candBottom = b;
      cr.repeat = 1;
    } else {
      const int32_t before = cr.repeat;
      if (cr.repeat < kMaxRepeat) ++cr.repeat;
      if (before >= 2) {
        int32_t cl = 0, ct = 0, crr = tw, cb = th;
        if (ContentRectValid(c, tw, th)) {
          cl = cr.left;
          ct = cr.top;
          crr = cr.right;
          cb = cr.bottom;
        }
        auto near = [](int32_t a, int32_t b) { return a - b <= kHysteresis && b - a <= kHysteresis; };
        if (!(near(l, cl) && near(t, ct) && near(r, crr) && near(b, cb))) {
          // Any inset edge is a crop.
          if (l > 0 || t > 0 || r < tw || b < th) {
            cr.left = l;
            cr.top = t;
            cr.right = r;
            cr.bottom = b;
            cr.frameWidth = tw;
            cr.frameHeight = th;
            DebugLog("Miracast 内容矩形: %d,%d-%d,%d (整帧 %dx%d)\n", l, t, r, b, tw, th);
          } else {
            cr.left = cr.top = cr.right = cr.bottom = 0;
            cr.frameWidth = cr.frameHeight = 0;
            DebugLog("Miracast 内容矩形: 整帧 %dx%d\n", tw, th);
          }
        }
      }
    }
  }
  const DWORD spent = timeGetTime() - t0;
  if (spent >= 51) DebugLog("DetectContentRect 耗时: %d ms\n", int(spent));
}
