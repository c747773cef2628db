// What the running display shows on a real terminal: its frame and title in
// the built-in and in a file's colours, and the controller's frames as lamps,
// ticker and framing messages; and that all of it runs on one thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/vexmon_session.h"

namespace {

using e2e::on_frame;
using e2e::vexmon_session;

// One entry for each of the PC's 25 rows: the frame takes 24, and the empty last entry requires a
// blank row below it.
const std::vector<std::string> frame_and_title = {
    "┌──────────────────────────────────────────────────────────────────────────────┐",
    "│                           VXT-9 Status Display V4.17                         │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "│                                                                              │",
    "└──────────────────────────────────────────────────────────────────────────────┘",
    "",
};

TEST(display, starts_with_frame_and_title_alone_in_the_builtin_colours) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    // Attributes are PC bytes, background in the high half: 0x03 is cyan on black for the frame,
    // 0x0F bright white on black for everything inside.
    const auto colours = [](int r, int c) { return on_frame(r, c) ? 0x03 : 0x0F; };
    // The result is not checked: after a timeout the expectations below fail and say which cells
    // differ.
    s.wait_for([&] {
        return e2e::golden_mismatches(s.screen(), frame_and_title).empty() &&
               e2e::attr_mismatches(s.screen(), colours).empty();
    });
    EXPECT_EQ(e2e::golden_mismatches(s.screen(), frame_and_title), "");
    EXPECT_EQ(e2e::attr_mismatches(s.screen(), colours), "");
    // The console cursor stands just after the title.
    EXPECT_EQ(s.screen().cursor_row(), 1);
    // Cursor positions count from 0 while text() counts from 1. The 26 characters of the title
    // fill columns 29 to 54, so the cursor stands in column 55, which is 54 here.
    EXPECT_EQ(s.screen().cursor_col(), 54);
    EXPECT_TRUE(s.prog().running());
}

// A digit that redraws its lamps with the marks they had changes no cell, only
// the cursor: the terminal's cursor must still come to stand there.
TEST(display, the_terminal_cursor_follows_a_redraw_that_changes_no_cell) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    auto cursor_at = [&](int row, int col) {
        return s.screen().cursor_row() == row && s.screen().cursor_col() == col;
    };
    s.com(1).write("[00000000000000]");
    ASSERT_TRUE(s.wait_text(". Main Hang")) << s.dump();
    s.wait_for([&] { return cursor_at(15, 32); });  // after the last group's "Main Hang"
    // The cursor has to be known to stand elsewhere first, or its arrival after the next digit
    // would prove nothing.
    ASSERT_TRUE(cursor_at(15, 32)) << s.screen().cursor_row() << "," << s.screen().cursor_col();

    // One digit without the closing bracket is enough, because a group is drawn as soon as its
    // digit arrives. The last of its four lines is row 11, where "DTMF Control" ends in column 69,
    // so the cursor comes to 10, 69 counted from 0.
    s.com(1).write("[0");  // the first group again, unchanged
    s.wait_for([&] { return cursor_at(10, 69); });  // after "DTMF Control"
    EXPECT_TRUE(cursor_at(10, 69)) << s.screen().cursor_row() << "," << s.screen().cursor_col();
}

TEST(display, a_colour_file_colours_everything_it_draws_and_the_final_clear) {
    // text yellow on blue, title white on red, box light cyan on blue
    e2e::vexmon_setup setup;
    // The length is passed because the data holds zero bytes; without it the string would end
    // after the first byte.
    setup.color_def = std::string("\x0E\x00\x01\x00\x0F\x00\x04\x00\x0B\x00\x01\x00\x00\x00\x07\x00", 16);
    vexmon_session s(setup);
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    // All lamps are lit so that marks and labels are on the screen too when the colours are
    // compared.
    s.com(1).write("[FFFFFFFFFFFFFF]");
    ASSERT_TRUE(s.wait_text("X Link 2 Access")) << s.dump();
    // Everything off the frame, the title included, is expected in the text colours: yellow 0x0E
    // on blue 1 makes 0x1E. The frame's light cyan 0x0B on blue makes 0x1B.
    const auto colours = [](int r, int c) { return on_frame(r, c) ? 0x1B : 0x1E; };
    s.wait_for([&] { return e2e::attr_mismatches(s.screen(), colours).empty(); });
    EXPECT_EQ(s.text(2, 29, 26), e2e::title);
    EXPECT_EQ(e2e::attr_mismatches(s.screen(), colours), "");

    s.prog().send("q");
    ASSERT_EQ(s.finish(), 0);
    // Read only after the program has ended: this is the screen as it was just before the terminal
    // went back to its normal one.
    auto last = s.screen_before_restore();
    // The clear must take the frame away as well as the text, and the check after it wants 0x1E
    // even where the frame's 0x1B had been.
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(e2e::row_of(*last, r), "") << "row " << r;
    // Curses itself blanks the bottom row in the terminal's own colours as it
    // ends, just before the normal screen comes back.
    EXPECT_EQ(e2e::attr_mismatches(*last, [](int r, int) { return r == 25 ? e2e::attr_at_default : 0x1E; }), "");
}

TEST(display, controller_frames_draw_lamps_ticker_and_framing_messages) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    // Each digit sets four lamps, lowest bit uppermost. The first, 1, lights DTMF Link 1; the
    // second, A, is binary 1010 and lights PTT Link 1 and DTMF Main; the last, F, lights the four
    // from Main TOT to Main Hang. The text between frames must leave no trace.
    s.com(1).write("[1A00000000000F]\r\nnoise between frames\r\n");
    // Each braced code adds one character to the ticker: 05 gives 5, 0E gives * and 0F gives #.
    s.com(1).write("{05}{0E}{0F}");
    s.com(1).write("{07x");                 // no closing brace
    s.com(1).write("[1A00000000000F0ABC");  // a fifteenth digit
    // This message comes from the last write, so once it shows, the earlier input has been handled
    // too.
    ASSERT_TRUE(s.wait_text("Error:  expected ']'")) << s.dump();

    // The ticker ends in 7 although its frame was broken off, because the code counts before the
    // brace is missed. The surplus digit and the letters after it change no lamp; the bracket
    // message fills columns 2 to 21 and stops just short of the lamp in column 22.
    const std::vector<std::string> golden = {
        "┌──────────────────────────────────────────────────────────────────────────────┐",
        "│                           VXT-9 Status Display V4.17                         │",
        "│                                                                              │",
        "│   . Input 1        . Output 1       . PL Main        . PTT Main              │",
        "│   . Input 2        . Output 2       . COR Main       X PTT Link 1            │",
        "│   . Input 3        . Output 3       . PL Link 1      . PTT Link 2            │",
        "│   . Input 4        . Output 4       . COR Link 1     X DTMF Main             │",
        "│   . Analog 1       . Output 5       . PL Link 2      X DTMF Link 1           │",
        "│   . Analog 2       . Output 6       . COR Link 2     . DTMF Link 2           │",
        "│   . Analog 3       . Output 7       . Control RX     . DTMF Patch            │",
        "│   . Analog 4       . Output 8       . DTMF Act.      . DTMF Control          │",
        "│                                                                              │",
        "│                    X Main TOT       . Serial 1       . Phone Ring            │",
        "│                    X Link 1 TOT     . Serial 2       . Phone Off Hook        │",
        "│                    X Link 2 TOT     . Serial 3       . Serial Log-On         │",
        "│                    X Main Hang      . Serial 4       . CW Tone               │",
        "│Error:  expected ']'. Link 1 Hang    . Serial 5       . Voice                 │",
        "│                    . Link 2 Hang    . Serial 6       . Main Access           │",
        "│                    . 1 Second       . Serial 7       . Link 1 Access         │",
        "│                    . DVR Active     . Serial 8       . Link 2 Access         │",
        "│                                                                              │",
        "│                                                         5*#7                 │",
        "│Error:  expected '}'                                                          │",
        "└──────────────────────────────────────────────────────────────────────────────┘",
        "",
    };
    const auto colours = [](int r, int c) { return on_frame(r, c) ? 0x03 : 0x0F; };
    s.wait_for([&] {
        return e2e::golden_mismatches(s.screen(), golden).empty() && e2e::attr_mismatches(s.screen(), colours).empty();
    });
    EXPECT_EQ(e2e::golden_mismatches(s.screen(), golden), "");
    EXPECT_EQ(e2e::attr_mismatches(s.screen(), colours), "");
    // Broken frames are reported on the screen and must not end the program.
    EXPECT_TRUE(s.prog().running());
}

int threads_of(pid_t pid) {
    int n = 0;
    // Linux keeps one directory per thread here. If the process is already gone the iterator
    // throws, which fails the test instead of returning 0.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++n;
    return n;
}

TEST(display, the_line_the_terminal_and_the_screen_are_all_served_by_one_thread) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    EXPECT_EQ(threads_of(s.prog().pid()), 1);
    // Even rounds light everything and odd ones darken it, so the twentieth write leaves all lamps
    // dark.
    for (int i = 0; i < 20; ++i) s.com(1).write(i % 2 == 0 ? "[FFFFFFFFFFFFFF]" : "[00000000000000]");
    ASSERT_TRUE(s.wait_text(". Input 1")) << s.dump();
    // Counted again after the traffic, to catch a thread that is started only once the line
    // delivers data.
    EXPECT_EQ(threads_of(s.prog().pid()), 1);
    s.prog().send("q");
    EXPECT_EQ(s.finish(), 0);
}

// The frame is written as two literals because a hex escape swallows every hex digit that follows,
// and the next character is F. Its 17 bytes are the bracket, F, the 0xFF, thirteen more digits and
// the closing bracket, so with the 0xFF dropped exactly fourteen digits remain.
TEST(display, a_received_ff_byte_is_lost_and_the_byte_after_it_still_counts) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    // Taken as a digit, 0xFF would light only the fourth lamp of group 1 and
    // push the frame to a fifteenth digit; losing the next byte would leave
    // group 13 undrawn.
    s.com(1).write(std::string("[F\xFF" "F00000000000F]", 17));
    // "Main Hang" belongs to group 13, the last one, so its label shows that a fourteenth digit
    // was counted. The mark is left out of the text to keep a wrong lamp for the checks below.
    ASSERT_TRUE(s.wait_text("Main Hang")) << s.dump();
    s.settle();
    // Groups 0 and 1 take the F on either side of the lost byte, and group 2 takes the first zero.
    // Had the second F been lost as well, group 1 would be dark; had the 0xFF taken a place, that
    // F would have moved on to group 2.
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(s.text(8 + r, 56, 2), "X ") << "group 0, lamp " << r;
        EXPECT_EQ(s.text(4 + r, 56, 2), "X ") << "group 1, lamp " << r;
        EXPECT_EQ(s.text(8 + r, 39, 2), ". ") << "group 2, lamp " << r;
        EXPECT_EQ(s.text(13 + r, 22, 2), "X ") << "group 13, lamp " << r;
    }
    // A digit too many would have brought up the message about the missing bracket.
    EXPECT_FALSE(s.shows("Error")) << s.dump();
}

}  // namespace
