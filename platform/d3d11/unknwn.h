// COM's base: GUIDs and IUnknown with reference counting, as the Direct3D and DXGI
// interfaces of this layer use them. Objects start with one reference owned by the
// creator; the last Release frees them.
#pragma once

#include "win32/windows.h"

#include <cstring>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef const IID& REFIID;
typedef const GUID& REFGUID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)

// Every interface carries its identifier as a static member `iid`; __uuidof reads it,
// so code names interfaces the way it does against the real headers.
#define __uuidof(Interface) (Interface::iid)
// Interface identifiers of this layer: distinct values, not the platform's.
#define LUMORA_IID(n) \
  static constexpr GUID iid = {0x4c554d00u + (n), 0x4f52, 0x4133, {0x80, 0x11, 0xd3, 0xd1, 0x1c, 0x0d, 0x00, (n)}}

struct IUnknown {
  LUMORA_IID(0);
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  template <class Q>
  HRESULT QueryInterface(Q** object) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(object));
  }

 protected:
  ~IUnknown() = default;
};
