/*
 * Appends lines to the data folder's log files, with one open, write and close for each line.
 */
#include "zenfa/streaming/StreamLog.h"

#include <cstdio>

#include "zenfa/datadir/DataDir.h"

namespace streaming {

void AppendLogLine(const char* fileName, std::string_view line) {
  std::string path = GetLogPath(fileName);
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::string text(line);
  // The line and its end go out in one write.
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace streaming
