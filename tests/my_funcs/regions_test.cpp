// Saved screen regions: exact restores in reverse order, the temporary box,
// and the fatal ends of the region stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/my_funcs/toolkit_fixture.h"

namespace {

using namespace toolkit_test;

// The region reaches outside the current window on the left and at the top, which shows that
// save_text takes screen coordinates. Restoring must also bring back the window and the cursor,
// since the drawing in between changes both.
TEST_F(toolkit, a_restored_region_is_exactly_as_saved_and_nothing_else_changes) {
    fill_screen();
    const auto before = take_screen();
    dos::window(20, 5, 60, 20);
    dos::gotoxy(9, 4);
    dos::save_text(10, 3, 30, 12);
    // Draw over the region and beyond it.
    dos::window(1, 1, 80, 25);
    dos::textattr(0x4F);
    dos::clrscr();
    // Cells outside the region are compared with this second image, because a restore must leave
    // later drawing there untouched.
    const auto drawn = take_screen();
    dos::restore_text();

    for (int row = 1; row <= 25; ++row) {
        for (int col = 1; col <= 80; ++col) {
            const bool inside = col >= 10 && col <= 30 && row >= 3 && row <= 12;
            const auto& want = inside ? before : drawn;
            // ASSERT ends the test at the first wrong cell; with EXPECT one misplaced restore
            // could report up to 2000 of them.
            ASSERT_EQ(pc::test::char_at(col, row), cell_char(want, col, row)) << col << "," << row;
            ASSERT_EQ(pc::test::attr_at(col, row), cell_attr(want, col, row)) << col << "," << row;
        }
    }
    EXPECT_EQ(current_window(), (rect{20, 5, 60, 20}));
    // Position (9, 4) in a window starting at (20, 5) is screen cell (20 + 9 - 1, 5 + 4 - 1) =
    // (28, 8).
    EXPECT_EQ(cursor_cell(), std::make_pair(28, 8));
    EXPECT_EQ(dos::current_buffer, 0);
    // An emptied slot is set to null as well as its block being freed, so no stale pointer is left
    // in the stack.
    EXPECT_EQ(dos::buffers[0], nullptr);
    EXPECT_EQ(pc::test::live_blocks(), 0);
}

// The regions share columns 10 to 20 of rows 8 to 10. Only the reverse order works there: the
// inner block holds the middle state of those cells, so writing it last would cover what the outer
// block had put back.
TEST_F(toolkit, nested_regions_come_back_inner_first) {
    fill_screen();
    const auto before = take_screen();
    dos::save_text(5, 5, 20, 10);
    dos::textattr(0x1F);
    dos::clrscr();
    // Taken after the first clear, this is what the inner region must bring back, not the pattern
    // underneath.
    const auto between = take_screen();
    dos::save_text(10, 8, 30, 15);  // overlaps the outer region
    dos::textattr(0x2F);
    dos::clrscr();

    dos::restore_text();
    for (int row = 8; row <= 15; ++row) {
        for (int col = 10; col <= 30; ++col) {
            EXPECT_EQ(pc::test::char_at(col, row), cell_char(between, col, row)) << col << "," << row;
            EXPECT_EQ(pc::test::attr_at(col, row), 0x1F) << col << "," << row;
        }
    }
    dos::restore_text();
    // The outer region, written last, shows what was there before both.
    for (int row = 5; row <= 10; ++row) {
        for (int col = 5; col <= 20; ++col) {
            EXPECT_EQ(pc::test::char_at(col, row), cell_char(before, col, row)) << col << "," << row;
            EXPECT_EQ(pc::test::attr_at(col, row), cell_attr(before, col, row)) << col << "," << row;
        }
    }
    EXPECT_EQ(pc::test::attr_at(25, 12), 0x1F);  // inner only: back to the middle state
    EXPECT_EQ(pc::test::attr_at(40, 20), 0x2F);  // neither: as last drawn
    EXPECT_EQ(dos::current_buffer, 0);
}

// The frame is drawn in the box colours and the blank interior in the text colours, here the
// start-up values 0x03 and 0x07 that the fixture sets.
TEST_F(toolkit, save_box_window_makes_the_interior_the_window_over_one_saved_block) {
    fill_screen();
    const auto before = take_screen();
    dos::window(3, 3, 70, 22);
    dos::gotoxy(4, 5);
    dos::save_box_window(15, 9, 65, 15);

    EXPECT_TRUE(frame_at({15, 9, 65, 15}, 0x03, 0x07));
    EXPECT_EQ(current_window(), (rect{16, 10, 64, 14}));
    EXPECT_EQ(cursor_cell(), std::make_pair(16, 10));
    ASSERT_EQ(dos::current_buffer, 1);
    // A single allocation holds the whole region; the saved window and cursor take no heap block
    // of their own.
    EXPECT_EQ(pc::test::live_blocks(), 1);
    EXPECT_EQ(dos::save_l[0], 15);
    EXPECT_EQ(dos::save_t[0], 9);
    EXPECT_EQ(dos::save_r[0], 65);
    EXPECT_EQ(dos::save_b[0], 15);
    // The block holds the 51 x 7 cells as they were (714 bytes, row by row).
    for (int row = 9; row <= 15; ++row) {
        // Both offsets are in bytes, two to a cell. The block has rows of 51 cells and the screen
        // image rows of 80, with column 15 at index 14. Row 10 therefore starts at byte 102 of the
        // block and byte (720 + 14) * 2 = 1468 of the image.
        const std::size_t at = static_cast<std::size_t>((row - 9) * 51) * 2;
        const std::size_t from = static_cast<std::size_t>((row - 1) * 80 + 14) * 2;
        EXPECT_EQ(std::memcmp(dos::buffers[0] + at, before.data() + from, 51 * 2), 0) << row;
    }

    dos::restore_box();
    EXPECT_EQ(take_screen(), before);
    EXPECT_EQ(current_window(), (rect{3, 3, 70, 22}));
    // The cursor was at (4, 5) in a window starting at (3, 3), so it returns to screen cell (6,
    // 7).
    EXPECT_EQ(cursor_cell(), std::make_pair(6, 7));
    EXPECT_EQ(pc::test::live_blocks(), 0);
}

// Unlike save_box_window, this call leaves the caller's window and cursor current once the frame
// is drawn. The same restore_box undoes both kinds.
TEST_F(toolkit, save_box_keeps_the_window_and_cursor_of_the_call) {
    fill_screen();
    const auto before = take_screen();
    dos::window(3, 3, 70, 22);
    dos::gotoxy(4, 5);
    dos::save_box(10, 4, 20, 8);
    EXPECT_TRUE(frame_at({10, 4, 20, 8}, 0x03, 0x07));
    EXPECT_EQ(current_window(), (rect{3, 3, 70, 22}));
    EXPECT_EQ(cursor_cell(), std::make_pair(6, 7));
    dos::restore_box();
    EXPECT_EQ(take_screen(), before);
    EXPECT_EQ(dos::current_cursor_buffer, 0);
    EXPECT_EQ(dos::current_window_buffer, 0);
}

struct region_failure {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*call)();
    std::string out;  // standard output
    int keys_taken;
};

class region_failures : public toolkit, public ::testing::WithParamInterface<region_failure> {};

// Two keys are queued although one should be taken: a second wait would then show up as a count of
// 2 instead of ending the call in another way.
TEST_P(region_failures, end_with_status_1) {
    const auto& c = GetParam();
    const auto end = run_to_exit(c.call, 2);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1);
    EXPECT_TRUE(end.exit_functions_ran);
    EXPECT_EQ(end.out, c.out);
    EXPECT_EQ(end.keys_taken, c.keys_taken);
}

INSTANTIATE_TEST_SUITE_P(
    cases, region_failures,
    ::testing::Values(
        region_failure{"nineteen_regions_held",
                       [] {
                           // The count is set by hand because it cannot be reached through
                           // save_text: each call also pushes a cursor position, and that stack
                           // refuses the tenth.
                           dos::current_buffer = 19;
                           dos::save_text(1, 1, 2, 2);
                       },
                       "\nError:  Out of buffers (20) in function save_text.", 1},
        region_failure{"reversed_columns",
                       [] { dos::save_text(10, 1, 1, 1); },
                       "\nError in malloc for function save_text: size of block <= 0\n", 1},
        region_failure{"zero_width",
                       [] { dos::save_text(10, 1, 9, 5); },
                       "\nError in malloc for function save_text: size of block <= 0\n", 1},
        // 128 x 128 x 2 = 32768: negative in 16 bits.
        region_failure{"size_into_the_sign_bit",
                       [] { dos::save_text(1, 1, 128, 128); },
                       "\nError in malloc for function save_text: size of block <= 0\n", 1},
        // 256 x 128 x 2 = 65536: zero in 16 bits.
        region_failure{"size_wrapping_to_zero",
                       [] { dos::save_text(1, 1, 256, 128); },
                       "\nError in malloc for function save_text: size of block <= 0\n", 1},
        region_failure{"no_memory",
                       [] {
                           // With 0 the very next allocation fails, which is the one for the
                           // region's block.
                           pc::test::fail_allocations_after(0);
                           dos::save_text(1, 1, 10, 10);
                       },
                       "\nError in malloc for function save_text: out of memory?\n", 1},
        // The cursor stack fills first: nine regions already hold nine positions.
        region_failure{"tenth_region",
                       [] {
                           // Each save_text adds a cursor position before it stores its region, so
                           // the tenth call ends in save_cursor_position, well before the region
                           // stack's own limit.
                           for (int i = 0; i < 9; ++i) dos::save_text(1, 1, 5, 5);
                           dos::save_text(1, 1, 5, 5);
                       },
                       "\nError:  Out of buffers (10) in function save_cursor_position.", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of the program is an exception that run_to_exit catches, so the toolkit's state can be
// read after it. The failed call must not have counted a region or stored a pointer.
TEST_F(toolkit, an_allocation_failure_leaves_the_slot_empty) {
    const auto end = run_to_exit(
        [] {
            pc::test::fail_allocations_after(0);
            dos::save_text(1, 1, 10, 10);
        },
        1);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(dos::buffers[0], nullptr);
    EXPECT_EQ(dos::current_buffer, 0);
    // The cursor and window were pushed before the failure was found.
    EXPECT_EQ(dos::current_cursor_buffer, 1);
    EXPECT_EQ(dos::current_window_buffer, 1);
}

// The restore failures show an error box over the screen and wait for a key;
// nothing goes to standard output.
struct restore_failure {
    const char* name;
    void (*prepare)();
    const char* message;
    // The screen column of the first character, which depends on the message length; the test
    // derives the last column from it.
    int message_first_col;
};

class restore_failures : public toolkit, public ::testing::WithParamInterface<restore_failure> {};

TEST_P(restore_failures, show_an_error_box_and_end_with_status_1) {
    const auto& c = GetParam();
    // Preparing may push a window and a cursor position, so the window and cursor are set only
    // after it. From (1, 1) the message then lands on row 2 and the prompt on row 4.
    c.prepare();
    dos::window(1, 1, 80, 25);
    dos::gotoxy(1, 1);
    const auto end = run_to_exit(dos::restore_text, 2);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1);
    EXPECT_TRUE(end.exit_functions_ran);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.keys_taken, 1);
    const int length = static_cast<int>(std::strlen(c.message));
    // The frame is sized by the longer of the message and the 28-character prompt. For 51
    // characters size_x is 53, left is 38 - 26 = 12 and right is 12 + 53 + 3 = 68; for 38
    // characters the frame runs from 18 to 61.
    const int size_x = std::max(length, 28) + 2;
    const int left = 38 - size_x / 2;
    // The interior can be checked as blank because the text is written on rows 2 and 4, above the
    // frame.
    EXPECT_TRUE(frame_at({left, 11, left + size_x + 3, 15}, 0x03, 0x07));
    // The text is in the window of the call: here the whole screen.
    EXPECT_EQ(text_at(2, c.message_first_col, c.message_first_col + length - 1), c.message);
    // The prompt follows the same rule as the message: n = (79 - 28) / 2 = 25, and the text starts
    // at column n + 2 = 27.
    EXPECT_EQ(text_at(4, 27, 54), "Press any key to continue...");
}

INSTANTIATE_TEST_SUITE_P(
    cases, restore_failures,
    ::testing::Values(
        // n = (79 - 51) / 2 = 14.
        restore_failure{"nothing_held", [] {}, "Error in restore_text:  no more buffers to restore.",
                        16},
        // n = (79 - 38) / 2 = 20.
        restore_failure{"slot_without_a_block",
                        [] {
                            // A real save leaves the count at 1, so restore_text gets past its
                            // check for an empty stack and meets the null slot. The block is freed
                            // by hand before its pointer is dropped, as nothing else would still
                            // know of it.
                            dos::save_text(1, 1, 5, 5);
                            dos::free(dos::buffers[0]);
                            dos::buffers[0] = nullptr;
                        },
                        "Error in restore_text:  buffer -> NULL", 22}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
