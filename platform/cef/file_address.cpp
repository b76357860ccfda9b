#include "cef/file_address.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace cefpath {
namespace {

// The pieces of a path between its "/", in order.
void Split(const std::string& path, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

// The link's target, or nullopt when it is no link.
std::optional<std::string> LinkTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(4096, '\0');
  ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n < 0 || size_t(n) >= target.size()) return std::nullopt;
  target.resize(size_t(n));
  return target;
}

}  // namespace

std::optional<std::string> FilePathOf(const std::string& uri) {
  GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return std::nullopt;
  std::optional<std::string> path;
  const char* host = g_uri_get_host(u);
  const char* p = g_uri_get_path(u);
  if (g_strcmp0(g_uri_get_scheme(u), "file") == 0 && (!host || !*host || g_ascii_strcasecmp(host, "localhost") == 0) &&
      p && *p == '/')
    path = p;
  g_uri_unref(u);
  return path;
}

std::optional<std::string> Resolve(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // What is left to walk, last piece first; a link's target joins it in its place.
  std::vector<std::string> pending;
  Split(path, pending);
  std::reverse(pending.begin(), pending.end());
  std::string resolved;  // no link in it; "" is the root
  int links = 0;
  while (!pending.empty()) {
    const std::string piece = std::move(pending.back());
    pending.pop_back();
    if (piece == ".") continue;
    if (piece == "..") {
      // The resolved part holds no link, so its parent is the real one.
      resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string next = resolved + "/" + piece;
    if (auto target = LinkTarget(next)) {
      if (++links > 40) return std::nullopt;  // as the kernel gives up on a loop
      std::vector<std::string> pieces;
      Split(*target, pieces);
      pending.insert(pending.end(), pieces.rbegin(), pieces.rend());
      if (!target->empty() && (*target)[0] == '/') resolved.clear();
      continue;
    }
    resolved = next;
  }
  return resolved.empty() ? std::string("/") : resolved;
}

bool FileInFolders(const std::string& uri, const std::vector<std::string>& folders, bool mustExist) {
  const std::optional<std::string> path = FilePathOf(uri);
  if (!path) return false;
  const std::optional<std::string> file = Resolve(*path);
  if (!file) return false;
  struct stat st;
  if (mustExist && stat(file->c_str(), &st) != 0) return false;
  for (const std::string& f : folders) {
    std::optional<std::string> folder = f.empty() ? std::nullopt : Resolve(f);
    if (!folder) continue;
    if (folder->back() != '/') *folder += '/';
    if (file->compare(0, folder->size(), *folder) == 0) return true;
  }
  return false;
}

}  // namespace cefpath
