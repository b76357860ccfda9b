// Test hook of the receiving side's debug log. Only tests include this header.
#pragma once

#include <functional>
#include <string>

// Every DebugLog text goes to the sink while one is set; an empty function removes it.
void SetDebugLogSink(std::function<void(const std::string& text)> sink);
