// The adapters' connection keys of the registry, answered from the interface scan.
#include "net/net_internal.h"
#include "net/winreg.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Lower-case form of the key path up to and including the backslash before the adapter name. Open
// compares the lowered request against it, so its letters must stay lower case.
const char kConnectionsKey[] = "system\\currentcontrolset\\control\\network\\{4d36e972-e325-11ce-bfc1-08002be10318}\\";
// Lower-case tail after the adapter name. Together with kConnectionsKey it frames the only key
// shape that Open accepts.
const char kConnectionSuffix[] = "\\connection";

// State behind one open handle: copies of the adapter's two values, taken when the key was opened.
// Queries therefore never rescan, and the handle stays usable after the scan's list is gone.
struct OpenKey {
  std::string name;           // "Name"
  std::string pnpInstanceId;  // "PnPInstanceId"
};

// Guards g_keys; every lookup, insert and erase of a handle takes it.
std::mutex g_keysMutex;
std::set<OpenKey*> g_keys;  // handles given out and not yet closed

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A handle is valid only while its pointer is in g_keys, so an HKEY is checked here before it is
// ever dereferenced; HKEY_LOCAL_MACHINE and closed handles both fail.
bool IsOpenKey(HKEY key) {
  std::lock_guard<std::mutex> lock(g_keysMutex);
  return g_keys.count(reinterpret_cast<OpenKey*>(key)) != 0;
}

LONG Open(HKEY root, const char* subKey, REGSAM sam, PHKEY result) {
  if (result == nullptr || subKey == nullptr) return LONG(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  // Under an open key the path already ends at Connection, so no sub-key exists there; any other
  // root is not a handle at all.
  if (root != HKEY_LOCAL_MACHINE) return LONG(IsOpenKey(root) ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_HANDLE);
  // Only the write bits are refused: KEY_READ (0x20019) and KEY_QUERY_VALUE pass, KEY_WRITE
  // (0x20006) does not.
  if (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) return LONG(ERROR_ACCESS_DENIED);
  std::string path = subKey;
  // Forward slashes are accepted as separators.
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string lower = Lower(path);
  // sizeof counts the terminating zero, hence the minus one.
  size_t prefix = sizeof kConnectionsKey - 1, suffix = sizeof kConnectionSuffix - 1;
  // The strict <= rejects an empty adapter name, such as a path that is only prefix plus suffix.
  if (lower.size() <= prefix + suffix || lower.compare(0, prefix, kConnectionsKey) != 0 ||
      lower.compare(lower.size() - suffix, suffix, kConnectionSuffix) != 0)
    return LONG(ERROR_FILE_NOT_FOUND);
  // Cut from the unlowered path so that an exact-case match can win below; for example,
  // ...\Eth0\Connection gives Eth0.
  std::string adapter = path.substr(prefix, path.size() - prefix - suffix);
  // A backslash means a deeper path such as <a>\<b>\Connection, which has no key.
  if (adapter.find('\\') != std::string::npos) return LONG(ERROR_FILE_NOT_FOUND);
  // Key names ignore case; an exact match wins over one that differs only in case.
  const net_internal::Interface* found = nullptr;
  auto list = net_internal::ScanInterfaces();
  for (const auto& i : list) {
    if (i.name == adapter) {
      found = &i;
      break;
    }
    // Only the first case-insensitive match is kept, and the loop goes on in case a later
    // interface matches exactly.
    if (!found && Lower(i.name) == Lower(adapter)) found = &i;
  }
  if (!found) return LONG(ERROR_FILE_NOT_FOUND);
  // found points into list, which dies with this function, so the strings are copied into the
  // handle.
  auto* key = new OpenKey{found->name, found->pnpInstanceId};
  std::lock_guard<std::mutex> lock(g_keysMutex);
  g_keys.insert(key);
  *result = reinterpret_cast<HKEY>(key);
  return LONG(ERROR_SUCCESS);
}

// The value's text, or false when the key has no such value.
bool ValueText(HKEY key, const std::string& valueName, std::string* text) {
  // Held while the handle's strings are read; the caller must already have checked the handle with
  // IsOpenKey.
  std::lock_guard<std::mutex> lock(g_keysMutex);
  auto* k = reinterpret_cast<OpenKey*>(key);
  std::string v = Lower(valueName);
  // A null or empty value name lowers to an empty string and matches neither value, so it reads as
  // absent.
  if (v == "name") *text = k->name;
  else if (v == "pnpinstanceid") *text = k->pnpInstanceId;
  else return false;
  return true;
}

LONG Deliver(const void* bytes, DWORD size, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  // The type is written on every path past this check, including ERROR_MORE_DATA.
  if (data != nullptr && cbData == nullptr) return LONG(ERROR_INVALID_PARAMETER);
  if (type) *type = REG_SZ;
  // No size pointer means only the type was asked for.
  if (cbData == nullptr) return LONG(ERROR_SUCCESS);
  // No buffer means a size query: *cbData gets the full size, terminator included.
  if (data == nullptr) {
    *cbData = size;
    return LONG(ERROR_SUCCESS);
  }
  // Too small: nothing is copied and *cbData reports the size needed, such as 5 bytes for narrow
  // eth0, so the caller can retry.
  if (*cbData < size) {
    *cbData = size;
    return LONG(ERROR_MORE_DATA);
  }
  std::memcpy(data, bytes, size);
  *cbData = size;
  return LONG(ERROR_SUCCESS);
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return Open(hKey, lpSubKey, samDesired, phkResult);
}

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (lpSubKey == nullptr) return LONG(ERROR_INVALID_PARAMETER);
  return Open(hKey, Utf16ToUtf8(lpSubKey).c_str(), samDesired, phkResult);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!IsOpenKey(hKey)) return LONG(ERROR_INVALID_HANDLE);
  std::string text;
  if (!ValueText(hKey, lpValueName ? lpValueName : "", &text)) return LONG(ERROR_FILE_NOT_FOUND);
  // The size counts the terminating zero: eth0 gives 5.
  return Deliver(text.c_str(), DWORD(text.size() + 1), lpType, lpData, lpcbData);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!IsOpenKey(hKey)) return LONG(ERROR_INVALID_HANDLE);
  std::string text;
  if (!ValueText(hKey, lpValueName ? Utf16ToUtf8(lpValueName) : std::string(), &text))
    return LONG(ERROR_FILE_NOT_FOUND);
  std::u16string wide = Utf8ToUtf16(text);
  // Byte count of the UTF-16 text plus its zero unit: eth0 gives (4 + 1) * 2 = 10.
  return Deliver(wide.c_str(), DWORD((wide.size() + 1) * sizeof(WCHAR)), lpType, lpData, lpcbData);
}

LONG RegCloseKey(HKEY hKey) {
  std::lock_guard<std::mutex> lock(g_keysMutex);
  auto* k = reinterpret_cast<OpenKey*>(hKey);
  // erase returns 0 for unknown, already closed and predefined handles, so a second close fails
  // instead of deleting twice.
  if (g_keys.erase(k) == 0) return LONG(ERROR_INVALID_HANDLE);
  delete k;
  return LONG(ERROR_SUCCESS);
}
