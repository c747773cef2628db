// The command line: which COM port each argument selects, seen by the device
// the program reads, and the usage error that touches nothing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/vexmon_session.h"

namespace {

using e2e::vexmon_session;

struct port_case {
    const char* name;
    std::vector<std::string> args;
    int port;
};

void PrintTo(const port_case& c, std::ostream* os) { *os << c.name; }

class selected_port : public ::testing::TestWithParam<port_case> {};

TEST_P(selected_port, is_the_only_device_opened_and_read) {
    const port_case& pc = GetParam();
    e2e::vexmon_setup setup;
    setup.args = pc.args;
    vexmon_session s(setup);
    ASSERT_TRUE(s.wait_running(pc.port)) << s.dump();
    for (int n = 1; n <= 4; ++n) {
        if (n != pc.port) {
            EXPECT_FALSE(s.port_open(n)) << "COM" << n;
        }
    }
    // Each line names itself in the lamps of group 0; only one may show.
    for (int n = 1; n <= 4; ++n) s.com(n).write("[" + std::to_string(n) + "]");
    ASSERT_TRUE(s.wait_text("DTMF Control")) << s.dump();
    s.settle();
    for (int bit = 0; bit < 4; ++bit) {
        EXPECT_EQ(s.text(8 + bit, 56, 2), (pc.port >> bit & 1) ? "X " : ". ") << "lamp " << bit;
    }
    s.prog().send("q");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(arguments, selected_port,
                         ::testing::Values(port_case{"none", {}, 1}, port_case{"four", {"4"}, 4},
                                           port_case{"two", {"2"}, 2}, port_case{"twelve", {"12"}, 1},
                                           port_case{"three_x", {"3x"}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct usage_case {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class usage_error : public ::testing::TestWithParam<usage_case> {};

TEST_P(usage_error, prints_only_the_format_and_touches_neither_file_terminal_nor_port) {
    e2e::vexmon_setup setup;
    setup.args = GetParam().args;
    setup.color_def_directory = true;  // read, it would show a message box
    vexmon_session s(setup);
    ASSERT_EQ(s.finish(), 1);
    EXPECT_EQ(s.prog().output(), "Format is 'vexmon x' where x is the comm port (1..4)");
    EXPECT_EQ(s.prog().terminal_changes(), "");
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(e2e::termios_differences(s.com_before(n), s.com(n).settings()), "") << "COM" << n;
    }
}

// "\xB1" is '1' with the top bit set: negative as a signed char.
INSTANTIATE_TEST_SUITE_P(arguments, usage_error,
                         ::testing::Values(usage_case{"zero", {"0"}}, usage_case{"five", {"5"}},
                                           usage_case{"minus_one", {"-1"}}, usage_case{"empty", {""}},
                                           usage_case{"two_arguments", {"1", "2"}},
                                           usage_case{"top_bit_one", {"\xB1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
