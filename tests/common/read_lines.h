// Reading a pipe line by line in a test's reader thread.
#pragma once

#include <unistd.h>

#include <string>

// Reads fd until its end or a failed read, handing each line (without its line end) to
// onLine as it completes; a last line without a line end is dropped.
template <class OnLine>
void ReadLines(int fd, OnLine&& onLine) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      onLine(line);
    }
  }
}
