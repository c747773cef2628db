/*
 * Checks how line settings become termios flags and readable text, on plain structures with no
 * terminal behind them. The conversions start from structures full of unwanted flags, so that code
 * which only adds bits without clearing the old ones is caught. raw_termios sets up raw input with
 * error marks, and line_termios changes speed and frame while leaving the input flags alone.
 */
#include "line/host_serial_line.h"

#include <gtest/gtest.h>

namespace {

using pm = line::parity_mode;

// Settings left by an earlier line: mark parity, 2 stop bits, 5 bits, an
// input rate of its own and hardware flow control, all of which must go.
termios earlier_line() {
    termios t{};
    t.c_iflag = INPCK | PARMRK;
    // On Linux the output speed lives in c_cflag too, so cfsetospeed has to come after this
    // assignment.
    t.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD | CIBAUD;
    ::cfsetospeed(&t, B2400);
    return t;
}

struct frame_case {
    const char* name;
    line::line_settings settings;
    speed_t speed;
    tcflag_t frame;
};

TEST(line_termios, sets_frame_and_speed_and_clears_what_went_before) {
    // PARENB with PARODD is odd parity; adding CMSPAR makes it mark, and CMSPAR without PARODD is
    // space. 6S1 therefore passes only if the PARODD left by earlier_line is cleared. B2400 in a
    // row is the earlier speed, kept.
    const frame_case cases[] = {
        {"9600 8N1", {9600, 8, pm::none, 1}, B9600, CS8},
        {"1200 7E2", {1200, 7, pm::even, 2}, B1200, CS7 | PARENB | CSTOPB},
        {"300 8O1", {300, 8, pm::odd, 1}, B300, CS8 | PARENB | PARODD},
        {"4800 7M1", {4800, 7, pm::mark, 1}, B4800, CS7 | PARENB | PARODD | CMSPAR},
        {"19200 6S1", {19200, 6, pm::space, 1}, B19200, CS6 | PARENB | CMSPAR},
        {"110 5N2", {110, 5, pm::none, 2}, B110, CS5 | CSTOPB},
        {"115200 8N1", {115200, 8, pm::none, 1}, B115200, CS8},
        // No constant: the speed stays for the arbitrary-rate call to set.
        {"16457 8N1", {115200 / 7, 8, pm::none, 1}, B2400, CS8},
        // B0 would hang the line up.
        {"0 8N1", {0, 8, pm::none, 1}, B2400, CS8},
    };
    const termios before = earlier_line();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        termios t = line::line_termios(before, c.settings);
        EXPECT_EQ(t.c_cflag & line::frame_mask, c.frame);
        EXPECT_EQ(line::frame_flags(c.settings), c.frame);
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        // With no input rate of its own, the port receives at the output speed.
        EXPECT_EQ(t.c_cflag & CIBAUD, 0u);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(t.c_iflag, before.c_iflag);
    }
}

TEST(standard_code, only_rates_with_a_constant) {
    EXPECT_EQ(line::standard_code(9600), B9600);
    EXPECT_EQ(line::standard_code(110), B110);
    EXPECT_EQ(line::standard_code(115200), B115200);
    // B0 exists but means hang up, so 0 has no code.
    EXPECT_EQ(line::standard_code(0), std::nullopt);
    EXPECT_EQ(line::standard_code(1), std::nullopt);
    EXPECT_EQ(line::standard_code(115200 / 7), std::nullopt);
}

TEST(rate_close_enough, within_what_a_uart_receives) {
    EXPECT_TRUE(line::rate_close_enough(16457, 16457));
    // The margin is 3 percent of the second rate: 288 for 9600, so 9888 and 9312 pass and 9889
    // does not. Taken from the first rate, 9889 would pass.
    EXPECT_TRUE(line::rate_close_enough(9888, 9600));
    EXPECT_TRUE(line::rate_close_enough(9312, 9600));
    EXPECT_FALSE(line::rate_close_enough(9889, 9600));
    EXPECT_FALSE(line::rate_close_enough(9600, 115200));
    EXPECT_FALSE(line::rate_close_enough(0, 1));
}

TEST(raw_termios, raw_without_flow_control_with_error_marks) {
    termios cooked{};
    cooked.c_iflag = ICRNL | IXON | IXOFF | IXANY | IGNPAR | ISTRIP | IGNBRK | BRKINT;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cflag = CS7 | PARENB | CRTSCTS | HUPCL;
    cooked.c_cc[VMIN] = 1;
    cooked.c_cc[VTIME] = 5;
    termios t = line::raw_termios(cooked);
    // Compared whole, since a leftover would spoil the marks: IGNPAR discards bytes with errors
    // before PARMRK can mark them, and ISTRIP cuts the eighth bit.
    EXPECT_EQ(t.c_iflag, tcflag_t{INPCK | PARMRK});
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CRTSCTS | CLOCAL | CREAD), CS8 | CLOCAL | CREAD);
    // With both at 0 a read returns at once with whatever is queued, even nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(line_text, as_an_operator_reads_it) {
    const struct {
        line::line_settings settings;
        const char* text;
    } cases[] = {
        {{9600, 8, pm::none, 1}, "9600 8N1"},
        {{1200, 7, pm::even, 2}, "1200 7E2"},
        {{115200, 8, pm::odd, 1}, "115200 8O1"},
        {{2400, 7, pm::mark, 1}, "2400 7M1"},
        {{300, 6, pm::space, 1}, "300 6S1"},
        {{110, 5, pm::none, 2}, "110 5N1.5"},  // 2 stop bits with 5 data bits are 1.5
        {{1, 5, pm::none, 1}, "1 5N1"},
    };
    for (const auto& c : cases) EXPECT_EQ(line::line_text(c.settings), c.text);
}

}  // namespace
