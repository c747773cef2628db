// The one-time warnings of a colour restorer used before its setter. A kind
// warns once per run, so every test runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/my_funcs/toolkit_fixture.h"

namespace {

using namespace toolkit_test;

class warnings : public ::testing::Test {
protected:
    void SetUp() override { pc::test::reset(); }
};

struct warning_case {
    const char* name;
    void (*set_others)();  // the kinds whose warnings would get in the way
    void (*restorer)();
    const char* message;
    rect frame;
    int message_col;
    std::uint8_t attr_after;
};

class one_warning : public warnings, public ::testing::WithParamInterface<warning_case> {};

TEST_P(one_warning, then_never_again) {
    in_fresh_process([] {
        const auto& c = GetParam();
        c.set_others();
        dos::window(1, 1, 80, 25);
        dos::gotoxy(9, 5);
        pc::test::push_key('w');
        c.restorer();

        EXPECT_EQ(pc::test::codes_waiting(), 0) << "one key taken";
        EXPECT_TRUE(frame_at(c.frame, 0x03, 0x07));
        const int length = static_cast<int>(std::string(c.message).size());
        EXPECT_EQ(text_at(6, c.message_col, c.message_col + length - 1), c.message);
        EXPECT_EQ(text_at(8, 27, 54), "Press any key to continue...");
        EXPECT_EQ(current_window(), (rect{1, 1, 80, 25}));
        EXPECT_EQ(cursor_cell(), std::make_pair(1, 1));
        EXPECT_EQ(console_state().attribute, c.attr_after);

        // No key is queued: a second warning would fail on its wait.
        dos::window(20, 5, 60, 20);
        dos::gotoxy(4, 3);
        EXPECT_NO_THROW(c.restorer());
        EXPECT_EQ(current_window(), (rect{20, 5, 60, 20}));
        EXPECT_EQ(cursor_cell(), std::make_pair(23, 7));
        EXPECT_EQ(console_state().attribute, c.attr_after);
    });
}

INSTANTIATE_TEST_SUITE_P(
    kinds, one_warning,
    ::testing::Values(
        warning_case{"text", [] { dos::set_box_colors(3, 0); }, dos::restore_text_colors,
                     "Set_text_colors has not been called - using default colors", {8, 11, 71, 15},
                     12, 0x07},
        warning_case{"title",
                     [] {
                         dos::set_box_colors(3, 0);
                         dos::set_text_colors(7, 0);
                     },
                     dos::restore_title_colors,
                     "Set_title_colors has not been called - using default colors", {8, 11, 72, 15},
                     12, 0x0F},
        warning_case{"box", [] { dos::set_text_colors(7, 0); }, dos::restore_box_colors,
                     "Set_box_colors has not been called - using default colors", {9, 11, 71, 15},
                     13, 0x03}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(warnings, a_set_kind_never_warns) {
    in_fresh_process([] {
        dos::set_text_colors(14, 1);
        dos::set_title_colors(15, 4);
        dos::set_box_colors(3, 0);
        dos::window(20, 5, 60, 20);
        EXPECT_NO_THROW(dos::restore_text_colors());
        EXPECT_NO_THROW(dos::restore_title_colors());
        EXPECT_NO_THROW(dos::restore_box_colors());
        EXPECT_NO_THROW(dos::box(30, 8, 50, 12));
        EXPECT_EQ(current_window(), (rect{20, 5, 60, 20}));
    });
}

TEST_F(warnings, the_text_warning_is_written_in_the_window_of_the_call) {
    in_fresh_process([] {
        dos::set_box_colors(3, 0);
        dos::window(41, 17, 79, 23);
        dos::gotoxy(5, 2);
        pc::test::push_key('w');
        dos::restore_text_colors();
        // 58 characters in 39 columns: from the first column, wrapping.
        EXPECT_EQ(text_at(19, 41, 79), "Set_text_colors has not been called - u");
        EXPECT_EQ(text_at(20, 41, 59), "sing default colors");
        EXPECT_EQ(text_at(22, 47, 74), "Press any key to continue...");
        EXPECT_EQ(current_window(), (rect{1, 1, 80, 25}));
    });
}

// The warning has made the whole screen the window before clrscr runs, and
// the warning box's own save_colors has overwritten the caller's attribute.
TEST_F(warnings, inside_text_color_clrscr_the_whole_screen_is_cleared) {
    in_fresh_process([] {
        dos::set_box_colors(3, 0);
        fill_screen();
        dos::window(30, 5, 50, 8);
        dos::textattr(0x1E);
        pc::test::push_key('w');
        dos::text_color_clrscr();
        for (int row = 1; row <= 25; ++row) {
            for (int col = 1; col <= 80; ++col) {
                ASSERT_EQ(pc::test::char_at(col, row), ' ') << col << "," << row;
                ASSERT_EQ(pc::test::attr_at(col, row), 0x07) << col << "," << row;
            }
        }
        EXPECT_EQ(current_window(), (rect{1, 1, 80, 25}));
        EXPECT_EQ(cursor_cell(), std::make_pair(1, 1));
        EXPECT_EQ(console_state().attribute, 0x03);
    });
}

// The colour file present but unreadable: the temporary message box comes
// up before any colour is set. With k keys queued, the (k + 1)-th wait ends
// the call, so each run shows the screen at one of the three waits.
constexpr const char* read_error = "Error reading color definition file COLOR.DEF";

// Returns whether the box ran to its end.
bool message_box_with_keys(int keys, int start_x, int start_y) {
    fill_screen();
    dos::gotoxy(start_x, start_y);
    for (int i = 0; i < keys; ++i) pc::test::push_key('0' + i);
    try {
        dos::center_temp_message_box(read_error, 0, 0);
    } catch (const std::logic_error&) {
        return false;
    }
    return true;
}

TEST_F(warnings, unreadable_colour_file_first_the_text_warning) {
    in_fresh_process([] {
        fill_screen();
        const auto before = take_screen();
        ASSERT_FALSE(message_box_with_keys(0, 1, 1));
        EXPECT_TRUE(frame_at({8, 11, 71, 15}, 0x03, -1));
        // Written in the box warning's interior, columns 10 to 70 and rows
        // 12 to 14, whose third line feed scrolled it.
        EXPECT_EQ(text_at(12, 10, 70),
                  "  Set_text_colors has not been called - using default colors ");
        EXPECT_EQ(text_at(13, 9, 70), std::string(62, ' '));
        EXPECT_EQ(text_at(14, 9, 70), " " + std::string(17, ' ') + "Press any key to continue..." +
                                          std::string(16, ' '));
        EXPECT_EQ(pc::test::attr_at(40, 12), 0x07);
        EXPECT_EQ(pc::test::attr_at(40, 14), 0x07);
        // Nothing else drawn yet, not even the temporary box.
        for (int row = 1; row <= 25; ++row) {
            for (int col = 1; col <= 80; ++col) {
                if (col >= 8 && col <= 71 && row >= 11 && row <= 15) continue;
                ASSERT_EQ(pc::test::char_at(col, row), cell_char(before, col, row)) << col << "," << row;
                ASSERT_EQ(pc::test::attr_at(col, row), cell_attr(before, col, row)) << col << "," << row;
            }
        }
    });
}

struct second_case {
    const char* name;
    int start_x, start_y;  // the cursor before the call
    int frame_top;         // after the scrolls the text causes
    int message_row;
    int prompt_row;
};

class unreadable_colour_file_second : public warnings,
                                      public ::testing::WithParamInterface<second_case> {};

// After the first key the whole screen is cleared; the box warning's text
// goes to the whole-screen window, starting below the cursor of the call.
TEST_P(unreadable_colour_file_second, the_box_warning_on_a_cleared_screen) {
    in_fresh_process([] {
        const auto& c = GetParam();
        ASSERT_FALSE(message_box_with_keys(1, c.start_x, c.start_y));
        EXPECT_EQ(pc::test::codes_waiting(), 0);
        EXPECT_TRUE(frame_at({9, c.frame_top, 71, c.frame_top + 4}, 0x03, 0x07));
        EXPECT_EQ(text_at(c.message_row, 1, 80),
                  std::string(12, ' ') + "Set_box_colors has not been called - using default colors" +
                      std::string(11, ' '));
        EXPECT_EQ(text_at(c.prompt_row, 27, 54), "Press any key to continue...");
        int drawn_cells = 0;
        for (int row = 1; row <= 25; ++row) {
            for (int col = 1; col <= 80; ++col) {
                if (pc::test::char_at(col, row) != ' ') ++drawn_cells;
                if (pc::test::char_at(col, row) == ' ') {
                    ASSERT_EQ(pc::test::attr_at(col, row), 0x07) << col << "," << row;
                }
            }
        }
        const std::string message = "Set_box_colors has not been called - using default colors";
        const std::string prompt = "Press any key to continue...";
        const auto letters = [](const std::string& t) {
            return static_cast<int>(t.size() - std::count(t.begin(), t.end(), ' '));
        };
        EXPECT_EQ(drawn_cells, 2 * 63 + 2 * 3 + letters(message) + letters(prompt))
            << "frame, message and prompt only";
    });
}

INSTANTIATE_TEST_SUITE_P(starts, unreadable_colour_file_second,
                         ::testing::Values(second_case{"top_row", 1, 1, 11, 2, 4},
                                           second_case{"last_row", 7, 25, 8, 23, 25}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(warnings, unreadable_colour_file_third_the_message_box_over_the_rest) {
    in_fresh_process([] {
        ASSERT_FALSE(message_box_with_keys(2, 1, 1));
        EXPECT_TRUE(frame_at({15, 9, 65, 15}, 0x03, -1));
        EXPECT_EQ(text_at(11, 18, 62), read_error);
        EXPECT_EQ(text_at(13, 27, 54), "Press any key to continue...");
        // What the box warning left outside the temporary box.
        EXPECT_EQ(pc::test::char_at(9, 11), 0xDA);
        EXPECT_EQ(pc::test::char_at(71, 15), 0xD9);
        EXPECT_EQ(text_at(11, 10, 14), std::string(5, '\xC4'));
        EXPECT_EQ(text_at(2, 13, 69), "Set_box_colors has not been called - using default colors");
    });
}

TEST_F(warnings, unreadable_colour_file_last_key_gives_back_only_the_box_region) {
    in_fresh_process([] {
        fill_screen();
        const auto before = take_screen();
        ASSERT_TRUE(message_box_with_keys(3, 1, 1));
        for (int row = 9; row <= 15; ++row) {
            for (int col = 15; col <= 65; ++col) {
                ASSERT_EQ(pc::test::char_at(col, row), cell_char(before, col, row)) << col << "," << row;
                ASSERT_EQ(pc::test::attr_at(col, row), cell_attr(before, col, row)) << col << "," << row;
            }
        }
        EXPECT_EQ(pc::test::char_at(9, 11), 0xDA);
        EXPECT_EQ(pc::test::char_at(40, 20), ' ');
        EXPECT_EQ(text_at(4, 27, 54), "Press any key to continue...");
        EXPECT_EQ(current_window(), (rect{1, 1, 80, 25}));
        EXPECT_EQ(cursor_cell(), std::make_pair(1, 1));
        EXPECT_EQ(console_state().attribute, 0x07);
        EXPECT_EQ(dos::current_cursor_buffer, 0);
        EXPECT_EQ(dos::current_window_buffer, 0);
        EXPECT_EQ(dos::current_buffer, 0);
        EXPECT_EQ(pc::test::live_blocks(), 0);
    });
}

}  // namespace
