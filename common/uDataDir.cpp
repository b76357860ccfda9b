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

// WyxTeam takes PROGRAMDATA whenever it is set and not empty, however long.
std::string DataRoot() { return win32::DataRoot(Env("PROGRAMDATA").c_str()); }

}  // namespace

std::string GetDataDir(const std::string& RelPath) {
  std::string result = DataRoot();
  // A given root is made too when it is missing.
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
