// File names this process holds as in use before the files exist (win32::HoldFileName).
#include "win32/posix_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A name in its folder: the folder by its identity, so that every spelling of a path
// (doubled or trailing separators, "." levels, a link to the folder) meets it.
struct FileName {
  dev_t device = 0;
  ino_t folder = 0;
  std::string leaf;
  bool operator==(const FileName&) const = default;
};

struct Hold {
  uint64_t id;
  FileName name;
};

bool NameOf(const std::string& path, FileName& name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  name.leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  struct stat st;
  if (name.leaf.empty() || stat(folder.c_str(), &st) != 0) return false;
  name.device = st.st_dev;
  name.folder = st.st_ino;
  return true;
}

std::mutex heldLock;
std::vector<Hold> held;
uint64_t lastHold = 0;  // under heldLock
std::atomic<size_t> heldCount{0};  // so that a delete with nothing held takes no lock

}  // namespace

namespace win32 {

uint64_t HoldFileName(const std::string& path) {
  FileName name;
  if (!NameOf(path, name)) return 0;
  std::lock_guard<std::mutex> hold(heldLock);
  held.push_back({++lastHold, std::move(name)});
  heldCount = held.size();
  return lastHold;
}

void ReleaseFileName(uint64_t hold) {
  std::lock_guard<std::mutex> lock(heldLock);
  std::erase_if(held, [&](const Hold& h) { return h.id == hold; });
  heldCount = held.size();
}

}  // namespace win32

namespace win32_posix {

bool FileNameHeld(const char* path) {
  if (heldCount == 0) return false;
  FileName name;
  if (!NameOf(path, name)) return false;
  std::lock_guard<std::mutex> hold(heldLock);
  return std::any_of(held.begin(), held.end(), [&](const Hold& h) { return h.name == name; });
}

}  // namespace win32_posix
