#include "term/screen.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "term/cp437.h"
#include "term/frame_text.h"
#include "term/colors.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>

namespace terminal {

term_screen::~term_screen() { release(); }

// curses cannot ask a memory file for the window's size, and what it sets up
// at the start (the scrolling region among it) follows the size it believes:
// it is told the terminal's own through LINES and COLUMNS, for that call.
::screen* term_screen::start_curses(const char* term_type) {
    winsize ws{};
    const bool sized = ::ioctl(tty_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row != 0 && ws.ws_col != 0;
    struct saved_env {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"LINES", {}}, {"COLUMNS", {}}};
    if (sized) {
        for (auto& e : saved) {
            if (const char* v = std::getenv(e.name)) e.value = v;
        }
        ::setenv("LINES", std::to_string(ws.ws_row).c_str(), 1);
        ::setenv("COLUMNS", std::to_string(ws.ws_col).c_str(), 1);
    }
    ::screen* sp = newterm(term_type, out_, in_);
    // Until its first endwin, curses flushes its output after every cursor
    // move (as for programs that use only its low-level calls), each flush a
    // write of its own; an update after an endwin takes the screen again
    // and flushes once at its end. Done before anything is set up, so the
    // colours start as they would have. (The terminal's modes are the
    // presenter's: what curses sets goes to the memory file.)
    if (sp != nullptr) {
        endwin();
        doupdate();
    }
    if (sized) {
        for (const auto& e : saved) {
            if (e.value) {
                ::setenv(e.name, e.value->c_str(), 1);
            } else {
                ::unsetenv(e.name);
            }
        }
    }
    return sp;
}

bool term_screen::open(std::FILE* out, int tty_fd, const char* term_type, std::string& error) {
    const int in_fd = ::fcntl(tty_fd, F_DUPFD_CLOEXEC, 0);
    if (in_fd >= 0) in_ = ::fdopen(in_fd, "r");
    if (in_ == nullptr) {
        if (in_fd >= 0) ::close(in_fd);
        error = std::string("cannot duplicate the terminal's descriptor: ") + std::strerror(errno);
        return false;
    }
    out_ = out;
    tty_fd_ = tty_fd;
    // Checked before curses starts, so a terminal it refuses sees no byte.
    const char* name = term_type != nullptr ? term_type : std::getenv("TERM");
    if (name == nullptr || *name == '\0') {
        error = "TERM is not set: the terminal's type is unknown";
        release();
        return false;
    }
    int found = 0;
    if (setupterm(const_cast<char*>(name), tty_fd_, &found) != OK) {
        error = std::string("terminal type \"") + name + "\" is not known";
        release();
        return false;
    }
    const char* cup = tigetstr(const_cast<char*>("cup"));
    const bool addressable = cup != nullptr && cup != reinterpret_cast<const char*>(-1);
    del_curterm(cur_term);
    if (!addressable) {
        error = std::string("terminal type \"") + name + "\" cannot place its cursor";
        release();
        return false;
    }
    sp_ = start_curses(term_type);
    if (sp_ == nullptr) {
        error = std::string("cannot start curses on terminal type \"") + name + "\"";
        release();
        return false;
    }
    for (const char* cap : {"rmcup", "sgr0", "cnorm"}) {
        const char* seq = tigetstr(const_cast<char*>(cap));
        if (seq != nullptr && seq != reinterpret_cast<const char*>(-1)) leave_ += seq;
    }
    typeahead(-1);  // never peek at input: the keyboard reads it
    // What curses makes of output in these modes (no newline translation);
    // the terminal itself is put in them by the presenter.
    raw();
    noecho();
    nonl();
    leaveok(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    choose_palette();
    follow_size();
    return true;
}

void term_screen::choose_palette() {
    palette_ = palette::mono;
    colors_ = 0;
    if (!has_colors() || start_color() == ERR) return;
    if (COLORS >= 16 && COLOR_PAIRS > 8 * 16) {
        palette_ = palette::sixteen;
        colors_ = 16;
        for (int c = 0; c < 8 * 16; ++c) init_pair(static_cast<short>(c + 1), static_cast<short>(c % 16), static_cast<short>(c / 16));
    } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
        palette_ = palette::eight;
        colors_ = 8;
        for (int c = 1; c < 8 * 8; ++c) init_pair(static_cast<short>(c), static_cast<short>(c % 8), static_cast<short>(c / 8));
    } else {
        return;
    }
    base_ = 0;
    assume_default_colors(COLOR_BLACK, COLOR_BLACK);
}

int term_screen::combination(const term_style& s) const { return s.bg * colors_ + s.fg; }

short term_screen::pair_for(int combination) const {
    if (combination == base_) return 0;
    if (palette_ == palette::sixteen) return static_cast<short>(combination + 1);
    return static_cast<short>(combination == 0 ? base_ : combination);  // 63 pairs besides 0: the base's is free
}

// Curses ends every update by going back to pair 0, and starts the next one
// by leaving it: with pair 0 the screen's most common colours, a lamp change
// costs a cursor move and a character instead of two colour changes.
void term_screen::follow_colours(const screen_frame& frame) {
    if (colors_ < 8) return;
    int by_attr[256] = {};
    for (const auto& row : frame.cells)
        for (const auto& cell : row) ++by_attr[cell[1]];
    int counts[8 * 16] = {};
    for (int a = 0; a < 256; ++a)
        if (by_attr[a] != 0) counts[combination(style_for(static_cast<std::uint8_t>(a), colors_))] += by_attr[a];
    int best = base_;
    for (int c = 0; c < 8 * colors_; ++c)
        if (counts[c] > counts[best]) best = c;
    if (best == base_ || counts[best] <= 2 * counts[base_]) return;  // no flip-flopping between near-equals
    const int old = base_;
    base_ = best;
    if (palette_ == palette::eight) {
        if (old != 0) init_pair(static_cast<short>(old), static_cast<short>(old % 8), static_cast<short>(old / 8));
        if (best != 0) init_pair(static_cast<short>(best), COLOR_BLACK, COLOR_BLACK);
    }
    assume_default_colors(best % colors_, best / colors_);
    clearok(curscr, TRUE);  // cells in pair 0 now mean other colours
    all_dirty_ = true;
}

bool term_screen::follow_size() {
    winsize ws{};
    if (sp_ == nullptr || ::ioctl(tty_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
    if (ws.ws_row == LINES && ws.ws_col == COLS) return false;
    resizeterm(ws.ws_row, ws.ws_col);
    werase(stdscr);
    clearok(curscr, TRUE);  // what the terminal shows after a resize is anyone's guess
    all_dirty_ = true;
    return true;
}

void term_screen::put(int row, int col, std::uint8_t ch, std::uint8_t attr) {
    const term_style s = style_for(attr, colors_);
    attr_t a = A_NORMAL;
    if (s.bold) a |= A_BOLD;
    if (s.blink) a |= A_BLINK;
    if (s.reverse) a |= A_REVERSE;
    const short pair = colors_ >= 8 ? pair_for(combination(s)) : 0;
    const wchar_t glyph[2] = {static_cast<wchar_t>(cp437_to_unicode(ch)), L'\0'};
    cchar_t cc;
    setcchar(&cc, glyph, a, pair, nullptr);
    mvwadd_wch(stdscr, row, col, &cc);  // ERR at the bottom-right cell, but the cell is set
}

void term_screen::show_notice(int row) {
    char text[96];
    // What matters first, for the narrowest terminals.
    std::snprintf(text, sizeof text, "Needs %dx%d; terminal is %dx%d", screen_cols, screen_rows, COLS, LINES);
    wattrset(stdscr, A_REVERSE);
    mvwhline(stdscr, row, 0, ' ', COLS);
    mvwaddnstr(stdscr, row, 0, text, COLS);
    wattrset(stdscr, A_NORMAL);
}

namespace {

// Only printable ASCII: a device path or a reason must not reach the
// terminal as a control sequence.
std::uint8_t printable(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b >= 0x20 && b < 0x7F ? b : '?';
}

}  // namespace

void term_screen::show_status(int row, int width) {
    constexpr std::uint8_t status_attr = 0x70;  // black on light grey
    for (int c = 0; c < width; ++c) {
        put(row, c, c < static_cast<int>(status_.size()) ? printable(status_[static_cast<std::size_t>(c)]) : ' ',
            status_attr);
    }
}

void term_screen::set_status(const std::string& text) {
    if (text == status_) return;
    status_ = text;
    status_dirty_ = true;
}

term_screen::pane_place term_screen::pane_placement() const {
    if (sp_ == nullptr || LINES < screen_rows || COLS < screen_cols) return pane_place::none;
    if (LINES - (screen_rows + 1) >= pane_min_rows) return pane_place::below;
    if (COLS - screen_cols >= pane_min_cols) return pane_place::right;
    return pane_place::none;
}

int term_screen::pane_rows() const {
    switch (pane_placement()) {
        case pane_place::below: return LINES - (screen_rows + 1);
        case pane_place::right: return LINES;
        case pane_place::none: break;
    }
    return 0;
}

int term_screen::pane_cols() const {
    switch (pane_placement()) {
        case pane_place::below: return screen_cols;
        case pane_place::right: return COLS - screen_cols;
        case pane_place::none: break;
    }
    return 0;
}

void term_screen::set_pane(const std::vector<std::string>& text) {
    if (text == pane_) return;
    pane_ = text;
    pane_dirty_ = true;
}

void term_screen::show_pane() {
    constexpr std::uint8_t pane_attr = 0x07;  // the PC's own light grey on black
    const bool below = pane_placement() == pane_place::below;
    const int top = below ? screen_rows + 1 : 0;
    const int left = below ? 0 : screen_cols;
    const int rows = pane_rows();
    const int cols = pane_cols();
    for (int r = 0; r < rows; ++r) {
        const std::string empty;
        const std::string& line = r < static_cast<int>(pane_.size()) ? pane_[static_cast<std::size_t>(r)] : empty;
        for (int c = 0; c < cols; ++c) {
            put(top + r, left + c, c < static_cast<int>(line.size()) ? printable(line[static_cast<std::size_t>(c)]) : ' ',
                pane_attr);
        }
    }
}

void term_screen::place_cursor(const screen_frame& frame, int frame_rows, int cols) {
    const bool visible = frame.cursor_row < frame_rows && frame.cursor_col < cols;
    if (visible) wmove(stdscr, frame.cursor_row, frame.cursor_col);
    if (static_cast<int>(visible) != cursor_shown_) {
        curs_set(visible ? 1 : 0);
        cursor_shown_ = visible ? 1 : 0;
    }
}

bool term_screen::draw(const screen_frame& frame) {
    if (sp_ == nullptr) return false;
    // A frame may only move the cursor: a lamp redrawn with the mark it had.
    const bool cells_moved = all_dirty_ || std::memcmp(frame.cells, drawn_.cells, sizeof frame.cells) != 0;
    const bool moved =
        cells_moved || frame.cursor_row != drawn_.cursor_row || frame.cursor_col != drawn_.cursor_col;
    const bool small = LINES < screen_rows || COLS < screen_cols;
    const int notice_row = std::min(LINES - 1, screen_rows);
    const int rows = small ? notice_row : screen_rows;
    const int cols = std::min(COLS, screen_cols);
    if (cells_moved) {
        // Only rows that changed are looked at cell by cell; and as a lamp
        // changes its mark, not its colours, the colours are counted again
        // only when an attribute moved.
        bool row_moved[screen_rows];
        bool attrs_moved = all_dirty_;
        for (int r = 0; r < screen_rows; ++r) {
            row_moved[r] = all_dirty_ || std::memcmp(frame.cells[r], drawn_.cells[r], sizeof frame.cells[r]) != 0;
            for (int c = 0; row_moved[r] && !attrs_moved && c < screen_cols; ++c) {
                attrs_moved = frame.cells[r][c][1] != drawn_.cells[r][c][1];
            }
        }
        if (attrs_moved) follow_colours(frame);
        for (int r = 0; r < rows; ++r) {
            if (!row_moved[r] && !all_dirty_) continue;  // follow_colours may have made all dirty
            for (int c = 0; c < cols; ++c) {
                const auto* cell = frame.cells[r][c];
                const auto* old = drawn_.cells[r][c];
                if (all_dirty_ || cell[0] != old[0] || cell[1] != old[1]) put(r, c, cell[0], cell[1]);
            }
        }
    }
    if (small && all_dirty_) show_notice(notice_row);
    // Under the screen (and under a notice there): never over the PC's rows.
    const int status_row = small && notice_row == screen_rows ? screen_rows + 1 : screen_rows;
    const pane_place pane_at = pane_placement();
    const bool status_drawn = status_row < LINES && (all_dirty_ || status_dirty_);
    if (status_drawn) {
        if (status_.empty()) {
            wattrset(stdscr, A_NORMAL);
            wmove(stdscr, status_row, 0);
            wclrtoeol(stdscr);
        } else {
            show_status(status_row, COLS);
        }
    }
    status_dirty_ = false;
    // After the status line, which may have run across a pane on the right.
    if (pane_at != pane_place::none && (all_dirty_ || pane_dirty_ || (status_drawn && pane_at == pane_place::right))) {
        show_pane();
    }
    pane_dirty_ = false;
    place_cursor(frame, rows, cols);
    if (&frame != &drawn_) drawn_ = frame;
    all_dirty_ = false;
    wnoutrefresh(stdscr);
    doupdate();
    return moved;
}

bool term_screen::strings_hold(std::uint8_t byte) const {
    if (sp_ == nullptr) return false;
    for (int i = 0; strnames[i] != nullptr; ++i) {
        const char* s = tigetstr(const_cast<char*>(strnames[i]));
        if (s != nullptr && s != reinterpret_cast<const char*>(-1) && std::strchr(s, byte) != nullptr) return true;
    }
    return false;
}

void term_screen::beep() {
    if (sp_ != nullptr) ::beep();
}

void term_screen::suspend() {
    if (sp_ != nullptr && !isendwin()) endwin();
}

void term_screen::resume() {
    if (sp_ == nullptr) return;
    follow_size();
    clearok(curscr, TRUE);
    all_dirty_ = true;
}

void term_screen::close(const screen_frame& final_frame) {
    if (sp_ == nullptr) return;
    draw(final_frame);
    endwin();
    // After the screen's end, on the normal screen, where the shell goes on.
    const std::string text = frame_text(final_frame);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    release();
}

void term_screen::release() {
    if (sp_ != nullptr) {
        if (!isendwin()) endwin();
        delscreen(sp_);
        sp_ = nullptr;
    }
    if (in_ != nullptr) std::fclose(in_);
    in_ = nullptr;
    out_ = nullptr;
    tty_fd_ = -1;
}

}  // namespace terminal

#if defined(__SANITIZE_ADDRESS__)
// curses keeps one block per process that nothing can free; not ours to fix.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:new_prescr\n";
}
#endif
