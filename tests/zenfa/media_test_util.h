// Helpers of the media tests: fixture folders in the build tree, running the real tools
// that make and check fixtures (ffmpeg, ffprobe, gst-launch-1.0), and Annex-B splitting.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace media_test {

using Bytes = std::vector<uint8_t>;

// A fresh folder for one test's fixtures, under the build folder (never committed).
inline std::string FixtureDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(LUMORA_BINARY_DIR) / "fixtures" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Runs a shell command; its exit status, or -1.
inline int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs a command and gives its standard output.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A process's peak resident memory in MiB (its VmHWM; "self" for this one), -1 when
// unreadable; ResetPeakMemory starts a new peak at what it holds now.
inline long PeakMemoryMb(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  return -1;
}
inline void ResetPeakMemory(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// NAL units of an Annex-B stream, without start codes and without trailing zero bytes.
inline std::vector<Bytes> SplitAnnexB(const Bytes& s) {
  std::vector<Bytes> out;
  size_t i = 0, start = SIZE_MAX;
  auto close = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && s[end - 1] == 0) --end;
    if (end > start) out.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
  };
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close(s.size());
  return out;
}

// Packets of an RTP-over-stream file (RFC 4571: a 16-bit length before each packet), as
// rtpstreampay writes them.
inline std::vector<Bytes> ReadRtpStream(const std::string& path) {
  Bytes f = ReadFile(path);
  std::vector<Bytes> out;
  size_t pos = 0;
  while (f.size() - pos >= 2) {
    size_t len = static_cast<size_t>(f[pos] << 8 | f[pos + 1]);
    pos += 2;
    if (len > f.size() - pos) break;
    out.emplace_back(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + len));
    pos += len;
  }
  return out;
}

}  // namespace media_test
