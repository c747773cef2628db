// Power-on and power-off of the machine around the program's main.
#pragma once

namespace platform {

// Installs the signal handlers, lets the console start the display at its
// first use, runs program_main, then exit(): exit functions, terminal restored,
// kept failure reasons on standard error. Returns the exit status.
int boot(int argc, char** argv, int (*program_main)(int, char**));

}  // namespace platform
