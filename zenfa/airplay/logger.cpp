// The stack logger: lines go to the owner's callback when one is set, else to the
// console's standard output in the system's ANSI code page (UTF-8 as it came when the
// code page cannot hold every character).
#include "zenfa/airplay/logger.h"

#include "win32/windows.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

struct logger {
  std::mutex level_lock;     // guards level, and formatting
  std::mutex callback_lock;  // guards callback and callback_context, and output
  int level = LOGGER_WARNING;
  logger_callback_t callback = nullptr;
  void* callback_context = nullptr;
};

namespace {

void WriteConsoleLine(const char* text, int length) {
  // Converted through UTF-16 to the ANSI code page; a character lost on the way (bytes
  // that are no UTF-8, or a character the code page lacks) sends the bytes as they came.
  std::string out;
  bool lost = true;
  int wideCount = length > 0 ? MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0) : 0;
  if (wideCount > 0) {
    std::u16string wide(size_t(wideCount), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, length, wide.data(), wideCount);
    lost = Utf16ToUtf8(wide) != std::string_view(text, size_t(length));
    BOOL usedDefault = FALSE;
    int ansiCount = WideCharToMultiByte(CP_ACP, 0, wide.data(), wideCount, nullptr, 0, nullptr, &usedDefault);
    if (!lost && ansiCount > 0) {
      out.resize(size_t(ansiCount));
      WideCharToMultiByte(CP_ACP, 0, wide.data(), wideCount, out.data(), ansiCount, nullptr, &usedDefault);
      lost = usedDefault != FALSE;
    }
  }
  if (lost) out.assign(text, size_t(length));
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

logger* logger_create() { return new (std::nothrow) logger(); }

void logger_destroy(logger* log) { delete log; }

void logger_set_level(logger* log, int level) {
  if (!log) return;
  std::lock_guard<std::mutex> lock(log->level_lock);
  log->level = level;
}

void logger_set_callback(logger* log, logger_callback_t callback, void* context) {
  if (!log) return;
  std::lock_guard<std::mutex> lock(log->callback_lock);
  log->callback = callback;
  log->callback_context = context;
}

namespace {
// Set while this thread serves a request whose lines are not written (logger_request_quiet).
thread_local bool t_quiet = false;
}  // namespace

logger_request_quiet::logger_request_quiet(bool quiet) : was(t_quiet) { t_quiet = t_quiet || quiet; }
logger_request_quiet::~logger_request_quiet() { t_quiet = was; }

void logger_write(logger* log, int level, const char* format, ...) {
  if (t_quiet) return;
  char buffer[LOGGER_MAX_LINE + 1];
  va_list args;
  if (!log) {
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    std::fwrite(buffer, 1, std::char_traits<char>::length(buffer), stdout);
    std::fflush(stdout);
    return;
  }
  int length;
  {
    std::lock_guard<std::mutex> lock(log->level_lock);
    if (level > log->level) return;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    length = n < int(sizeof buffer) ? n : int(sizeof buffer) - 1;
  }
  std::lock_guard<std::mutex> lock(log->callback_lock);
  if (log->callback) {
    log->callback(log->callback_context, level, buffer);
    return;
  }
  WriteConsoleLine(buffer, length);
}

bool logger_repeated_due(logger_repeated* line, uint32_t* held) {
  const uint32_t now = GetTickCount();
  // Unsigned difference: right across the tick's wrap.
  if (line->written && now - line->last_written < LOGGER_REPEAT_MS) {
    if (line->held < UINT32_MAX) ++line->held;
    return false;
  }
  *held = logger_repeated_take(line);
  line->written = true;
  line->last_written = now;
  return true;
}

bool logger_request_due(logger_requests* requests, uint32_t* held) {
  const uint32_t now = GetTickCount();
  // Unsigned difference: right across the tick's wrap.
  if (requests->written == 0 || now - requests->since >= LOGGER_REPEAT_MS) {
    requests->written = 0;
    requests->since = now;
  }
  if (requests->written < LOGGER_LOGGED_REQUESTS) {
    ++requests->written;
    *held = logger_repeated_take(&requests->later);
    return true;
  }
  return logger_repeated_due(&requests->later, held);
}

uint32_t logger_repeated_take(logger_repeated* line) {
  const uint32_t held = line->held;
  line->held = 0;
  return held;
}

namespace {

// The text of a repeated line that is due, with the count held back before it; false when
// it is not due (only counted) or cannot be formatted.
bool FormatRepeated(logger_repeated* line, char (&text)[LOGGER_MAX_LINE + 1], const char* format, va_list args) {
  uint32_t held = 0;
  if (!logger_repeated_due(line, &held)) return false;
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return false;
  if (held == 0) return true;
  const size_t used = std::char_traits<char>::length(text);
  std::snprintf(text + used, sizeof text - used, " (%" PRIu32 " more like it not logged)", held);
  return true;
}

}  // namespace

void logger_write_repeated(logger* log, logger_repeated* line, int level, const char* format, ...) {
  char text[LOGGER_MAX_LINE + 1];
  va_list args;
  va_start(args, format);
  const bool due = FormatRepeated(line, text, format, args);
  va_end(args);
  if (due) logger_write(log, level, "%s", text);
}

void logger_print_repeated(FILE* stream, logger_repeated* line, const char* format, ...) {
  char text[LOGGER_MAX_LINE + 1];
  va_list args;
  va_start(args, format);
  const bool due = FormatRepeated(line, text, format, args);
  va_end(args);
  if (due) std::fprintf(stream, "%s\n", text);
}

void logger_end_repeated(logger* log, logger_repeated* line, int level, const char* what) {
  const uint32_t held = logger_repeated_take(line);
  if (held) logger_write(log, level, "%s: %" PRIu32 " more not logged", what, held);
}

void logger_print_end_repeated(FILE* stream, logger_repeated* line, const char* what) {
  const uint32_t held = logger_repeated_take(line);
  if (held) std::fprintf(stream, "%s: %" PRIu32 " more not logged\n", what, held);
}
