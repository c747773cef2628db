// The program's signals. SIGINT, SIGTERM and SIGHUP end it through its
// normal exit path; SIGTSTP suspends it with the terminal given back and
// SIGCONT redraws. Those handlers only note the signal and wake the main
// flow through a pipe; the main flow acts on it at its keyboard and
// interrupt points. A crash signal puts the terminal and the serial devices
// back from the handler itself, then dies by the same signal.
#pragma once

#include <csignal>

namespace pc {

// Signals that mean the process is broken; a thread that blocks signals
// leaves these open, so that a crash on it is restored too.
inline constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGQUIT};

void install_signal_handlers();

// A signal that ends the program as if it had arrived (the terminal hung up).
void note_ending_signal(int sig);

// exit(128 + signal) when an ending signal has arrived; suspends and
// resumes for SIGTSTP, redraws after SIGCONT; otherwise nothing.
void act_on_signals();

void reset_signals();  // tests: forget what arrived

}  // namespace pc
