// The PC's display on the real terminal: the presenter starts at the first
// console operation (only once boot has enabled it; tests never do, so they
// run headless), frames are published at the keyboard's publish points, and
// terminal input becomes keys.
#pragma once

namespace platform::display {

// Called by boot: installs the terminal display in the machine.
void enable(const char* program_name);

// Shows the final screen and gives the terminal back.
void shutdown();

// Tests, which never have a presenter: keys come from fd as from the terminal.
void attach_input(int fd);

// The presenter's resize notice, for the SIGWINCH handler.
void notify_resize();

}  // namespace platform::display
