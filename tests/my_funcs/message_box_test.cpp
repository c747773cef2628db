// The centred message box: its placement rule, the message and prompt in it,
// and the screen given back after the key.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/my_funcs/toolkit_fixture.h"

namespace {

using namespace toolkit_test;

// The box is six columns wider than the longer of message and prompt, so these 45 characters give
// the 51 columns checked below. A message of another length would move the frame and the text.
constexpr const char* open_error = "Error opening color definition file COLOR.DEF";  // 45

class message_box : public toolkit {
protected:
    // The base SetUp has to run first: it empties the stacks and puts the default colours back,
    // which would undo the ones chosen here. The text, box and current attributes all differ, so a
    // cell shows which of them it was written in. The cursor, at (6, 19) in a window that starts
    // at (5, 3), stands on screen cell (10, 21).
    void SetUp() override {
        toolkit::SetUp();
        dos::set_text_colors(14, 1);  // 0x1E
        dos::set_box_colors(12, 2);   // 0x2C
        fill_screen();
        dos::window(5, 3, 75, 22);
        dos::gotoxy(6, 19);
        dos::textattr(0x4C);
    }
};

// With no key queued the wait ends the call, leaving the box as shown.
void show_without_key(const char* message) {
    // The exception leaves the call before anything is given back, so the box, the saved region
    // and the stack entries can still be looked at afterwards.
    EXPECT_THROW(dos::center_temp_message_box(message, 0, 0), std::logic_error);
}

TEST_F(message_box, open_error_while_it_waits) {
    const auto before = take_screen();
    show_without_key(open_error);

    // The interior holds text, so -1 keeps frame_at off it and the loop below checks it instead.
    EXPECT_TRUE(frame_at({15, 9, 65, 15}, 0x2C, -1));
    for (int row = 10; row <= 14; ++row) {
        for (int col = 16; col <= 64; ++col) {
            // The interior starts at screen column 16. For the message n = (48 - 45) / 2 = 1,
            // which is interior column 3 and screen column 18; for the prompt n = (48 - 28) / 2 =
            // 10, interior column 12 and screen column 27.
            const bool message = row == 11 && col >= 18 && col <= 62;
            const bool prompt = row == 13 && col >= 27 && col <= 54;
            if (!message && !prompt) {
                EXPECT_EQ(pc::test::char_at(col, row), ' ') << col << "," << row;
            }
            EXPECT_EQ(pc::test::attr_at(col, row), 0x1E) << col << "," << row;
        }
    }
    EXPECT_EQ(text_at(11, 18, 62), open_error);
    EXPECT_EQ(text_at(13, 27, 54), "Press any key to continue...");
    // These four cells touch the frame from outside, one on each side, and must still show the
    // pattern.
    EXPECT_EQ(pc::test::char_at(14, 9), cell_char(before, 14, 9));
    EXPECT_EQ(pc::test::char_at(66, 15), cell_char(before, 66, 15));
    EXPECT_EQ(pc::test::char_at(40, 8), cell_char(before, 40, 8));
    EXPECT_EQ(pc::test::char_at(40, 16), cell_char(before, 40, 16));
    // Two positions and windows (the call's and the region's), one region.
    EXPECT_EQ(dos::current_cursor_buffer, 2);
    EXPECT_EQ(dos::current_window_buffer, 2);
    EXPECT_EQ(dos::current_buffer, 1);
}

TEST_F(message_box, a_key_gives_the_screen_window_and_cursor_back) {
    const auto before = take_screen();
    pc::test::push_key('y');
    dos::center_temp_message_box(open_error, 0, 0);

    // The images hold characters and attributes, so this covers both for all 2000 cells.
    EXPECT_EQ(take_screen(), before);
    EXPECT_EQ(current_window(), (rect{5, 3, 75, 22}));
    EXPECT_EQ(cursor_cell(), std::make_pair(10, 21));
    // The 0x4C set before the call does not come back; what remains is the text colour pair from
    // SetUp.
    EXPECT_EQ(console_state().attribute, 0x1E) << "left in the text attribute";
    EXPECT_EQ(pc::test::codes_waiting(), 0);
    EXPECT_EQ(dos::current_cursor_buffer, 0);
    EXPECT_EQ(dos::current_window_buffer, 0);
    EXPECT_EQ(dos::current_buffer, 0);
    EXPECT_EQ(pc::test::live_blocks(), 0);
}

TEST_F(message_box, a_short_message_gets_a_box_sized_by_the_prompt) {
    // "Ok" is shorter than the 28-character prompt, so the prompt sets the width: 28 + 6 = 34
    // columns, 23 to 56.
    show_without_key("Ok");
    EXPECT_TRUE(frame_at({23, 9, 56, 15}, 0x2C, -1));
    // n = (31 - 2) / 2 = 14: the message in interior column 16.
    EXPECT_EQ(text_at(11, 39, 40), "Ok");
    EXPECT_EQ(text_at(13, 26, 53), "Press any key to continue...");
}

TEST_F(message_box, an_extended_key_answers_with_its_first_code) {
    pc::test::push_key(0, 0x3B);
    dos::center_temp_message_box(open_error, 0, 0);
    // An extended key queues two codes, 0 and then 0x3B. The wait takes only the 0, so the next
    // read by the caller gets 0x3B.
    ASSERT_EQ(pc::test::codes_waiting(), 1);
    EXPECT_EQ(dos::getch(), 0x3B);
}

struct save_placement_case {
    const char* name;
    int size_x, size_y, delta_x, delta_y;
    rect placed;
};

class save_placement : public toolkit, public ::testing::WithParamInterface<save_placement_case> {};

// Read back from the region the box saved: the rectangle as placed, before
// any scroll its last cell may cause.
TEST_P(save_placement, places_by_its_own_rule) {
    const auto& c = GetParam();
    // A small window off to one side shows that the placement counts in screen cells and that the
    // call leaves the window alone.
    dos::window(2, 2, 30, 10);
    dos::center_save_box_w(c.size_x, c.size_y, c.delta_x, c.delta_y, 0);
    // Slot 0 says nothing about this call unless a region was saved, so the test stops here
    // otherwise.
    ASSERT_EQ(dos::current_buffer, 1);
    EXPECT_EQ((rect{dos::save_l[0], dos::save_t[0], dos::save_r[0], dos::save_b[0]}), c.placed);
    EXPECT_EQ(current_window(), (rect{2, 2, 30, 10}));
}

// The expected rectangles follow left = 40 - size_x / 2 + delta_x and top = 12 - size_y / 2 +
// delta_y in whole numbers, then a shift or cut to fit the screen. For 51 x 7 with delta_y 9 the
// top is 12 - 3 + 9 = 18 and the bottom 24, which is moved down to 19 and 25.
INSTANTIATE_TEST_SUITE_P(
    cases, save_placement,
    ::testing::Values(
        save_placement_case{"centred", 51, 7, 0, 0, {15, 9, 65, 15}},
        save_placement_case{"odd_width", 50, 7, 0, 0, {15, 9, 64, 15}},
        save_placement_case{"odd_height_ending_on_23", 51, 7, 0, 8, {15, 17, 65, 23}},
        save_placement_case{"odd_height_ending_on_24_moves_down", 51, 7, 0, 9, {15, 19, 65, 25}},
        save_placement_case{"even_height_ending_on_22", 51, 6, 0, 8, {15, 17, 65, 22}},
        save_placement_case{"even_height_ending_on_23_moves_down", 51, 6, 0, 9, {15, 20, 65, 25}},
        save_placement_case{"even_height_ending_on_24_moves_down", 51, 6, 0, 10, {15, 20, 65, 25}},
        save_placement_case{"past_the_bottom", 51, 7, 0, 15, {15, 19, 65, 25}},
        save_placement_case{"top_on_row_2", 51, 7, 0, -7, {15, 2, 65, 8}},
        save_placement_case{"top_on_row_1", 51, 7, 0, -8, {15, 1, 65, 7}},
        save_placement_case{"above_the_top", 51, 7, 0, -12, {15, 1, 65, 7}},
        save_placement_case{"taller_than_the_screen", 51, 30, 0, 0, {15, 1, 65, 25}},
        save_placement_case{"past_the_right_edge", 51, 7, 30, 0, {30, 9, 80, 15}},
        save_placement_case{"right_edge_exactly", 51, 7, 15, 0, {30, 9, 80, 15}},
        save_placement_case{"past_the_left_edge", 51, 7, -30, 0, {1, 9, 51, 15}},
        save_placement_case{"left_edge_exactly", 51, 7, -14, 0, {1, 9, 51, 15}},
        save_placement_case{"wider_than_the_screen", 90, 7, 0, 0, {1, 9, 80, 15}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(toolkit, center_save_box_window_makes_the_interior_the_window) {
    dos::window(2, 2, 30, 10);
    dos::center_save_box_window(51, 7, 0, 0);
    EXPECT_EQ(current_window(), (rect{16, 10, 64, 14}));
    EXPECT_EQ(cursor_cell(), std::make_pair(16, 10));
    // The region saved by the centred call is given back by the ordinary restore, which also
    // brings back the window of the call.
    dos::restore_box();
    EXPECT_EQ(current_window(), (rect{2, 2, 30, 10}));
}

}  // namespace
