// The test X server's screen as a user changes it: its size set with xrandr (as when the
// resolution is changed or a projector is plugged in), and its root window painted in
// two colours side by side, so a picture of it shows where its columns went. The server
// is an Xvfb of the test's own (private_xvfb.h), started with -noreset: it keeps the
// modes added to its output while no client is connected. Its largest size is the one
// it started with.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/run_command.h"

namespace screen_size {

// The size the server reports for its screen; false when it cannot be read.
inline bool Current(int* width, int* height) {
  // "Screen 0: minimum 1 x 1, current 1920 x 1080, maximum 1920 x 1080"
  const std::string out = RunCommand("xrandr --current 2>/dev/null");
  const size_t at = out.find("current ");
  return at != std::string::npos && std::sscanf(out.c_str() + at, "current %d x %d", width, height) == 2;
}

// Sets the screen to width x height through a mode of that size on the server's output,
// added the first time; true once the server reports that size.
inline bool Set(int width, int height) {
  std::string out = RunCommand("xrandr --current | awk '/ connected/ {print $1; exit}'");
  out = out.substr(0, out.find('\n'));
  if (out.empty()) return false;
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
  const int htotal = width + 48, vtotal = height + 9;
  char timings[160];
  std::snprintf(timings, sizeof timings, "%.3f %d %d %d %d %d %d %d %d", double(htotal) * vtotal * 60 / 1e6, width,
                width + 16, width + 32, htotal, height, height + 3, height + 6, vtotal);
  if (RunCommand("xrandr --current").find(name) == std::string::npos) {
    int status = 0;
    RunCommand("xrandr --newmode " + name + " " + timings + " 2>&1 && xrandr --addmode " + out + " " + name + " 2>&1",
               &status);
    if (status != 0) return false;
  }
  int status = 0;
  RunCommand("xrandr --output " + out + " --mode " + name + " 2>&1", &status);
  int w = 0, h = 0;
  return status == 0 && Current(&w, &h) && w == width && h == height;
}

// The root window of a screen `width` pixels wide painted `left` ("#rrggbb") in its
// columns before `split` and `right` from there on: a bitmap of one row, which the
// server repeats down the screen. True when xsetroot took it.
inline bool PaintColumns(int width, int split, const std::string& left, const std::string& right) {
  const std::string file = "/tmp/lumora-columns-" + std::to_string(getpid()) + ".xbm";
  {
    std::ofstream xbm(file);
    xbm << "#define columns_width " << width << "\n#define columns_height 1\nstatic unsigned char columns_bits[] = {\n";
    // Bit x % 8 of byte x / 8, least significant first: set bits take the foreground.
    for (int byte = 0; byte < (width + 7) / 8; ++byte) {
      int bits = 0;
      for (int b = 0; b < 8; ++b)
        if (byte * 8 + b < split) bits |= 1 << b;
      xbm << (byte ? ", " : "") << "0x" << std::hex << bits << std::dec;
    }
    xbm << "};\n";
  }
  int status = 0;
  RunCommand("xsetroot -bitmap " + file + " -fg '" + left + "' -bg '" + right + "' 2>&1", &status);
  std::remove(file.c_str());
  return status == 0;
}

}  // namespace screen_size
