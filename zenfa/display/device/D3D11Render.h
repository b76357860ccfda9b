// The one Direct3D 11 device of the projection program and what the display draws with
// it: the display thread draws the display window (swap chain), the H.264 decoders decode
// on it through FFmpeg's D3D11VA device, and Castiva makes its Miracast textures on it.
//
// Free functions over process-wide state. D3D11Render::Mutex() (a recursive Win32 mutex,
// made once and never closed) guards the state and every use of the immediate context;
// it is also the lock FFmpeg takes through LockDevice/UnlockDevice around its own use of
// the context. Lock order: a channel's decoder lock may be held when the mutex is taken,
// never the other way round. The channel map is changed only inside the render pass and
// by RemoveChannel, both under VideoScreen's mutex as well.
#pragma once

#include "common/pictures/PictureBudget.h"
#include "d3d11/d3d11.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AVBufferRef;
struct AVFrame;

namespace D3D11Render {

// The textures and views the renderer keeps for one drawn channel.
struct ChannelTextureEntry {
  // The last hardware-decoded frame, referenced so the decoder does not reuse its surface
  // while it is drawn, and the two plane views on its array slice.
  AVFrame* hwFrame = nullptr;
  ID3D11ShaderResourceView* lumaView = nullptr;
  ID3D11ShaderResourceView* chromaView = nullptr;
  int frameWidth = 0, frameHeight = 0;
  int textureWidth = 0, textureHeight = 0;
  int slice = 0;
  // A frame scaled on the processor, uploaded as luma and interleaved chroma.
  ID3D11Texture2D* swLuma = nullptr;
  ID3D11Texture2D* swChroma = nullptr;
  ID3D11ShaderResourceView* swLumaView = nullptr;
  ID3D11ShaderResourceView* swChromaView = nullptr;
  int swWidth = 0, swHeight = 0;
  bool uploaded = false;
  bool uploadedBt709 = false;  // the uploaded frame carries BT.709, else BT.601
  // The caption image and the text it was made from.
  ID3D11Texture2D* captionTexture = nullptr;
  ID3D11ShaderResourceView* captionView = nullptr;
  std::u16string captionText;
  // Views on the Miracast ring textures last seen, and the slot to replace next.
  ID3D11Texture2D* miracastKeys[3] = {};
  ID3D11ShaderResourceView* miracastViews[3] = {};
  int miracastNext = 0;
  // Content readback: a staging copy read one run after it was made, and what it holds of
  // the picture budget.
  ID3D11Texture2D* staging = nullptr;
  int stagingWidth = 0, stagingHeight = 0;
  bool copyPending = false;
  pictures::Charge stagingCharge;
  // The frame counter when the entry was last drawn.
  uint32_t lastUsedFrame = 0;
};

// Renderer state, one per process, guarded by Mutex(). Drawing functions read it.
struct RendererState {
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  bool failed = false;           // a set-up failed: no device for the rest of the process
  bool hwDecodeFailed = false;   // FFmpeg's device could not be made: decoding on the processor
  AVBufferRef* hwDevice = nullptr;
  HMODULE d3d11Module = nullptr;

  IDXGISwapChain1* swapChain = nullptr;
  ID3D11RenderTargetView* renderTarget = nullptr;
  int backWidth = 0, backHeight = 0;

  uint32_t frameCounter = 0;

  ID3D11VertexShader* vertexShader = nullptr;
  ID3D11InputLayout* inputLayout = nullptr;
  ID3D11PixelShader* psNv12 = nullptr;
  ID3D11PixelShader* psNv12Bt709 = nullptr;
  ID3D11PixelShader* psRgba = nullptr;
  ID3D11PixelShader* psOpaqueRgba = nullptr;
  ID3D11PixelShader* psSolid = nullptr;
  ID3D11Buffer* vertexBuffer = nullptr;
  ID3D11Buffer* constantBuffer = nullptr;
  ID3D11SamplerState* sampler = nullptr;
  ID3D11BlendState* blendState = nullptr;
  ID3D11RasterizerState* rasterizerState = nullptr;
  ID3D11DepthStencilState* depthStencilState = nullptr;

  int nonNv12Reports = 0;  // hardware frames of another format reported so far (at most 3)

  std::map<const void*, ChannelTextureEntry*> channels;  // by the channel's address
};

RendererState& State();
// The renderer's mutex: made on first use, once, whichever thread comes first.
HANDLE Mutex();

// Set-up once: true when the device and all fixed objects exist; false at once after a
// set-up failed (a failed set-up leaves no device behind).
bool Init();
// The device (set up on demand), or null. No reference is added.
ID3D11Device* GetDevice();
// FFmpeg's D3D11VA device on the renderer's device, or null (asked once: a device that
// could not be wrapped is not tried again). Decoders take their own reference.
AVBufferRef* GetDecoderDevice();
// Swap chain and render target on a window (see GetSdlWindowHwnd).
bool AttachWindow(HWND window, int width, int height);
void DetachWindow();
void BeginFrame();
// Presents, then frees the entries of channels not drawn for more than 600 frames.
void EndFrame();
// Frees a channel's entry; only the address is used, so it may follow the channel's end.
void RemoveChannel(const void* channel);
// Releases everything but the mutex; the flags stay.
void Shutdown();
// FFmpeg's lock callbacks; the context is Mutex().
void LockDevice(void* mutex);
void UnlockDevice(void* mutex);

void FreeChannelEntry(ChannelTextureEntry* entry);
// The entry of a channel, made empty on first use. Display thread, inside the render pass.
ChannelTextureEntry* GetChannelEntry(const void* channel);
// One quad: the rectangle (window pixels) with the pixel shader and views, the texture
// offset and scale and the array slice. The caller holds Mutex(). Nothing without a
// swap chain, or when the constant buffer cannot be mapped.
void DrawQuad(ID3D11PixelShader* shader, ID3D11ShaderResourceView* t0, ID3D11ShaderResourceView* t1, float offsetX,
              float offsetY, float scaleX, float scaleY, float slice, int x, int y, int width, int height);

// Holds Mutex() for a scope.
class DeviceLock {
 public:
  DeviceLock() { LockDevice(Mutex()); }
  ~DeviceLock() { UnlockDevice(Mutex()); }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
};

}  // namespace D3D11Render
