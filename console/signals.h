// SIGINT, SIGTERM and SIGHUP end the program through its normal exit path.
// The handlers only note the signal and wake the main flow through a pipe;
// the main flow acts on it at its keyboard and interrupt points.
#pragma once

namespace pc {

void install_signal_handlers();

// A signal that ends the program as if it had arrived (the terminal hung up).
void note_ending_signal(int sig);

// exit(128 + signal) when one has arrived; otherwise nothing.
void act_on_signals();

void reset_signals();  // tests: forget what arrived

}  // namespace pc
