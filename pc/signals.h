// The PC's points at which the process's signals take effect: its keyboard
// operations and interrupt points.
#pragma once

namespace pc {

// exit(128 + signal) when an ending signal has arrived; suspends and
// resumes for SIGTSTP, redraws after SIGCONT; otherwise nothing.
void act_on_signals();

}  // namespace pc
