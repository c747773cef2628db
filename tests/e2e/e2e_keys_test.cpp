// Keys on a real terminal: any key ends the display cleanly, and keys typed
// before the port is open do not.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/e2e/vexmon_session.h"

namespace {

using e2e::vexmon_session;

struct key_case {
    const char* name;
    const char* bytes;  // what the terminal sends for it
};

void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }

class ending_key : public ::testing::TestWithParam<key_case> {};

TEST_P(ending_key, ends_with_status_0_the_screen_cleared_and_nothing_left_unread) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    // A drawn frame shows the main loop is polling.
    s.com(1).write("[00000000000000]");
    ASSERT_TRUE(s.wait_text(". Main Hang")) << s.dump();

    s.prog().send(GetParam().bytes);
    ASSERT_EQ(s.finish(), 0) << s.dump();
    EXPECT_EQ(s.prog().unread_input(), "");
    EXPECT_EQ(s.prog().terminal_changes(), "");
    // The final screen is blank, so nothing stays behind on the normal screen.
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(s.row(r), "") << "row " << r;
    EXPECT_FALSE(s.screen().alt_screen());
    EXPECT_TRUE(s.screen().cursor_visible());
    EXPECT_EQ(e2e::termios_differences(s.com_before(1), s.com(1).settings()), "");
}

INSTANTIATE_TEST_SUITE_P(keys, ending_key,
                         ::testing::Values(key_case{"letter", "q"}, key_case{"enter", "\r"},
                                           key_case{"escape", "\x1b"}, key_case{"f1", "\x1bOP"},
                                           key_case{"up", "\x1b[A"}, key_case{"ctrl_right", "\x1b[1;5C"},
                                           key_case{"f12", "\x1b[24~"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(keys, typed_while_the_program_starts_are_discarded) {
    e2e::vexmon_setup setup;
    setup.type_ahead = "abc\x1bOP\r";
    vexmon_session s(setup);
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    s.com(1).write("[F]");
    ASSERT_TRUE(s.wait_text("X DTMF Control")) << s.dump();
    s.settle();
    EXPECT_TRUE(s.prog().running());
    s.prog().send("q");
    EXPECT_EQ(s.finish(), 0);
}

}  // namespace
