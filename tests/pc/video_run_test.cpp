// A run of console output must leave the screen exactly as the same bytes put
// one at a time: the fast path is only a shortcut.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "pc/video.h"

namespace {

using pc::video_memory;

// Drives two screens with the same random windows, cursor positions, attributes and bytes, one
// through put_run and the other through put, and compares them after each step. The helper looks
// at cells and cursor. Neither screen is reset between steps, so a difference can carry forward,
// and the first step number reported tells where it began. A second test checks that a run is
// traced cell by cell.
void expect_same(const video_memory& a, const video_memory& b, int step) {
    pc::screen_frame fa{}, fb{};
    a.snapshot(fa);
    b.snapshot(fb);
    ASSERT_EQ(std::memcmp(fa.cells, fb.cells, sizeof fa.cells), 0) << "step " << step;
    ASSERT_EQ(a.cursor_col(), b.cursor_col()) << "step " << step;
    ASSERT_EQ(a.cursor_row(), b.cursor_row()) << "step " << step;
}

TEST(console_run, equals_byte_by_byte_output_in_any_window_and_position) {
    std::mt19937 rng(20261222);
    // Mostly letters, with every byte the rules treat specially.
    const std::vector<std::uint8_t> alphabet = {'A', 'b', ' ', '.', 'X', 0x00, 0xC4, 0xFF, 9,
                                                7,   8,   10,  13};
    video_memory fast, slow;
    for (int step = 0; step < 3000; ++step) {
        if (rng() % 8 == 0) {
            int l = 1 + rng() % 80, t = 1 + rng() % 25;
            // The spans keep the rectangle on the screen: with l = 75, 81 - l is 6, so r falls in
            // 75 to 80.
            int r = l + rng() % (81 - l), b = t + rng() % (26 - t);
            fast.set_window({l, t, r, b});
            slow.set_window({l, t, r, b});
            int x = 1 + rng() % (r - l + 1), y = 1 + rng() % (b - t + 1);
            fast.gotoxy(x, y);
            slow.gotoxy(x, y);
            fast.set_attribute(static_cast<std::uint8_t>(rng()));
            // Copied from fast, because a second draw would give slow a different attribute.
            slow.set_attribute(fast.attribute());
        }
        if (rng() % 16 == 0) {  // standard output can leave the cursor outside
            fast.put_teletype('\n');
            slow.put_teletype('\n');
        }
        std::vector<std::uint8_t> run(rng() % 200);
        for (auto& c : run) c = alphabet[rng() % 4 ? rng() % 5 : rng() % alphabet.size()];
        int bells = 0;
        for (auto c : run) bells += slow.put(c) ? 0 : 1;
        EXPECT_EQ(fast.put_run(run.data(), run.size()), bells);
        expect_same(fast, slow, step);
    }
}

TEST(console_run, keeps_the_write_trace_complete) {
    video_memory v;
    v.set_window({78, 24, 80, 25});
    v.trace(true);
    const std::uint8_t run[] = {'a', 'b', 'c', 'd'};
    v.put_run(run, sizeof run);
    auto writes = v.take_trace();
    ASSERT_EQ(writes.size(), 4u);
    // The window is three columns by two rows: a, b and c fill row 24, so d wraps to column 78 of
    // row 25.
    EXPECT_EQ(writes[3].col, 78);
    EXPECT_EQ(writes[3].row, 25);
    EXPECT_EQ(writes[3].ch, 'd');
}

}  // namespace
