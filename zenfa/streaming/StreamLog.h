// The log files of the streaming modules in the data folder.
#pragma once

#include <string>
#include <string_view>

namespace streaming {

// Appends `line` and a line end to the named log file of the data folder, opening the
// file for appending for this one line. Failures to open or write are ignored. Any thread.
void AppendLogLine(const char* fileName, std::string_view line);

}  // namespace streaming
