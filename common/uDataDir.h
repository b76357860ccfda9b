// The data folder of the group client and of its browser child process.
#pragma once

#include <string>

// The data root joined with RelPath ("Lumora/Team"; "\" and "/" both separate), every
// level created on the way, without a trailing separator. The root is the platform's data
// root for $PROGRAMDATA when it is set and not empty (else for none: $XDG_DATA_HOME when
// absolute, else ~/.local/share), created when missing. Never fails: a
// level that cannot be created is simply missing, and the caller's file operations fail
// later in their own way. Any thread.
std::string GetDataDir(const std::string& RelPath);
