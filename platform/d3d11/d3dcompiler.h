// The run-time shader compiler ("d3dcompiler_47.dll", "d3dcompiler_43.dll").
//
// This platform compiles no HLSL: D3DCompile recognises the program's own shader texts
// by a digest of the exact text and returns byte code that names the C++ function which
// computes what that text computes. Any other text, entry point or profile fails with an
// error blob, as a compile error would; so a changed shader text fails here until its
// C++ counterpart is changed with it.
#pragma once

#include "d3d11/d3d11.h"

struct ID3D10Blob : IUnknown {
  LUMORA_IID(60);
  virtual LPVOID GetBufferPointer() = 0;
  virtual SIZE_T GetBufferSize() = 0;
};
typedef ID3D10Blob ID3DBlob;

typedef struct D3D_SHADER_MACRO {
  LPCSTR Name;
  LPCSTR Definition;
} D3D_SHADER_MACRO;

struct ID3DInclude;

extern "C" HRESULT D3DCompile(LPCVOID srcData, SIZE_T srcDataSize, LPCSTR sourceName, const D3D_SHADER_MACRO* defines,
                              ID3DInclude* include, LPCSTR entrypoint, LPCSTR target, UINT flags1, UINT flags2,
                              ID3DBlob** code, ID3DBlob** errorMsgs);
typedef HRESULT (*pD3DCompile)(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO*, ID3DInclude*, LPCSTR, LPCSTR, UINT,
                               UINT, ID3DBlob**, ID3DBlob**);
