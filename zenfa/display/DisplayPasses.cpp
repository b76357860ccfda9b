// The drawing passes of the display thread.
#include "zenfa/display/D3D11Render.h"
#include "zenfa/display/DisplayThread.h"

void DisplayThread::Direct3DPass() {
  if (!d3dActive) return;
  D3D11Render::BeginFrame();
  D3D11Render::EndFrame();
}

void DisplayThread::ReleaseImages() {}
