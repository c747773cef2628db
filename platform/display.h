// The glue between the emulated screen and keyboard and the real terminal:
// the presenter starts at the first console operation (only once boot has
// allowed it; tests never do, so they run headless), frames are published at
// the keyboard's publish points, and terminal input becomes keys.
#pragma once

namespace pc::display {

// Called by boot: console operations may now start the display.
void enable(const char* program_name);

namespace detail {
extern bool start_wanted;  // enabled by boot and not yet tried
void start();
}  // namespace detail

// Every console operation calls this first. With no terminal to show on it
// ends the program (status 1) before anything is drawn. Inline: it is on the
// path of every byte the decoder draws.
inline void ensure_started() {
    if (detail::start_wanted) detail::start();
}

bool up();
// Standard output is the terminal the display is on.
bool owns_stdout();
// No terminal input: a wait for a key would never end.
bool headless();

// Hands the presenter the screen if it changed since the last publish, and
// the link-health line if the open port's status moved.
void publish();
void beep();

// Reads what the terminal has already received and queues its keys; completes
// an unfinished escape sequence once its delay has passed.
void pump_input();
// How long a wait may last before pump_input has an escape to complete or
// publish owes the presenter a cursor move; -1 when nothing is pending.
int input_deadline_ms();

// For SIGTSTP: the terminal given back as it was; then after SIGCONT (or
// any stop and continue) taken again with everything redrawn.
void suspend();
void resume();

// Shows the final screen and gives the terminal back.
void shutdown();

// Tests, which never have a presenter: keys come from fd as from the terminal.
void attach_input(int fd);

void reset();  // tests: headless, nothing started

}  // namespace pc::display
