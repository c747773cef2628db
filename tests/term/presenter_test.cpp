// The presenter against a real terminal emulator: what it writes to a
// pseudo-terminal is fed to libvterm and every cell compared with the frame.
// The presenter draws on the loop's thread: the tests run the loop while they
// read the terminal.
#include "term/presenter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "host/loop.h"
#include "term/cp437.h"
#include "term/frame_text.h"
#include "term/colors.h"
#include "tests/support/e2e_program.h"
#include "tests/support/random_frame.h"
#include "tests/support/vterm_screen.h"

namespace {

using e2e::random_frame;
using e2e::same_modes;
using pc::screen_frame;

// PC colour number to ANSI, written out rather than computed.
constexpr int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

screen_frame filled(std::uint8_t ch, std::uint8_t attr) {
    // The braces zero the whole frame, so the cursor starts at row 0, column 0.
    screen_frame f{};
    for (auto& row : f.cells)
        for (auto& cell : row) {
            cell[0] = ch;
            cell[1] = attr;
        }
    return f;
}

// Writes one cell per byte, so text holds code page 437 codes and not UTF-8. Text that reaches the
// right edge is cut there and does not wrap; row has to be a valid row.
void put_text(screen_frame& f, int row, int col, const char* text, std::uint8_t attr) {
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
            const char32_t want_ch = ch == 0 ? U' ' : terminal::cp437_to_unicode(ch);
            const int fg = attr & 0x0F;
            // PC and ANSI number the colours differently, so the low three bits go through the
            // table and bit 3, brightness, is handled apart. For attr 0x1E the foreground is 14:
            // 14 & 7 is 6, which maps to 3, and 16 colours give 3 + 8 = 11. With 8 colours it
            // stays 3 and bold is expected instead.
            const int want_fg = colors >= 16 ? ansi_of_pc[fg & 7] + (fg & 8) : ansi_of_pc[fg & 7];
            const bool want_bold = colors < 16 && (fg & 8) != 0;
            // Only three bits of background, since bit 7 of the attribute is blink: 0x1E gives 1,
            // which maps to ANSI 4.
            const int want_bg = ansi_of_pc[(attr >> 4) & 7];
            const bool want_blink = (attr & 0x80) != 0;
            // Reverse counts as a mismatch on every colour terminal: even if it looked the same to
            // a user, the colours read back would be swapped.
            if (got.ch != want_ch || got.fg != want_fg || got.bg != want_bg || got.bold != want_bold ||
                got.blink != want_blink || got.reverse) {
                // Five cells are enough to see a pattern; the total added at the end tells a
                // single bad cell from a whole screen gone wrong.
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

// Keeps the drained bytes going into the emulator, and the loop turning for
// what waits for the terminal, until pred holds.
bool drain_until(int master, e2e::vterm_screen& vt, const std::function<bool()>& pred, int max_ms = 5000) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    // pred is tested before the deadline, so a condition met during the last turn still counts. It
    // runs once per turn, and a test may use it to send further frames.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        // The terminal is emptied before the loop turns, so that output held back by a full pty
        // has room to go out.
        e2e::drain_into(master, vt, 20, 200);
        host::run_once(0);
    }
    return true;
}

// Does nothing when called; its address is what matters, as a test compares the installed handlers
// with it.
extern "C" void core_handler(int) {}

// The console core installs its handlers before it starts the presenter;
// curses must then leave them alone.
void install_core_handlers() {
    struct sigaction sa {};
    sa.sa_handler = core_handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP}) sigaction(sig, &sa, nullptr);
}

// A presenter on the slave side of a pty, with an emulator of the same size on the master side.
// shown is declared after pty and so is destroyed before it, while the slave descriptor is still
// open.
struct session {
    e2e::pty_pair pty;
    e2e::vterm_screen vt;
    std::unique_ptr<terminal::presenter> shown;
    std::string written;

    session(const char* term, int rows = 25, int cols = 80) : pty(rows, cols), vt(rows, cols) {
        install_core_handlers();
        std::string error;
        shown = terminal::presenter::start(pty.slave(), term, error);
        // A failed expectation does not leave the constructor, so each test goes on to assert
        // s.shown before it uses the presenter.
        EXPECT_TRUE(shown) << error;
    }
    ~session() {
        // A test that stops the presenter itself must also reset shown, or it would be stopped a
        // second time here.
        if (shown) shown->stop(filled(' ', 0x07));
    }
    // Shows one frame and waits until it is on the emulator. Tests that want frames to pile up
    // call shown->show directly.
    void show(const screen_frame& f) {
        shown->show(f);
        settle();
    }
    // Reads the terminal while the presenter writes (a full pty would stall
    // it), until all it was handed is out.
    std::string settle() {
        std::string got;
        bool drawn = false;
        // Reading and waiting alternate in short steps, since neither alone would finish: output
        // larger than the pty's buffer needs a reader, and the presenter needs wait_drawn to get
        // on with it. The limit of 500 rounds turns a hang into a failed expectation.
        for (int i = 0; i < 500 && !drawn; ++i) {
            got += e2e::drain_into(pty.master(), vt, 1, 50);
            drawn = shown->wait_drawn(10);
        }
        EXPECT_TRUE(drawn);
        // The last bytes may have been written during the wait_drawn that succeeded, after the
        // read before it.
        got += e2e::drain_into(pty.master(), vt);
        // Collects only what settle reads; bytes taken by a direct drain_into do not appear in
        // written.
        written += got;
        return got;
    }
};

// colors is the number mismatches goes by: from 16 on a bright foreground is a colour of its own,
// below that it is the dark colour with bold.
struct palette_case {
    const char* term;
    int colors;
};

void PrintTo(const palette_case& p, std::ostream* os) { *os << p.term; }

class presenter_on : public ::testing::TestWithParam<palette_case> {};

TEST_P(presenter_on, every_code_and_every_attribute_reach_the_terminal_as_the_pc_shows_them) {
    session s(GetParam().term);
    ASSERT_TRUE(s.shown);
    screen_frame f = filled(' ', 0x07);
    for (int i = 0; i < 256; ++i) {  // rows 0-3: every code in light grey
        // Code i goes to row i / 80, column i % 80, so 255 ends at row 3, column 15. The attribute
        // stays the 0x07 that filled gave it.
        f.cells[i / 80][i % 80][0] = static_cast<std::uint8_t>(i);
    }
    for (int i = 0; i < 256; ++i) {  // rows 5-8: every attribute
        const int cell = 5 * 80 + i;
        // Changing letters, so that a cell drawn in the wrong place shows as a wrong character and
        // not only as a wrong colour. Attribute 255 is cell 400 + 255 = 655, at row 8, column 15.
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
    // A fixed seed, so that a failing round comes back the same on the next run.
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
            // Every fifth round makes up to 2000 changes, as many as the screen has cells, and the
            // others at most 40, so both large repaints and scattered small updates are covered.
            const int changes = 1 + static_cast<int>(rng() % (round % 5 == 0 ? 2000 : 40));
            for (int i = 0; i < changes; ++i) {
                auto& cell = f.cells[rng() % 25][rng() % 80];
                cell[0] = byte();
                cell[1] = rng() % 3 == 0 ? byte() : cell[1];
            }
            f.cursor_row = static_cast<std::uint8_t>(rng() % 25);
            f.cursor_col = static_cast<std::uint8_t>(rng() % 80);
            // Handed over without settling, so the next frame of the burst can arrive before this
            // one is drawn.
            s.shown->show(f);
        }
        s.settle();
        // Stops at the first bad round: f carries over from round to round, so later ones would
        // mostly repeat the same mismatch.
        ASSERT_EQ(mismatches(s.vt, f, GetParam().colors), "") << "round " << round;
        ASSERT_EQ(s.vt.cursor_row(), f.cursor_row) << "round " << round;
        ASSERT_EQ(s.vt.cursor_col(), f.cursor_col) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(terminals, presenter_on,
                         ::testing::Values(palette_case{"xterm-256color", 16}, palette_case{"xterm", 8},
                                           palette_case{"linux", 8}, palette_case{"rxvt-unicode-256color", 16}),
                         [](const auto& info) {
                             std::string name = info.param.term;
                             // Test names may not contain a dash: xterm-256color becomes
                             // xterm_256color.
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(presenter, a_terminal_without_colours_shows_brightness_reverse_and_blink) {
    struct mono_case {
        std::uint8_t attr;
        bool bold, reverse, blink;
    };
    // Without colours only three things are left to show. 0x0F and 0x1F are bright and become
    // bold, the blue background of 0x1F being lost; 0x70, black on light grey, becomes reverse;
    // 0xF0 is 0x70 with the blink bit, so reverse and blink together.
    const mono_case table[] = {
        {0x07, false, false, false}, {0x0F, true, false, false}, {0x70, false, true, false},
        {0x87, false, false, true},  {0x1F, true, false, false}, {0xF0, false, true, true},
    };
    session s("vt100");
    ASSERT_TRUE(s.shown);
    screen_frame f = filled(' ', 0x07);
    for (int i = 0; i < 6; ++i) f.cells[1][i][0] = 'M', f.cells[1][i][1] = table[i].attr;
    s.show(f);
    for (int i = 0; i < 6; ++i) {
        const e2e::vt_cell c = s.vt.cell(1, i);
        EXPECT_EQ(c.ch, U'M');
        EXPECT_EQ(c.bold, table[i].bold) << "attr " << int(table[i].attr);
        EXPECT_EQ(c.reverse, table[i].reverse) << "attr " << int(table[i].attr);
        EXPECT_EQ(c.blink, table[i].blink) << "attr " << int(table[i].attr);
    }
}

// A frame with text in two rows, an empty row between them and most of the screen blank, as a
// program might leave it at its end. The first four bytes are code page 437 for the double-line
// pieces of a box top.
screen_frame message_frame() {
    screen_frame f = filled(' ', 0x1E);
    put_text(f, 0, 0, "\xC9\xCD\xCD\xBB top", 0x1E);
    put_text(f, 2, 3, "Cannot open COM3", 0x4F);
    f.cells[2][79][0] = '|';  // a row that reaches the right edge
    f.cursor_row = 2;
    // Just after the message, whose 16 characters take columns 3 to 18.
    f.cursor_col = 19;
    return f;
}

TEST(presenter, final_screen_text_stays_on_the_normal_screen_with_the_terminal_as_it_was) {
    termios before{};
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    // The session has changed the modes by now; what stop restores is what
    // the slave had when it was opened.
    e2e::pty_pair fresh;
    // A new pty starts with the same default modes as the session's slave had, so it can stand in
    // for a look at the slave before the start.
    ASSERT_EQ(tcgetattr(fresh.slave(), &before), 0);
    s.show(filled(' ', 0x07));
    EXPECT_TRUE(s.vt.alt_screen());
    termios during{};
    tcgetattr(s.pty.slave(), &during);
    // Guards the comparison at the end: if the modes had not changed here, finding them restored
    // would prove nothing.
    EXPECT_FALSE(same_modes(before, during)) << "raw mode never set";

    s.shown->stop(message_frame());
    s.shown.reset();
    // The bytes stop wrote are still in the pty, and the emulator learns of the return to the
    // normal screen only when they are read.
    e2e::drain_into(s.pty.master(), s.vt);
    EXPECT_FALSE(s.vt.alt_screen());
    EXPECT_EQ(s.vt.row_text(0), "\u2554\u2550\u2550\u2557 top");
    EXPECT_EQ(s.vt.row_text(1), "");
    // Blanks inside the row are kept: 3 of them and 16 characters reach column 19, and 60 more
    // lead to the bar at column 79.
    EXPECT_EQ(s.vt.row_text(2), "   Cannot open COM3" + std::string(60, ' ') + "|");
    // Below the text, at the left edge: where the shell's prompt goes.
    EXPECT_EQ(s.vt.cursor_row(), 3);
    EXPECT_EQ(s.vt.cursor_col(), 0);
    EXPECT_TRUE(s.vt.cursor_visible());
    termios after{};
    ASSERT_EQ(tcgetattr(s.pty.slave(), &after), 0);
    EXPECT_TRUE(same_modes(before, after));
    // What comes next is written in the terminal's own colours.
    ASSERT_EQ(write(s.pty.slave(), "$", 1), 1);
    e2e::drain_into(s.pty.master(), s.vt);
    const e2e::vt_cell prompt = s.vt.cell(3, 0);
    EXPECT_EQ(prompt.ch, U'$');
    EXPECT_EQ(prompt.fg, e2e::default_color);
    EXPECT_EQ(prompt.bg, e2e::default_color);
    EXPECT_FALSE(prompt.bold || prompt.blink || prompt.reverse);
}

TEST(presenter, blank_final_screen_leaves_nothing_behind) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    s.show(message_frame());
    screen_frame blank = filled(' ', 0x1E);
    // Blankness has to be judged by what shows: 0x00 and 0xFF are not the space code, and the blue
    // background of 0x1E covers the whole screen, yet none of it is text worth leaving behind.
    blank.cells[10][10][0] = 0x00;  // looks blank on the PC too
    blank.cells[11][11][0] = 0xFF;
    s.shown->stop(blank);
    s.shown.reset();
    e2e::drain_into(s.pty.master(), s.vt);
    EXPECT_FALSE(s.vt.alt_screen());
    for (int r = 0; r < 25; ++r) EXPECT_EQ(s.vt.row_text(r), "") << "row " << r;
    // No text was left, so the cursor has not moved down and the prompt would go on the top row.
    EXPECT_EQ(s.vt.cursor_row(), 0);
}

TEST(presenter, a_smaller_terminal_shows_what_fits_and_says_so_and_recovers) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    std::mt19937 rng(7);
    screen_frame f{};
    for (auto& row : f.cells)
        for (auto& cell : row) {
            cell[0] = static_cast<std::uint8_t>(rng());
            cell[1] = static_cast<std::uint8_t>(rng());
        }
    f.cursor_row = 5;
    f.cursor_col = 10;
    s.show(f);

    // The pty and the emulator have to change together: the presenter asks the one for its size
    // and the other has to interpret what is then written.
    s.pty.resize(20, 60);
    s.vt.resize(20, 60);
    s.shown->follow_size();  // what the SIGWINCH hook does
    // The note about the size needed takes the last visible row, 19, which is why the comparisons
    // below cover only 19 rows of 60 columns.
    ASSERT_TRUE(drain_until(s.pty.master(), s.vt, [&] { return s.vt.row_text(19).find("80x25") != std::string::npos; }))
        << s.vt.row_text(19);
    EXPECT_EQ(mismatches(s.vt, f, 16, 19, 60), "");
    EXPECT_EQ(s.vt.cursor_row(), 5);
    EXPECT_EQ(s.vt.cursor_col(), 10);

    // Changes keep coming while it is small; the cursor leaves the visible part.
    f.cells[3][3][0] = 'Q';
    // Row 22, column 70 lies outside 20 by 60. The change cannot be seen now but must have been
    // kept for when the terminal grows again.
    f.cells[22][70][0] = 'R';
    f.cursor_row = 22;
    f.cursor_col = 70;
    s.show(f);
    EXPECT_EQ(mismatches(s.vt, f, 16, 19, 60), "");
    // A cursor outside the visible part has to be hidden, not left at the nearest edge, where it
    // would point at the wrong cell.
    EXPECT_FALSE(s.vt.cursor_visible());

    s.pty.resize(25, 80);
    s.vt.resize(25, 80);
    s.shown->follow_size();
    // The whole frame is compared, so the cells out of view until now have to be drawn too,
    // including the R that arrived while the terminal was small.
    ASSERT_TRUE(drain_until(s.pty.master(), s.vt, [&] { return mismatches(s.vt, f, 16).empty(); }))
        << mismatches(s.vt, f, 16);
    EXPECT_TRUE(s.vt.cursor_visible());
    EXPECT_EQ(s.vt.cursor_row(), 22);
    EXPECT_EQ(s.vt.cursor_col(), 70);
}

TEST(presenter, a_resize_without_a_signal_is_found_at_a_frame_soon_after) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    screen_frame f = message_frame();
    s.show(f);
    s.pty.resize(10, 40);
    s.vt.resize(10, 40);
    // Frames keep coming, as on a busy line; no signal says a word.
    int n = 0;
    EXPECT_TRUE(drain_until(s.pty.master(), s.vt, [&] {
        // A different letter each time, so every frame holds a change and gives the presenter
        // something to draw. follow_size is not called anywhere in this test.
        f.cells[3][3][0] = static_cast<std::uint8_t>('A' + n++ % 26);
        s.shown->show(f);
        return s.vt.row_text(9).find("80x25") != std::string::npos;
    }));
    s.settle();
    // Row 9 holds the note about the size, so nine rows are left to compare.
    EXPECT_EQ(mismatches(s.vt, f, 16, 9, 40), "");
}

TEST(presenter, one_lamp_change_costs_a_few_bytes_not_a_redraw) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    screen_frame f = message_frame();
    for (int c = 2; c < 60; c += 2) f.cells[10][c][0] = '.';
    // The cursor stands on the lamp that is about to change and then moves two columns on, so the
    // update has to write one character and place the cursor, and no more.
    f.cursor_row = 10;
    f.cursor_col = 20;
    s.show(f);
    f.cells[10][20][0] = 'X';
    f.cursor_col = 22;
    const std::string bytes = s.settle() + [&] {
        s.shown->show(f);
        return s.settle();
    }();
    EXPECT_EQ(mismatches(s.vt, f, 16), "");
    // A full redraw would send at least the visible text and colours again, many times this bound;
    // 40 bytes leave room for one character, its colours and two cursor moves.
    EXPECT_LE(bytes.size(), 40u) << testing::PrintToString(bytes);
    EXPECT_NE(bytes.find('X'), std::string::npos);
}

// The presenter keeps the one copy of the frame shown: whether a frame moved
// anything is its answer, cells and cursor alike.
TEST(presenter, show_says_whether_the_frame_moved_a_cell_or_the_cursor) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    screen_frame f = message_frame();
    EXPECT_TRUE(s.shown->show(f));
    s.settle();
    // The same frame a second time moves nothing, so the answer is false.
    EXPECT_FALSE(s.shown->show(f));
    f.cursor_col = static_cast<std::uint8_t>(f.cursor_col + 1);
    EXPECT_TRUE(s.shown->show(f));
    // Nothing has been settled since the last show, so the comparison has to be with the frame
    // last handed over and not with what the terminal has already received.
    EXPECT_FALSE(s.shown->show(f));
    // Only the attribute changes and the character stays: a new colour alone counts as a moved
    // cell.
    f.cells[3][3][1] = 0x4F;
    EXPECT_TRUE(s.shown->show(f));
    s.settle();
    EXPECT_EQ(mismatches(s.vt, f, 16), "");
}

// A tick's status line and pane wait for its frame and go out with it; an
// update without a frame sends them too.
TEST(presenter, what_is_handed_over_while_deferred_waits_for_the_frame_or_the_update) {
    // One row more than the PC's screen needs, so there is a row 25 for the status line.
    session s("xterm-256color", 26, 80);
    ASSERT_TRUE(s.shown);
    screen_frame f = message_frame();
    s.show(f);
    s.shown->defer();
    s.shown->show_status("COM1 /dev/ttyS0  9600 8N1  connected");
    // An empty result means that not a byte was written: the status is held, not drawn early.
    EXPECT_EQ(e2e::drain_into(s.pty.master(), s.vt, 1, 100), "");
    f.cells[2][2][0] = 'Z';
    // One frame sends both itself and the status that waited for it; the checks after settle look
    // for the two together.
    EXPECT_TRUE(s.shown->show(f));
    s.settle();
    EXPECT_EQ(s.vt.row_text(25), "COM1 /dev/ttyS0  9600 8N1  connected");
    EXPECT_EQ(mismatches(s.vt, f, 16), "");

    s.shown->defer();
    s.shown->show_status("COM1 /dev/ttyS0  lost");
    EXPECT_EQ(e2e::drain_into(s.pty.master(), s.vt, 1, 100), "");
    // No frame comes this time, so update has to release the status by itself.
    s.shown->update();
    s.settle();
    EXPECT_EQ(s.vt.row_text(25), "COM1 /dev/ttyS0  lost");
}

TEST(presenter, beeps_reach_the_terminal) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    s.show(message_frame());
    s.shown->beep();
    // The bell is counted by the emulator's callback, so the byte must have gone through the pty
    // and been parsed as a bell.
    EXPECT_TRUE(drain_until(s.pty.master(), s.vt, [&] { return s.vt.bells() == 1; }));
}

TEST(presenter, leaves_the_signal_handlers_it_found) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP}) {
        struct sigaction now {};
        // With a null new action sigaction only reports the handler and changes nothing.
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, core_handler) << "signal " << sig;
    }
}

TEST(presenter, refuses_what_is_not_a_usable_terminal_and_leaves_it_untouched) {
    e2e::pty_pair pty;
    termios before{};
    tcgetattr(pty.slave(), &before);
    std::string error;
    // The type has no terminfo entry. The error has to name it, so that whoever set TERM can see
    // what was not found.
    EXPECT_EQ(terminal::presenter::start(pty.slave(), "no-such-terminal-type", error), nullptr);
    EXPECT_NE(error.find("no-such-terminal-type"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(terminal::presenter::start(pty.slave(), "dumb", error), nullptr);  // cannot place its cursor
    EXPECT_FALSE(error.empty());
    e2e::vterm_screen vt;
    // Neither refused start may have written a byte, or a terminal left alone would still show
    // traces of the attempt.
    EXPECT_EQ(e2e::drain_into(pty.master(), vt), "");
    termios after{};
    tcgetattr(pty.slave(), &after);
    EXPECT_TRUE(same_modes(before, after));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    error.clear();
    // A pipe is no terminal at all, so start has to refuse it even though the terminal type is a
    // good one.
    EXPECT_EQ(terminal::presenter::start(p[1], "xterm", error), nullptr);
    EXPECT_FALSE(error.empty());
    close(p[0]);
    close(p[1]);
}

// In a child of its own, since the presenter's thread stays blocked in a
// write: a terminal that reads nothing is filled, then give_back (named what)
// must return with the terminal's modes as they were.
void expect_back_from_a_stalled_terminal(const char* what, void (*give_back)(terminal::presenter&, const screen_frame&)) {
    // The child reports through its exit code: 0 when the modes came back, 2 when the presenter
    // did not start, 3 when the terminal never filled and 4 when the modes differ. It leaves with
    // _exit, so no destructor gets to run on the stalled terminal and hang or hide the result.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        e2e::pty_pair pty;
        termios before{};
        tcgetattr(pty.slave(), &before);
        std::string error;
        auto shown = terminal::presenter::start(pty.slave(), "xterm-256color", error);
        if (!shown) _exit(2);
        std::mt19937 rng(3);
        screen_frame f{};
        for (int i = 0; i < 400; ++i) {  // far more than the pty holds
            f = random_frame(rng);
            shown->show(f);
            // The first frame not drawn within 20 ms suggests that the pty is full; the longer
            // wait below confirms it before the real test starts.
            if (!shown->wait_drawn(20)) break;
        }
        if (shown->wait_drawn(100)) _exit(3);  // it never got stuck: nothing was tested
        give_back(*shown, f);
        termios after{};
        tcgetattr(pty.slave(), &after);
        _exit(same_modes(before, after) ? 0 : 4);
    }
    int status = 0;
    pid_t done = 0;
    // 200 looks 50 ms apart allow about ten seconds, after which the child is killed and
    // collected, so a hang fails this test and does not block the whole run.
    for (int i = 0; i < 200 && done == 0; ++i) {  // a hang detector, not a time limit
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << what << " never returned";
    }
    // A child ended by a signal has no exit code to compare, so this has to come first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(presenter, stop_gives_up_on_a_terminal_that_does_not_read_and_restores_its_modes) {
    // A lambda without captures converts to the plain function pointer that the helper takes.
    expect_back_from_a_stalled_terminal("stop", [](terminal::presenter& p, const screen_frame& f) { p.stop(f); });
}

TEST(presenter, the_status_line_stands_under_the_screen_only_when_the_terminal_has_a_row_for_it) {
    session s("xterm-256color", 26, 80);
    ASSERT_TRUE(s.shown);
    const screen_frame f = message_frame();
    s.show(f);
    // Nothing has been given for the line yet, so the extra row stays blank.
    EXPECT_EQ(s.vt.row_text(25), "");
    s.shown->show_status("COM1 /dev/ttyS0  9600 8N1  connected");
    s.settle();
    EXPECT_EQ(mismatches(s.vt, f, 16), "");
    EXPECT_EQ(s.vt.row_text(25), "COM1 /dev/ttyS0  9600 8N1  connected");
    // Drawing the line moves the terminal's cursor down to row 25, so it has to be put back where
    // the frame wants it.
    EXPECT_EQ(s.vt.cursor_row(), f.cursor_row);
    EXPECT_EQ(s.vt.cursor_col(), f.cursor_col);

    // A device path or a reason never reaches the terminal as control bytes.
    const int bells = s.vt.bells();
    s.shown->show_status("COM1 /dev/\x1b[2J\x07x\xC3\xA9");
    s.settle();
    // Each byte outside printable ASCII becomes one question mark: one for the escape, one for the
    // bell and two for the two bytes of the é. The [2J stays as harmless text, so the screen is
    // not cleared.
    EXPECT_EQ(s.vt.row_text(25), "COM1 /dev/?[2J?x??");
    EXPECT_EQ(s.vt.bells(), bells);
    EXPECT_EQ(mismatches(s.vt, f, 16), "");

    // 25 rows: nothing over the PC's screen, not even for a new status.
    s.pty.resize(25, 80);
    s.vt.resize(25, 80);
    s.shown->follow_size();
    ASSERT_TRUE(drain_until(s.pty.master(), s.vt, [&] { return mismatches(s.vt, f, 16).empty(); }))
        << mismatches(s.vt, f, 16);
    s.settle();
    // There is no row for it now, but the text has to be kept: it is the line that must appear
    // once the terminal has 26 rows again.
    s.shown->show_status("COM1 /dev/ttyS0  9600 8N1  LOST since 10:00:00");
    s.settle();
    EXPECT_EQ(mismatches(s.vt, f, 16), "");

    s.pty.resize(26, 80);
    s.vt.resize(26, 80);
    s.shown->follow_size();
    EXPECT_TRUE(drain_until(s.pty.master(), s.vt, [&] {
        return s.vt.row_text(25) == "COM1 /dev/ttyS0  9600 8N1  LOST since 10:00:00" && mismatches(s.vt, f, 16).empty();
    })) << s.vt.row_text(25);

    // An empty status has to erase the old text and not merely stop updating it.
    s.shown->show_status("");
    s.settle();
    EXPECT_EQ(s.vt.row_text(25), "");
}

TEST(presenter, a_storm_of_resizes_ends_with_every_cell_and_the_status_line_right) {
    session s("xterm-256color", 26, 80);
    ASSERT_TRUE(s.shown);
    std::mt19937 rng(99);
    screen_frame f = random_frame(rng);
    s.shown->show_status("COM2 /dev/ttyUSB0  9600 8N1  connected");
    s.show(f);
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 5 to 44 rows and from 20 to 139 columns, so some have no room for the
        // PC's screen while others have rows or columns to spare.
        const int rows = 5 + static_cast<int>(rng() % 40);
        const int cols = 20 + static_cast<int>(rng() % 120);
        s.pty.resize(rows, cols);
        s.vt.resize(rows, cols);
        s.shown->follow_size();
        if (i % 3 == 0) {
            f.cells[rng() % 25][rng() % 80][0] = static_cast<std::uint8_t>(rng());
            s.shown->show(f);
        }
        // Read only briefly, so that output for one size may still be on its way when the next
        // resize comes. What the emulator shows in between is not checked, as old output can meet
        // a new size.
        e2e::drain_into(s.pty.master(), s.vt, 1, 20);
    }
    s.pty.resize(26, 80);
    s.vt.resize(26, 80);
    s.shown->follow_size();
    // Only the end state counts: back at 26 by 80, every cell and the status line have to be right
    // whatever the storm left on the screen.
    EXPECT_TRUE(drain_until(s.pty.master(), s.vt, [&] {
        return mismatches(s.vt, f, 16).empty() && s.vt.row_text(25) == "COM2 /dev/ttyUSB0  9600 8N1  connected";
    })) << mismatches(s.vt, f, 16) << s.vt.row_text(25);
    EXPECT_EQ(s.vt.cursor_row(), f.cursor_row);
    EXPECT_EQ(s.vt.cursor_col(), f.cursor_col);
}

TEST(presenter, suspend_gives_the_terminal_back_and_resume_redraws_what_came_meanwhile) {
    e2e::pty_pair fresh;
    termios before{};
    ASSERT_EQ(tcgetattr(fresh.slave(), &before), 0);
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    std::mt19937 rng(5);
    screen_frame f = random_frame(rng);
    s.show(f);
    ASSERT_TRUE(s.vt.alt_screen());

    s.shown->suspend();
    // Reads what suspend wrote, so that the emulator has seen the switch back before it is asked.
    e2e::drain_into(s.pty.master(), s.vt);
    EXPECT_FALSE(s.vt.alt_screen());
    EXPECT_TRUE(s.vt.cursor_visible());
    termios during{};
    ASSERT_EQ(tcgetattr(s.pty.slave(), &during), 0);
    // The shell gets back the modes the terminal had before the presenter started, as read from a
    // fresh pty.
    EXPECT_TRUE(same_modes(before, during));

    // Nothing is drawn on the shell's screen while suspended.
    f = random_frame(rng);
    s.shown->show(f);
    // The frame was accepted but not drawn, so wait_drawn has to run out. The empty read after it
    // shows that nothing reached the shell's screen.
    EXPECT_FALSE(s.shown->wait_drawn(200));
    EXPECT_EQ(e2e::drain_into(s.pty.master(), s.vt), "");

    s.shown->resume();
    s.settle();
    EXPECT_TRUE(s.vt.alt_screen());
    // f is the frame handed over during the suspension, so resume has to paint the newest one and
    // not the one shown before.
    EXPECT_EQ(mismatches(s.vt, f, 16), "");
    EXPECT_EQ(s.vt.cursor_row(), f.cursor_row);
    EXPECT_EQ(s.vt.cursor_col(), f.cursor_col);
    termios after{};
    ASSERT_EQ(tcgetattr(s.pty.slave(), &after), 0);
    EXPECT_FALSE(same_modes(before, after)) << "raw mode not taken again";

    s.shown->stop(filled(' ', 0x07));
    s.shown.reset();
    ASSERT_EQ(tcgetattr(s.pty.slave(), &after), 0);
    EXPECT_TRUE(same_modes(before, after));
}

TEST(presenter, resume_after_a_stop_by_anyone_else_takes_the_modes_again_and_repaints) {
    session s("xterm", 25, 80);
    ASSERT_TRUE(s.shown);
    std::mt19937 rng(11);
    const screen_frame f = random_frame(rng);
    s.show(f);
    // What a shell may do to a job stopped behind our back: its own modes,
    // a cleared screen.
    e2e::pty_pair fresh;
    termios cooked{};
    ASSERT_EQ(tcgetattr(fresh.slave(), &cooked), 0);
    ASSERT_EQ(tcsetattr(s.pty.slave(), TCSANOW, &cooked), 0);
    // Fed straight to the emulator and not through the pty, so the screen is cleared without the
    // presenter having any part in it.
    s.vt.feed("\x1b[H\x1b[2J");
    // Makes sure that the clearing took effect, or the repaint checked below would prove nothing.
    ASSERT_NE(mismatches(s.vt, f, 8), "");

    // There was no suspend before this. resume may not rely on one, nor on its own record of what
    // the terminal shows.
    s.shown->resume();
    s.settle();
    EXPECT_EQ(mismatches(s.vt, f, 8), "");
    termios now{};
    ASSERT_EQ(tcgetattr(s.pty.slave(), &now), 0);
    EXPECT_FALSE(same_modes(cooked, now));
    // Raw input again: no line buffering, no echo, and keys such as Ctrl-C arrive as bytes instead
    // of raising signals.
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST(presenter, suspend_on_a_terminal_that_does_not_read_returns_with_its_modes_back) {
    expect_back_from_a_stalled_terminal("suspend", [](terminal::presenter& p, const screen_frame&) { p.suspend(); });
}

TEST(presenter, a_terminal_that_stops_reading_holds_up_only_the_drawing_and_gets_the_latest_frame) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    std::mt19937 rng(21);
    screen_frame f = random_frame(rng);
    s.show(f);
    // Nobody reads: every show returns, the terminal fills, then its output's
    // bound, and the frames after that are only kept.
    for (int i = 0; i < 400; ++i) {
        f = random_frame(rng);
        s.shown->show(f);
        // The loop turns without anybody reading, so the presenter gets the chance to write until
        // the terminal takes no more.
        host::run_once(0);
    }
    EXPECT_FALSE(s.shown->wait_drawn(50)) << "the terminal never filled up: nothing was tested";
    s.settle();
    // f is the last of the 400 frames. The ones in between may be skipped, but once the terminal
    // reads again it has to end with this one.
    EXPECT_EQ(mismatches(s.vt, f, 16), "");
    EXPECT_EQ(s.vt.cursor_row(), f.cursor_row);
    EXPECT_EQ(s.vt.cursor_col(), f.cursor_col);
}

// Reads len cells as one char each, trailing blanks included, so a pane row can be compared at its
// full width. Characters beyond ASCII become #, which keeps columns and string positions equal.
std::string pane_text(const e2e::vterm_screen& vt, int row, int col, int len) {
    std::string out;
    for (int c = col; c < col + len; ++c) {
        const char32_t ch = vt.cell(row, c).ch;
        out += ch < 0x80 ? static_cast<char>(ch) : '#';
    }
    return out;
}

// A terminal size and the pane expected on it. Where pane_rows is 0 no pane fits, and top and left
// are not used.
struct pane_case {
    const char* name;
    int rows, cols;
    int top, left;  // where the pane starts; rows 0: no pane
    int pane_rows, pane_cols;
};

void PrintTo(const pane_case& c, std::ostream* os) { *os << c.name; }

class pane_on : public ::testing::TestWithParam<pane_case> {};

TEST_P(pane_on, a_terminal_with_room_shows_the_pane_there_and_never_over_the_pc_screen) {
    const pane_case& c = GetParam();
    session s("xterm-256color", c.rows, c.cols);
    ASSERT_TRUE(s.shown);
    std::mt19937 rng(8);
    const screen_frame f = random_frame(rng);
    s.show(f);
    s.shown->show_status("COM1 /dev/ttyS0  9600 8N1  connected");
    // Its length marks how far the output had got before the pane, so the search for "event"
    // further down starts there.
    const std::string before = s.written;
    EXPECT_EQ(s.shown->pane_rows(), c.pane_rows);
    EXPECT_EQ(s.shown->pane_cols(), c.pane_cols);

    std::vector<std::string> lines;
    // More lines than the tallest pane has rows, 25, and each wider than the widest has columns,
    // 80, so both kinds of cutting are put to use.
    for (int i = 0; i < 30; ++i) lines.push_back("event " + std::to_string(i) + std::string(100, '-'));
    lines[0] = "first \x1b[2J\x07\xC3\xA9 line";
    const int bells = s.vt.bells();
    s.shown->show_pane(lines);
    s.settle();
    EXPECT_EQ(mismatches(s.vt, f, 16), "");
    EXPECT_EQ(s.vt.bells(), bells);
    if (c.pane_rows == 0) {
        EXPECT_EQ(s.written.find("event", before.size()), std::string::npos) << "a pane was drawn";
        return;
    }
    // Escape, bell and the two bytes of é turn into question marks, which makes 18 characters. The
    // last two cells have to be blank, not left over from anything else.
    EXPECT_EQ(pane_text(s.vt, c.top, c.left, 20), "first ?[2J??? line  ");
    for (int r = 1; r < c.pane_rows; ++r) {
        const std::string want = ("event " + std::to_string(r) + std::string(100, '-')).substr(0, c.pane_cols);
        ASSERT_EQ(pane_text(s.vt, c.top + r, c.left, c.pane_cols), want) << "pane row " << r;
    }
    // A pane at column 0 stands below the PC's screen, starting at row 26 because row 25 belongs
    // to the status line. The pane on the right comes with a terminal of 25 rows, which has no row
    // for the status.
    if (c.left == 0) {
        EXPECT_EQ(s.vt.row_text(25), "COM1 /dev/ttyS0  9600 8N1  connected");
    }
    EXPECT_EQ(s.vt.cursor_row(), f.cursor_row);
    EXPECT_EQ(s.vt.cursor_col(), f.cursor_col);

    // Fewer lines: the rest of the pane is blank again.
    s.shown->show_pane({"only one"});
    s.settle();
    EXPECT_EQ(pane_text(s.vt, c.top, c.left, 8), "only one");
    // Row 1 of the pane held an event line a moment ago, so this shows that rows no longer used
    // are cleared across their whole width.
    EXPECT_EQ(pane_text(s.vt, c.top + 1, c.left, c.pane_cols), std::string(static_cast<std::size_t>(c.pane_cols), ' '));
    EXPECT_EQ(mismatches(s.vt, f, 16), "");
}

// 40 rows leave 40 - 26 = 14 below the status line, and 120 columns leave 120 - 80 = 40 on the
// right. 115 by 35 leaves 35 columns and 9 rows, and neither is enough for a pane.
INSTANTIATE_TEST_SUITE_P(sizes, pane_on,
                         ::testing::Values(pane_case{"below_on_80x40", 40, 80, 26, 0, 14, 80},
                                           pane_case{"right_on_120x25", 25, 120, 0, 80, 25, 40},
                                           pane_case{"none_on_80x25", 25, 80, 0, 0, 0, 0},
                                           pane_case{"none_on_115x35", 35, 115, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(presenter, the_pane_follows_the_terminal_as_it_is_resized) {
    session s("xterm-256color");
    ASSERT_TRUE(s.shown);
    std::mt19937 rng(12);
    const screen_frame f = random_frame(rng);
    s.show(f);
    // Handed over while there is no room for a pane. The lines have to be kept, as they are not
    // given again when the terminal grows.
    s.shown->show_pane({"pane line one", "pane line two"});
    s.settle();
    EXPECT_EQ(s.shown->pane_rows(), 0);

    s.pty.resize(40, 80);
    s.vt.resize(40, 80);
    s.shown->follow_size();
    // Waits for the second line, which lies at row 27, one below the start of the pane. The first
    // is checked only after settling.
    ASSERT_TRUE(drain_until(s.pty.master(), s.vt, [&] { return pane_text(s.vt, 27, 0, 13) == "pane line two"; }))
        << s.vt.row_text(27);
    s.settle();
    EXPECT_EQ(pane_text(s.vt, 26, 0, 13), "pane line one");
    EXPECT_EQ(mismatches(s.vt, f, 16), "");

    s.pty.resize(25, 120);
    s.vt.resize(25, 120);
    s.shown->follow_size();
    // The pane moves from below to the right, so the same two lines now start at row 0, column 80.
    ASSERT_TRUE(drain_until(s.pty.master(), s.vt, [&] { return pane_text(s.vt, 1, 80, 13) == "pane line two"; }))
        << s.vt.row_text(1);
    s.settle();
    EXPECT_EQ(pane_text(s.vt, 0, 80, 13), "pane line one");
    EXPECT_EQ(mismatches(s.vt, f, 16), "");
    EXPECT_EQ(s.shown->pane_cols(), 40);
}

}  // namespace
