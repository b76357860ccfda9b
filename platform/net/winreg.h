// The read-only part of the registry that the system reads: the network adapters'
// connection keys under HKEY_LOCAL_MACHINE,
//   SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\<adapter>\Connection
// with the text values "Name" (the connection name: the interface name) and
// "PnPInstanceId" ("PCI\VEN_xxxx&DEV_xxxx\<slot>" or "USB\VID_xxxx&PID_xxxx\<port>" for
// a PCI or USB device; "ROOT\NET\<name>" for a virtual one; "<BUS>\<device>" for other
// buses). Key paths and value names are matched without regard to case, as Windows
// does. Every other key is absent. Any thread.
#pragma once

#include "win32/windows.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;

#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define REG_SZ 1u
#define ERROR_MORE_DATA 234u

// ERROR_FILE_NOT_FOUND for a missing key; ERROR_ACCESS_DENIED when write access is asked.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Text values come with their terminating zero; *lpcbData is in bytes. ERROR_MORE_DATA
// (with the size needed) when the buffer is too small; ERROR_FILE_NOT_FOUND for a
// missing value.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegCloseKey(HKEY hKey);
