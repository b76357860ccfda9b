/*
 * Copies argv once so arguments can be read by index later; an index outside the copy gives an
 * empty text.
 */
#include "zenfa/shell/CommandLine.h"

#include <vector>

namespace {
std::vector<std::string> arguments;
}

void SetCommandLine(int argc, char** argv) { arguments.assign(argv, argv + argc); }

int ParamCount() { return arguments.empty() ? 0 : int(arguments.size()) - 1; }

std::string ParamStr(int i) { return i >= 0 && size_t(i) < arguments.size() ? arguments[size_t(i)] : std::string(); }

bool StartedWithPro() { return ParamCount() >= 1 && ParamStr(1) == "/pro"; }
