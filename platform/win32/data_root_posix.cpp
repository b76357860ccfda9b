// The data root: the one place that decides where the programs' data folders stand on
// this platform. Everything here is async-signal-safe, because the crash handler asks too.
#include <sys/stat.h>

#include <cstdlib>

#include "win32/windows.h"

namespace {

// Appends text at length; counts on past the end of the buffer but writes only what fits
// before its last byte, which is kept for the zero.
void Add(char* buffer, size_t size, size_t& length, const char* text) {
  for (; *text; ++text, ++length)
    if (length + 1 < size) buffer[length] = *text;
}

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and every missing level above it; failures are left to the caller's own
// file operations to meet.
void MakeLevels(char* path, size_t length) {
  if (IsFolder(path)) return;
  for (size_t i = 1; i < length; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    mkdir(path, 0755);
    path[i] = '/';
  }
  mkdir(path, 0755);
}

}  // namespace

size_t win32::DataRoot(const char* programData, char* buffer, size_t size) {
  if (!buffer) size = 0;
  size_t length = 0;
  const bool given = programData && *programData;
  if (given) {
    Add(buffer, size, length, programData);
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    Add(buffer, size, length, xdg);
  } else {
    const char* home = std::getenv("HOME");
    Add(buffer, size, length, home && *home ? home : ".");
    Add(buffer, size, length, "/.local/share");
  }
  if (length >= size) {
    if (size > 0) buffer[0] = '\0';
    return length;
  }
  for (size_t i = 0; i < length; ++i)
    if (buffer[i] == '\\') buffer[i] = '/';
  // A root given with a trailing separator must not double it when a path is joined on.
  while (length > 1 && buffer[length - 1] == '/') --length;
  buffer[length] = '\0';
  if (!given) MakeLevels(buffer, length);
  return length;
}

std::string win32::DataRoot(const char* programData) {
  std::string root(256, '\0');
  size_t length;
  // The environment may change between two calls: ask until the answer fits.
  while ((length = DataRoot(programData, root.data(), root.size())) >= root.size()) root.resize(length + 1);
  root.resize(length);
  return root;
}
