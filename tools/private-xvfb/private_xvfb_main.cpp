// private-xvfb SCREEN COMMAND [ARGUMENT...]
//
// Starts Xvfb with the screen ("1920x1080x24") on a display number chosen as the tests
// choose theirs (tests/common/private_xvfb.h: far above the numbers X servers pick for
// themselves, lock file first), runs the command with DISPLAY naming it, ends the server
// when the command has ended and exits as the command did (128 + the signal when a signal
// ended it). scripts/test runs the whole test run this way.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/private_xvfb.h"

namespace {

volatile sig_atomic_t command = 0;

// An interrupt or an end request meant for the run goes to the command, whose end ends
// the server; the server is never left behind.
void PassOn(int signal) {
  if (command > 0) kill(command, signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: private-xvfb SCREEN COMMAND [ARGUMENT...]\n");
    return 2;
  }
  pid_t server = 0;
  const std::string number = private_xvfb::Start(argv[1], &server);
  if (number.empty()) {
    std::fprintf(stderr, "private-xvfb: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  struct sigaction pass{};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &pass, nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::fprintf(stderr, "private-xvfb: cannot run %s\n", argv[2]);
    private_xvfb::Stop(server);
    return 127;
  }
  command = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  private_xvfb::Stop(server);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
