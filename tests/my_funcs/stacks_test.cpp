// Window and cursor stacks: nested round trips, and the fatal ends of a full
// or empty stack.
#include <gtest/gtest.h>

#include "tests/my_funcs/toolkit_fixture.h"

namespace {

using namespace toolkit_test;

TEST_F(toolkit, nested_saves_come_back_last_first) {
    dos::window(5, 3, 60, 20);
    dos::gotoxy(7, 4);
    dos::save_cur_window();
    dos::window(20, 10, 40, 12);
    dos::gotoxy(3, 2);
    dos::save_cur_window();
    // This third window is not saved. It differs from both saved ones, so a restore that did
    // nothing would be noticed.
    dos::window(1, 1, 80, 25);
    dos::gotoxy(70, 25);

    dos::restore_cur_window();
    EXPECT_EQ(current_window(), (rect{20, 10, 40, 12}));
    // Position (3, 2) in the window at (20, 10) is screen cell (22, 11); below, (7, 4) in the
    // window at (5, 3) is (11, 6).
    EXPECT_EQ(cursor_cell(), std::make_pair(22, 11));
    dos::restore_cur_window();
    EXPECT_EQ(current_window(), (rect{5, 3, 60, 20}));
    EXPECT_EQ(cursor_cell(), std::make_pair(11, 6));
    EXPECT_EQ(dos::current_cursor_buffer, 0);
    EXPECT_EQ(dos::current_window_buffer, 0);
}

// The position is relative to the window of the save, so it must be taken
// back after that window, not before.
TEST_F(toolkit, cursor_lands_on_its_screen_cell_once_its_window_is_back) {
    dos::window(30, 10, 50, 15);
    dos::gotoxy(12, 5);
    dos::save_cursor_position();
    dos::save_window();
    // Position (12, 5) does not fit in these 10 x 3 cells, so restoring the cursor while this
    // window is current would lose it. With the saved window back, it is cell (30 + 12 - 1, 10 + 5
    // - 1) = (41, 14).
    dos::window(1, 1, 10, 3);
    dos::restore_window();
    dos::restore_cursor_position();
    EXPECT_EQ(cursor_cell(), std::make_pair(41, 14));
}

// The saved (60, 20) lies outside a 10 x 5 window, so the cursor stays where it is. The entry is
// still used up: the count goes back to 0 and the position cannot be fetched again.
TEST_F(toolkit, a_saved_position_outside_the_current_window_is_ignored) {
    dos::window(1, 1, 80, 25);
    dos::gotoxy(60, 20);
    dos::save_cursor_position();
    dos::window(1, 1, 10, 5);
    dos::gotoxy(2, 3);
    dos::restore_cursor_position();
    EXPECT_EQ(cursor_cell(), std::make_pair(2, 3));
    EXPECT_EQ(dos::current_cursor_buffer, 0);
}

TEST_F(toolkit, the_window_record_keeps_the_whole_console_state) {
    dos::window(3, 4, 50, 20);
    dos::gotoxy(5, 6);
    dos::textattr(0x3A);
    dos::save_window();
    // The first save goes into slot 0. The record's cursor fields are relative to the window, so
    // they read 5 and 6 and not the screen cell.
    const auto& saved = dos::windowinfo[0];
    EXPECT_EQ(saved.winleft, 3);
    EXPECT_EQ(saved.wintop, 4);
    EXPECT_EQ(saved.winright, 50);
    EXPECT_EQ(saved.winbottom, 20);
    EXPECT_EQ(saved.attribute, 0x3A);
    EXPECT_EQ(saved.curx, 5);
    EXPECT_EQ(saved.cury, 6);
    // Only the window comes back: the attribute of the save is not applied.
    dos::textattr(0x11);
    dos::restore_window();
    EXPECT_EQ(console_state().attribute, 0x11);
}

// Nine is the most either stack takes; the tenth save ends the program, as the failure cases below
// show. Each round uses its own window and column, so an entry that came back out of turn would
// not match.
TEST_F(toolkit, nine_positions_and_windows_fit) {
    for (int i = 1; i <= 9; ++i) {
        dos::window(i, i, 80 - i, 25 - i);
        dos::gotoxy(i, 1);
        dos::save_cur_window();
    }
    EXPECT_EQ(dos::current_cursor_buffer, 9);
    EXPECT_EQ(dos::current_window_buffer, 9);
    for (int i = 9; i >= 1; --i) {
        // Going back to the whole screen first makes each restore set the window itself, with
        // nothing left over from the round before.
        dos::window(1, 1, 80, 25);
        dos::restore_cur_window();
        EXPECT_EQ(current_window(), (rect{i, i, 80 - i, 25 - i}));
        // Column i of a window whose left edge is i is screen column i + i - 1, so round 9 gives
        // (17, 9).
        EXPECT_EQ(cursor_cell(), std::make_pair(2 * i - 1, i));
    }
}

struct stack_failure {
    const char* name;
    void (*prepare)();
    void (*call)();
    const char* message;
    // The full-stack ends wait for a key after their message, while the empty-stack ends exit at
    // once.
    bool waits_for_key;
    int cursors_after;  // the count once the program has ended
    int windows_after;
};

class stack_failures : public toolkit, public ::testing::WithParamInterface<stack_failure> {};

// The counts are read after the end to show how far the call got: which pushes or pops had already
// happened when the other stack refused.
TEST_P(stack_failures, end_with_status_1_after_their_message) {
    const auto& c = GetParam();
    c.prepare();
    const auto end = run_to_exit(c.call, 2);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1);
    EXPECT_TRUE(end.exit_functions_ran);
    EXPECT_EQ(end.out, c.message);
    EXPECT_EQ(end.keys_taken, c.waits_for_key ? 1 : 0);
    EXPECT_EQ(dos::current_cursor_buffer, c.cursors_after);
    EXPECT_EQ(dos::current_window_buffer, c.windows_after);
}

// The test calls prepare without a null check, so cases that need no set-up still have to supply a
// function.
void nothing() {}
void nine_pairs() {
    for (int i = 0; i < 9; ++i) dos::save_cur_window();
}
// Filling only the window stack leaves room for a cursor position, so save_cur_window gets past
// its first push and fails on the second.
void nine_windows() {
    for (int i = 0; i < 9; ++i) dos::save_window();
}
// A window without a matching position lets restore_cur_window finish its first half and fail on
// the second.
void one_window() { dos::save_window(); }

// The saving pair pushes the cursor first and the restoring pair pops the window first, which
// decides whose message appears. With both stacks empty restore_cur_window therefore reports
// restore_window, and with both full save_cur_window reports save_cursor_position.
INSTANTIATE_TEST_SUITE_P(
    cases, stack_failures,
    ::testing::Values(
        // The cursor stack is full first, so the window stack is never reached.
        stack_failure{"tenth_save_cur_window", nine_pairs, dos::save_cur_window,
                      "\nError:  Out of buffers (10) in function save_cursor_position.", true, 9, 9},
        stack_failure{"tenth_save_cursor_position", nine_pairs, dos::save_cursor_position,
                      "\nError:  Out of buffers (10) in function save_cursor_position.", true, 9, 9},
        stack_failure{"tenth_save_window", nine_windows, dos::save_window,
                      "\nError:  Out of buffers (10) in function save_window.", true, 0, 9},
        // A position goes on even though the window stack then refuses.
        stack_failure{"save_cur_window_on_full_window_stack", nine_windows, dos::save_cur_window,
                      "\nError:  Out of buffers (10) in function save_window.", true, 1, 9},
        stack_failure{"restore_cur_window_with_nothing_saved", nothing, dos::restore_cur_window,
                      "\nError in restore_window - no more buffers to restore.\n", false, 0, 0},
        stack_failure{"restore_window_with_nothing_saved", nothing, dos::restore_window,
                      "\nError in restore_window - no more buffers to restore.\n", false, 0, 0},
        stack_failure{"restore_cursor_position_with_nothing_saved", nothing,
                      dos::restore_cursor_position,
                      "\nError in restore_cursor_position - no more buffers to restore.\n", false,
                      0, 0},
        // The window comes back; then the empty cursor stack ends the program.
        stack_failure{"restore_cur_window_with_a_window_only", one_window, dos::restore_cur_window,
                      "\nError in restore_cursor_position - no more buffers to restore.\n", false,
                      0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
