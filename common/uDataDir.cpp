#include "common/uDataDir.h"

#include <filesystem>
#include <system_error>

#include "win32/windows.h"

namespace {

std::string Env(const char* name) {
  char small[512];
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n == 0) return {};
  if (n < sizeof small) return std::string(small, n);
  std::string big(n, '\0');
  n = GetEnvironmentVariableA(name, big.data(), n);
  big.resize(n < big.size() ? n : 0);
  return big;
}

std::string DataRoot() {
  std::string root = Env("PROGRAMDATA");
  if (!root.empty()) return root;
  root = Env("XDG_DATA_HOME");
  if (!root.empty()) return root;
  std::string home = Env("HOME");
  return (home.empty() ? std::string(".") : home) + "/.local/share";
}

}  // namespace

std::string GetDataDir(const std::string& RelPath) {
  std::string result = DataRoot();
  // A root given with a trailing separator must not double it.
  while (result.size() > 1 && (result.back() == '/' || result.back() == '\\')) result.pop_back();
  // ~/.local/share may not exist yet for a new user.
  std::error_code rootError;
  std::filesystem::create_directories(result, rootError);
  size_t i = 0;
  while (i <= RelPath.size()) {
    size_t j = RelPath.find_first_of("/\\", i);
    if (j == std::string::npos) j = RelPath.size();
    if (j > i) {
      if (result.back() != '/') result += '/';
      result.append(RelPath, i, j - i);
      std::error_code ec;
      std::filesystem::create_directory(result, ec);  // an existing folder or a failure is ignored
    }
    i = j + 1;
  }
  return result;
}
