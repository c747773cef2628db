// Ends other than a key: an unreadable colour file's boxes on the way in, a
// port that cannot be opened, and a termination signal.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/e2e/vexmon_session.h"

namespace {

using e2e::vexmon_session;

const char* const text_warning = "Set_text_colors has not been called - using default colors";
const char* const box_warning = "Set_box_colors has not been called - using default colors";
const char* const open_error = "Error opening color definition file COLOR.DEF";
const char* const prompt = "Press any key to continue...";

std::string corners(const vexmon_session& s, int left, int top, int right, int bottom) {
    return s.text(top, left, 1) + s.text(top, right, 1) + s.text(bottom, left, 1) + s.text(bottom, right, 1);
}

TEST(colour_file, a_directory_of_that_name_shows_three_boxes_in_turn_then_the_display) {
    e2e::vexmon_setup setup;
    setup.color_def_directory = true;
    vexmon_session s(setup);

    ASSERT_TRUE(s.wait_text(text_warning)) << s.dump();
    s.wait_for([&] { return corners(s, 8, 11, 71, 15) == "┌┐└┘"; });
    s.settle();  // its text comes after its frame: judge the screen once still
    EXPECT_EQ(corners(s, 8, 11, 71, 15), "┌┐└┘") << s.dump();
    EXPECT_EQ(e2e::row_with(s.screen(), text_warning), 12) << s.dump();
    EXPECT_EQ(e2e::row_with(s.screen(), prompt), 14) << s.dump();
    EXPECT_FALSE(s.shows(box_warning));
    EXPECT_FALSE(s.shows(open_error));
    s.prog().send("a");

    ASSERT_TRUE(s.wait_text(box_warning)) << s.dump();
    s.wait_for([&] { return corners(s, 9, 11, 71, 15) == "┌┐└┘"; });
    s.settle();  // its text comes after its frame: judge the screen once still
    EXPECT_EQ(corners(s, 9, 11, 71, 15), "┌┐└┘") << s.dump();
    // Its text goes to the whole screen that the first warning left as the
    // window, below the cursor the program started with.
    EXPECT_EQ(e2e::row_with(s.screen(), box_warning), 2) << s.dump();
    EXPECT_EQ(e2e::row_with(s.screen(), prompt), 4) << s.dump();
    EXPECT_FALSE(s.shows(text_warning));
    EXPECT_FALSE(s.shows(open_error));
    s.prog().send("b");

    ASSERT_TRUE(s.wait_text(open_error)) << s.dump();
    s.wait_for([&] { return corners(s, 15, 9, 65, 15) == "┌┐└┘"; });
    s.settle();  // its text comes after its frame: judge the screen once still
    EXPECT_EQ(corners(s, 15, 9, 65, 15), "┌┐└┘") << s.dump();
    EXPECT_EQ(e2e::row_with(s.screen(), open_error), 11) << s.dump();
    // The box warning's text, written outside its box, still shows above.
    EXPECT_EQ(e2e::row_with(s.screen(), prompt, 9), 13) << s.dump();
    EXPECT_FALSE(s.title_shown());
    // One key closes the box; the rest are typed before the port opens and
    // must not end the program.
    s.prog().send("cde\x1bOP");

    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    s.com(1).write("[00000000000000]");
    ASSERT_TRUE(s.wait_text(". Main Hang")) << s.dump();
    s.settle();
    EXPECT_TRUE(s.prog().running());
    EXPECT_FALSE(s.shows(open_error));
    EXPECT_FALSE(s.shows(prompt));
    // The defaults are in force.
    EXPECT_EQ(s.attr(1, 1), 0x03);
    EXPECT_EQ(s.attr(2, 29), 0x0F);
    EXPECT_EQ(s.attr(16, 22), 0x0F);
    s.prog().send("q");
    EXPECT_EQ(s.finish(), 0);
}

TEST(open_failure, leaves_frame_title_and_message_with_the_reason_below_and_status_1) {
    e2e::vexmon_setup setup;
    setup.env["VEXMON_COM1"] = "/nonexistent/ttyS0";
    vexmon_session s(setup);
    ASSERT_EQ(s.finish(), 1) << s.dump();

    auto last = s.screen_before_restore();
    EXPECT_EQ(e2e::text_at(*last, 1, 1, 3), "┌──");
    EXPECT_EQ(e2e::text_at(*last, 24, 78, 3), "──┘");
    EXPECT_EQ(e2e::text_at(*last, 2, 29, 26), e2e::title);
    EXPECT_EQ(e2e::row_of(*last, 3), "│Error opening port" + std::string(60, ' ') + "│");
    for (int c = 2; c <= 19; ++c) EXPECT_EQ(e2e::attr_at(*last, 3, c), 0x0F) << "column " << c;

    // Back on the normal screen the text stays, the reason under it.
    EXPECT_FALSE(s.screen().alt_screen());
    EXPECT_TRUE(s.screen().cursor_visible());
    EXPECT_EQ(s.prog().terminal_changes(), "");
    const int message = e2e::row_with(s.screen(), "Error opening port");
    const int reason = e2e::row_with(s.screen(), "/nonexistent/ttyS0");
    EXPECT_GT(message, 0) << s.dump();
    EXPECT_GT(reason, message) << s.dump();
    EXPECT_EQ(e2e::row_with(s.screen(), e2e::title), message - 1) << s.dump();
}

TEST(termination_signal, ends_with_status_143_the_port_given_back_and_the_terminal_restored) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    s.com(1).write("[0F0F0000000000]");
    ASSERT_TRUE(s.wait_text("X COR Link 1")) << s.dump();
    EXPECT_NE(e2e::termios_differences(s.com_before(1), s.com(1).settings()), "");

    s.prog().signal(SIGTERM);
    ASSERT_EQ(s.finish(), 143) << s.dump();
    EXPECT_EQ(e2e::termios_differences(s.com_before(1), s.com(1).settings()), "");
    EXPECT_EQ(s.prog().terminal_changes(), "");
    EXPECT_FALSE(s.screen().alt_screen());
    EXPECT_TRUE(s.screen().cursor_visible());
    // The display as it was stays readable on the normal screen.
    EXPECT_TRUE(s.shows(e2e::title)) << s.dump();
    EXPECT_TRUE(s.shows("X PTT Main")) << s.dump();
    EXPECT_TRUE(s.shows("X COR Link 1")) << s.dump();
}

}  // namespace
