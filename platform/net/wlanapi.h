// The WLAN client API: wireless interfaces (those with a "wireless" or "phy80211" entry
// in /sys/class/net) and the SSID of a connected one, read from the kernel's wireless
// extensions. A machine without wireless hardware enumerates no interface.
#pragma once

#include "net/guiddef.h"

typedef unsigned char UCHAR;

#define WLAN_MAX_NAME_LENGTH 256
#define DOT11_SSID_MAX_LENGTH 32
#define ERROR_NOT_FOUND 1168u
#define ERROR_INVALID_STATE 5023u

enum WLAN_INTERFACE_STATE {
  wlan_interface_state_not_ready = 0,
  wlan_interface_state_connected = 1,
  wlan_interface_state_ad_hoc_network_formed = 2,
  wlan_interface_state_disconnecting = 3,
  wlan_interface_state_disconnected = 4,
  wlan_interface_state_associating = 5,
  wlan_interface_state_discovering = 6,
  wlan_interface_state_authenticating = 7,
};

enum WLAN_INTF_OPCODE {
  wlan_intf_opcode_autoconf_enabled = 1,
  wlan_intf_opcode_interface_state = 6,
  wlan_intf_opcode_current_connection = 7,
};

enum WLAN_OPCODE_VALUE_TYPE { wlan_opcode_value_type_query_only = 0 };
enum WLAN_CONNECTION_MODE { wlan_connection_mode_profile = 0, wlan_connection_mode_discovery_secure = 2 };
enum DOT11_BSS_TYPE { dot11_BSS_type_infrastructure = 1 };

struct WLAN_INTERFACE_INFO {
  GUID InterfaceGuid;
  WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
  WLAN_INTERFACE_STATE isState;
};

struct WLAN_INTERFACE_INFO_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  WLAN_INTERFACE_INFO InterfaceInfo[1];  // dwNumberOfItems entries
};
typedef WLAN_INTERFACE_INFO_LIST* PWLAN_INTERFACE_INFO_LIST;

struct DOT11_SSID {
  ULONG uSSIDLength;
  UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
};

struct WLAN_ASSOCIATION_ATTRIBUTES {
  DOT11_SSID dot11Ssid;
  DOT11_BSS_TYPE dot11BssType;
  BYTE dot11Bssid[6];
};

struct WLAN_SECURITY_ATTRIBUTES {
  BOOL bSecurityEnabled;
  BOOL bOneXEnabled;
};

struct WLAN_CONNECTION_ATTRIBUTES {
  WLAN_INTERFACE_STATE isState;
  WLAN_CONNECTION_MODE wlanConnectionMode;
  WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];
  WLAN_ASSOCIATION_ATTRIBUTES wlanAssociationAttributes;
  WLAN_SECURITY_ATTRIBUTES wlanSecurityAttributes;
};
typedef WLAN_CONNECTION_ATTRIBUTES* PWLAN_CONNECTION_ATTRIBUTES;

// Client versions 1 and 2; the negotiated version is 2.
DWORD WlanOpenHandle(DWORD dwClientVersion, LPVOID pReserved, DWORD* pdwNegotiatedVersion, HANDLE* phClientHandle);
DWORD WlanCloseHandle(HANDLE hClientHandle, LPVOID pReserved);
// The list is freed with WlanFreeMemory.
DWORD WlanEnumInterfaces(HANDLE hClientHandle, LPVOID pReserved, PWLAN_INTERFACE_INFO_LIST* ppInterfaceList);
// Only wlan_intf_opcode_current_connection: ERROR_INVALID_STATE when the interface is not
// connected or its SSID cannot be read; ERROR_NOT_FOUND when it is gone. The data is
// freed with WlanFreeMemory.
DWORD WlanQueryInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode, LPVOID pReserved,
                         DWORD* pdwDataSize, LPVOID* ppData, WLAN_OPCODE_VALUE_TYPE* pWlanOpcodeValueType);
void WlanFreeMemory(LPVOID pMemory);
