// The program's command line as the run-time library offers it. Set once by main before
// anything reads it; read on the UI thread.
#pragma once

#include <string>

void SetCommandLine(int argc, char** argv);
// The number of arguments after the program name.
int ParamCount();
// Argument i (0: the program), or an empty text.
std::string ParamStr(int i);
// The first argument is "/pro" exactly.
bool StartedWithPro();
