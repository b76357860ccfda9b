/*
 * Test hooks for the program proper: installing them does nothing.
 */
#include "wyxteam/program/TestHooks.h"

void InstallTestHooks() {}
