// The WLAN client API over the interface scan and the kernel's wireless extensions.
#include "net/net_internal.h"
#include "net/wlanapi.h"

#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

namespace {

// Carries no state. Each client handle is only a distinct heap address, valid while it is in
// g_clients.
struct WlanClient {
  int unused;
};
std::mutex g_clientsMutex;
std::set<WlanClient*> g_clients;

// Every entry point except WlanOpenHandle checks its handle here, under g_clientsMutex, before
// use.
bool IsClient(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_clientsMutex);
  return g_clients.count(static_cast<WlanClient*>(h)) != 0;
}

// An interface's GUID carries its index; the rest marks it as one of ours.
GUID InterfaceGuid(int index) {
  // Data4 stays zero and Data1 holds the interface index. WlanQueryInterface matches a GUID by
  // recomputing it for each scanned interface, so an index reused by another interface yields the
  // same GUID.
  GUID g{};
  g.Data1 = DWORD(index);
  g.Data2 = 0x4C55;
  g.Data3 = 0x4E57;
  return g;
}

// Writes at most size - 1 UTF-16 units and always terminates, so size must be at least 1. With
// size 256, a 300-unit text keeps its first 255 units.
void CopyWide(WCHAR* out, size_t size, const std::string& text) {
  std::u16string w = Utf8ToUtf16(text);
  size_t n = std::min(w.size(), size - 1);
  std::memcpy(out, w.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

// The link must be both up and carrying; either one alone reports disconnected.
bool Connected(const net_internal::Interface& i) { return i.up && i.carrier; }

}  // namespace

namespace net_internal {

bool ReadSsid(const std::string& name, std::string* ssid) {
  // When a source is set, it answers instead of the kernel.
  if (auto source = CurrentSsidSource()) return source(name, ssid);
  // Any socket serves as the handle for the wireless-extensions ioctl.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // One zeroed byte more than the largest ESSID.
  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  iwreq request{};
  // request is zeroed, so copying at most IFNAMSIZ - 1 bytes leaves the name terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.u.essid.pointer = essid;
  request.u.essid.length = sizeof essid;
  bool ok = ::ioctl(s, SIOCGIWESSID, &request) == 0;
  ::close(s);
  // A zero length means no network is associated, which counts as having no SSID.
  if (!ok || request.u.essid.length == 0) return false;
  // The kernel's length is clamped to IW_ESSID_MAX_SIZE before the copy.
  ssid->assign(essid, std::min<size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE));
  return true;
}

}  // namespace net_internal

DWORD WlanOpenHandle(DWORD dwClientVersion, LPVOID, DWORD* pdwNegotiatedVersion, HANDLE* phClientHandle) {
  // Versions outside 1..2 are rejected; both negotiate to 2.
  if (phClientHandle == nullptr || pdwNegotiatedVersion == nullptr || dwClientVersion < 1 || dwClientVersion > 2)
    return ERROR_INVALID_PARAMETER;
  // nothrow turns an allocation failure into ERROR_NOT_ENOUGH_MEMORY instead of an exception.
  auto* client = new (std::nothrow) WlanClient{0};
  if (!client) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard<std::mutex> lock(g_clientsMutex);
  g_clients.insert(client);
  *pdwNegotiatedVersion = 2;
  *phClientHandle = client;
  return ERROR_SUCCESS;
}

DWORD WlanCloseHandle(HANDLE hClientHandle, LPVOID) {
  std::lock_guard<std::mutex> lock(g_clientsMutex);
  auto* client = static_cast<WlanClient*>(hClientHandle);
  // Unknown or already closed handles fail without a double delete.
  if (g_clients.erase(client) == 0) return ERROR_INVALID_HANDLE;
  delete client;
  return ERROR_SUCCESS;
}

DWORD WlanEnumInterfaces(HANDLE hClientHandle, LPVOID, PWLAN_INTERFACE_INFO_LIST* ppInterfaceList) {
  if (ppInterfaceList == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsClient(hClientHandle)) return ERROR_INVALID_HANDLE;
  std::vector<net_internal::Interface> wireless;
  // The elements of the scan's temporary list may be moved from; only wireless ones are kept, in
  // scan order.
  for (auto& i : net_internal::ScanInterfaces())
    if (i.wireless) wireless.push_back(std::move(i));
  // The struct already declares one entry, so at least one entry is allocated even when there is
  // no wireless interface. For example, three interfaces need the header offset plus three
  // entries.
  size_t bytes = offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) +
                 std::max<size_t>(1, wireless.size()) * sizeof(WLAN_INTERFACE_INFO);
  // calloc zeroes dwIndex and every field left unset, and it pairs with std::free in
  // WlanFreeMemory, which the caller must use.
  auto* list = static_cast<WLAN_INTERFACE_INFO_LIST*>(std::calloc(1, bytes));
  if (!list) return ERROR_NOT_ENOUGH_MEMORY;
  list->dwNumberOfItems = DWORD(wireless.size());
  for (size_t n = 0; n < wireless.size(); ++n) {
    WLAN_INTERFACE_INFO& info = list->InterfaceInfo[n];
    info.InterfaceGuid = InterfaceGuid(wireless[n].index);
    CopyWide(info.strInterfaceDescription, WLAN_MAX_NAME_LENGTH, wireless[n].description);
    info.isState = Connected(wireless[n]) ? wlan_interface_state_connected : wlan_interface_state_disconnected;
  }
  *ppInterfaceList = list;
  return ERROR_SUCCESS;
}

DWORD WlanQueryInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode, LPVOID,
                         DWORD* pdwDataSize, LPVOID* ppData, WLAN_OPCODE_VALUE_TYPE* pWlanOpcodeValueType) {
  if (pInterfaceGuid == nullptr || pdwDataSize == nullptr || ppData == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsClient(hClientHandle)) return ERROR_INVALID_HANDLE;
  // Every other opcode is refused before any scan, including the declared interface_state and
  // autoconf ones.
  if (OpCode != wlan_intf_opcode_current_connection) return 50;  // ERROR_NOT_SUPPORTED
  for (const auto& i : net_internal::ScanInterfaces()) {
    // A non-wireless interface with the same index never matches.
    if (!i.wireless || !(InterfaceGuid(i.index) == *pInterfaceGuid)) continue;
    std::string ssid;
    // An interface that is found but not connected, or connected with no readable SSID, gives
    // ERROR_INVALID_STATE rather than ERROR_NOT_FOUND.
    if (!Connected(i) || !net_internal::ReadSsid(i.name, &ssid)) return ERROR_INVALID_STATE;
    // calloc leaves the BSSID and the security attributes zero.
    auto* attributes = static_cast<WLAN_CONNECTION_ATTRIBUTES*>(std::calloc(1, sizeof(WLAN_CONNECTION_ATTRIBUTES)));
    if (!attributes) return ERROR_NOT_ENOUGH_MEMORY;
    attributes->isState = wlan_interface_state_connected;
    attributes->wlanConnectionMode = wlan_connection_mode_profile;
    // The profile name is the SSID itself.
    CopyWide(attributes->strProfileName, WLAN_MAX_NAME_LENGTH, ssid);
    DOT11_SSID& s = attributes->wlanAssociationAttributes.dot11Ssid;
    // Clamped to the 32-byte field.
    s.uSSIDLength = ULONG(std::min<size_t>(ssid.size(), DOT11_SSID_MAX_LENGTH));
    std::memcpy(s.ucSSID, ssid.data(), s.uSSIDLength);
    attributes->wlanAssociationAttributes.dot11BssType = dot11_BSS_type_infrastructure;
    *pdwDataSize = sizeof(WLAN_CONNECTION_ATTRIBUTES);
    *ppData = attributes;
    // The value-type pointer is optional.
    if (pWlanOpcodeValueType) *pWlanOpcodeValueType = wlan_opcode_value_type_query_only;
    return ERROR_SUCCESS;
  }
  // No wireless interface in the current scan carries this GUID.
  return ERROR_NOT_FOUND;
}

// Frees both interface lists and connection attributes; a null pointer does nothing.
void WlanFreeMemory(LPVOID pMemory) { std::free(pMemory); }
