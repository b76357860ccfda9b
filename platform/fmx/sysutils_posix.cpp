// File functions and the format settings of the run-time library.
#include "fmx/sysutils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

// Starts with the defaults declared in the header, until the program changes them at start-up.
TFormatSettings FormatSettings;

namespace {
bool IsFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

// Backslashes become slashes first, so "bin\tool.EXE" is checked as "bin/tool.EXE", then as
// "bin/tool", because the suffix compare ignores case.
bool FileExists(const std::string& FileName) {
  std::string path = FileName;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (IsFile(path)) return true;
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe" && IsFile(path.substr(0, path.size() - 4));
}
