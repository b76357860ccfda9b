// The version-information part of the Windows API ("version.dll"): the fixed file
// version of a module.
//
// On Linux a module's version resource is the ELF section ".lumora_ver", which holds a
// VS_FIXEDFILEINFO; LUMORA_VERSION_RESOURCE puts one into the module being built (on
// Windows the module's .rc file does that, and the macro is empty). Any thread.
#pragma once

#include "win32/windows.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // VS_FFI_SIGNATURE
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;  // major << 16 | minor
  DWORD dwFileVersionLS;  // patch << 16 | build
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_APP 0x00000001u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u

// Size of the file's version block, 0 when it has none (GetLastError tells why).
// handle is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);
// Copies the version block (at most len bytes) into data.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD len, LPVOID data);
// Only the root block u"\\" is known: it yields the VS_FIXEDFILEINFO inside block.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len);

#define LUMORA_VERSION_SECTION ".lumora_ver"
#define LUMORA_VERSION_RESOURCE(major, minor, patch, build)                                            \
  [[gnu::used, gnu::section(LUMORA_VERSION_SECTION)]] static const VS_FIXEDFILEINFO lumora_version_resource = { \
      VS_FFI_SIGNATURE,                                                                                  \
      VS_FFI_STRUCVERSION,                                                                               \
      (DWORD(major) << 16) | DWORD(minor),                                                              \
      (DWORD(patch) << 16) | DWORD(build),                                                              \
      (DWORD(major) << 16) | DWORD(minor),                                                              \
      (DWORD(patch) << 16) | DWORD(build),                                                              \
      0x3Fu,                                                                                             \
      0u,                                                                                                \
      VOS_NT_WINDOWS32,                                                                                  \
      VFT_APP,                                                                                           \
      0u,                                                                                                \
      0u,                                                                                                \
      0u}
