// "d3d11.dll" and the shader compiler DLLs as built-in modules of the loader, so the
// program finds D3D11CreateDevice and D3DCompile with LoadLibraryW + GetProcAddress.
#include "d3d11/d3d11_cpu.h"

#include <cstring>

namespace {

void* DeviceLibrary(const char* symbol) {
  if (std::strcmp(symbol, "D3D11CreateDevice") == 0) return reinterpret_cast<void*>(&D3D11CreateDevice);
  return nullptr;
}

void* CompilerLibrary(const char* symbol) {
  if (std::strcmp(symbol, "D3DCompile") == 0 && !d3d11cpu::CompileExportMissing())
    return reinterpret_cast<void*>(&D3DCompile);
  return nullptr;
}

struct Registration {
  Registration() {
    win32::RegisterBuiltinModule("d3d11.dll", DeviceLibrary);
    win32::RegisterBuiltinModule("d3dcompiler_47.dll", CompilerLibrary);
    win32::RegisterBuiltinModule("d3dcompiler_43.dll", CompilerLibrary);
  }
} registration;

}  // namespace

// Named in the link options of plat_d3d11, so this file (and its registration) is linked
// into every program that uses the layer, although nothing calls into it by name.
extern "C" const int lumora_d3d11_modules = 1;
