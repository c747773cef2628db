// Colour attribute state: composition of the attributes, what each setter
// applies, and text_color_clrscr.
#include <gtest/gtest.h>

#include "tests/my_funcs/toolkit_fixture.h"

namespace {

using namespace toolkit_test;

// Sets colours through the dos setters and reads back the stored values and the console's current
// attribute. Text and title setters compose an attribute and apply it at once, while box and
// highlight setters only store their colours until something applies them. The tests therefore set
// a distinct attribute first wherever they must tell an applied colour from one that was already
// current. The last test checks the same state through the cells that text_color_clrscr clears.
struct composition_case {
    int forcolor, backcolor;
    std::uint8_t text_attr;  // text and title: unmasked sum
    std::uint8_t box_attr;   // box: through textcolor and textbackground
};

class composition : public toolkit, public ::testing::WithParamInterface<composition_case> {};

TEST_P(composition, text_title_and_box) {
    const auto& c = GetParam();
    dos::set_text_colors(c.forcolor, c.backcolor);
    // The cast keeps the low 8 bits, the part that reaches the console. For 0x8E on 0x0F the sum
    // is 0x8E + 0xF0 = 0x17E, which leaves 0x7E.
    EXPECT_EQ(static_cast<std::uint8_t>(dos::normattr), c.text_attr);
    EXPECT_EQ(console_state().attribute, c.text_attr);

    dos::set_title_colors(c.forcolor, c.backcolor);
    EXPECT_EQ(static_cast<std::uint8_t>(dos::titlenormattr), c.text_attr);
    EXPECT_EQ(console_state().attribute, c.text_attr);

    // Whatever was current before must not leak into the box attribute.
    dos::textattr(0xFF);
    dos::set_box_colors(c.forcolor, c.backcolor);
    // Needed because set_box_colors applies nothing itself; without it the attribute would still
    // be 0xFF.
    dos::restore_box_colors();
    EXPECT_EQ(console_state().attribute, c.box_attr);
}

// The two columns part where a colour is out of range. With 7 on 8 the sum is 7 + 8 * 16 = 0x87,
// but the box path drops bit 3 of the background and gives 0x07. A foreground of 16 spills into
// the background of the sum, 0x10, and is masked away for the box.
INSTANTIATE_TEST_SUITE_P(cases, composition,
                         ::testing::Values(composition_case{15, 0, 0x0F, 0x0F},
                                           composition_case{15, 1, 0x1F, 0x1F},
                                           composition_case{3, 0, 0x03, 0x03},
                                           composition_case{7, 8, 0x87, 0x07},
                                           composition_case{16, 0, 0x10, 0x00},
                                           composition_case{0x8E, 0x0F, 0x7E, 0xFE},
                                           composition_case{0, 16, 0x00, 0x00},
                                           composition_case{-1, 0, 0xFF, 0x8F}));

TEST_F(toolkit, setters_in_start_up_order_leave_the_title_attribute_current) {
    dos::set_text_colors(14, 1);
    dos::set_title_colors(15, 4);
    dos::set_box_colors(11, 2);
    dos::set_highlight_colors(0, 7);
    // 15 + 4 * 16 = 0x4F, from the title setter. The box and highlight calls that follow do not
    // change it.
    EXPECT_EQ(console_state().attribute, 0x4F);
    EXPECT_EQ(dos::for_box_color, 11);
    EXPECT_EQ(dos::back_box_color, 2);
    EXPECT_EQ(dos::for_highlight_color, 0);
    EXPECT_EQ(dos::back_highlight_color, 7);
    EXPECT_EQ(dos::highlight_colors_set, 1);
    dos::restore_text_colors();
    EXPECT_EQ(console_state().attribute, 0x1E);
    dos::restore_title_colors();
    EXPECT_EQ(console_state().attribute, 0x4F);
}

TEST_F(toolkit, box_and_highlight_setters_apply_nothing) {
    dos::textattr(0x5A);
    dos::set_box_colors(1, 2);
    dos::set_highlight_colors(3, 4);
    EXPECT_EQ(console_state().attribute, 0x5A);
    dos::restore_box_colors();
    // 1 + 2 * 16 = 0x21, the colours stored above while 0x5A stayed current.
    EXPECT_EQ(console_state().attribute, 0x21);
}

TEST_F(toolkit, restore_colors_gives_back_the_attribute_of_the_last_save) {
    dos::textattr(0x1E);
    dos::save_colors();
    dos::textattr(0x2F);
    dos::save_colors();  // one record: this overwrites the first save
    dos::textattr(0x40);
    dos::restore_colors();
    EXPECT_EQ(console_state().attribute, 0x2F);
    // A second restore gives the same attribute again: restoring does not use up the record, nor
    // does it fall back to the earlier 0x1E.
    dos::restore_colors();
    EXPECT_EQ(console_state().attribute, 0x2F);
}

TEST_F(toolkit, text_color_clrscr_clears_only_the_window_in_the_text_colours) {
    fill_screen();
    const auto before = take_screen();
    dos::set_text_colors(14, 1);
    dos::window(10, 5, 30, 8);
    dos::gotoxy(4, 3);
    // Must follow set_text_colors, which makes 0x1E current. With 0x4C current instead, blanks in
    // 0x1E prove that the clear uses the text colours, and 0x4C must be back afterwards.
    dos::textattr(0x4C);
    dos::text_color_clrscr();

    for (int row = 1; row <= 25; ++row) {
        for (int col = 1; col <= 80; ++col) {
            const bool inside = col >= 10 && col <= 30 && row >= 5 && row <= 8;
            if (inside) {
                EXPECT_EQ(pc::test::char_at(col, row), ' ') << col << "," << row;
                EXPECT_EQ(pc::test::attr_at(col, row), 0x1E) << col << "," << row;
            } else {
                EXPECT_EQ(pc::test::char_at(col, row), cell_char(before, col, row)) << col << "," << row;
                EXPECT_EQ(pc::test::attr_at(col, row), cell_attr(before, col, row)) << col << "," << row;
            }
        }
    }
    EXPECT_EQ(console_state().attribute, 0x4C);
    EXPECT_EQ(current_window(), (rect{10, 5, 30, 8}));
    // The clear leaves the cursor at the window's first cell, not at 13,7 where gotoxy(4, 3) had
    // put it.
    EXPECT_EQ(cursor_cell(), std::make_pair(10, 5));
}

}  // namespace
