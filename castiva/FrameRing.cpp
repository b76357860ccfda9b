// The device, each connection's ring of three BGRA textures, the frame path from the
// player to frameCallback, and the mute worker.
#include "castiva/CastivaState.h"

#include <exception>

#include "winrt/windows.graphics.directx.direct3d11.interop.h"

namespace castiva {

namespace {

// Minimum GetTickCount interval, in milliseconds, between two reads of the player's video size.
constexpr uint32_t kSizeCheckMs = 500;

// A texture and its surface object, made for one slot.
struct Slot {
  ID3D11Texture2D* texture = nullptr;
  IDirect3DSurface surface{nullptr};
};

// If CreateTexture2D fails, slot->texture is left null. If the surface step fails, the texture
// stays in the slot, and the caller releases it.
bool MakeSlot(int32_t width, int32_t height, Slot* slot) {
  const CD3D11_TEXTURE2D_DESC desc(DXGI_FORMAT_B8G8R8A8_UNORM, UINT(width), UINT(height), 1, 1,
                                   D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
  HRESULT hr = device->CreateTexture2D(&desc, nullptr, &slot->texture);
  if (FAILED(hr)) {
    slot->texture = nullptr;
    WriteLog("CreateTexture2D hr=0x%08x", unsigned(hr));
    return false;
  }
  IDXGISurface* dxgi = nullptr;
  ::IInspectable* inspectable = nullptr;
  hr = slot->texture->QueryInterface(&dxgi);
  if (SUCCEEDED(hr)) hr = CreateDirect3D11SurfaceFromDXGISurface(dxgi, &inspectable);
  if (dxgi) dxgi->Release();
  if (FAILED(hr)) {
    WriteLog("CreateDirect3D11SurfaceFromDXGISurface hr=0x%08x", unsigned(hr));
    return false;
  }
  slot->surface = IDirect3DSurface(inspectable);
  inspectable->Release();
  return true;
}

}  // namespace

// Uses the host's device if CV_Start received one. Otherwise it creates a hardware device with
// BGRA support, turns on multithread protection and stores it in `device` so CV_Stop releases it.
// Either device is then wrapped as the WinRT direct3DDevice.
HRESULT InitD3DDevice() {
  ID3D11Device* use;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // The pointer is copied under the lock and used after the lock is released. CV_Stop is the
    // only code shown that clears `device`, and it does so after joining the workers.
    use = device;
  }
  if (!use) {
    ID3D11Device* own = nullptr;
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   nullptr, 0, D3D11_SDK_VERSION, &own, nullptr, nullptr);
    if (FAILED(hr)) {
      WriteLog("D3D11CreateDevice hr=0x%08x", unsigned(hr));
      return hr;
    }
    ID3D10Multithread* multithread = nullptr;
    if (SUCCEEDED(own->QueryInterface(&multithread)) && multithread) {
      multithread->SetMultithreadProtected(TRUE);
      multithread->Release();
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    device = own;
    use = own;
  }
  IDXGIDevice* dxgi = nullptr;
  ::IInspectable* inspectable = nullptr;
  HRESULT hr = use->QueryInterface(&dxgi);
  if (SUCCEEDED(hr)) hr = CreateDirect3D11DeviceFromDXGIDevice(dxgi, &inspectable);
  if (dxgi) dxgi->Release();
  if (FAILED(hr)) {
    WriteLog("CreateDirect3D11DeviceFromDXGIDevice hr=0x%08x（传入的设备必须带 D3D11_CREATE_DEVICE_BGRA_SUPPORT）",
             unsigned(hr));
    return hr;
  }
  direct3DDevice = IDirect3DDevice(inspectable);
  inspectable->Release();
  return S_OK;
}

namespace {

// Each slot's surface is dropped before its texture is released. Slots that are already empty are
// skipped.
void ReleaseSlots(ReceiverConnection& record) {
  for (int i = 0; i < 3; i++) {
    record.surfaces[i] = nullptr;
    if (record.textures[i]) record.textures[i]->Release();
    record.textures[i] = nullptr;
  }
}

}  // namespace

void ReleaseTextureRing(ReceiverConnection& record) {
  ReleaseSlots(record);
  record.ringCharge.Release();
}

// A request for the current size with an existing ring returns true without doing anything. For
// example, with a 1280x720 ring held and 1920x1080 asked for, the charge first asks for held plus
// three BgraBytes(1920,1080), because both rings exist while the new one is built. After the swap
// the charge drops to the new ring's share alone.
bool RebuildTextureRing(ReceiverConnection& record, int32_t width, int32_t height) {
  if (width == record.ringWidth && height == record.ringHeight && record.textures[0]) return true;
  // The size is the stream's: a side the display cannot draw gets no ring, and a ring
  // that does not fit the picture budget beside the old one is not made. Such a
  // connection shows nothing; the others go on.
  const bool newRefusal = width != record.refusedWidth || height != record.refusedHeight;
  if (width > pictures::kMaxSide || height > pictures::kMaxSide) {
    if (newRefusal) WriteLog("ring refused: id=%d %dx%d (sides up to %d)", record.id, width, height, int(pictures::kMaxSide));
    record.refusedWidth = width;
    record.refusedHeight = height;
    return false;
  }
  // The charge is created lazily at the first rebuild, against this transmitter's share.
  if (!record.ringCharge) record.ringCharge = pictures::Charge(record.share, "Miracast frame ring");
  const uint64_t held = record.ringCharge.Held(), needed = 3 * pictures::BgraBytes(width, height);
  if (!record.ringCharge.Set(held + needed, std::to_string(width) + "x" + std::to_string(height))) {
    if (newRefusal) WriteLog("ring refused: id=%d %dx%d (no room in the picture budget)", record.id, width, height);
    record.refusedWidth = width;
    record.refusedHeight = height;
    return false;
  }
  record.refusedWidth = record.refusedHeight = 0;
  // The new ring is built aside: a slot that fails leaves the old ring and its size
  // in use, whole, rather than a ring of mixed sizes.
  Slot made[3];
  bool ok = true;
  for (int i = 0; i < 3 && ok; i++) ok = MakeSlot(width, height, &made[i]);
  if (!ok) {
    for (auto& slot : made)
      if (slot.texture) slot.texture->Release();
    // Restores the charge to what the old ring held, which stays in use.
    record.ringCharge.Set(held);
    return false;
  }
  ReleaseSlots(record);
  record.ringCharge.Set(needed);
  for (int i = 0; i < 3; i++) {
    record.textures[i] = made[i].texture;
    record.surfaces[i] = made[i].surface;
  }
  record.ringWidth = width;
  record.ringHeight = height;
  // Restarts slot selection at slot 0 of the new ring.
  record.nextSlot = 0;
  WriteLog("ring rebuild: id=%d %dx%d", record.id, width, height);
  return true;
}

// Works in two locked phases with the frame copy between them, so the record's mutex is never held
// during CopyFrameToVideoSurface or the host callback. The size is read when there is no ring or
// every kSizeCheckMs. The unsigned subtraction stays correct across the GetTickCount wrap.
void OnVideoFrameAvailable(const std::shared_ptr<ReceiverConnection>& record, const MediaPlayer& player) {
  int32_t slot = -1, w = 0, h = 0;
  IDirect3DSurface surface{nullptr};
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    if (record->closing) return;
    const uint32_t now = GetTickCount();
    if (record->ringWidth <= 0 || now - record->lastSizeCheck >= kSizeCheckMs) {
      record->lastSizeCheck = now;
      int32_t naturalWidth, naturalHeight;
      try {
        auto playback = player.PlaybackSession();
        naturalWidth = int32_t(playback.NaturalVideoWidth());
        naturalHeight = int32_t(playback.NaturalVideoHeight());
      } catch (const winrt::hresult_error&) {
        return;
      }
      // A zero size, which the player may report before it knows the video, keeps the current
      // ring.
      if (naturalWidth >= 1 && naturalHeight >= 1 &&
          (naturalWidth != record->ringWidth || naturalHeight != record->ringHeight)) {
        // The player's thread runs this handler, and nothing above it catches.
        bool rebuilt = false;
        try {
          rebuilt = RebuildTextureRing(*record, naturalWidth, naturalHeight);
        } catch (const std::exception& e) {
          WriteLog("ring rebuild: id=%d %dx%d failed: %s", record->id, naturalWidth, naturalHeight, e.what());
        }
        if (!rebuilt) return;
      }
    }
    if (record->ringWidth <= 0) return;
    w = record->ringWidth;
    h = record->ringHeight;
    // Skips the slot most recently handed to the host, so the next copy never writes into that
    // texture. For example, with nextSlot 0 and lastSlot 0 after a rebuild, slot 1 is chosen.
    for (int k = 0; k < 3; k++) {
      const int32_t candidate = (record->nextSlot + k) % 3;
      if (candidate != record->lastSlot) {
        slot = candidate;
        break;
      }
    }
    surface = record->surfaces[slot];
  }

  // Runs unlocked; the local surface copy holds its own reference for the call. A failed copy
  // drops the frame and leaves the slot state unchanged.
  try {
    player.CopyFrameToVideoSurface(surface);
  } catch (const winrt::hresult_error& e) {
    WriteLog("CopyFrameToVideoSurface id=%d hr=0x%08x", record->id, unsigned(e.code()));
    return;
  }

  ID3D11Texture2D* texture;
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    // A connection that began closing during the copy gets no callback.
    if (record->closing) return;
    record->nextSlot = (slot + 1) % 3;
    record->lastSlot = slot;
    record->frames++;
    texture = record->textures[slot];
    // Held for the whole callback, so a close or rebuild meanwhile cannot free it
    // under the host.
    texture->AddRef();
  }
  // No library lock is held here. A null frameCallback skips delivery, but the reference is still
  // released.
  if (CV_FrameCallback callback = frameCallback.load()) callback(record->id, texture, w, h);
  texture->Release();
}

// Sleeps until a request arrives or a stop is asked for, and returns only when stopping with an
// empty queue. The player is read under the record's mutex, and IsMuted is called outside it. A
// missing player or a failed call drops the request, while the record's muted flag keeps the
// host's choice.
DWORD WINAPI MuteWorker(LPVOID) {
  for (;;) {
    MuteRequest request;
    {
      std::unique_lock<std::mutex> lock(muteMutex);
      muteCondition.wait(lock, [] { return muteStopRequested || !muteQueue.empty(); });
      if (muteQueue.empty()) return 0;
      request = std::move(muteQueue.front());
      muteQueue.pop_front();
    }
    MediaPlayer player{nullptr};
    {
      std::lock_guard<std::mutex> lock(request.record->mutex);
      player = request.record->player;
    }
    if (player) {
      try {
        player.IsMuted(request.muted);
      } catch (const winrt::hresult_error&) {
      }
    }
  }
}

}  // namespace castiva
