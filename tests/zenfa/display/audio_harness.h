// SDL's disk audio driver as the display's sound card: the first output writes the file
// SDL_DISKAUDIOFILE names, the second the file its device name names (a test hook), so a
// test reads back what each output played and judges its pitch and level.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zenfa/display/screen/AudioOutput_testing.h"

namespace audio_harness {

inline std::string OutputDir() {
  static const std::string dir = [] {
    char d[] = "/tmp/lumora-audio-out.XXXXXX";
    return std::string(mkdtemp(d));
  }();
  return dir;
}
inline std::string FirstFile() { return OutputDir() + "/first.raw"; }
inline std::string SecondFile() { return OutputDir() + "/second.raw"; }

// After the desktop's set-up, which picks the silent dummy driver for display tests.
class DiskAudio : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", FirstFile().c_str(), 1);
    SetSecondAudioOutputName(SecondFile().c_str());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(OutputDir(), ignored);
  }
};

// Stereo S16 sine of `seconds` at `rate`.
inline std::vector<uint8_t> Tone(double hz, int rate, double seconds, int16_t amplitude = 16000) {
  const int frames = static_cast<int>(rate * seconds);
  std::vector<uint8_t> out(static_cast<size_t>(frames) * 4);
  for (int i = 0; i < frames; ++i) {
    const int16_t v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    for (int c = 0; c < 2; ++c) std::memcpy(&out[(static_cast<size_t>(i) * 2 + c) * 2], &v, 2);
  }
  return out;
}

inline uintmax_t SizeOf(const std::string& file) {
  std::error_code e;
  const uintmax_t n = std::filesystem::file_size(file, e);
  return e ? 0 : n;
}

// The left channel written from byte `from` on.
inline std::vector<int16_t> LeftFrom(const std::string& file, uintmax_t from) {
  std::ifstream f(file, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(from));
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> left;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
    int16_t v;
    std::memcpy(&v, &raw[i], 2);
    left.push_back(v);
  }
  return left;
}

struct Heard {
  double hz = 0;
  int peak = 0;
};

// The rising zero crossings of left[first + 1 .. last]: how many, and where the first and
// the last are.
struct Rises {
  size_t count = 0, first = 0, last = 0;
};
inline Rises RisingCrossings(const std::vector<int16_t>& left, size_t first, size_t last) {
  Rises r;
  for (size_t i = first + 1; i <= last; ++i) {
    if (left[i - 1] < 0 && left[i] >= 0) {
      if (r.count == 0) r.first = i;
      r.last = i;
      ++r.count;
    }
  }
  return r;
}

// Frequency from the rising zero crossings of the sounding stretch, and its peak.
inline Heard Listen(const std::vector<int16_t>& left, int rate) {
  size_t first = left.size(), last = 0;
  Heard h;
  for (size_t i = 0; i < left.size(); ++i) {
    if (std::abs(left[i]) > 500) {
      first = std::min(first, i);
      last = i;
    }
    h.peak = std::max(h.peak, std::abs(static_cast<int>(left[i])));
  }
  if (first >= last) return h;
  const Rises r = RisingCrossings(left, first, last);
  if (r.count > 1) h.hz = static_cast<double>(r.count - 1) * rate / static_cast<double>(r.last - r.first);
  return h;
}


// The largest step between neighbouring samples of the sounding stretch: a gap, or stale
// bytes queued behind a block, shows in a sine as a step far above the sine's own.
inline int MaxStep(const std::vector<int16_t>& left) {
  size_t first = left.size(), last = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    if (std::abs(left[i]) > 500) {
      first = std::min(first, i);
      last = i;
    }
  }
  int step = 0;
  for (size_t i = first + 1; i <= last && i < left.size(); ++i) step = std::max(step, std::abs(left[i] - left[i - 1]));
  return step;
}

// What a listener hears in a recording with breaks: the pitch from the rising zero
// crossings inside each unbroken sounding stretch (a break is more than 200 samples near
// zero), so a receiver's pauses on a loaded machine do not read as a lower pitch while a
// tone played at the wrong rate still does; the peak; the longest stretch.
struct Pieces {
  double hz = 0;
  int peak = 0;
  size_t longestFirst = 0, longestLength = 0;
};
inline Pieces ListenInPieces(const std::vector<int16_t>& left, int rate) {
  Pieces p;
  size_t rises = 0, span = 0;
  size_t i = 0;
  while (i < left.size()) {
    while (i < left.size() && std::abs(left[i]) <= 300) ++i;
    const size_t first = i;
    size_t quiet = 0, last = i;
    for (; i < left.size() && quiet <= 200; ++i) {
      p.peak = std::max(p.peak, std::abs(static_cast<int>(left[i])));
      if (std::abs(left[i]) > 300) {
        quiet = 0;
        last = i;
      } else {
        ++quiet;
      }
    }
    if (first >= left.size()) break;
    if (last - first + 1 > p.longestLength) p.longestFirst = first, p.longestLength = last - first + 1;
    const Rises r = RisingCrossings(left, first, last);
    if (r.count > 1) rises += r.count - 1, span += r.last - r.first;
  }
  if (span > 0) p.hz = static_cast<double>(rises) * rate / static_cast<double>(span);
  return p;
}

// One frame of an ADTS file: its header as the muxer wrote it and the raw AAC after it.
struct AdtsFrame {
  std::vector<uint8_t> header;
  std::vector<uint8_t> payload;
};

// The frames of an ADTS file; empty when the file is not one.
inline std::vector<AdtsFrame> ReadAdts(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<AdtsFrame> frames;
  for (size_t at = 0; at + 7 <= data.size();) {
    if (data[at] != 0xFF || (data[at + 1] & 0xF0) != 0xF0) return {};
    const size_t header = (data[at + 1] & 1) ? 7 : 9;  // 9 with a CRC
    const size_t length = (size_t(data[at + 3] & 3) << 11) | (size_t(data[at + 4]) << 3) | (data[at + 5] >> 5);
    if (length < header || at + length > data.size()) return {};
    frames.push_back({std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + header)),
                      std::vector<uint8_t>(data.begin() + long(at + header), data.begin() + long(at + length))});
    at += length;
  }
  return frames;
}

// A sound file made by ffmpeg from a lavfi source, named `file` (kept in the build folder,
// shared by parallel test processes: made under a name of its own and renamed).
inline std::string MakeAudio(const std::string& file, const std::string& lavfi, const std::string& output) {
  const std::filesystem::path dir = std::filesystem::path(LUMORA_BINARY_DIR) / "fixtures" / "audio";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / file;
  if (std::filesystem::exists(path)) return path.string();
  const std::string tmp = (dir / ("part" + std::to_string(::getpid()) + "." + file)).string();
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i '" + lavfi + "' " + output + " " + tmp;
  if (std::system(command.c_str()) != 0) return "";
  std::filesystem::rename(tmp, path);
  return path.string();
}

// An AAC file (ADTS) made by ffmpeg from a lavfi source.
inline std::string MakeAac(const std::string& name, const std::string& lavfi, const std::string& output) {
  return MakeAudio(name + ".aac", lavfi, output + " -c:a aac -f adts");
}

// The 1 kHz AAC-LC tone a sender's RAOP connection carries: 48 kHz stereo.
inline std::string AacTone(double seconds = 2) {
  return MakeAac("sine1000_48k_stereo_" + std::to_string(int(seconds * 1000)),
                 "sine=f=1000:r=48000:d=" + std::to_string(seconds), "-ac 2");
}

// The 440 Hz ALAC tone a RAOP session carries: 44.1 kHz 16-bit stereo, in an MP4 file.
inline std::string AlacTone(double seconds) {
  return MakeAudio("sine440_44k1_alac_" + std::to_string(int(seconds * 1000)) + ".m4a",
                   "sine=frequency=440:sample_rate=44100:d=" + std::to_string(seconds), "-ac 2 -c:a alac -sample_fmt s16p");
}

// The level of a file as ffmpeg decodes it to 16-bit stereo (the tones are mono sines made
// stereo, so below their sine's own amplitude).
inline int FfmpegPeak(const std::string& file) {
  FILE* p = popen(("ffmpeg -nostdin -v error -i " + file + " -f s16le -ac 2 -").c_str(), "r");
  if (!p) return -1;
  int peak = 0;
  int16_t frame[2];
  while (std::fread(frame, sizeof frame, 1, p) == 1) peak = std::max(peak, std::abs(int(frame[0])));
  pclose(p);
  return peak;
}

}  // namespace audio_harness
