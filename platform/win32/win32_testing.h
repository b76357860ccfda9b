// Test hooks of the Windows core layer. Only tests include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace win32_testing {

// Clock: every tick function reads the monotonic clock plus an offset, or a frozen value.
void SetClockOffset(int64_t milliseconds);       // added to the real clock
void FreezeClock(uint64_t tickCount64);           // GetTickCount64 returns this until thawed
void AdvanceClock(int64_t milliseconds);          // moves a frozen clock, or the offset
void ThawClock();                                 // back to the real clock, offset kept
void ResetClock();                                // real clock, no offset

// Debugger output: every OutputDebugString line goes to the sink (UTF-8) while one is set.
using DebugSink = std::function<void(const std::string& line)>;
void SetDebugSink(DebugSink sink);

// Run-time loading: maps a Windows file name to a file of this machine (a stub library).
// An empty path removes the mapping, restoring the built-in table.
void MapLibrary(const std::string& dllName, const std::string& path);

// The answer of ntdll's RtlGetNtVersionNumbers (10.0 build 19045 until set).
void SetNtVersion(uint32_t major, uint32_t minor, uint32_t build);

// Processes: the program that opens documents and folders for ShellExecuteExW (default
// xdg-open). An empty text restores the default.
void SetShellOpener(const std::string& program);

// Threads: the k-th CreateThread from now (1 = the next) fails; 0 turns it off.
void FailThreadCreation(int k);

}  // namespace win32_testing
