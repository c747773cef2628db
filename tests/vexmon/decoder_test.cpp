// The status stream decoder against the screen cells it draws, in the window
// the main loop sets (screen columns 2-80, rows 2-24).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "tests/support/soak_stream.h"
#include "vexmon/decoder.h"

namespace {

// The panel as the display's users know it, written out independently of the
// decoder's table (shared with the soak test's model of the screen).
const auto& panel = soak::groups;

constexpr int ticker_row = 22;   // screen row of the ticker
constexpr int ticker_col = 3;    // its first screen column
constexpr int status_error_row = 17;
constexpr int dtmf_error_row = 23;

const std::string status_error = "Error:  expected ']'";
const std::string dtmf_error = "Error:  expected '}'";

void feed(std::string_view bytes) {
    for (char c : bytes) dos::process_sci_in(c);
}

std::string text_at(int col, int row, std::size_t n) {
    return pc::test::row_text(row).substr(static_cast<std::size_t>(col - 1), n);
}

std::string lamp_line(int group, int lamp) {
    const soak::group_place& g = panel[group];
    return text_at(g.column, g.row + lamp, 2 + std::string(g.label[lamp]).size());
}

// What a group's four lines read when it shows the nibble.
std::string expected_line(int group, int lamp, int nibble) {
    return std::string((nibble >> lamp) & 1 ? "X " : ". ") + panel[group].label[lamp];
}

void expect_group(int group, int nibble) {
    for (int lamp = 0; lamp < 4; ++lamp) {
        EXPECT_EQ(lamp_line(group, lamp), expected_line(group, lamp, nibble))
            << "group " << group << " lamp " << lamp;
    }
}

void expect_group_undrawn(int group) {
    const soak::group_place& g = panel[group];
    for (int lamp = 0; lamp < 4; ++lamp) {
        EXPECT_EQ(text_at(g.column, g.row + lamp, 2), "  ") << "group " << group;
    }
}

// Below the left column of groups, where only the missing ']' message goes.
bool in_status_error_place(const pc::test::cell_write& c) {
    return c.row == status_error_row && c.col <= 21;
}

std::string ticker() { return text_at(ticker_col, ticker_row, 60); }

class decoder : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        dos::window(2, 2, 80, 24);
        feed("]");  // whatever an earlier test left, the decoder is now between frames
    }
    void TearDown() override { pc::test::reset(); }

    // The ticker tape outlives the screen reset: give it known contents.
    void fill_tape(char digit) {
        for (int i = 0; i < 60; ++i) feed(std::string("{0") + digit + "}");
        ASSERT_EQ(ticker(), std::string(60, digit));
    }

    // Runs the bytes and gives back every cell they wrote.
    std::vector<pc::test::cell_write> writes_of(std::string_view bytes) {
        pc::test::trace_writes(true);
        pc::test::take_writes();
        feed(bytes);
        auto w = pc::test::take_writes();
        pc::test::trace_writes(false);
        return w;
    }
};

TEST_F(decoder, a_status_frame_draws_every_group_in_place_and_nothing_else) {
    dos::textattr(0x1E);
    feed("[1A00000000000F]");
    expect_group(0, 0x1);
    expect_group(1, 0xA);
    for (int g = 2; g <= 12; ++g) expect_group(g, 0);
    expect_group(13, 0xF);

    // Only the lamp lines were written, all in the attribute in force.
    const int nibbles[14] = {0x1, 0xA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF};
    std::size_t drawn = 0;
    for (int g = 0; g < 14; ++g)
        for (int lamp = 0; lamp < 4; ++lamp)
            for (char c : expected_line(g, lamp, nibbles[g])) drawn += c != ' ';
    std::size_t nonblank = 0;
    for (int row = 1; row <= 25; ++row)
        for (int col = 1; col <= 80; ++col)
            if (pc::test::char_at(col, row) != ' ') {
                ++nonblank;
                EXPECT_EQ(pc::test::attr_at(col, row), 0x1E) << col << "," << row;
            }
    EXPECT_EQ(nonblank, drawn);
    EXPECT_EQ(text_at(2, status_error_row, 20), std::string(20, ' '));
    // The cursor rests after "Main Hang": where a missing ']' message starts.
    EXPECT_EQ(dos::wherex(), 32);
    EXPECT_EQ(dos::wherey(), 15);
}

TEST_F(decoder, a_group_is_first_drawn_when_its_digit_arrives) {
    feed("[F");
    expect_group(0, 0xF);
    for (int g = 1; g < 14; ++g) expect_group_undrawn(g);
    feed("5");
    expect_group(1, 0x5);
    expect_group_undrawn(2);
}

struct digit_case {
    char byte;
    int nibble;
};

class digit_value : public decoder, public ::testing::WithParamInterface<digit_case> {};

TEST_P(digit_value, lights_the_low_four_bits_of_the_signed_digit_value) {
    feed(std::string("[") + GetParam().byte);
    expect_group(0, GetParam().nibble);
}

INSTANTIATE_TEST_SUITE_P(
    bytes, digit_value,
    ::testing::Values(digit_case{'0', 0x0}, digit_case{'7', 0x7}, digit_case{'9', 0x9},
                      digit_case{'A', 0xA}, digit_case{'F', 0xF}, digit_case{'a', 0xA},
                      digit_case{'f', 0xF}, digit_case{'G', 0x0},
                      digit_case{':', 0x3},                          // 58 - 55
                      digit_case{' ', 0x9},                          // -23
                      digit_case{static_cast<char>(0x80), 0x9},      // -128 - 55
                      digit_case{static_cast<char>(0xFF), 0x8}));    // -1 - 55

TEST_F(decoder, a_cut_short_frame_updates_only_the_groups_it_reached) {
    feed("[FFFFFFFFFFFFFF]");
    auto w = writes_of("[00000]");
    for (int g = 0; g < 5; ++g) expect_group(g, 0);
    for (int g = 5; g < 14; ++g) expect_group(g, 0xF);
    EXPECT_EQ(text_at(2, status_error_row, 20), std::string(20, ' '));
    for (const auto& c : w) EXPECT_FALSE(in_status_error_place(c));
}

TEST_F(decoder, a_fifteenth_digit_is_dropped_with_a_message_and_the_rest_ignored) {
    feed("[00000000000000");
    auto w = writes_of("5");
    EXPECT_EQ(text_at(1, status_error_row, 21), " " + status_error);
    ASSERT_EQ(w.size(), status_error.size());
    for (const auto& c : w) EXPECT_TRUE(in_status_error_place(c)) << c.col << "," << c.row;
    expect_group(0, 0);

    EXPECT_TRUE(writes_of("123ABC\r\n").empty());
    feed("[F");
    expect_group(0, 0xF);
}

TEST_F(decoder, a_repeated_message_lands_on_the_earlier_one) {
    feed("[00000000000000x]");
    feed("{05");  // the cursor moves to the ticker in between
    feed("}[00000000000000y");
    EXPECT_EQ(text_at(1, status_error_row, 21), " " + status_error);
    EXPECT_EQ(text_at(1, status_error_row + 1, 21), std::string(21, ' '));
}

TEST_F(decoder, a_missing_dtmf_closer_writes_its_message_below_the_ticker) {
    fill_tape('1');
    feed("{07");
    feed("x");
    EXPECT_EQ(text_at(1, dtmf_error_row, 22), " " + dtmf_error + " ");
    EXPECT_EQ(ticker(), std::string(59, '1') + "7");
    EXPECT_TRUE(writes_of("7}").empty());  // after the message "}" is just a closer
}

TEST_F(decoder, brackets_restart_switch_and_close_either_kind_of_frame) {
    fill_tape('0');
    feed("[FFF[0");
    expect_group(0, 0x0);
    expect_group(1, 0xF);
    expect_group(2, 0xF);
    expect_group_undrawn(3);

    feed("{07}");  // a DTMF frame in the middle of a status frame
    expect_group_undrawn(3);
    EXPECT_EQ(ticker(), std::string(59, '0') + "7");

    // Either closer ends either frame quietly.
    auto w = writes_of("[00000000000000}x{09]x");
    EXPECT_EQ(ticker(), std::string(58, '0') + "79");
    for (const auto& c : w) {
        EXPECT_FALSE(in_status_error_place(c));
        EXPECT_NE(c.row, dtmf_error_row);
    }
}

TEST_F(decoder, frames_that_end_early_or_noise_between_frames_write_nothing) {
    fill_tape('0');
    const char* quiet[] = {"{}", "{x}", "{7]", "[]", "[}", "{[]",
                           "\r\nOK 0123 ABC\r\n", "0F9A", "\x80\xff"};
    for (const char* bytes : quiet) {
        EXPECT_TRUE(writes_of(bytes).empty()) << bytes;
    }
    EXPECT_EQ(ticker(), std::string(60, '0'));
}

TEST_F(decoder, the_ticker_shifts_left_and_shows_the_newest_digit_at_the_right) {
    fill_tape('0');
    feed("{05}{0E}{0F}");
    EXPECT_EQ(text_at(1, ticker_row, 80),
              "  " + std::string(57, '0') + "5*#" + std::string(18, ' '));
    EXPECT_EQ(dos::wherex(), 62);
    EXPECT_EQ(dos::wherey(), 21);
}

TEST_F(decoder, the_byte_after_the_brace_is_ignored_whatever_it_is) {
    fill_tape('0');
    feed("{77}{\r3}{\xff" "4}{F5}");
    EXPECT_EQ(ticker(), std::string(56, '0') + "7345");
}

struct dtmf_case {
    char byte;
    char shown;
};

class dtmf_digit : public decoder, public ::testing::WithParamInterface<dtmf_case> {};

TEST_P(dtmf_digit, maps_the_digit_value_to_its_touch_tone_character) {
    fill_tape('0');
    feed(std::string("{0") + GetParam().byte);
    EXPECT_EQ(ticker(), std::string(59, '0') + GetParam().shown);
    // The state moved on as for a valid digit: a closer is still expected.
    feed("x");
    EXPECT_EQ(text_at(2, dtmf_error_row, 20), dtmf_error);
}

INSTANTIATE_TEST_SUITE_P(
    bytes, dtmf_digit,
    ::testing::Values(dtmf_case{'0', '0'}, dtmf_case{'9', '9'}, dtmf_case{'A', 'A'},
                      dtmf_case{'D', 'D'}, dtmf_case{'E', '*'}, dtmf_case{'F', '#'},
                      dtmf_case{':', '3'}, dtmf_case{'@', '9'},  // 58 - 55, 64 - 55
                      // No character for these codes: never read past the table.
                      dtmf_case{'G', '?'}, dtmf_case{'a', '?'}, dtmf_case{' ', '?'},
                      dtmf_case{'/', '?'}, dtmf_case{static_cast<char>(0x80), '?'},
                      dtmf_case{static_cast<char>(0xFF), '?'}));

// The tape's first state can only be seen in a fresh process.
TEST(decoder_fresh, the_ticker_starts_blank) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pc::test::reset();
            dos::window(2, 2, 80, 24);
            feed("{05}{0E}{0F}");
            std::fprintf(stderr, "[%s]", pc::test::row_text(ticker_row).c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr("[  " + std::string(57, ' ') + "5*#" + std::string(18, ' ') + "]"));
}

}  // namespace
