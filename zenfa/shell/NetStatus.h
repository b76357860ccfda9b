// What the projection windows show about the network: the connected SSID, the first
// connected network connection, whether Miracast reception is usable, and the adapters
// the projection code may be based on. UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/iphlpapi.h"

// One qualifying adapter (see ForEachQualifyingAdapter).
struct AdapterEntry {
  std::u16string adapterName;     // the adapter's system name
  std::u16string address;         // its first IPv4 address, dotted
  std::u16string description;     // the adapter's description
  std::u16string connectionName;  // empty until MergeConnectionNames fills it
};

// Every qualifying adapter seen by the projection window, in the system's order. Only
// grows; UI thread.
extern std::vector<AdapterEntry> adapterList;
extern int32_t adapterCount;

// The SSID of the first connected wireless interface, raw bytes and a zero, into a
// buffer of at least 33 bytes (empty when there is none); -1 when the WLAN service
// cannot be opened, else 0.
int32_t GetWifiSsid(char* buffer);
// The name of the first connected LAN-type network connection into a 1024-byte buffer
// (empty when there is none); -1 when the connection manager cannot be created, else 0.
int32_t GetConnectionNames(char* buffer);
// 0 when Miracast reception is usable, 1 when it is not.
int32_t GetMiracastState();
// UTF-8 through UTF-16 to the ANSI code page.
std::string Utf8ToAnsi(const std::string& text);
// The registry rule: the adapter's connection key has a non-empty "Name" and a
// "PnPInstanceId" of at least 5 characters beginning with "PCI\" or "USB\" (exact case).
bool IsPhysicalAdapter(const std::u16string& adapterName);
// Fills connectionName of every entry of adapterList whose description is the device
// name of a connected connection. Always 0.
int32_t MergeConnectionNames();
// Major version plus minor version / 10.
float GetOsVersion();

// The adapter list of the system, in one buffer (GetAdaptersInfo with the one-record
// first try). Raises Exception "GetAdaptersInfo FAIL!" when it cannot be read.
std::vector<uint8_t> ReadAdapterInfo();
// An Ethernet or wireless adapter whose first IPv4 address and first gateway are not 0
// and that IsPhysicalAdapter accepts. Calls visit for each, in order, until it answers
// false. Raises as ReadAdapterInfo.
void ForEachQualifyingAdapter(const std::function<bool(const IP_ADAPTER_INFO& adapter)>& visit);
