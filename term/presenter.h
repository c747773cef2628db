// The terminal presenter: the only code that knows about the real terminal.
// It draws on the loop's thread with ncursesw, into the terminal's output
// (tty_output), which never blocks: a terminal that stops reading holds up
// only the drawing, never the loop. No ncurses header leaks from here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pc/frame.h"

namespace terminal {

using pc::screen_cols;
using pc::screen_frame;
using pc::screen_rows;

class presenter {
public:
    virtual ~presenter() = default;

    // Starts on the terminal open at tty_fd (output and input; the presenter
    // never reads it, the keyboard does), writing through a descriptor of its
    // own on the same terminal. nullptr with error set when the terminal
    // cannot be used. Installs no signal handlers; whoever starts it must
    // have installed theirs (SIGWINCH and SIGTSTP included) before, or curses
    // installs its own.
    static std::unique_ptr<presenter> start(int tty_fd, std::string& error);
    // The same for a given terminal type instead of $TERM.
    static std::unique_ptr<presenter> start(int tty_fd, const char* term_type, std::string& error);

    // Draws the frame now, with the status line and pane handed over since
    // the last update; true unless it is the frame already shown (cells and
    // cursor). While the terminal owes more than its output's bound, or while
    // suspended, only the newest frame is kept (the one copy beside the frame
    // drawn), and drawn once the terminal has taken what it owed.
    virtual bool show(const screen_frame& frame) = 0;
    // Until the next show or update, show_status and show_pane only note what
    // to draw: a tick's changes go to the terminal as one update.
    virtual void defer() = 0;
    virtual void update() = 0;
    virtual void beep() = 0;
    // The line under the PC's screen on a terminal of more than 25 rows
    // (printable ASCII, anything else shows as '?'); empty for none. Nothing
    // is drawn for it on a terminal of 25 rows.
    virtual void show_status(const std::string& line) = 0;
    // The activity pane, one string a row (printable ASCII, anything else
    // shows as '?'), cut to pane_cols(): below the status line when the
    // terminal has at least 10 rows there, else right of the PC's screen
    // when it has at least 36 columns there, else nowhere (pane_rows() 0).
    // It never covers the PC's screen, and follows the terminal's size.
    virtual void show_pane(const std::vector<std::string>& lines) = 0;
    virtual int pane_rows() const = 0;
    virtual int pane_cols() const = 0;

    // The terminal's size may have changed (a SIGWINCH came): follows it and
    // redraws. A change that no signal told of is found at the next frame.
    virtual void follow_size() = 0;

    // For a suspension: the terminal as it was before start (its modes and
    // its descriptor's flags, the normal screen, the cursor). Returns within
    // about a second even when the terminal does not read.
    virtual void suspend() = 0;
    // After a suspension, or a stop of the process by anyone: the terminal
    // is taken again (after a suspension, its modes as they are now being the
    // ones to give back later) and everything redrawn.
    virtual void resume() = 0;

    // Draws the final frame (giving up after a second if the terminal does
    // not read), restores the terminal exactly and leaves the frame's text
    // visible on the normal screen when it is not blank.
    virtual void stop(const screen_frame& final_frame) = 0;

    // Tests and benches: runs the loop until everything handed over has been
    // written to the terminal; false if that took longer than timeout_ms.
    virtual bool wait_drawn(int timeout_ms) = 0;
};

}  // namespace terminal
