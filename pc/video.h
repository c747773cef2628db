// The PC's text screen as memory: 80x25 cells of character and attribute, the
// console window, the current attribute and the one cursor, changed by the
// console's output rules. Pure: no system calls. The display presents it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/frame.h"
#include "pc/test_seams.h"

namespace pc {

// 1-based screen coordinates, edges included.
struct screen_rect {
    int left;
    int top;
    int right;
    int bottom;
};

// True when 1 <= left <= right <= 80 and 1 <= top <= bottom <= 25.
bool on_screen(const screen_rect& r);

class video_memory {
public:
    static constexpr std::uint8_t start_attribute = 0x07;

    video_memory() { reset(); }
    void reset();

    // Refused (false, nothing changed) unless on the screen; the cursor goes to
    // the window's top-left cell.
    bool set_window(const screen_rect& r);
    const screen_rect& window() const { return win_; }

    // Window-relative, from 1; a place outside the window is ignored.
    bool gotoxy(int x, int y);
    int wherex() const { return col_ - win_.left + 1; }
    int wherey() const { return row_ - win_.top + 1; }
    int cursor_col() const { return col_; }  // screen, from 1
    int cursor_row() const { return row_; }

    std::uint8_t attribute() const { return attr_; }
    void set_attribute(std::uint8_t a) { attr_ = a; }

    // One byte of console output at the cursor, within the window. Returns
    // false for BEL, which writes nothing: the caller sounds it.
    bool put(std::uint8_t c);
    // One byte of standard output as the PC's console shows it: the whole
    // screen is the area and a line feed also returns to the left edge.
    bool put_teletype(std::uint8_t c);
    // Console output of n bytes, exactly as n calls of put; returns how many
    // BELs were met. Runs of ordinary bytes within the cursor's row go
    // straight into the cells: the panel and the ticker are mostly that.
    int put_run(const std::uint8_t* s, std::size_t n);

    void clear_window();

    // Two bytes a cell, row by row; false with nothing copied off the screen.
    bool get_text(const screen_rect& r, std::uint8_t* out) const;
    bool put_text(const screen_rect& r, const std::uint8_t* in);

    std::uint8_t char_at(int col, int row) const { return cells_[row - 1][col - 1][0]; }
    std::uint8_t attr_at(int col, int row) const { return cells_[row - 1][col - 1][1]; }

    void snapshot(screen_frame& out) const;
    // Moves whenever a cell or the cursor changes.
    std::uint64_t generation() const { return generation_; }

    void trace(bool on) { tracing_ = on; }
    std::vector<test::cell_write> take_trace();

private:
    bool emit(std::uint8_t c, const screen_rect& area, bool lf_returns);
    void write_cell(int col, int row, std::uint8_t ch);
    void scroll_up(const screen_rect& area);

    std::uint8_t cells_[screen_rows][screen_cols][2];
    screen_rect win_;
    int col_;
    int row_;
    std::uint8_t attr_;
    std::uint64_t generation_ = 0;
    bool tracing_ = false;
    std::vector<test::cell_write> writes_;
};

// The machine's one screen. Inline: every console operation asks for it.
inline video_memory& video() {
    static video_memory screen;
    return screen;
}

}  // namespace pc
