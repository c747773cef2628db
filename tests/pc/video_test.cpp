// The output rules of the video memory: console output within a window, and
// standard output on the whole screen.
#include "pc/video.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pc::video_memory;

// Every cell holds a letter naming its row, so a scroll shows where rows went.
void fill_rows(video_memory& v) {
    // Two bytes a cell, character then attribute, row after row: column 3 of row 2 starts at (1 *
    // 80 + 2) * 2 = 164.
    std::vector<std::uint8_t> image(80 * 25 * 2);
    for (int row = 0; row < 25; ++row) {
        for (int col = 0; col < 80; ++col) {
            image[(row * 80 + col) * 2] = static_cast<std::uint8_t>('a' + row);
            image[(row * 80 + col) * 2 + 1] = 0x07;
        }
    }
    ASSERT_TRUE(v.put_text({1, 1, 80, 25}, image.data()));
}

// One expected cell in screen coordinates, counted from 1. The start and end of a case count from
// the window's corner instead, so window 1,1 is screen 11,6.
struct cell {
    int col, row;  // screen
    char ch;
    std::uint8_t attr;
};

// Cells that are not listed are not checked. Cases therefore also name neighbours with their old
// letter and 0x07, to show what the output must leave alone.
struct output_case {
    const char* name;
    int x, y;  // start, in the window
    // A std::string, so that the nul case can hold one zero byte; built from a plain literal it
    // would end up empty.
    std::string bytes;
    int end_x, end_y;
    std::vector<cell> cells;
};

// Window: screen columns 11 to 20, rows 6 to 10; attribute 0x1E; rows hold
// 'f' to 'j' before the output.
class window_output : public ::testing::TestWithParam<output_case> {};

TEST_P(window_output, follows_the_rules) {
    const auto& c = GetParam();
    video_memory v;
    fill_rows(v);
    ASSERT_TRUE(v.set_window({11, 6, 20, 10}));
    v.set_attribute(0x1E);
    ASSERT_TRUE(v.gotoxy(c.x, c.y));
    for (char b : c.bytes) v.put(static_cast<std::uint8_t>(b));
    EXPECT_EQ(v.wherex(), c.end_x);
    EXPECT_EQ(v.wherey(), c.end_y);
    for (const auto& e : c.cells) {
        EXPECT_EQ(v.char_at(e.col, e.row), static_cast<std::uint8_t>(e.ch)) << e.col << "," << e.row;
        EXPECT_EQ(v.attr_at(e.col, e.row), e.attr) << e.col << "," << e.row;
    }
}

// In wrap_to_next_line, X and Y take screen columns 19 and 20, and Z goes to column 11 of row 7.
// In the bottom-right case, Z fills the window's last cell and the window scrolls without waiting
// for another byte, so Z is found on row 9 and the cursor at 1,5. Rows that move keep their 0x07;
// the blank row that comes in takes the current 0x1E.
INSTANTIATE_TEST_SUITE_P(
    rules, window_output,
    ::testing::Values(
        output_case{"plain", 1, 1, "AB", 3, 1, {{11, 6, 'A', 0x1E}, {12, 6, 'B', 0x1E}, {13, 6, 'f', 0x07}}},
        output_case{"cr_to_left_edge", 4, 2, "AB\rC", 2, 2, {{11, 7, 'C', 0x1E}, {15, 7, 'B', 0x1E}}},
        // Read at once: the next write would clamp a wrong cursor back and hide it.
        output_case{"cr_alone_ends_at_the_left_edge", 7, 3, "\r", 1, 3, {{17, 8, 'h', 0x07}, {11, 8, 'h', 0x07}}},
        output_case{"cr_after_a_wrap", 9, 1, "XYZ\r", 1, 2, {{11, 7, 'Z', 0x1E}}},
        output_case{"lf_down_same_column", 1, 1, "AB\nC", 4, 2, {{13, 7, 'C', 0x1E}, {11, 7, 'g', 0x07}}},
        output_case{"bs_does_not_erase", 1, 1, "AB\b", 2, 1, {{12, 6, 'B', 0x1E}}},
        output_case{"bs_then_overwrite", 1, 1, "AB\bC", 3, 1, {{11, 6, 'A', 0x1E}, {12, 6, 'C', 0x1E}}},
        output_case{"bs_at_left_edge", 1, 3, "\b", 1, 3, {{11, 8, 'h', 0x07}, {10, 8, 'h', 0x07}}},
        output_case{"bel_writes_nothing", 2, 1, "\a", 2, 1, {{12, 6, 'f', 0x07}}},
        output_case{"tab_is_a_cell", 1, 1, "\t", 2, 1, {{11, 6, '\t', 0x1E}, {12, 6, 'f', 0x07}}},
        output_case{"nul_is_a_cell", 1, 1, std::string(1, '\0'), 2, 1, {{11, 6, '\0', 0x1E}}},
        output_case{"wrap_to_next_line", 9, 1, "XYZ", 2, 2,
                    {{19, 6, 'X', 0x1E}, {20, 6, 'Y', 0x1E}, {11, 7, 'Z', 0x1E}, {21, 6, 'f', 0x07}}},
        output_case{"lf_on_last_line_scrolls_window", 3, 5, "\n", 3, 5,
                    {{11, 6, 'g', 0x07}, {20, 9, 'j', 0x07}, {11, 10, ' ', 0x1E}, {20, 10, ' ', 0x1E},
                     {10, 6, 'f', 0x07}, {21, 10, 'j', 0x07}, {11, 5, 'e', 0x07}, {11, 11, 'k', 0x07}}},
        output_case{"bottom_right_cell_scrolls_at_once", 10, 5, "Z", 1, 5,
                    {{20, 9, 'Z', 0x1E}, {19, 9, 'j', 0x07}, {20, 10, ' ', 0x1E}, {11, 10, ' ', 0x1E},
                     {11, 6, 'g', 0x07}, {21, 9, 'i', 0x07}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(window_output, trace_holds_each_written_cell_in_order) {
    video_memory v;
    v.set_attribute(0x4F);
    v.trace(true);
    for (char b : std::string("ab\a\r\nc")) v.put(static_cast<std::uint8_t>(b));
    auto writes = v.take_trace();
    // Six bytes leave three entries, since the bell, the carriage return and the line feed write
    // no cell.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].col, 1);
    EXPECT_EQ(writes[0].ch, 'a');
    EXPECT_EQ(writes[1].col, 2);
    EXPECT_EQ(writes[2].col, 1);
    EXPECT_EQ(writes[2].row, 2);
    EXPECT_EQ(writes[2].ch, 'c');
    EXPECT_EQ(writes[2].attr, 0x4F);
    // Taking the trace also empties it.
    EXPECT_TRUE(v.take_trace().empty());
}

TEST(window_output, bel_asks_the_caller_to_sound_it) {
    video_memory v;
    EXPECT_FALSE(v.put(7));
    EXPECT_TRUE(v.put('x'));
    EXPECT_FALSE(v.put_teletype(7));
}

TEST(teletype_output, lf_starts_a_new_line_and_the_whole_screen_scrolls) {
    video_memory v;
    fill_rows(v);
    ASSERT_TRUE(v.set_window({11, 6, 20, 10}));  // ignored by standard output
    v.set_attribute(0x2A);
    ASSERT_TRUE(v.gotoxy(5, 1));  // screen 15,6
    // Output starts at the cursor, so a and b land in columns 15 and 16 of row 6. The line feed
    // here also returns to column 1, unlike the one in put, which keeps its column. Then c and d
    // take columns 1 and 2 of row 7.
    for (char b : std::string("ab\ncd")) v.put_teletype(static_cast<std::uint8_t>(b));
    EXPECT_EQ(v.char_at(15, 6), 'a');
    EXPECT_EQ(v.char_at(1, 7), 'c');
    EXPECT_EQ(v.attr_at(2, 7), 0x2A);
    EXPECT_EQ(v.cursor_col(), 3);
    EXPECT_EQ(v.cursor_row(), 7);

    // From the last screen row, a line feed scrolls all 80 columns.
    for (int i = 0; i < 18; ++i) v.put_teletype('\n');
    // Row 7 plus 18 line feeds is exactly row 25, so nothing has scrolled yet.
    EXPECT_EQ(v.cursor_row(), 25);
    v.put_teletype('\n');
    EXPECT_EQ(v.cursor_row(), 25);
    // After one scroll each row shows the letter of the row below it: 'b' at the top and 'y', once
    // row 25, on row 24.
    EXPECT_EQ(v.char_at(1, 1), 'b');
    EXPECT_EQ(v.char_at(80, 24), 'y');
    EXPECT_EQ(v.char_at(80, 25), ' ');
    EXPECT_EQ(v.attr_at(1, 25), 0x2A);
}

TEST(teletype_output, wraps_at_the_screen_edge_and_scrolls_from_the_bottom_right) {
    video_memory v;
    fill_rows(v);
    for (int i = 0; i < 24; ++i) v.put_teletype('\n');
    // The cursor is at column 1 of row 25, so 79 dashes bring it to column 80 without a wrap.
    for (int i = 0; i < 79; ++i) v.put_teletype('-');
    EXPECT_EQ(v.cursor_col(), 80);
    v.put_teletype('!');
    // Filling the last cell scrolls at once, which has already moved the '!' up from row 25.
    EXPECT_EQ(v.char_at(80, 24), '!');
    EXPECT_EQ(v.cursor_col(), 1);
    EXPECT_EQ(v.cursor_row(), 25);
    // A backspace in column 1 stays there and does not climb to the row above.
    v.put_teletype('\b');
    EXPECT_EQ(v.cursor_col(), 1);
}

TEST(window_output, console_output_after_standard_output_starts_inside_the_window) {
    video_memory v;
    ASSERT_TRUE(v.set_window({11, 6, 20, 10}));
    for (int i = 0; i < 12; ++i) v.put_teletype('\n');  // screen row 13, column 1
    // The cursor is now left of the window and below it. Console output first brings it to the
    // nearest cell inside, column 11 of row 10, and writes there.
    v.put('Q');
    EXPECT_EQ(v.char_at(11, 10), 'Q');
    EXPECT_EQ(v.char_at(1, 13), ' ');
}

TEST(video_memory_state, generation_moves_on_every_visible_change_only) {
    video_memory v;
    auto g = v.generation();
    // An attribute affects only later output, so no cell has changed yet.
    v.set_attribute(0x70);
    EXPECT_EQ(v.generation(), g);
    v.put('x');
    EXPECT_NE(v.generation(), g);
    g = v.generation();
    // Columns count from 1, so this window is refused, and a refusal must not look like a change.
    EXPECT_FALSE(v.set_window({0, 1, 80, 25}));
    EXPECT_EQ(v.generation(), g);
    v.put(7);
    EXPECT_EQ(v.generation(), g);
    std::uint8_t cellbuf[2] = {'z', 0x07};
    // A rectangle of one cell takes exactly these two bytes.
    v.put_text({5, 5, 5, 5}, cellbuf);
    EXPECT_NE(v.generation(), g);
}

}  // namespace
