// The DNS-SD library is unloaded whenever its last user releases it, and libdbus under
// it with it. libdbus keeps a few allocations for the life of the process; once it is
// unmapped, the leak checker can no longer tell they are libdbus's (tests/lsan.supp names
// it) and reports them as ours. Keeping libdbus mapped in test programs keeps that apart.
#pragma once

#include <dlfcn.h>

inline const bool kLibdbusKeptLoaded = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NODELETE) != nullptr;
