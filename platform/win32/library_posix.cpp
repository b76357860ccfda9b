// Run-time loading by Windows file name. One table maps the names the system asks for
// to this machine's libraries; layers register built-in modules for what they stand in
// for (the Direct3D device, ntdll's version call), answered without dlopen.
#include "win32/windows.h"
#include "win32/win32_testing.h"
#include "win32/posix_internal.h"

#include <algorithm>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct Module {
  void* dl = nullptr;                          // dlopen handle, or null for a built-in
  win32::BuiltinResolver resolver = nullptr;   // built-in modules only
  int refs = 0;
};

std::mutex tableMutex;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Windows name -> this machine's file name.
std::map<std::string, std::string>& NameTable() {
  static std::map<std::string, std::string> table = {
      {"plist.dll", "libplist-2.0.so.3"},
      {"libplist-2.0.dll", "libplist-2.0.so.3"},
      {"dnssd.dll", "libdns_sd.so.1"},
  };
  return table;
}

std::map<std::string, std::string>& TestMap() {
  static std::map<std::string, std::string> m;
  return m;
}

std::map<std::string, win32::BuiltinResolver>& Builtins() {
  static std::map<std::string, win32::BuiltinResolver> m = {{"ntdll.dll", &win32_posix::NtdllSymbol}};
  return m;
}

// Loaded modules by lower-case Windows name; the HMODULE is the Module's address.
std::map<std::string, std::unique_ptr<Module>>& Loaded() {
  static std::map<std::string, std::unique_ptr<Module>> m;
  return m;
}

std::string BaseName(const std::string& path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

namespace win32 {
void RegisterBuiltinModule(const char* dllName, BuiltinResolver resolver) {
  std::lock_guard<std::mutex> lock(tableMutex);
  Builtins()[Lower(dllName)] = resolver;
}
}  // namespace win32

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string key = Lower(BaseName(fileName));
  std::lock_guard<std::mutex> lock(tableMutex);
  auto& loaded = Loaded();
  if (auto it = loaded.find(key); it != loaded.end()) {
    it->second->refs++;
    return reinterpret_cast<HMODULE>(it->second.get());
  }
  auto mod = std::make_unique<Module>();
  if (auto t = TestMap().find(key); t != TestMap().end()) {
    mod->dl = dlopen(t->second.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else if (auto b = Builtins().find(key); b != Builtins().end()) {
    mod->resolver = b->second;
  } else if (auto n = NameTable().find(key); n != NameTable().end()) {
    mod->dl = dlopen(n->second.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!mod->dl && !mod->resolver) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  mod->refs = 1;
  HMODULE h = reinterpret_cast<HMODULE>(mod.get());
  loaded[key] = std::move(mod);
  return h;
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(Utf16ToUtf8(fileName).c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (!module || !procName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(tableMutex);
  for (auto& [name, mod] : Loaded()) {
    if (reinterpret_cast<HMODULE>(mod.get()) != module) continue;
    void* sym = mod->resolver ? mod->resolver(procName) : dlsym(mod->dl, procName);
    if (!sym) SetLastError(ERROR_PROC_NOT_FOUND);
    return sym;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto& loaded = Loaded();
  for (auto it = loaded.begin(); it != loaded.end(); ++it) {
    if (reinterpret_cast<HMODULE>(it->second.get()) != module) continue;
    if (--it->second->refs == 0) {
      if (it->second->dl) dlclose(it->second->dl);
      loaded.erase(it);
    }
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL SetDllDirectoryW(LPCWSTR) {
  // The dynamic loader's search path is fixed at start-up on this platform; the
  // libraries the system loads later are found by the name table above.
  return TRUE;
}

namespace win32_testing {
void MapLibrary(const std::string& dllName, const std::string& path) {
  std::lock_guard<std::mutex> lock(tableMutex);
  if (path.empty()) TestMap().erase(Lower(dllName));
  else TestMap()[Lower(dllName)] = path;
}
}  // namespace win32_testing
