// Hooks that test builds of WyxTeam read from the environment (recorded dialogs and
// scripted menus); the program proper links a version that does nothing.
#pragma once

void InstallTestHooks();
