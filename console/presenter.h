// The terminal presenter: the only code that knows about the real terminal.
// It shows screen frames with ncursesw from a thread of its own, so the main
// flow never waits for terminal output. No ncurses header leaks from here.
#pragma once

#include <memory>
#include <string>

#include "console/frame.h"

namespace pc {

class presenter {
public:
    virtual ~presenter() = default;

    // Starts on the terminal open at tty_fd (output and input; the presenter
    // never reads it, the keyboard does). nullptr with error set when the
    // terminal cannot be used.
    static std::unique_ptr<presenter> start(int tty_fd, std::string& error);

    // Hands over the latest frame; returns at once. Frames shown late are
    // coalesced: only the newest is drawn.
    virtual void show(const screen_frame& frame) = 0;
    virtual void beep() = 0;

    // Draws the final frame (giving up after a short time if the terminal does
    // not read), restores the terminal exactly and leaves the frame's text
    // visible on the normal screen when it is not blank.
    virtual void stop(const screen_frame& final_frame) = 0;
};

}  // namespace pc
