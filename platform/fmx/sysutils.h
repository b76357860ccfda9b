// The run-time library's exception class: what form handlers, queued procedures and
// the programs' own operations raise, and what the application object reports.
#pragma once

#include <stdexcept>
#include <string>

// Texts of the form library are UTF-8 (the ANSI code page of this system).
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message), Message(message) {}
  std::string Message;
};

// Whether a file of that name exists. A missing "name.exe" is looked up as "name", the
// executable's name on this platform, as ShellExecuteExW starts it. Any thread.
bool FileExists(const std::string& FileName);

// The run-time library's date and time formats, as the program sets them at start-up
// ("yyyy-mm-dd", "hh:nn:ss"). UI thread.
struct TFormatSettings {
  char DateSeparator = '/';
  char TimeSeparator = ':';
  std::string ShortDateFormat = "yyyy/m/d";
  std::string LongDateFormat = "yyyy/m/d";
  std::string ShortTimeFormat = "h:nn";
  std::string LongTimeFormat = "h:nn:ss";
};
extern TFormatSettings FormatSettings;
