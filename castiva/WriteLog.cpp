// "Castiva.log": one line per event in the data folder "Lumora/Zenfa", appended and
// closed after each line so a crash loses nothing already written.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "castiva/CastivaState.h"

namespace castiva {

namespace {
std::mutex logMutex;
std::string logPath;
}  // namespace

std::string Utf8(const std::u16string& text) { return Utf16ToUtf8(text); }

std::string LogPath() {
  std::lock_guard<std::mutex> lock(logMutex);
  return logPath;
}

void WriteLog(const char* format, ...) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (logPath.empty()) {
    // The folders are made once per process; a failure shows as a file that cannot
    // be opened below.
    // The folder is the projection program's: the same PROGRAMDATA rule (1 to 259
    // characters), so a long root moves the whole path rather than cutting it.
    const char* programData = std::getenv("PROGRAMDATA");
    if (programData && std::strlen(programData) >= MAX_PATH) programData = nullptr;
    std::string dir = win32::DataRoot(programData);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const char* level : {"/Lumora", "/Zenfa"}) {
      dir += level;
      std::filesystem::create_directory(dir, ec);
    }
    logPath = dir + "/Castiva.log";
  }
  FILE* file = std::fopen(logPath.c_str(), "ab");
  if (!file) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::fprintf(file, "%04d-%02d-%02d %02d:%02d:%02d.%03d [tid=%lu] ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
               t.wSecond, t.wMilliseconds, static_cast<unsigned long>(GetCurrentThreadId()));
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  std::fputs("\r\n", file);
  std::fclose(file);
}

}  // namespace castiva
