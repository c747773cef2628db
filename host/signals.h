// The process's signals. The handlers of SIGINT, SIGTERM, SIGHUP, SIGTSTP,
// SIGCONT and SIGWINCH only note the signal and wake the loop through a pipe
// (the loop's one descriptor for signals); whoever runs the program acts on
// what arrived at its own safe points. A crash
// signal puts the terminal and the serial devices back from the handler
// itself (crash_restore), then dies by the same signal. SIGPIPE and SIGXFSZ
// are ignored: their writes fail with a reason instead.
#pragma once

#include <csignal>
#include <functional>

namespace host {

// Signals that mean the process is broken; a thread that blocks signals
// leaves these open, so that a crash on it is restored too.
inline constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGQUIT};

// The display's resize notice: runs on the loop's thread, in the wait that
// a SIGWINCH ended (never in the handler).
using resize_hook = std::function<void()>;

void install_signal_handlers(resize_hook on_resize);
// Only the hook changed (nullptr: none), e.g. before what it refers to goes.
void set_resize_hook(resize_hook on_resize);

// A signal that ends the program as if it had arrived (the terminal hung up).
void note_ending_signal(int sig);

// What arrived since the last look: each is cleared as it is taken.
int take_ending_signal();  // 0 for none
// The ending signal waiting to be taken, left there: a wait that it cut short
// returns, and whoever runs the program acts on it.
int pending_ending_signal();
bool take_suspend();
bool take_continued();

void reset_signals();  // tests: forget what arrived

}  // namespace host
