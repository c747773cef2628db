// The error box: its placement rule, its text in the window of the call, and
// the key it waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/my_funcs/toolkit_fixture.h"

namespace {

using namespace toolkit_test;

// Checks where center_box_w puts its frame, then how error_box combines such a frame with a
// message, a prompt and a wait for a key. Placement is read from recorded writes, the error box
// from the finished screen. The frame is centred on the screen, but the text goes into the window
// that was active at the call, at its cursor. A key has to be queued before error_box is called,
// since the wait comes after the drawing.
struct corners {
    rect r;
    bool found;
};

// The frame as written, from the positions of its first and last corner.
corners traced_frame(const std::vector<pc::test::cell_write>& writes) {
    corners c{{0, 0, 0, 0}, false};
    bool tl = false, br = false;
    for (const auto& w : writes) {
        // A later corner replaces an earlier one, so with several frames in the trace the result
        // mixes the last top left with the last bottom right.
        if (w.ch == 0xDA) c.r.left = w.col, c.r.top = w.row, tl = true;
        if (w.ch == 0xD9) c.r.right = w.col, c.r.bottom = w.row, br = true;
    }
    // Both corners are needed; with one missing, part of the rectangle would still be zero.
    c.found = tl && br;
    return c;
}

struct placement_case {
    const char* name;
    int size_x, size_y, delta_x, delta_y;
    rect placed;
};

class box_placement : public toolkit, public ::testing::WithParamInterface<placement_case> {};

TEST_P(box_placement, places_by_its_own_rule) {
    const auto& c = GetParam();
    dos::window(2, 2, 30, 10);
    dos::gotoxy(3, 4);
    pc::test::trace_writes(true);
    // The last argument, 0, asks for the caller's window and cursor to be kept; the test below
    // passes 1.
    dos::center_box_w(c.size_x, c.size_y, c.delta_x, c.delta_y, 0);
    const auto frame = traced_frame(pc::test::take_writes());
    ASSERT_TRUE(frame.found);
    EXPECT_EQ(frame.r, c.placed);
    EXPECT_EQ(current_window(), (rect{2, 2, 30, 10}));
    EXPECT_EQ(cursor_cell(), std::make_pair(4, 5));
}

// The frame is size_x + 4 columns wide and size_y rows high, from column 40 - width / 2 and row 13
// - size_y / 2, plus the deltas. For 60 by 5 that is 40 - 32 = 8 and 13 - 2 = 11. A box that would
// cross an edge is moved back whole: with delta_y 12 rows 23-27 become 21-25. Only one wider than
// the screen is cut: 77 + 4 = 81 columns become 80.
INSTANTIATE_TEST_SUITE_P(
    cases, box_placement,
    ::testing::Values(
        placement_case{"centred", 60, 5, 0, 0, {8, 11, 71, 15}},
        placement_case{"odd_width", 59, 5, 0, 0, {9, 11, 71, 15}},
        placement_case{"right_edge", 60, 5, 30, 0, {17, 11, 80, 15}},
        placement_case{"left_edge", 60, 5, -30, 0, {1, 11, 64, 15}},
        placement_case{"bottom_edge", 60, 5, 0, 12, {8, 21, 71, 25}},
        placement_case{"bottom_row_exactly", 60, 5, 0, 10, {8, 21, 71, 25}},
        placement_case{"top_edge", 60, 5, 0, -12, {8, 1, 71, 5}},
        placement_case{"top_on_row_1", 60, 5, 0, -10, {8, 1, 71, 5}},
        placement_case{"top_on_row_2", 60, 5, 0, -9, {8, 2, 71, 6}},
        // Unlike the message box's rule, a box ending on row 24 stays there.
        placement_case{"ending_on_24_stays", 51, 7, 0, 8, {13, 18, 67, 24}},
        placement_case{"two_rows_high", 30, 2, 0, 0, {23, 12, 56, 13}},
        placement_case{"left_column_1_exactly", 74, 5, 0, 0, {1, 11, 78, 15}},
        placement_case{"wider_than_the_screen", 77, 5, 0, 0, {1, 11, 80, 15}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(toolkit, center_box_w_with_win_makes_the_interior_the_window) {
    dos::window(2, 2, 30, 10);
    dos::center_box_w(60, 5, 0, 0, 1);
    // One cell in from each side of the frame 8,11 to 71,15, with the cursor on its first cell.
    EXPECT_EQ(current_window(), (rect{9, 12, 70, 14}));
    EXPECT_EQ(cursor_cell(), std::make_pair(9, 12));
    EXPECT_EQ(dos::current_cursor_buffer, 0);
    EXPECT_EQ(dos::current_window_buffer, 0);
}

struct error_case {
    const char* name;
    const char* message;
    rect frame;
    int message_col;  // on row 2, written in the whole-screen window
};

class error_boxes : public toolkit, public ::testing::WithParamInterface<error_case> {};

TEST_P(error_boxes, sized_by_the_longer_line) {
    const auto& c = GetParam();
    // Queued before the call, because error_box does not return until it has read a key.
    pc::test::push_key('k');
    dos::error_box(c.message, 0, 0);
    EXPECT_TRUE(frame_at(c.frame, 0x03, -1));
    const int length = static_cast<int>(std::string(c.message).size());
    EXPECT_EQ(text_at(2, c.message_col, c.message_col + length - 1), c.message);
    // The prompt is two rows below the message. Its 28 characters get (79 - 28) / 2 + 1 = 26
    // spaces, so it starts at column 27.
    EXPECT_EQ(text_at(4, 27, 54), "Press any key to continue...");
    EXPECT_EQ(cursor_cell(), std::make_pair(55, 4));
    EXPECT_EQ(pc::test::codes_waiting(), 0);
}

// The frame's size_x is the longer line plus 2. The text warning has 58 characters, giving 60 and
// columns 8 to 71. "Disk full" is shorter than the 28 of the prompt, so 30 is used, giving columns
// 23 to 56.
INSTANTIATE_TEST_SUITE_P(
    cases, error_boxes,
    ::testing::Values(
        error_case{"text_warning", "Set_text_colors has not been called - using default colors",
                   {8, 11, 71, 15}, 12},
        error_case{"box_warning", "Set_box_colors has not been called - using default colors",
                   {9, 11, 71, 15}, 13},
        error_case{"shorter_than_the_prompt", "Disk full", {23, 11, 56, 15}, 37}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(toolkit, error_box_writes_in_the_window_of_the_call_and_leaves_it) {
    fill_screen();
    const auto before = take_screen();
    dos::set_text_colors(14, 1);
    // Lies below the frame's rows 11 to 15, so the text and the frame cannot overwrite each other
    // here.
    dos::window(41, 17, 79, 23);
    dos::gotoxy(5, 2);
    pc::test::push_key('k');
    dos::error_box("Disk full", 0, 0);

    EXPECT_TRUE(frame_at({23, 11, 56, 15}, 0x03, 0x1E));
    // Width 39: 15 spaces before the message, 6 before the prompt.
    EXPECT_EQ(text_at(19, 41, 64), std::string(15, ' ') + "Disk full");
    EXPECT_EQ(text_at(21, 41, 74), std::string(6, ' ') + "Press any key to continue...");
    EXPECT_EQ(pc::test::char_at(65, 19), cell_char(before, 65, 19)) << "rest of the row kept";
    EXPECT_EQ(pc::test::char_at(45, 20), cell_char(before, 45, 20)) << "the skipped row kept";
    EXPECT_EQ(current_window(), (rect{41, 17, 79, 23}));
    EXPECT_EQ(cursor_cell(), std::make_pair(75, 21));
    EXPECT_EQ(console_state().attribute, 0x1E);
}

TEST_F(toolkit, error_box_text_scrolls_a_window_it_runs_out_of) {
    dos::window(1, 20, 80, 25);
    dos::gotoxy(1, 5);
    pc::test::push_key('k');
    dos::error_box("Disk full", 0, 0);
    // From row 24: the message on 25, two line feeds scroll it up to 23.
    EXPECT_EQ(text_at(23, 37, 45), "Disk full");
    EXPECT_EQ(text_at(25, 27, 54), "Press any key to continue...");
    // The frame's top left corner, still on row 11 because only the window's rows 20 to 25 scroll.
    EXPECT_EQ(pc::test::char_at(23, 11), 0xDA) << "rows above the window stay";
}

TEST_F(toolkit, error_box_answered_by_an_extended_key_leaves_its_second_code) {
    // An extended key arrives as two codes, 0 and then 0x48. error_box reads one code, so the next
    // getch gets 0x48 as if it were a key of its own.
    pc::test::push_key(0, 0x48);
    dos::error_box("Disk full", 0, 0);
    ASSERT_EQ(pc::test::codes_waiting(), 1);
    EXPECT_EQ(dos::getch(), 0x48);
}

TEST_F(toolkit, error_box_waits_for_a_key) {
    // No key is queued, so the wait ends in an exception here instead of blocking. The frame
    // checked next was therefore drawn before the wait.
    EXPECT_THROW(dos::error_box("Disk full", 0, 0), std::logic_error);
    EXPECT_TRUE(frame_at({23, 11, 56, 15}, 0x03, -1));
}

}  // namespace
