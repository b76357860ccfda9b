// The leveled logger that each service of the receiver stack owns one of.
//
// Threads: logger_write may be called from every thread of the stack; formatting is
// serialised by level_lock, output by callback_lock.
#pragma once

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
