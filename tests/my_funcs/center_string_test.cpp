// Centred text: the leading spaces, what it overwrites, and strings too long
// for the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "my_funcs/center_string.h"
#include "tests/my_funcs/toolkit_fixture.h"

namespace {

using namespace toolkit_test;

// Centres strings with dos::center_string in windows of several widths and checks the result both
// as recorded writes and as screen text. The parameterised test follows the writes, which show the
// leading spaces and any wrapping one character at a time. The single tests read the finished
// rows, for what is overwritten, what is kept and where the cursor ends. Windows are set before
// the cursor, whose position is relative to them.
struct centring_case {
    const char* name;
    rect window;
    int length;       // of the string, made of letters
    int first_col;    // screen column of its first character
    int spaces;       // leading spaces written
};

class centring : public toolkit, public ::testing::WithParamInterface<centring_case> {};

TEST_P(centring, puts_the_string_after_its_leading_spaces) {
    const auto& c = GetParam();
    std::string s;
    // Letters only, so a character of the string cannot be mistaken for a leading space.
    for (int i = 0; i < c.length; ++i) s += static_cast<char>('a' + i % 26);
    fill_screen();
    const auto before = take_screen();
    dos::window(c.window.left, c.window.top, c.window.right, c.window.bottom);
    // Starts away from the first column where the window allows it, to show that the spaces still
    // begin at column 1. In the one-column window min(5, 1) gives 1.
    dos::gotoxy(std::min(5, c.window.right - c.window.left + 1), 2);
    dos::textattr(0x4E);
    // Turned on after fill_screen, so that only the output of center_string is counted.
    pc::test::trace_writes(true);
    dos::center_string(s.c_str());
    const auto writes = pc::test::take_writes();

    // Guards the indexing below, which relies on there being exactly spaces + length writes.
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(c.spaces + c.length));
    for (int i = 0; i < c.spaces; ++i) {
        EXPECT_EQ(writes[i].ch, ' ');
        EXPECT_EQ(writes[i].col, c.window.left + i);
    }
    const int row = c.window.top + 1;
    for (int i = 0; i < c.length; ++i) {
        const auto& w = writes[static_cast<std::size_t>(c.spaces + i)];
        EXPECT_EQ(w.ch, static_cast<std::uint8_t>(s[i]));
        EXPECT_EQ(w.attr, 0x4E);
    }
    EXPECT_EQ(writes[static_cast<std::size_t>(c.spaces)].col, c.first_col);
    EXPECT_EQ(writes[static_cast<std::size_t>(c.spaces)].row, row);
    // Also holds for strings that wrap: their later characters go on in the next row of the
    // window, not beyond its right edge.
    for (const auto& w : writes) {
        EXPECT_GE(w.col, c.window.left);
        EXPECT_LE(w.col, c.window.right);
    }
    // A line that fits leaves the rest of its row as it was.
    const int width = c.window.right - c.window.left + 1;
    // Skipped when the row is full: one space and 19 letters in 20 columns leave no cell to
    // compare.
    if (c.spaces + c.length < width) {
        for (int col = c.window.left + c.spaces + c.length; col <= c.window.right; ++col) {
            EXPECT_EQ(pc::test::char_at(col, row), cell_char(before, col, row)) << col;
        }
    }
}

// For strings shorter than the window the spaces are (width - 1 - length) / 2 + 1, in whole
// numbers. For odd_difference that is (20 - 1 - 9) / 2 + 1 = 6, which leaves 5 blank columns on
// the right.
INSTANTIATE_TEST_SUITE_P(
    cases, centring,
    ::testing::Values(
        // The title in the display's window: 27 blank columns left, 26 right.
        centring_case{"title", {2, 2, 80, 24}, 26, 29, 27},
        centring_case{"even_difference", {11, 5, 30, 9}, 10, 16, 5},
        centring_case{"odd_difference", {11, 5, 30, 9}, 9, 17, 6},
        centring_case{"one_shorter_than_the_window", {11, 5, 30, 9}, 19, 12, 1},
        // Too long for a leading space: from the first column, wrapping inside.
        centring_case{"as_long_as_the_window", {11, 5, 30, 9}, 20, 11, 0},
        centring_case{"one_longer_than_the_window", {11, 5, 30, 9}, 21, 11, 0},
        centring_case{"three_longer_than_the_window", {11, 5, 30, 9}, 23, 11, 0},
        centring_case{"twice_the_window", {11, 5, 30, 9}, 40, 11, 0},
        centring_case{"one_column_window", {40, 5, 40, 9}, 3, 40, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(toolkit, title_lands_as_the_display_shows_it) {
    dos::window(2, 2, 80, 24);
    dos::gotoxy(1, 1);
    dos::center_string("VXT-9 Status Display V4.17");
    EXPECT_EQ(text_at(2, 29, 54), "VXT-9 Status Display V4.17");
    EXPECT_EQ(cursor_cell(), std::make_pair(55, 2));
}

TEST_F(toolkit, centring_overwrites_from_the_first_column_to_the_end_of_the_string) {
    dos::window(1, 1, 80, 25);
    dos::gotoxy(1, 7);
    dos::cputs(std::string(80 - 1, '#').c_str());
    // The cursor stands in the middle of the marks; those to its left must be overwritten too.
    dos::gotoxy(33, 7);
    dos::center_string("abcd");
    // n = (79 - 4) / 2 = 37: 38 spaces, then the string in columns 39 to 42.
    EXPECT_EQ(text_at(7, 1, 38), std::string(38, ' '));
    EXPECT_EQ(text_at(7, 39, 42), "abcd");
    EXPECT_EQ(text_at(7, 43, 79), std::string(37, '#'));
}

TEST_F(toolkit, a_string_filling_the_last_row_scrolls_the_window) {
    dos::window(11, 5, 30, 9);
    dos::gotoxy(3, 5);
    // One space and 19 digits fill window row 5, which is screen row 9. The cursor then wraps past
    // the window's end, so the text scrolls up to row 8 and row 9 is left blank.
    dos::center_string("0123456789012345678");  // 19 in 20 columns
    EXPECT_EQ(text_at(8, 11, 30), " 0123456789012345678");
    EXPECT_EQ(text_at(9, 11, 30), std::string(20, ' '));
    EXPECT_EQ(cursor_cell(), std::make_pair(11, 9));
}

}  // namespace
