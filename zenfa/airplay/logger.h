// The leveled logger that each service of the receiver stack owns one of.
//
// Threads: logger_write may be called from every thread of the stack; formatting is
// serialised by level_lock, output by callback_lock.
#pragma once

#include <cstdint>
#include <cstdio>

#define LOGGER_ERR 3
#define LOGGER_WARNING 4
#define LOGGER_INFO 6
#define LOGGER_DEBUG 7

// The longest line written; longer messages are cut.
#define LOGGER_MAX_LINE 4094

struct logger;
// Receives each line instead of the console (the text without a line feed).
typedef void (*logger_callback_t)(void* context, int level, const char* text);

// A logger at level 4 (warnings and errors) without a callback; null without memory.
logger* logger_create();
void logger_destroy(logger* log);
// Messages above level are dropped.
void logger_set_level(logger* log, int level);
void logger_set_callback(logger* log, logger_callback_t callback, void* context);
// Formats a message and writes it as one line to the callback or to standard output.
// A null logger writes the formatted text alone, without a line feed.
void logger_write(logger* log, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A line that a peer can make the stack write over and over (one for each datagram,
// frame, read or connection it sends): the first is written, the next ones are counted,
// and one is written again at most every LOGGER_REPEAT_MS with the count of those held
// back, so a flood leaves a few lines however long it lasts. Zero-initialised; it
// belongs to the one thread that writes the line (a receiver's thread, a server's), so it
// has no lock.
#define LOGGER_REPEAT_MS 60000
struct logger_repeated {
  uint32_t held = 0;  // occurrences not written since the last written one
  uint32_t last_written = 0;  // GetTickCount of the last written one
  bool written = false;
};
// True when this occurrence is to be written (the first, or the first after the
// interval); *held then receives how many were held back before it, and the count starts
// again. False when it is only counted.
bool logger_repeated_due(logger_repeated* line, uint32_t* held);
// The count held back since the last written occurrence, taken (the count starts again):
// for the owner's last word on the line when it ends.
uint32_t logger_repeated_take(logger_repeated* line);
// logger_write for such a line: written when due, with " (N more like it not logged)"
// after it when occurrences were held back.
void logger_write_repeated(logger* log, logger_repeated* line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same for a line that goes to a stream of its own (standard error), with a line feed.
void logger_print_repeated(FILE* stream, logger_repeated* line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The owner's last word: "<what>: N more not logged" when occurrences were held back since
// the last written one, nothing otherwise.
void logger_end_repeated(logger* log, logger_repeated* line, int level, const char* what);
void logger_print_end_repeated(FILE* stream, logger_repeated* line, const char* what);

// The lines a connection writes for each request it serves (its method, headers and
// body, and its handler's lines, errors too): the first LOGGER_LOGGED_REQUESTS requests of
// each LOGGER_REPEAT_MS are written (a sender's set-up, and every keep-alive of a session
// that sends one every few seconds), the later ones as a repeated line, as a peer may send
// requests back to back without end.
#define LOGGER_LOGGED_REQUESTS 32
struct logger_requests {
  uint32_t written = 0;
  uint32_t since = 0;  // the tick the written ones are counted from
  logger_repeated later;
};
// True when this request's lines are to be written; *held then receives how many
// requests were not written before it.
bool logger_request_due(logger_requests* requests, uint32_t* held);
// While it lives, with quiet true, nothing the thread writes with logger_write is
// written: the lines of a request that is only counted (those of its handler too).
struct logger_request_quiet {
  explicit logger_request_quiet(bool quiet);
  ~logger_request_quiet();
  logger_request_quiet(const logger_request_quiet&) = delete;
  logger_request_quiet& operator=(const logger_request_quiet&) = delete;
  bool was;
};
