// The PC's display on the real terminal: the presenter starts at the first
// console operation (only once boot has enabled it; tests never do, so they
// run headless), frames are published at the keyboard's publish points and
// presented at the PC's refresh, and terminal input becomes keys as soon as
// the terminal has it.
#pragma once

namespace platform::display {

// Called by boot: installs the terminal display in the machine.
void enable(const char* program_name);

// Shows the final screen and gives the terminal back.
void shutdown();

// Tests, which never have a presenter: keys come from fd as from the terminal.
void attach_input(int fd);

// The terminal's size may have changed: the SIGWINCH hook, run on the loop's
// thread.
void notify_resize();

}  // namespace platform::display
