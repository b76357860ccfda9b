#include "zenfa/streaming/StreamLog.h"

#include <cstdio>

#include "zenfa/shell/DataDir.h"

namespace streaming {

void AppendLogLine(const char* fileName, std::string_view line) {
  std::string path = GetLogPath(fileName);
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::string text(line);
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string UrlForLog(std::string_view url) {
  // The authority starts after "scheme://" and ends at the first "/"; user information
  // is everything before its last "@".
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

}  // namespace streaming
