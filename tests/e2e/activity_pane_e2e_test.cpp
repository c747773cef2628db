// The activity pane beside the PC's screen, where the terminal has room.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/vexmon_session.h"

namespace {

using e2e::vexmon_session;
using namespace std::chrono_literals;

struct terminal_size {
    int rows, cols;
    int pane_row, pane_col;  // where the pane's first line starts; 0: no pane
};

class pane_on : public ::testing::TestWithParam<terminal_size> {};

TEST_P(pane_on, shows_the_paths_live_and_never_touches_the_pc_screen) {
    const auto t = GetParam();
    e2e::vexmon_setup setup;
    setup.rows = t.rows;
    setup.cols = t.cols;
    vexmon_session s(setup);
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    // Dark first: a lamp lit in the first frame is no keyup.
    s.com(1).write("[00000000000000]");
    ASSERT_TRUE(s.wait_text(". COR Main")) << s.dump();
    s.com(1).write("[00020000000000]");
    ASSERT_TRUE(s.wait_text("X COR Main")) << s.dump();
    // The PC's screen stays 80x25 whatever the terminal.
    const auto pc_rows_clean = [&] {
        for (int r = 1; r <= 25; ++r)
            if (s.text(r, 1, 80).find("keyup") != std::string::npos) return false;
        return true;
    };
    if (t.pane_row == 0) {
        s.settle();
        EXPECT_FALSE(s.shows("keyup")) << s.dump();
        EXPECT_FALSE(s.shows("Main    RX")) << s.dump();
        s.prog().send("q");
        EXPECT_EQ(s.finish(), 0);
        return;
    }
    ASSERT_TRUE(s.wait_for([&] { return s.text(t.pane_row, t.pane_col, 10) == "Main    RX"; })) << s.dump();
    EXPECT_TRUE(pc_rows_clean()) << s.dump();
    // A running timer is redrawn as it runs.
    ASSERT_TRUE(s.wait_for([&] { return s.text(t.pane_row, t.pane_col, 16) == "Main    RX 00:02"; })) << s.dump();
    s.com(1).write("[00000000000000]");
    ASSERT_TRUE(s.wait_for([&] { return s.text(t.pane_row, t.pane_col, 12) == "Main    idle"; })) << s.dump();
    s.settle();
    EXPECT_TRUE(s.shows("heard ")) << s.dump();
    EXPECT_TRUE(s.shows("1 keyup")) << s.dump();
    EXPECT_TRUE(pc_rows_clean()) << s.dump();
    s.prog().send("q");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(terminals, pane_on,
                         ::testing::Values(terminal_size{40, 80, 27, 1}, terminal_size{25, 120, 1, 81},
                                           terminal_size{25, 80, 0, 0}),
                         [](const auto& info) {
                             return std::to_string(info.param.cols) + "x" + std::to_string(info.param.rows);
                         });

}  // namespace
