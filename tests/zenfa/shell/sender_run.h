// The test sender in a whole device session, run beside the test (see
// tools/airplay-sender/airplay_sender.py --help).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zenfa/shell/zenfa_process.h"

namespace zenfa_process {

// The test sender (tools/airplay-sender) as a process of its own, streaming a clip in a
// whole session against 127.0.0.1:5000, its output in a file. Its hold ends when the
// trigger file is made; after a TEARDOWN it keeps the stream's connection until the file is
// removed again.
class SenderRun {
 public:
  SenderRun(const std::string& clip, const std::vector<std::string>& args) {
    out_ = (fs::temp_directory_path() / ("zenfa-sender-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_)))
               .string();
    trigger_ = out_ + ".teardown";
    fs::remove(trigger_);
    std::vector<std::string> argv = {"/usr/bin/python3", LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py",
                                     clip, "--session", "--teardown-file", trigger_};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.Start(argv, out_);
  }
  ~SenderRun() {
    child_.Stop();
    fs::remove(out_);
    fs::remove(trigger_);
  }
  std::string Output() const { return ReadAll(out_); }
  bool Printed(const std::string& line) const { return Output().find(line + "\n") != std::string::npos; }
  // Waits for the sender to end: its exit code, or -1 when it ran past the time.
  int Finish(int seconds = 120) {
    int code = -1;
    return child_.WaitExit(seconds, &code) ? code : -1;
  }
  void Trigger() { std::ofstream(trigger_) << "now\n"; }
  // The sender's process (python itself), for a test that stops it as a device that left.
  pid_t Pid() const { return child_.Pid(); }
  void Release() { fs::remove(trigger_); }

 private:
  static inline int runs_ = 0;
  std::string out_, trigger_;
  Child child_;
};

}  // namespace zenfa_process
