// The text-screen operations as the program calls them.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"

namespace {

// Each test starts from the power-on state and restores it afterwards, because the dos calls take
// no screen object: they act on one shared screen, window, attribute and cursor.
class conio : public ::testing::Test {
protected:
    void SetUp() override { pc::test::reset(); }
    void TearDown() override { pc::test::reset(); }
};

// The struct is zeroed first, so a field the call left unfilled reads as 0 and not as stack
// contents.
dos::text_info info() {
    dos::text_info t{};
    dos::gettextinfo(&t);
    return t;
}

TEST_F(conio, starts_blank_in_light_grey_with_the_cursor_top_left) {
    for (int row = 1; row <= 25; ++row) {
        EXPECT_EQ(pc::test::row_text(row), std::string(80, ' '));
        EXPECT_EQ(pc::test::attr_at(1, row), 0x07);
        EXPECT_EQ(pc::test::attr_at(80, row), 0x07);
    }
    EXPECT_EQ(dos::wherex(), 1);
    EXPECT_EQ(dos::wherey(), 1);
}

// The three layout checks pin one byte per field without padding: the window edges at 0 to 3, the
// attribute at 4, the cursor row at 10. The cursor is reported relative to the window, so 3, 4
// here is screen cell 7, 9.
TEST_F(conio, gettextinfo_fills_every_field_in_order) {
    static_assert(sizeof(dos::text_info) == 11);
    static_assert(offsetof(dos::text_info, attribute) == 4);
    static_assert(offsetof(dos::text_info, cury) == 10);
    dos::window(5, 6, 30, 20);
    dos::textattr(0x1E);
    dos::gotoxy(3, 4);
    auto t = info();
    EXPECT_EQ(t.winleft, 5);
    EXPECT_EQ(t.wintop, 6);
    EXPECT_EQ(t.winright, 30);
    EXPECT_EQ(t.winbottom, 20);
    EXPECT_EQ(t.attribute, 0x1E);
    EXPECT_EQ(t.normattr, 0x07);
    EXPECT_EQ(t.currmode, 3);
    EXPECT_EQ(t.screenheight, 25);
    EXPECT_EQ(t.screenwidth, 80);
    EXPECT_EQ(t.curx, 3);
    EXPECT_EQ(t.cury, 4);
}

struct rect {
    int l, t, r, b;
};

class window_refused : public conio, public ::testing::WithParamInterface<rect> {};

// The window and cursor are first moved away from their defaults; otherwise a refused call that
// fell back to the full screen or homed the cursor would go unnoticed.
TEST_P(window_refused, leaves_window_and_cursor_alone) {
    dos::window(10, 5, 40, 15);
    dos::gotoxy(4, 3);
    auto r = GetParam();
    dos::window(r.l, r.t, r.r, r.b);
    auto t = info();
    EXPECT_EQ(t.winleft, 10);
    EXPECT_EQ(t.wintop, 5);
    EXPECT_EQ(t.winright, 40);
    EXPECT_EQ(t.winbottom, 15);
    EXPECT_EQ(dos::wherex(), 4);
    EXPECT_EQ(dos::wherey(), 3);
}

// The first four rectangles each push one edge just past 1..80 by 1..25. The next two are on the
// screen but reversed by one, right 19 against left 20 and bottom 8 against top 9. The last is in
// proper order yet wholly off the screen.
INSTANTIATE_TEST_SUITE_P(outside, window_refused,
                         ::testing::Values(rect{0, 1, 80, 25}, rect{1, 0, 80, 25}, rect{1, 1, 81, 25},
                                           rect{1, 1, 80, 26}, rect{20, 1, 19, 25}, rect{1, 9, 80, 8},
                                           rect{-3, 1, 5, 5}, rect{81, 1, 81, 1}));

// The cursor starts away from the corner so that homing shows. Position 1, 1 is relative to the
// window, which is why the 'x' lands on screen cell 2, 2.
TEST_F(conio, accepted_window_puts_the_cursor_at_its_corner) {
    dos::gotoxy(30, 20);
    dos::window(80, 25, 80, 25);  // a single cell is a window
    EXPECT_EQ(dos::wherex(), 1);
    EXPECT_EQ(dos::wherey(), 1);
    dos::window(2, 2, 80, 24);
    dos::putch('x');
    EXPECT_EQ(pc::test::char_at(2, 2), 'x');
}

TEST_F(conio, gotoxy_outside_the_window_is_ignored) {
    // This window is 10 columns by 5 rows, so 10, 5 is its last valid position and stands for
    // screen cell 20, 10.
    dos::window(11, 6, 20, 10);
    dos::gotoxy(10, 5);
    EXPECT_EQ(dos::wherex(), 10);
    EXPECT_EQ(dos::wherey(), 5);
    // The pairs cover one step past each edge and the ends of the int range. Adding the window's
    // origin to INT_MAX before checking the range would overflow, so the check has to hold on the
    // raw arguments.
    for (auto [x, y] : {std::pair{11, 1}, {1, 6}, {0, 1}, {1, 0}, {-1, -1}, {81, 1}, {INT_MAX, 1}, {1, INT_MAX},
                        {INT_MAX, INT_MAX}, {INT_MIN, 1}, {1, INT_MIN}}) {
        dos::gotoxy(x, y);
        EXPECT_EQ(dos::wherex(), 10) << x << "," << y;
        EXPECT_EQ(dos::wherey(), 5) << x << "," << y;
    }
    // The bottom-right cell: written, then the window scrolls at once.
    dos::putch('E');
    // Writing the last cell moves on to a sixth line that does not exist, so the window scrolls:
    // 'E' goes from row 10 up to row 9 and row 10 is blank.
    EXPECT_EQ(pc::test::char_at(20, 9), 'E');
    EXPECT_EQ(pc::test::char_at(20, 10), ' ');
}

TEST_F(conio, a_carriage_return_leaves_the_cursor_at_the_windows_left_edge) {
    dos::window(11, 6, 20, 10);
    const struct {
        const char* name;
        void (*write)();
    } writers[] = {
        {"putch", [] { dos::putch('\r'); }},
        {"cputs", [] { dos::cputs("abc\r"); }},
        {"cprintf", [] { dos::cprintf("%s\r", "abc"); }},
    };
    // Starting at column 5 makes the return visible, and row 3 must stay, since a carriage return
    // does not move down. Column 1 is the window's left edge, screen column 11.
    for (const auto& w : writers) {
        dos::gotoxy(5, 3);
        w.write();
        EXPECT_EQ(dos::wherex(), 1) << w.name;
        EXPECT_EQ(dos::wherey(), 3) << w.name;
    }
}

TEST_F(conio, clrscr_clears_only_the_window_in_the_current_attribute) {
    dos::textattr(0x70);
    // This fills 1999 of the 2000 cells. Writing the last one would scroll the screen and blank
    // its bottom row.
    for (int i = 0; i < 80 * 25 - 1; ++i) dos::putch('#');
    dos::window(3, 4, 6, 5);
    dos::textattr(0x1F);
    dos::gotoxy(2, 2);
    dos::clrscr();
    EXPECT_EQ(dos::wherex(), 1);
    EXPECT_EQ(dos::wherey(), 1);
    // The window covers columns 3 to 6, so exactly four blanks stand between the untouched cells
    // on either side.
    EXPECT_EQ(pc::test::row_text(4).substr(0, 8), "##    ##");
    EXPECT_EQ(pc::test::row_text(5).substr(0, 8), "##    ##");
    EXPECT_EQ(pc::test::row_text(3).substr(0, 8), "########");
    EXPECT_EQ(pc::test::row_text(6).substr(0, 8), "########");
    EXPECT_EQ(pc::test::attr_at(3, 4), 0x1F);
    EXPECT_EQ(pc::test::attr_at(6, 5), 0x1F);
    EXPECT_EQ(pc::test::attr_at(7, 5), 0x70);
}

// The start value is set whole, then op is called with value; expected is the complete attribute
// byte, so bits that should have been kept are checked too.
struct attr_case {
    int start;
    void (*op)(int);
    int value;
    int expected;
};

class attribute_bits : public conio, public ::testing::WithParamInterface<attr_case> {};

// The attribute is checked twice, as reported and as stored with a written character, so the two
// cannot drift apart.
TEST_P(attribute_bits, change_only_their_bits) {
    auto c = GetParam();
    dos::textattr(c.start);
    c.op(c.value);
    EXPECT_EQ(info().attribute, c.expected);
    dos::putch('a');
    EXPECT_EQ(pc::test::attr_at(1, 1), c.expected);
}

// Bits 0-3 are the foreground, 4-6 the background and 7 blink. For example, textbackground(3) on
// 0x8E keeps 0x8E and adds 3 shifted left by four, 0x30, giving 0xBE; a background of 15 is first
// cut to 7, so 0x07 becomes 0x77.
INSTANTIATE_TEST_SUITE_P(
    ops, attribute_bits,
    ::testing::Values(attr_case{0x07, dos::textattr, 0x9C, 0x9C},
                      attr_case{0x07, dos::textattr, 0x1FE, 0xFE},   // a byte
                      attr_case{0x17, dos::textcolor, 14, 0x1E},     // background kept
                      attr_case{0x1F, dos::textcolor, 0x84, 0x94},   // bit 7 is blink
                      attr_case{0x97, dos::textcolor, 0x02, 0x12},   // blink cleared
                      attr_case{0x07, dos::textcolor, 0x70, 0x00},   // bits 4-6 of c ignored
                      attr_case{0x8E, dos::textbackground, 3, 0xBE}, // foreground and blink kept
                      attr_case{0x07, dos::textbackground, 15, 0x77},
                      attr_case{0x07, dos::textbackground, 8, 0x07}));  // bit 3 of c ignored

TEST_F(conio, cputs_and_cprintf_write_by_the_output_rules) {
    dos::window(11, 6, 20, 10);
    // cputs returns the last character written, or 0 for an empty string, while cprintf returns
    // the number of characters. "42|xyzxyz" is 9 long and follows the 'c', which fills the
    // 10-column line exactly.
    EXPECT_EQ(dos::cputs("ab\n\rc"), 'c');
    EXPECT_EQ(dos::cputs(""), 0);
    EXPECT_EQ(dos::cprintf("%d|%s", 42, "xyzxyz"), 9);
    EXPECT_EQ(pc::test::row_text(6).substr(10, 10), "ab        ");
    EXPECT_EQ(pc::test::row_text(7).substr(10, 10), "c42|xyzxyz");
    // Filling the line to its end wrapped the cursor to the next line.
    EXPECT_EQ(dos::wherex(), 1);
    EXPECT_EQ(dos::wherey(), 3);
    // Only the low byte of the argument is written and returned, so 0x1C9 becomes 0xC9.
    EXPECT_EQ(dos::putch(0x1C9), 0xC9);
    EXPECT_EQ(pc::test::char_at(11, 8), 0xC9);
}

TEST_F(conio, cprintf_longer_than_any_buffer_is_written_whole) {
    std::string long_text(3000, 'q');
    EXPECT_EQ(dos::cprintf("%s!", long_text.c_str()), 3001);
    // 3001 cells on a 2000-cell screen: the last line holds the tail.
    std::string last = pc::test::row_text(25);
    // 3001 characters are 37 full lines of 80, or 2960, plus 41: forty 'q' and the '!'. The cursor
    // therefore rests in column 42.
    EXPECT_EQ(last.substr(0, 41), std::string(40, 'q') + "!");
    EXPECT_EQ(dos::wherex(), 42);
}

TEST_F(conio, gettext_copies_rows_of_character_and_attribute) {
    dos::gotoxy(2, 3);
    dos::textattr(0x1A);
    dos::cputs("AB");
    dos::gotoxy(2, 4);
    dos::textattr(0x2B);
    dos::cputs("CD");
    // The cursor is parked away from both rectangles to show that neither copy moves it.
    dos::gotoxy(50, 20);
    std::uint8_t buf[8];
    ASSERT_EQ(dos::gettext(2, 3, 3, 4, buf), 1);
    const std::uint8_t expected[8] = {'A', 0x1A, 'B', 0x1A, 'C', 0x2B, 'D', 0x2B};
    EXPECT_EQ(std::memcmp(buf, expected, 8), 0);
    EXPECT_EQ(dos::wherex(), 50);

    // The target includes the bottom-right cell. Unlike putch there, puttext must not scroll, so
    // 'A' is still on row 24 afterwards.
    ASSERT_EQ(dos::puttext(79, 24, 80, 25, buf), 1);
    EXPECT_EQ(pc::test::char_at(79, 24), 'A');
    EXPECT_EQ(pc::test::attr_at(80, 25), 0x2B);
    EXPECT_EQ(pc::test::char_at(80, 25), 'D');
    EXPECT_EQ(dos::wherex(), 50);
    EXPECT_EQ(dos::wherey(), 20);
}

TEST_F(conio, gettext_and_puttext_refuse_rectangles_off_the_screen) {
    // The buffer has room for 26 rows, so a wrongly accepted rectangle would show up as a failed
    // comparison and not as an overrun. The 0xAA filling also differs from a blank cell, which
    // makes a stray puttext visible on the screen.
    std::vector<std::uint8_t> buf(2 * 80 * 26, 0xAA);
    const std::vector<std::uint8_t> untouched = buf;
    for (auto r : {rect{3, 1, 2, 1}, rect{1, 3, 1, 2}, rect{0, 1, 1, 1}, rect{1, 0, 1, 1}, rect{80, 1, 81, 1},
                   rect{1, 25, 1, 26}}) {
        EXPECT_EQ(dos::gettext(r.l, r.t, r.r, r.b, buf.data()), 0);
        EXPECT_EQ(buf, untouched);
        EXPECT_EQ(dos::puttext(r.l, r.t, r.r, r.b, buf.data()), 0);
    }
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(pc::test::row_text(row), std::string(80, ' '));
}

TEST_F(conio, trace_records_console_output_in_order) {
    dos::window(2, 2, 80, 24);
    dos::textattr(0x4E);
    pc::test::trace_writes(true);
    dos::cprintf("\n\rX ");
    auto w = pc::test::take_writes();
    // Four characters give two records: the line feed and carriage return only move the cursor.
    // Positions are screen cells, so window row 2 is recorded as row 3.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].col, 2);
    EXPECT_EQ(w[0].row, 3);
    EXPECT_EQ(w[0].ch, 'X');
    EXPECT_EQ(w[0].attr, 0x4E);
    EXPECT_EQ(w[1].col, 3);
    EXPECT_EQ(w[1].ch, ' ');
    pc::test::trace_writes(false);
    dos::putch('y');
    // Empty here means both that 'y' was not recorded and that the earlier take removed its two
    // records.
    EXPECT_TRUE(pc::test::take_writes().empty());
}

TEST_F(conio, reset_brings_back_the_power_on_screen) {
    dos::window(5, 5, 10, 10);
    dos::textattr(0x1F);
    dos::putch('z');
    pc::test::reset();
    auto t = info();
    EXPECT_EQ(t.winleft, 1);
    EXPECT_EQ(t.winbottom, 25);
    EXPECT_EQ(t.attribute, 0x07);
    EXPECT_EQ(pc::test::char_at(5, 5), ' ');
}

}  // namespace
