/*
 * Queries the local network setup through several system interfaces: the WLAN client for the
 * connected SSID, the COM connection manager for connection names, the registry for an adapter's
 * bus, and the IP Helper adapter list. adapterList is shared state whose entries
 * MergeConnectionNames names by matching each connected connection's device name against their
 * descriptions.
 */
#include "zenfa/shell/NetStatus.h"

#include <cstring>

#include "castiva/castiva.h"
#include "fmx/sysutils.h"
#include "net/netcon.h"
#include "net/winreg.h"
#include "net/wlanapi.h"
#include "win32/winsock2.h"

std::vector<AdapterEntry> adapterList;
int32_t adapterCount = 0;

namespace {

constexpr char16_t kAdapterKeyPrefix[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

// A dotted text's value, 0 for texts that do not parse (as the adapter rules count them).
uint32_t AddressValue(const char* text) {
  uint32_t v = inet_addr(text);
  return v == INADDR_NONE ? 0 : v;
}

std::u16string ReadText(HKEY key, const char16_t* name) {
  char16_t buffer[512] = {};
  // One char16_t is held back so the buffer stays zero-ended even when the value fills the rest,
  // as a registry string need not carry its own terminator.
  DWORD size = sizeof buffer - sizeof(char16_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS)
    return {};
  return std::u16string(buffer);
}

// COM for one call: uninitialised on every way out.
struct ComScope {
  // Only a successful initialise is paired with CoUninitialize; S_FALSE, returned when COM was
  // already initialised on the thread, counts as success and must be paired too.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// Each connection of the connection manager, with its properties; visit answers false
// to stop. False when the manager cannot be created.
bool ForEachConnection(const std::function<bool(const NETCON_PROPERTIES& props)>& visit) {
  INetConnectionManager* manager = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ConnectionManager, nullptr, CLSCTX_ALL, IID_INetConnectionManager,
                              reinterpret_cast<LPVOID*>(&manager))) ||
      !manager)
    return false;
  IEnumNetConnection* list = nullptr;
  if (SUCCEEDED(manager->EnumConnections(NCME_DEFAULT, &list)) && list) {
    bool more = true;
    INetConnection* connection = nullptr;
    ULONG fetched = 0;
    while (more && list->Next(1, &connection, &fetched) == S_OK && fetched == 1) {
      NETCON_PROPERTIES* props = nullptr;
      if (SUCCEEDED(connection->GetProperties(&props)) && props) {
        more = visit(*props);
        NcFreeNetconProperties(props);
      }
      connection->Release();
    }
    list->Release();
  }
  manager->Release();
  return true;
}

}  // namespace

int32_t GetWifiSsid(char* buffer) {
  // Emptied first so every return leaves a text; the buffer must hold at least
  // DOT11_SSID_MAX_LENGTH + 1 bytes.
  buffer[0] = '\0';
  HANDLE client = nullptr;
  DWORD version = 0;
  // Only a failure to open the WLAN client gives -1; a failed interface list gives 0 with an empty
  // text.
  if (WlanOpenHandle(2, nullptr, &version, &client) != ERROR_SUCCESS) return -1;
  PWLAN_INTERFACE_INFO_LIST list = nullptr;
  if (WlanEnumInterfaces(client, nullptr, &list) != ERROR_SUCCESS) {
    WlanCloseHandle(client, nullptr);
    return 0;
  }
  for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
    const WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
    if (info.isState != wlan_interface_state_connected) continue;
    DWORD size = 0;
    PWLAN_CONNECTION_ATTRIBUTES attributes = nullptr;
    WLAN_OPCODE_VALUE_TYPE type{};
    if (WlanQueryInterface(client, &info.InterfaceGuid, wlan_intf_opcode_current_connection, nullptr, &size,
                           reinterpret_cast<LPVOID*>(&attributes), &type) != ERROR_SUCCESS ||
        !attributes)
      continue;
    const DOT11_SSID& ssid = attributes->wlanAssociationAttributes.dot11Ssid;
    // The SSID is raw bytes with a length, not a zero-ended text, so it is clamped and terminated
    // here; an SSID with a zero byte inside reads shorter.
    size_t n = ssid.uSSIDLength < DOT11_SSID_MAX_LENGTH ? ssid.uSSIDLength : DOT11_SSID_MAX_LENGTH;
    std::memcpy(buffer, ssid.ucSSID, n);
    buffer[n] = '\0';
    WlanFreeMemory(attributes);
    break;
  }
  WlanFreeMemory(list);
  WlanCloseHandle(client, nullptr);
  return 0;
}

int32_t GetConnectionNames(char* buffer) {
  constexpr size_t kSize = 1024;
  buffer[0] = '\0';
  ComScope com;
  bool created = ForEachConnection([&](const NETCON_PROPERTIES& p) {
    if (p.Status != NCS_CONNECTED || (p.MediaType != NCM_LAN && p.MediaType != NCM_SHAREDACCESSHOST_LAN) ||
        !p.pszwName || !p.pszwName[0])
      return true;
    // The first connected LAN or shared-access LAN connection with a name is converted to the ANSI
    // code page and stops the walk.
    int n = WideCharToMultiByte(CP_ACP, 0, p.pszwName, -1, buffer, int(kSize), nullptr, nullptr);
    if (n <= 0) buffer[0] = '\0';
    buffer[kSize - 1] = '\0';
    return false;
  });
  return created ? 0 : -1;
}

int32_t GetMiracastState() {
  if (CV_IsRunning() == 0) return 1;
  return CV_GetSessionState() < 0 ? 1 : 0;
}

std::string Utf8ToAnsi(const std::string& text) {
  int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::u16string w(size_t(wide > 0 ? wide : 0), u'\0');
  if (wide > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), w.data(), wide);
  int bytes = WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), out.data(), bytes, nullptr, nullptr);
  return out;
}

bool IsPhysicalAdapter(const std::u16string& adapterName) {
  HKEY key = nullptr;
  std::u16string path = std::u16string(kAdapterKeyPrefix) + adapterName + u"\\Connection";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  std::u16string pnp = ReadText(key, u"PnPInstanceId");
  std::u16string name = ReadText(key, u"Name");
  RegCloseKey(key);
  return !name.empty() && pnp.size() >= 5 && (pnp.compare(0, 4, u"PCI\\") == 0 || pnp.compare(0, 4, u"USB\\") == 0);
}

int32_t MergeConnectionNames() {
  ComScope com;
  ForEachConnection([](const NETCON_PROPERTIES& p) {
    // Every entry whose description equals the device name takes the connection name; the walk
    // never stops early.
    if (p.Status != NCS_CONNECTED || !p.pszwDeviceName) return true;
    const std::u16string device(p.pszwDeviceName);
    for (AdapterEntry& entry : adapterList)
      if (entry.description == device) entry.connectionName = p.pszwName ? p.pszwName : u"";
    return true;
  });
  return 0;
}

float GetOsVersion() {
  using VersionCall = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  // The result is major plus minor over ten, e.g. 6.1 for major 6 and minor 1; 0 when ntdll or the
  // export is missing.
  HMODULE ntdll = LoadLibraryA("ntdll.dll");
  if (!ntdll) return 0;
  auto call = reinterpret_cast<VersionCall>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"));
  DWORD major = 0, minor = 0, build = 0;
  if (call) call(&major, &minor, &build);
  FreeLibrary(ntdll);
  return float(major) + float(minor) / 10.0f;
}

std::vector<uint8_t> ReadAdapterInfo() {
  // First try with room for one entry; ERROR_BUFFER_OVERFLOW reports the size needed, and the
  // second call uses exactly that.
  std::vector<uint8_t> buffer(sizeof(IP_ADAPTER_INFO));
  ULONG size = ULONG(buffer.size());
  DWORD rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size, 0);
    rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  }
  // Any other failure, including no adapters at all (ERROR_NO_DATA), throws instead of giving an
  // empty list.
  if (rc != ERROR_SUCCESS) throw Exception("GetAdaptersInfo FAIL!");
  return buffer;
}

void ForEachQualifyingAdapter(const std::function<bool(const IP_ADAPTER_INFO& adapter)>& visit) {
  std::vector<uint8_t> buffer = ReadAdapterInfo();
  for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
    // Keeps Wi-Fi or Ethernet adapters whose first address and first gateway are non-zero and
    // whose registry entry says PCI or USB; visit answering false ends the walk.
    if (a->Type != IF_TYPE_IEEE80211 && a->Type != MIB_IF_TYPE_ETHERNET) continue;
    if (AddressValue(a->IpAddressList.IpAddress.String) == 0) continue;
    if (AddressValue(a->GatewayList.IpAddress.String) == 0) continue;
    if (!IsPhysicalAdapter(Utf8ToUtf16(a->AdapterName))) continue;
    if (!visit(*a)) return;
  }
}
