#include "zenfa/datadir/DataDir.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "win32/windows.h"

namespace {

namespace fs = std::filesystem;

constexpr char kZenfaDir[] = "Lumora\\Zenfa";

// Relative paths whose levels this process has created (or tried to). Only grows.
std::mutex creationMutex;
std::set<std::string> creationCache;

std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

const char* ZenfaProgramData(char (&buffer)[MAX_PATH]) {
  const DWORD n = GetEnvironmentVariableA("PROGRAMDATA", buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? buffer : nullptr;  // unset, empty, or 260 characters and more: none
}

std::string MakeDataDir(const std::string& relativePath) {
  char programData[MAX_PATH];
  const std::string base = win32::DataRoot(ZenfaProgramData(programData));
  bool first;
  {
    std::lock_guard<std::mutex> lock(creationMutex);
    // Recorded before the folders are made: a creation that fails is not tried again.
    first = creationCache.insert(relativePath).second;
  }
  if (first) {
    std::error_code ec;
    std::string path = base;
    const std::string rel = Slashes(relativePath);
    for (size_t i = 0; i <= rel.size();) {
      size_t j = std::min(rel.find('/', i), rel.size());
      if (j > i) {
        path.push_back('/');
        path.append(rel, i, j - i);
        fs::create_directory(path, ec);  // an existing folder or a failure is passed over
      }
      i = j + 1;
    }
  }
  return base + "/" + Slashes(relativePath);
}

void MakeDataDir(const char* relativePath, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::string path = MakeDataDir(relativePath ? relativePath : "");
  const size_t n = std::min(path.size(), size - 1);
  std::memcpy(buffer, path.data(), n);
  std::memset(buffer + n, 0, size - n);  // the rest, and always the last byte, zero
}

std::string GetLogPath(const std::string& fileName) { return MakeDataDir(kZenfaDir) + "/" + fileName; }

void DeleteOldLogs() {
  const std::string dir = MakeDataDir(kZenfaDir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4) continue;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::error_code typeError;
    if (ext != ".log" || it->symlink_status(typeError).type() == fs::file_type::directory) continue;
    std::error_code removeError;
    fs::remove(it->path(), removeError);
  }
  std::error_code removeError;
  fs::remove(dir + "/eld_dump.bin", removeError);
}
