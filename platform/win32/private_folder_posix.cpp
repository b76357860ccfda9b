// Folders of one user: the cache folder and folders in it that no other user may make
// first or enter, what the per-user folders of Windows (the temp folder) are there.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "win32/windows.h"

namespace {

// The level exists after the call (made now for this user only, or there before).
bool MakeLevel(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A folder itself (not a link to one), this user's, and closed to group and others.
bool IsPrivate(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

std::string win32::CacheRoot() {
  std::string root;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    root = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    root = std::string(home) + "/.cache";
  } else {
    return {};
  }
  for (char& c : root)
    if (c == '\\') c = '/';
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The root is the user's own setting: its levels are made, not judged.
  for (size_t i = 1; i <= root.size(); ++i)
    if (i == root.size() || root[i] == '/') mkdir(root.substr(0, i).c_str(), 0700);
  return root;
}

win32::PrivateFolder win32::MakePrivateFolder(const std::string& Base, const std::string& Relative,
                                              std::string* Level) {
  std::string path = Base;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t start = 0;
  while (start <= Relative.size()) {
    size_t end = Relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = Relative.size();
    const std::string piece = Relative.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    path += "/" + piece;
    if (Level) *Level = path;
    // ".." would leave the levels being judged.
    if (piece == "..") return PrivateFolder::kNotPrivate;
    if (!MakeLevel(path)) return PrivateFolder::kCannotMake;
    if (!IsPrivate(path)) return PrivateFolder::kNotPrivate;
  }
  if (Level) Level->clear();
  return PrivateFolder::kReady;
}
