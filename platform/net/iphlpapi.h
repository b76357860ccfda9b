// IP Helper's adapter list (GetAdaptersInfo) over the kernel's view of the network:
// /sys/class/net for the adapters, getifaddrs for their IPv4 addresses and
// /proc/net/route for their gateways.
//
// Adapters come in the system's order (interface index); the loopback interface is not
// one, as on Windows. AdapterName is the interface name (the key of its registry entry,
// winreg.h); Description is the interface's alias when it has one, else its name.
#pragma once

#include "win32/windows.h"

#include <ctime>

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8

#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define MIB_IF_TYPE_PPP 23
#define MIB_IF_TYPE_LOOPBACK 24
#define IF_TYPE_IEEE80211 71

#define ERROR_BUFFER_OVERFLOW 111u
#define ERROR_NO_DATA 232u

struct IP_ADDRESS_STRING {
  char String[4 * 4];
};
typedef IP_ADDRESS_STRING IP_MASK_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
typedef IP_ADDR_STRING* PIP_ADDR_STRING;

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;  // "0.0.0.0" when the adapter has no IPv4 address
  IP_ADDR_STRING GatewayList;    // "0.0.0.0" when it has no default gateway
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
};
typedef IP_ADAPTER_INFO* PIP_ADAPTER_INFO;
// One record is 704 bytes, as on Windows x64: callers size their first buffer by it.
static_assert(sizeof(IP_ADAPTER_INFO) == 704);
typedef ULONG* PULONG;

// Fills the buffer with the linked adapter records (and the extra address entries
// they point to). ERROR_BUFFER_OVERFLOW with *pOutBufLen set to the size needed when
// the buffer is null or too small; ERROR_NO_DATA when there is no adapter;
// ERROR_INVALID_PARAMETER when pOutBufLen is null. Any thread.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen);
