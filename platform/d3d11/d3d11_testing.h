// Test hooks of the Direct3D 11 layer. Only tests include this header.
#pragma once

#include "win32/windows.h"

#include <cstdint>
#include <vector>

namespace d3d11_testing {

// Objects of the layer alive now (devices, resources, views, states, shaders, swap
// chains, DXGI objects, blobs). A test that shuts down expects the count it started with.
long LiveObjects();

// Clears every injected failure, the capture and the library mappings below.
void Reset();

// LoadLibrary of "d3d11.dll", "d3dcompiler_47.dll" or "d3dcompiler_43.dll" fails while set
// (takes effect for a library that is not loaded at the time).
void SetLibraryMissing(const char* dllName, bool missing);
// The compiler libraries load but do not export D3DCompile.
void SetCompileExportMissing(bool missing);
// D3D11CreateDevice fails with hr (0: no failure).
void FailDeviceCreation(HRESULT hr);
// CreateSwapChainForHwnd fails with hr (0: no failure).
void FailSwapChain(HRESULT hr);
// The k-th CreateTexture2D from now (1 = the next) fails with hr; 0 turns it off.
void FailTextureCreation(int k, HRESULT hr);
// The k-th D3DCompile from now fails with a compile error; 0 turns it off.
void FailCompilation(int k);

// How NV12 drawn at the picture's own size is converted: straight from the planes with
// the processor's widest instructions where it has them (the default), the same one
// pixel at a time, or through the general integer rows that serve every other size.
enum class Nv12Rows { Widest, OneByOne, General };
void UseNv12Rows(Nv12Rows rows);
// Rows converted straight from the planes since the last Reset.
long Nv12HalfRows();
// Whether the integer NV12 rows run the forms of their loops built for the processor's
// 256-bit instructions, where it has them (on, the default), or keep to the base
// instruction set: each loop is built in both forms, and the processor picks one.
void UseWideInstructions(bool on);

// Back-buffer capture: while on, every Present keeps a copy of what it shows.
void CaptureBackBuffer(bool on);
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // rows of width * 4 bytes, B, G, R, A
  uint64_t presents = 0;      // Presents captured so far
  const uint8_t* At(int x, int y) const { return bgra.data() + (size_t(y) * width + x) * 4; }
};
// The last captured Present; false when none was captured.
bool LastPresented(Frame* frame);

// Called by every Present with what it shows (rows of B, G, R, A at the pitch), on the
// presenting thread, before the window is updated; null stops it.
using PresentObserver = void (*)(const uint8_t* bgra, int width, int height, uint32_t pitch);
void ObservePresents(PresentObserver observer);

// Presents the X server read straight from a back buffer it shares, since the process
// began (the others were copied into the window's surface).
uint64_t PresentsInPlace();

}  // namespace d3d11_testing
