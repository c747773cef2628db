#include "pc/signals.h"

#include <csignal>

#include "host/signals.h"
#include "pc/display.h"
#include "pc/dos.h"

namespace pc {
namespace {

// SIGSTOP rather than SIGTSTP's own action: the kernel would discard that
// in an orphaned process group (a display started as a session leader), and
// whoever sent SIGTSTP wants it stopped.
void suspend_now() {
    display::suspend();
    ::raise(SIGSTOP);
    host::take_continued();
    display::resume();
}

}  // namespace

void act_on_signals() {
    if (const int sig = host::take_ending_signal(); sig != 0) {
        // Taken before exit, so that an exit function that waits for a key
        // does not exit again.
        host::take_suspend();
        dos::exit(128 + sig);
    }
    if (host::take_suspend()) suspend_now();
    // Stopped by someone else: whatever the terminal shows now, redraw.
    if (host::take_continued()) display::resume();
}

}  // namespace pc
