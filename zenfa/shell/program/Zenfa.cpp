// Zenfa: the projection and screen-streaming program. main hands over to WinMain, which
// starts it as Windows would.
#include "zenfa/shell/CommandLine.h"
#include "zenfa/shell/Startup.h"

int main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  return WinMain();
}
