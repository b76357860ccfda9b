// What a process of the system holds, as the kernel counts it, for the tests that bound
// what a peer can make it keep.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

// Resident memory of a process in KiB, as the kernel counts it; -1 when it is gone.
inline long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The sanitizer's quarantine keeps freed memory resident (256 MiB of it by default):
// small for the programs started after this, so that resident memory shows what they hold.
// With no quarantine at all, a block freed is used again by the next of its size, as
// without the sanitizer.
struct SmallQuarantine {
  explicit SmallQuarantine(int mb = 16) {
    const char* given = std::getenv("ASAN_OPTIONS");
    const std::string options = given ? given : "";
    const std::string size = "quarantine_size_mb=" + std::to_string(mb);
    if (options.find(size) == std::string::npos)
      setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + size).c_str(), 1);
  }
};
