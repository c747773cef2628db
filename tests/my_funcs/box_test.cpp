// The box frame: placement, colours, the order its cells are written in, and
// what it leaves behind.
#include <gtest/gtest.h>

#include "tests/my_funcs/toolkit_fixture.h"

namespace {

using namespace toolkit_test;

// Draws frames with dos::box in known colours and compares the screen, cell by cell, with a copy
// taken before the call. The fixture gives text and box different attributes, so a cell's colour
// tells border from interior. The window and the cursor are set before most calls and must be the
// same afterwards. One test reads the recorded writes instead, because a finished screen cannot
// show their order.
class box_test : public toolkit {
protected:
    // Set after the base set-up, so nothing done there can replace these colours. An attribute is
    // foreground + 16 * background: 14 + 16 * 1 = 0x1E and 12 + 16 * 2 = 0x2C.
    void SetUp() override {
        toolkit::SetUp();
        dos::set_text_colors(14, 1);  // 0x1E
        dos::set_box_colors(12, 2);   // 0x2C
    }
};

TEST_F(box_test, screen_frame_leaves_the_last_row_alone) {
    fill_screen();
    const auto before = take_screen();
    dos::window(3, 4, 40, 10);
    dos::gotoxy(5, 6);
    // Differs from both the text and the box attribute, so the 0x1E expected at the end shows that
    // box leaves the text colours current and does not give back the caller's attribute.
    dos::textattr(0x70);
    dos::box(1, 1, 80, 24);

    EXPECT_TRUE(frame_at({1, 1, 80, 24}, 0x2C, 0x1E));
    for (int col = 1; col <= 80; ++col) {
        EXPECT_EQ(pc::test::char_at(col, 25), cell_char(before, col, 25)) << col;
        EXPECT_EQ(pc::test::attr_at(col, 25), cell_attr(before, col, 25)) << col;
    }
    EXPECT_EQ(current_window(), (rect{3, 4, 40, 10}));
    // The cell chosen by gotoxy(5, 6) in the window at 3,4: column 3 + 5 - 1 = 7, row 4 + 6 - 1 =
    // 9.
    EXPECT_EQ(cursor_cell(), std::make_pair(7, 9));
    EXPECT_EQ(console_state().attribute, 0x1E);
    EXPECT_EQ(dos::current_cursor_buffer, 0);
    EXPECT_EQ(dos::current_window_buffer, 0);
}

struct placement_case {
    const char* name;
    rect box;
};

class box_placement : public box_test, public ::testing::WithParamInterface<placement_case> {};

// Drawn from inside a small window, at absolute places, touching nothing else.
TEST_P(box_placement, touches_only_its_own_cells) {
    const rect b = GetParam().box;
    fill_screen();
    const auto before = take_screen();
    dos::window(60, 20, 70, 22);
    dos::gotoxy(2, 3);
    dos::box(b.left, b.top, b.right, b.bottom);

    EXPECT_TRUE(frame_at(b, 0x2C, 0x1E));
    for (int row = 1; row <= 25; ++row) {
        for (int col = 1; col <= 80; ++col) {
            if (col >= b.left && col <= b.right && row >= b.top && row <= b.bottom) continue;
            // ASSERT ends the test at the first stray cell; a misplaced frame would otherwise
            // report hundreds of them.
            ASSERT_EQ(pc::test::char_at(col, row), cell_char(before, col, row)) << col << "," << row;
            ASSERT_EQ(pc::test::attr_at(col, row), cell_attr(before, col, row)) << col << "," << row;
        }
    }
    EXPECT_EQ(current_window(), (rect{60, 20, 70, 22}));
    EXPECT_EQ(cursor_cell(), std::make_pair(61, 22));
}

// No case reaches column 80 of row 25, since that write would scroll the screen and break the
// comparison. three_by_three leaves a single interior cell, 2,2, and over_the_window covers the
// whole active window.
INSTANTIATE_TEST_SUITE_P(cases, box_placement,
                         ::testing::Values(placement_case{"middle", {20, 5, 45, 12}},
                                           placement_case{"three_wide", {10, 3, 12, 9}},
                                           placement_case{"three_high", {30, 15, 50, 17}},
                                           placement_case{"three_by_three", {1, 1, 3, 3}},
                                           placement_case{"over_the_window", {55, 18, 75, 24}},
                                           placement_case{"right_edge", {70, 2, 80, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(box_test, cells_are_written_edges_alternately_then_corners) {
    pc::test::trace_writes(true);
    dos::box(10, 3, 13, 6);
    const auto writes = pc::test::take_writes();
    pc::test::trace_writes(false);

    struct w {
        int col, row;
        std::uint8_t ch;
    };
    // The interior is cleared by clrscr, which is not console output.
    const std::vector<w> expected = {
        {11, 3, 0xC4}, {11, 6, 0xC4}, {12, 3, 0xC4}, {12, 6, 0xC4},
        {10, 4, 0xB3}, {13, 4, 0xB3}, {10, 5, 0xB3}, {13, 5, 0xB3},
        {10, 3, 0xDA}, {13, 3, 0xBF}, {10, 6, 0xC0}, {13, 6, 0xD9},
    };
    // Must stop here on a mismatch: the loop indexes writes by the length of expected.
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(writes[i].col, expected[i].col) << "write " << i;
        EXPECT_EQ(writes[i].row, expected[i].row) << "write " << i;
        EXPECT_EQ(writes[i].ch, expected[i].ch) << "write " << i;
        EXPECT_EQ(writes[i].attr, 0x2C) << "write " << i;
    }
}

// Writing the screen's last cell scrolls the whole screen, as any console
// output there does: the frame ends one row higher, the top row is lost.
TEST_F(box_test, corner_on_the_last_cell_scrolls_the_screen) {
    fill_screen();
    const auto before = take_screen();
    // The bottom right corner is written last, so the whole frame already stands when the scroll
    // comes and moves up in one piece, from rows 20-25 to 19-24.
    dos::box(70, 20, 80, 25);

    EXPECT_TRUE(frame_at({70, 19, 80, 24}, 0x2C, 0x1E)) << "frame moved up a row";
    for (int col = 1; col <= 80; ++col) {
        EXPECT_EQ(pc::test::char_at(col, 25), ' ') << col;
        EXPECT_EQ(pc::test::attr_at(col, 25), 0x2C) << col;  // new line in the box attribute
    }
    // Stops at column 69 because the moved frame has its bottom edge on row 24 from column 70 on.
    for (int col = 1; col <= 69; ++col) {
        EXPECT_EQ(pc::test::char_at(col, 1), cell_char(before, col, 2)) << col;
        EXPECT_EQ(pc::test::char_at(col, 24), cell_char(before, col, 25)) << col;
    }
}

}  // namespace
