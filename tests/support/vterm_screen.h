// A terminal emulator (libvterm) for tests: feed it what a program wrote to
// its terminal and read back the cells a user would see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace e2e {

// Colour of a cell: a palette index 0-255, or one of these.
inline constexpr int default_color = -1;
inline constexpr int rgb_color = -2;

struct vt_cell {
    char32_t ch = U' ';  // an empty cell reads as a space
    int fg = default_color;
    int bg = default_color;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
};

class vterm_screen {
public:
    explicit vterm_screen(int rows = 25, int cols = 80);
    ~vterm_screen();
    vterm_screen(const vterm_screen&) = delete;
    vterm_screen& operator=(const vterm_screen&) = delete;

    void feed(std::string_view bytes);
    void resize(int rows, int cols);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    vt_cell cell(int row, int col) const;  // 0-based
    // The row's characters as UTF-8, trailing blanks cut.
    std::string row_text(int row) const;
    int cursor_row() const;
    int cursor_col() const;
    bool cursor_visible() const { return cursor_visible_; }
    bool alt_screen() const { return alt_screen_; }
    int bells() const { return bells_; }

    // libvterm's callbacks, self being the vterm_screen.
    static int on_prop(int prop, const void* value, void* self);
    static int on_bell(void* self);

private:

    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    int rows_;
    int cols_;
    bool cursor_visible_ = true;
    bool alt_screen_ = false;
    int bells_ = 0;
};

// A pseudo-terminal pair of the given window size; the master does not block.
class pty_pair {
public:
    pty_pair(int rows = 25, int cols = 80);
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    void resize(int rows, int cols);  // TIOCSWINSZ, as a terminal window does
    void close_master();

private:
    int master_ = -1;
    int slave_ = -1;
};

// Sets the window size of the terminal on which process pid has its standard
// output, as a terminal window does (its foreground group gets SIGWINCH).
bool resize_terminal_of(int pid, int rows, int cols);

// Reads what the master has until nothing more arrives for quiet_ms (or
// max_ms have passed), feeds it to screen and returns it.
std::string drain_into(int master, vterm_screen& screen, int quiet_ms = 30, int max_ms = 3000);

// Appends cp to out as UTF-8.
void put_utf8(std::string& out, char32_t cp);

}  // namespace e2e
