// The real terminal through ncursesw: the only code that includes curses.h.
// One object per display; every call comes from the presenter's own thread.
#pragma once

#include <cstdio>
#include <string>

#include "pc/frame.h"

struct screen;  // ncurses' SCREEN

namespace terminal {

using pc::screen_cols;
using pc::screen_frame;
using pc::screen_rows;

struct term_style;

class term_screen {
public:
    term_screen() = default;
    term_screen(const term_screen&) = delete;
    term_screen& operator=(const term_screen&) = delete;
    ~term_screen();

    // Takes over the terminal open at fd; term_type nullptr means $TERM.
    bool open(int fd, const char* term_type, std::string& error);
    // Follows the terminal's window size; true when it changed (everything is
    // then repainted at the next draw).
    bool follow_size();
    // Redraws the cells that differ from the last frame drawn, places the
    // cursor, and writes the update out.
    void draw(const screen_frame& frame);
    void redraw() { draw(drawn_); }
    void beep();
    // The line under the PC's screen, drawn at the next draw when the
    // terminal has rows to spare; empty for none.
    void set_status(const std::string& text);
    // Leaves curses for a suspension: the terminal as before open.
    void suspend();
    // Takes the terminal again, after a suspension of ours or a stop by
    // anyone; everything is repainted at the next draw.
    void resume(bool was_suspended);
    // The bytes that end full-screen mode, colours and a hidden cursor.
    std::string leave_sequence() const { return leave_; }
    // Gives the terminal back as it was, with the frame's text left on it.
    void close(const screen_frame& final_frame);

    int colors() const { return colors_; }

private:
    enum class palette { mono, eight, sixteen };

    void choose_palette();
    int combination(const term_style& s) const;
    short pair_for(int combination) const;
    void follow_colours(const screen_frame& frame);
    void put(int row, int col, std::uint8_t ch, std::uint8_t attr);
    void show_notice(int row);
    void show_status(int row);
    void place_cursor(const screen_frame& frame, int frame_rows, int cols);
    void release();

    ::screen* sp_ = nullptr;
    std::FILE* out_ = nullptr;
    std::FILE* in_ = nullptr;
    int fd_ = -1;
    palette palette_ = palette::mono;
    int colors_ = 0;  // what style_for is told the terminal has
    int base_ = 0;    // the colour combination that pair 0 shows
    int cursor_shown_ = -1;
    bool all_dirty_ = true;
    bool status_dirty_ = false;
    std::string status_;
    std::string leave_;
    screen_frame drawn_{};
};

}  // namespace terminal
