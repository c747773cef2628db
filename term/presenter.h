// The terminal presenter: the only code that knows about the real terminal.
// It shows screen frames with ncursesw from a thread of its own, so the main
// flow never waits for terminal output. No ncurses header leaks from here.
#pragma once

#include <memory>
#include <string>

#include "pc/frame.h"

namespace terminal {

using pc::screen_cols;
using pc::screen_frame;
using pc::screen_rows;

class presenter {
public:
    virtual ~presenter() = default;

    // Starts on the terminal open at tty_fd (output and input; the presenter
    // never reads it, the keyboard does). nullptr with error set when the
    // terminal cannot be used. Installs no signal handlers; whoever starts it
    // must have installed theirs (SIGWINCH and SIGTSTP included) before, or
    // curses installs its own.
    static std::unique_ptr<presenter> start(int tty_fd, std::string& error);
    // The same for a given terminal type instead of $TERM.
    static std::unique_ptr<presenter> start(int tty_fd, const char* term_type, std::string& error);

    // Async-signal-safe: for a SIGWINCH handler. The size is also checked
    // now and then, so a missed signal only delays the redraw.
    static void notify_resize();

    // Hands over the latest frame; returns at once. Frames shown late are
    // coalesced: only the newest is drawn.
    virtual void show(const screen_frame& frame) = 0;
    virtual void beep() = 0;
    // The line under the PC's screen on a terminal of more than 25 rows
    // (printable ASCII, anything else shows as '?'); empty for none. Nothing
    // is drawn for it on a terminal of 25 rows.
    virtual void show_status(const std::string& line) = 0;

    // For a suspension: the terminal as it was before start (its modes, the
    // normal screen, the cursor). Returns within about a second even when the
    // terminal does not read; the modes are then put back from here.
    virtual void suspend() = 0;
    // After a suspension, or a stop of the process by anyone: the terminal
    // is taken again (its modes as they are now being the ones to give back
    // later) and everything redrawn.
    virtual void resume() = 0;

    // Draws the final frame (giving up after a short time if the terminal does
    // not read), restores the terminal exactly and leaves the frame's text
    // visible on the normal screen when it is not blank.
    virtual void stop(const screen_frame& final_frame) = 0;

    // Tests and benches: waits until everything handed over has been written
    // to the terminal; false if that took longer than timeout_ms.
    virtual bool wait_drawn(int timeout_ms) = 0;
};

}  // namespace terminal
