// The network-connection manager (the system's list of network connections) and the
// part of COM that creates it. A connection is a network interface other than loopback:
// its name is the interface name, its device name the adapter's description (as
// GetAdaptersInfo reports it), its status connected while the interface is up with a
// carrier, and its media type LAN for Ethernet and wireless interfaces.
#pragma once

#include "net/guiddef.h"

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | 0x2u | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_MULTITHREADED 0x0u
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)

typedef struct IUnknownOuter* LPUNKNOWN;  // aggregation is not supported: pass null

extern const CLSID CLSID_ConnectionManager;
extern const IID IID_INetConnectionManager;

enum NETCON_STATUS {
  NCS_DISCONNECTED = 0,
  NCS_CONNECTING = 1,
  NCS_CONNECTED = 2,
  NCS_DISCONNECTING = 3,
  NCS_HARDWARE_NOT_PRESENT = 4,
  NCS_HARDWARE_DISABLED = 5,
  NCS_HARDWARE_MALFUNCTION = 6,
  NCS_MEDIA_DISCONNECTED = 7,
};

enum NETCON_MEDIATYPE {
  NCM_NONE = 0,
  NCM_DIRECT = 1,
  NCM_ISDN = 2,
  NCM_LAN = 3,
  NCM_PHONE = 4,
  NCM_TUNNEL = 5,
  NCM_PPPOE = 6,
  NCM_BRIDGE = 7,
  NCM_SHAREDACCESSHOST_LAN = 8,
  NCM_SHAREDACCESSHOST_RAS = 9,
};

enum NETCONMGR_ENUM_FLAGS { NCME_DEFAULT = 0, NCME_HIDDEN = 1 };

struct NETCON_PROPERTIES {
  GUID guidId;
  LPWSTR pszwName;
  LPWSTR pszwDeviceName;
  NETCON_STATUS Status;
  NETCON_MEDIATYPE MediaType;
  DWORD dwCharacter;
  CLSID clsidThisObject;
  CLSID clsidUiObject;
};

// Reference-counted as COM objects: each starts with one reference for its receiver.
class INetConnection {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // The properties as they were when the connections were enumerated; freed with
  // NcFreeNetconProperties.
  virtual HRESULT GetProperties(NETCON_PROPERTIES** ppProps) = 0;

 protected:
  virtual ~INetConnection() = default;
};

class IEnumNetConnection {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // S_OK when celt connections were returned, S_FALSE when fewer (the end).
  virtual HRESULT Next(ULONG celt, INetConnection** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  virtual ~IEnumNetConnection() = default;
};

class INetConnectionManager {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // A snapshot of the connections, in the system's order.
  virtual HRESULT EnumConnections(NETCONMGR_ENUM_FLAGS Flags, IEnumNetConnection** ppEnum) = 0;

 protected:
  virtual ~INetConnectionManager() = default;
};

void NcFreeNetconProperties(NETCON_PROPERTIES* pProps);

// COM for the calling thread: S_OK for the first initialisation, S_FALSE for a nested
// one; each success is matched by one CoUninitialize.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize();
// Knows the connection manager only: REGDB_E_CLASSNOTREG for other classes,
// E_NOINTERFACE for other interfaces, CO_E_NOTINITIALIZED without CoInitialize.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
