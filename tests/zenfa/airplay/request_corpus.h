// The recorded request corpus (requests/*.req, see requests/record.py), in name order.
// Shared by the parser's tests and its benchmark.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct CorpusFile {
  std::string name;
  std::string bytes;
};

inline std::vector<CorpusFile> LoadRequestCorpus() {
  std::vector<CorpusFile> files;
  std::filesystem::path dir = std::filesystem::path(LUMORA_SOURCE_DIR) / "tests/zenfa/airplay/requests";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".req") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    files.push_back({entry.path().filename().string(), data.str()});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}
