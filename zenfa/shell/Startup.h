// Start-up of Zenfa: crash handlers, the start message, one instance per user session
// (a second one hands a "/pro" start to the first and exits), the library and plug-in
// folders, the old logs, the two forms and the message loop.
#pragma once

// Runs the program on the calling thread, which becomes the UI thread. The exit code:
// 0, also for a second instance; 1 when start-up failed (written to "zenfa_boot.log"
// and shown), so a failed start is not reported as success.
int WinMain();

// In a test build only (LUMORA_TESTS): this variable in the environment makes the running
// program crash on purpose ("segv", "abort" or "terminate") once its forms exist.
constexpr char kCrashTriggerVariable[] = "LUMORA_TEST_CRASH";
