// The real terminal through ncursesw: the only code that includes curses.h.
// One object per display, on the loop's thread. curses writes into a stream
// it is given (the terminal's output, which never blocks) and knows nothing
// of the terminal's modes: the presenter sets those on the terminal itself.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

    // Draws for the terminal open at tty_fd (asked only for its size) into
    // out; term_type nullptr means $TERM.
    bool open(std::FILE* out, int tty_fd, const char* term_type, std::string& error);
    // Follows the terminal's window size; true when it changed (everything is
    // then repainted at the next draw).
    bool follow_size();
    // Redraws the cells that differ from the last frame drawn, places the
    // cursor, and writes the update out; false when the frame's cells and
    // cursor are those drawn last.
    bool draw(const screen_frame& frame);
    void redraw() { draw(drawn_); }
    // The last frame drawn: the one copy of it.
    const screen_frame& drawn() const { return drawn_; }
    void beep();
    // The line under the PC's screen, drawn at the next draw when the
    // terminal has rows to spare; empty for none.
    void set_status(const std::string& text);
    // The pane's lines, drawn at the next draw where the terminal has room
    // beside the PC's screen and its status line: below them with at least
    // pane_min_rows rows there, else right of them with at least
    // pane_min_cols columns, else nowhere.
    void set_pane(const std::vector<std::string>& text);
    int pane_rows() const;
    int pane_cols() const;
    static constexpr int pane_min_rows = 10;
    static constexpr int pane_min_cols = 36;
    // Leaves curses for a suspension: the screen's end is written out.
    void suspend();
    // After a suspension of ours or a stop by anyone: everything is repainted
    // at the next draw.
    void resume();
    // The bytes that end full-screen mode, colours and a hidden cursor.
    std::string leave_sequence() const { return leave_; }
    // Gives the terminal back as it was, with the frame's text left on it.
    void close(const screen_frame& final_frame);

    int colors() const { return colors_; }
    // Whether any of the terminal's strings holds the byte.
    bool strings_hold(std::uint8_t byte) const;

private:
    enum class palette { mono, eight, sixteen };

    ::screen* start_curses(const char* term_type);
    void choose_palette();
    int combination(const term_style& s) const;
    short pair_for(int combination) const;
    void follow_colours(const screen_frame& frame);
    void put(int row, int col, std::uint8_t ch, std::uint8_t attr);
    void show_notice(int row);
    void show_status(int row, int width);
    void show_pane();
    enum class pane_place { none, below, right };
    pane_place pane_placement() const;
    void place_cursor(const screen_frame& frame, int frame_rows, int cols);
    void release();

    ::screen* sp_ = nullptr;
    std::FILE* out_ = nullptr;  // not ours to close
    std::FILE* in_ = nullptr;   // curses wants one; nothing reads it
    int tty_fd_ = -1;
    palette palette_ = palette::mono;
    int colors_ = 0;  // what style_for is told the terminal has
    int base_ = 0;    // the colour combination that pair 0 shows
    int cursor_shown_ = -1;
    bool all_dirty_ = true;
    bool status_dirty_ = false;
    std::string status_;
    bool pane_dirty_ = false;
    std::vector<std::string> pane_;
    std::string leave_;
    screen_frame drawn_{};
};

}  // namespace terminal
