// The presenter against a real terminal emulator: what it writes to a
// pseudo-terminal is fed to libvterm and every cell compared with the frame.
#include "console/presenter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "console/cp437.h"
#include "console/frame_text.h"
#include "console/term_colors.h"
#include "tests/support/vterm_screen.h"

namespace {

using pc::screen_frame;

// PC colour number to ANSI, written out rather than computed.
constexpr int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Codes and attributes come from the arguments; the rest of the frame, cursor included, keeps what
// the empty braces gave it. A test that checks the cursor sets it afterwards.
screen_frame filled(std::uint8_t ch, std::uint8_t attr) {
    screen_frame f{};
    for (auto& row : f.cells)
        for (auto& cell : row) {
            cell[0] = ch;
            cell[1] = attr;
        }
    return f;
}

[[maybe_unused]] void put_text(screen_frame& f, int row, int col, const char* text, std::uint8_t attr) {
    // Text that reaches the right edge is cut off and never runs into the next row; row itself
    // must be valid, since nothing checks it.
    for (; *text != '\0' && col < pc::screen_cols; ++text, ++col) {
        f.cells[row][col][0] = static_cast<std::uint8_t>(*text);
        f.cells[row][col][1] = attr;
    }
}

// Every failing cell, up to a few, described; empty when the screen shows f.
std::string mismatches(const e2e::vterm_screen& vt, const screen_frame& f, int colors, int rows = pc::screen_rows,
                       int cols = pc::screen_cols) {
    std::string out;
    int bad = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const std::uint8_t ch = f.cells[r][c][0];
            const std::uint8_t attr = f.cells[r][c][1];
            const e2e::vt_cell got = vt.cell(r, c);
            // Code 0 is expected as a plain space; every other code goes through the CP437 table.
            const char32_t want_ch = ch == 0 ? U' ' : pc::cp437_to_unicode(ch);
            const int fg = attr & 0x0F;
            // Attribute 0x1E has foreground 14: colour 6 plus the bright bit. With 16 colours that
            // is ANSI 3 + 8 = 11; with 8 it is ANSI 3, and the bright bit must arrive as bold
            // instead.
            const int want_fg = colors >= 16 ? ansi_of_pc[fg & 7] + (fg & 8) : ansi_of_pc[fg & 7];
            const bool want_bold = colors < 16 && (fg & 8) != 0;
            // Only three bits are background, because the top bit means blink: 0x9E is blinking on
            // PC blue, which is ANSI 4.
            const int want_bg = ansi_of_pc[(attr >> 4) & 7];
            const bool want_blink = (attr & 0x80) != 0;
            // Reverse video is a mismatch by itself, since the expected colours are compared
            // unswapped.
            if (got.ch != want_ch || got.fg != want_fg || got.bg != want_bg || got.bold != want_bold ||
                got.blink != want_blink || got.reverse) {
                // Counting goes on after the fifth description so that the total below covers the
                // whole area compared.
                if (++bad <= 5) {
                    char line[200];
                    std::snprintf(line, sizeof line,
                                  "(%d,%d) byte %02X attr %02X: want U+%04X fg %d bg %d bold %d blink %d; got U+%04X "
                                  "fg %d bg %d bold %d blink %d reverse %d\n",
                                  r, c, ch, attr, static_cast<unsigned>(want_ch), want_fg, want_bg, want_bold,
                                  want_blink, static_cast<unsigned>(got.ch), got.fg, got.bg, got.bold, got.blink,
                                  got.reverse);
                    out += line;
                }
            }
        }
    }
    if (bad > 5) out += std::to_string(bad) + " cells differ\n";
    return out;
}

// Keeps the drained bytes going into the emulator until pred holds.
[[maybe_unused]] bool drain_until(int master, e2e::vterm_screen& vt, const std::function<bool()>& pred, int max_ms = 5000) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    // The condition is tested before the clock, so one that already holds succeeds without
    // reading, and the last drain still gets its check before giving up.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        e2e::drain_into(master, vt, 20, 200);
    }
    return true;
}

// It does nothing, but as a real handler it replaces the default disposition, and ncurses installs
// its own handlers only where it finds the default.
extern "C" void core_handler(int) {}

// The console core installs its handlers before it starts the presenter;
// curses must then leave them alone.
void install_core_handlers() {
    struct sigaction sa {};
    sa.sa_handler = core_handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP}) sigaction(sig, &sa, nullptr);
}

// Member order matters: the presenter is declared after the terminal and emulator, so it is built
// after them and destroyed before the pty it writes to.
struct session {
    e2e::pty_pair pty;
    e2e::vterm_screen vt;
    std::unique_ptr<pc::presenter> shown;
    std::string written;

    // Both sides get one size; otherwise cursor movements meant for one width would land in other
    // cells of the emulator.
    session(const char* term, int rows = 25, int cols = 80) : pty(rows, cols), vt(rows, cols) {
        install_core_handlers();
        std::string error;
        shown = pc::presenter::start(pty.slave(), term, error);
        // A constructor cannot use a fatal assertion, so a failed start leaves shown null and each
        // test has to check it before showing anything.
        EXPECT_TRUE(shown) << error;
    }
    ~session() {
        if (shown) shown->stop(filled(' ', 0x07));
    }
    void show(const screen_frame& f) {
        shown->show(f);
        settle();
    }
    // Reads the terminal while the presenter writes (a full pty would stall
    // it), until all it was handed is out.
    std::string settle() {
        std::string got;
        bool drawn = false;
        // The number of rounds is bounded so that a presenter that never finishes fails the test
        // rather than hanging it.
        for (int i = 0; i < 500 && !drawn; ++i) {
            got += e2e::drain_into(pty.master(), vt, 1, 50);
            drawn = shown->wait_drawn(10);
        }
        EXPECT_TRUE(drawn);
        // Bytes may have been written between the last drain and the report that drawing was done;
        // without this read the emulator would lag behind the frame.
        got += e2e::drain_into(pty.master(), vt);
        written += got;
        return got;
    }
};

struct palette_case {
    const char* term;
    int colors;
};

class presenter_on : public ::testing::TestWithParam<palette_case> {};

TEST_P(presenter_on, every_code_and_every_attribute_reach_the_terminal_as_the_pc_shows_them) {
    session s(GetParam().term);
    ASSERT_TRUE(s.shown);
    screen_frame f = filled(' ', 0x07);
    for (int i = 0; i < 256; ++i) {  // rows 0-3: every code in light grey
        f.cells[i / 80][i % 80][0] = static_cast<std::uint8_t>(i);
    }
    for (int i = 0; i < 256; ++i) {  // rows 5-8: every attribute
        // Attribute 0 lands at row 5, column 0, and attribute 255 in cell 655, which is row 8,
        // column 15.
        const int cell = 5 * 80 + i;
        f.cells[cell / 80][cell % 80][0] = static_cast<std::uint8_t>('A' + i % 26);
        f.cells[cell / 80][cell % 80][1] = static_cast<std::uint8_t>(i);
    }
    f.cells[24][79][0] = 0xDB;  // the bottom-right cell must not scroll the screen
    f.cells[24][79][1] = 0x1E;
    f.cursor_row = 12;
    f.cursor_col = 40;
    s.show(f);
    EXPECT_EQ(mismatches(s.vt, f, GetParam().colors), "");
    EXPECT_EQ(s.vt.cursor_row(), 12);
    EXPECT_EQ(s.vt.cursor_col(), 40);
    EXPECT_TRUE(s.vt.cursor_visible());
}

TEST_P(presenter_on, random_sequences_of_updates_keep_every_cell_and_the_cursor_right) {
    session s(GetParam().term);
    ASSERT_TRUE(s.shown);
    // The fixed seed gives the same frames on each run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
    screen_frame f{};
    for (auto& row : f.cells)
        for (auto& cell : row) {
            cell[0] = byte();
            cell[1] = byte();
        }
    s.show(f);
    ASSERT_EQ(mismatches(s.vt, f, GetParam().colors), "");
    for (int round = 0; round < 40; ++round) {
        // Several frames in a burst: only the newest has to end up shown.
        const int burst = 1 + static_cast<int>(rng() % 4);
        for (int b = 0; b < burst; ++b) {
            // Every fifth round, from round 0 on, makes up to 2000 changes, as many as the screen
            // has cells; the others make at most 40, so large and small updates alternate.
            const int changes = 1 + static_cast<int>(rng() % (round % 5 == 0 ? 2000 : 40));
            for (int i = 0; i < changes; ++i) {
                auto& cell = f.cells[rng() % 25][rng() % 80];
                cell[0] = byte();
                // About two changes in three keep the attribute and alter only the character.
                cell[1] = rng() % 3 == 0 ? byte() : cell[1];
            }
            f.cursor_row = static_cast<std::uint8_t>(rng() % 25);
            f.cursor_col = static_cast<std::uint8_t>(rng() % 80);
            // This bypasses session::show, which would settle after each frame and leave no burst.
            s.shown->show(f);
        }
        s.settle();
        ASSERT_EQ(mismatches(s.vt, f, GetParam().colors), "") << "round " << round;
        ASSERT_EQ(s.vt.cursor_row(), f.cursor_row) << "round " << round;
        ASSERT_EQ(s.vt.cursor_col(), f.cursor_col) << "round " << round;
    }
}

// The suffixes are spelled out because a test name may hold only letters, digits and underscores,
// which rules out the hyphen in xterm-256color.
INSTANTIATE_TEST_SUITE_P(terminals, presenter_on,
                         ::testing::Values(palette_case{"xterm-256color", 16}, palette_case{"xterm", 8}),
                         [](const auto& info) { return info.param.colors == 16 ? "sixteen_colours" : "eight_colours"; });

}  // namespace
