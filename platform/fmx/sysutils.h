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
