// The network-connection manager over the interface scan, and the COM calls that make it.
#include "net/net_internal.h"
#include "net/netcon.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

const CLSID CLSID_ConnectionManager = {0xBA126AD1, 0x2166, 0x11D1, {0xB1, 0xD0, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetConnectionManager = {0xC08956A2, 0x1CD3, 0x11D1, {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

namespace {

// Per-thread count of COM initialisations not yet undone. CoCreateInstance needs it to be non-zero
// on the calling thread.
thread_local int t_comInitCount = 0;

// One interface as it was when EnumConnections scanned. It is never refreshed.
struct ConnectionInfo {
  GUID id;
  std::u16string name, deviceName;
  NETCON_STATUS status;
  NETCON_MEDIATYPE mediaType;
};

// Each object starts with one reference for its creator, and the Release that reaches zero deletes
// it. The count is atomic, and the value returned is the local copy because the object may already
// be gone.
template <class Interface>
class RefCounted : public Interface {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Copies the terminator too. NcFreeNetconProperties frees the array with delete[].
LPWSTR CopyWide(const std::u16string& s) {
  auto* out = new WCHAR[s.size() + 1];
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return out;
}

class Connection : public RefCounted<INetConnection> {
 public:
  explicit Connection(ConnectionInfo info) : info_(std::move(info)) {}
  // Each call returns a new structure that the caller owns. Fields not set here, such as
  // dwCharacter and the class ids, stay zero from value initialisation.
  HRESULT GetProperties(NETCON_PROPERTIES** ppProps) override {
    if (!ppProps) return E_POINTER;
    auto* p = new (std::nothrow) NETCON_PROPERTIES{};
    if (!p) return E_OUTOFMEMORY;
    p->guidId = info_.id;
    p->pszwName = CopyWide(info_.name);
    p->pszwDeviceName = CopyWide(info_.deviceName);
    p->Status = info_.status;
    p->MediaType = info_.mediaType;
    *ppProps = p;
    return S_OK;
  }

 private:
  ConnectionInfo info_;
};

class ConnectionEnum : public RefCounted<IEnumNetConnection> {
 public:
  explicit ConnectionEnum(std::vector<ConnectionInfo> list) : list_(std::move(list)) {}
  // pceltFetched may be null only for celt 0 or 1. With three connections left, Next(2) gives
  // S_OK, then Next(2) gives one and S_FALSE. Each returned Connection holds one reference for the
  // caller.
  HRESULT Next(ULONG celt, INetConnection** rgelt, ULONG* pceltFetched) override {
    if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
    ULONG fetched = 0;
    while (fetched < celt && next_ < list_.size()) rgelt[fetched++] = new Connection(list_[next_++]);
    if (pceltFetched) *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
  }
  // Rewinds over the same snapshot without rescanning.
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }

 private:
  std::vector<ConnectionInfo> list_;
  size_t next_ = 0;
};

class ConnectionManager : public RefCounted<INetConnectionManager> {
 public:
  // Flags are ignored, and each call rescans the interfaces.
  HRESULT EnumConnections(NETCONMGR_ENUM_FLAGS, IEnumNetConnection** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    std::vector<ConnectionInfo> list;
    for (const auto& i : net_internal::ScanInterfaces()) {
      ConnectionInfo c{};
      // Data1 is the interface index, Data2 is fixed and the rest is zero, so the same index gives
      // equal GUIDs across enumerations.
      c.id.Data1 = DWORD(i.index);
      c.id.Data2 = 0x4C55;
      c.name = Utf8ToUtf16(i.name);
      c.deviceName = Utf8ToUtf16(i.description);
      // A down interface is disconnected whatever its carrier. An up interface without carrier is
      // media-disconnected.
      c.status = !i.up ? NCS_DISCONNECTED : i.carrier ? NCS_CONNECTED : NCS_MEDIA_DISCONNECTED;
      constexpr int kEther = 1, kPpp = 512, kNone = 65534, kTunnel = 768, kSit = 776, kGre = 778;
      if (i.arpType == kEther) c.mediaType = i.bridge ? NCM_BRIDGE : NCM_LAN;
      else if (i.arpType == kPpp) c.mediaType = NCM_PHONE;
      else if (i.arpType == kNone || i.arpType == kTunnel || i.arpType == kSit || i.arpType == kGre) c.mediaType = NCM_TUNNEL;
      else c.mediaType = NCM_NONE;
      list.push_back(std::move(c));
    }
    *ppEnum = new ConnectionEnum(std::move(list));
    return S_OK;
  }
};

}  // namespace

void NcFreeNetconProperties(NETCON_PROPERTIES* pProps) {
  if (!pProps) return;
  delete[] pProps->pszwName;
  delete[] pProps->pszwDeviceName;
  delete pProps;
}

// Flags are ignored and the apartment type is not tracked.
HRESULT CoInitializeEx(LPVOID, DWORD) { return ++t_comInitCount == 1 ? S_OK : S_FALSE; }

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

// Calls beyond the count are ignored, so it never goes below zero.
void CoUninitialize() {
  if (t_comInitCount > 0) --t_comInitCount;
}

// *ppv is cleared before any check, so every failure leaves it null. The initialisation check
// comes before the class check. The new manager holds one reference for the caller.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (t_comInitCount == 0) return CO_E_NOTINITIALIZED;
  if (!(rclsid == CLSID_ConnectionManager)) return REGDB_E_CLASSNOTREG;
  if (pUnkOuter) return (HRESULT)0x80040110u;  // CLASS_E_NOAGGREGATION
  if (!(riid == IID_INetConnectionManager)) return E_NOINTERFACE;
  *ppv = static_cast<INetConnectionManager*>(new ConnectionManager);
  return S_OK;
}
