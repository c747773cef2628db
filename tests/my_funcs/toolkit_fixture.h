// What the toolkit's tests share: the machine and the toolkit as at start-up,
// a patterned screen to see what was covered and restored, frame checks, and
// a way to run into the toolkit's fatal ends and look at them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "my_funcs/text_box.h"

namespace toolkit_test {

using screen_image = std::vector<std::uint8_t>;

// Every cell differs from its neighbours in character and attribute, and no
// attribute is 0x07, so blanks written by the toolkit stand out.
inline void fill_screen() {
    screen_image image(80 * 25 * 2);
    for (int row = 1; row <= 25; ++row) {
        for (int col = 1; col <= 80; ++col) {
            const std::size_t i = static_cast<std::size_t>((row - 1) * 80 + (col - 1)) * 2;
            image[i] = static_cast<std::uint8_t>('!' + (col + 3 * row) % 90);
            image[i + 1] = static_cast<std::uint8_t>(0x10 * (row % 7 + 1) + col % 15 + 1);
        }
    }
    dos::puttext(1, 1, 80, 25, image.data());
}

inline screen_image take_screen() {
    screen_image image(80 * 25 * 2);
    dos::gettext(1, 1, 80, 25, image.data());
    return image;
}

inline std::uint8_t cell_char(const screen_image& s, int col, int row) {
    return s[static_cast<std::size_t>((row - 1) * 80 + (col - 1)) * 2];
}

inline std::uint8_t cell_attr(const screen_image& s, int col, int row) {
    return s[static_cast<std::size_t>((row - 1) * 80 + (col - 1)) * 2 + 1];
}

inline dos::text_info console_state() {
    dos::text_info info;
    dos::gettextinfo(&info);
    return info;
}

struct rect {
    int left, top, right, bottom;
};

inline rect current_window() {
    const auto info = console_state();
    return {info.winleft, info.wintop, info.winright, info.winbottom};
}

inline bool operator==(const rect& a, const rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

inline std::ostream& operator<<(std::ostream& os, const rect& r) {
    return os << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}

// The cursor on the screen, whatever the window.
inline std::pair<int, int> cursor_cell() {
    const auto info = console_state();
    return {info.winleft + info.curx - 1, info.wintop + info.cury - 1};
}

// A single-line frame on exactly these cells in frame_attr, its interior
// blank in interior_attr (not looked at when interior_attr is -1).
inline ::testing::AssertionResult frame_at(const rect& r, std::uint8_t frame_attr,
                                           int interior_attr) {
    auto expect = [&](int col, int row, std::uint8_t ch, std::uint8_t attr) {
        return pc::test::char_at(col, row) == ch && pc::test::attr_at(col, row) == attr;
    };
    for (int row = r.top; row <= r.bottom; ++row) {
        for (int col = r.left; col <= r.right; ++col) {
            const bool top = row == r.top, bottom = row == r.bottom;
            const bool left = col == r.left, right = col == r.right;
            std::uint8_t ch = ' ';
            if (top || bottom) ch = 0xC4;
            if (left || right) ch = 0xB3;
            if (top && left) ch = 0xDA;
            if (top && right) ch = 0xBF;
            if (bottom && left) ch = 0xC0;
            if (bottom && right) ch = 0xD9;
            const bool edge = top || bottom || left || right;
            if (!edge && interior_attr < 0) continue;
            const auto attr = static_cast<std::uint8_t>(edge ? frame_attr : interior_attr);
            if (!expect(col, row, ch, attr)) {
                return ::testing::AssertionFailure()
                       << "cell (" << col << "," << row << ") holds 0x" << std::hex
                       << int(pc::test::char_at(col, row)) << " in 0x"
                       << int(pc::test::attr_at(col, row)) << ", expected 0x" << int(ch)
                       << " in 0x" << int(attr);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The characters of a row from column first to last, both included.
inline std::string text_at(int row, int first, int last) {
    return pc::test::row_text(row).substr(static_cast<std::size_t>(first - 1),
                                          static_cast<std::size_t>(last - first + 1));
}

// Stacks empty and colours as at program start. Blocks of a previous test
// were freed with the heap by pc::test::reset, so the slots only forget them.
inline void reset_toolkit() {
    dos::current_cursor_buffer = 0;
    dos::current_window_buffer = 0;
    dos::current_buffer = 0;
    for (auto& b : dos::buffers) b = nullptr;
    dos::normattr = 0x07;
    dos::titlenormattr = 0x0F;
    dos::for_highlight_color = 0;
    dos::back_highlight_color = 15;
    dos::for_box_color = 3;
    dos::back_box_color = 0;
    dos::text_colors_set = dos::title_colors_set = 0;
    dos::highlight_colors_set = dos::box_colors_set = 0;
}

// After start-up has set every kind of colour (to the initial values), so no
// first-use warning comes up; those are tested in processes of their own.
class toolkit : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        reset_toolkit();
        dos::text_colors_set = dos::title_colors_set = 1;
        dos::highlight_colors_set = dos::box_colors_set = 1;
    }
};

// How a call that should end the program ended.
struct fatal_end {
    bool exited = false;
    int status = 0;
    bool exit_functions_ran = false;
    std::string out;      // standard output
    int keys_taken = 0;   // of the keys queued for it
};

inline bool& exit_function_ran() {
    static bool ran = false;
    return ran;
}

// Queues `keys` plain keys, runs the call, and catches the end of the program.
template <class F>
fatal_end run_to_exit(F call, int keys = 1) {
    fatal_end end;
    exit_function_ran() = false;
    dos::atexit([] { exit_function_ran() = true; });
    for (int i = 0; i < keys; ++i) pc::test::push_key('x');
    pc::test::capture_stdout(true);
    try {
        call();
    } catch (const pc::exit_request& e) {
        end.exited = true;
        end.status = e.status;
    }
    pc::test::capture_stdout(false);
    end.out = pc::test::take_stdout();
    end.exit_functions_ran = exit_function_ran();
    end.keys_taken = keys - pc::test::codes_waiting();
    return end;
}

// Reports the failures of a test body run in a fresh process back to the
// parent, through its exit status and standard error.
inline void end_fresh_process() {
    const auto& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    bool failed = false;
    for (int i = 0; i < result.total_part_count(); ++i) {
        const auto& part = result.GetTestPartResult(i);
        if (!part.failed()) continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                     part.line_number(), part.message());
    }
    std::fflush(stderr);
    std::_Exit(failed ? 1 : 0);
}

// Runs body in the test binary started afresh for this one test, so that
// state kept for the whole run, such as a warning already shown, is as at
// program start.
template <class F>
void in_fresh_process(F body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            end_fresh_process();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace toolkit_test
