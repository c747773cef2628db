// The model against the panel itself: the same bytes go to the panel's
// decoder (in the window the main loop sets, 0xFF held back as the main loop
// holds it back) and to the model, and after every byte each lamp mark, the
// ticker and any framing message on the screen must be what the model says.
//
// The messages are printed at the cursor and could in principle scroll the
// window and move the drawn lamps. They cannot here: a message only ever
// follows the drawing of group 13 or of the ticker, so it lands on window row
// 16 or 22, columns 1-20, where no lamp mark stands, and the window ends at
// row 23. The test holds the panel to that: a title on the window's top row
// must stay in place (any scroll would move it), and any mark a message
// overwrote would no longer read as the model's lamp.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "status/lamps.h"
#include "status/model.h"
#include "vexmon/decoder.h"

namespace {

constexpr std::string_view title = "panel check";
constexpr int ticker_row = 22;  // screen row, 1-based
constexpr int ticker_col = 3;

status::lamp_state mark(int lamp) {
    const auto& g = dos::led_info[lamp / 4];
    const std::uint8_t c = pc::test::char_at(2 + g.x_offset + 4 - 1, 2 + g.y_offset + lamp % 4 + 3 - 1);
    if (c == 'X') return status::lamp_state::on;
    if (c == '.') return status::lamp_state::off;
    return status::lamp_state::unknown;
}

std::string written(const std::vector<pc::test::cell_write>& w) {
    std::string s;
    for (const auto& c : w) s += static_cast<char>(c.ch);
    return s;
}

enum class kind { valid, cut_short, dtmf, any_byte, any_digit };

struct stream_case {
    kind k;
    const char* name;
    std::uint32_t seed;
    // What the stream must have reached for the comparison to mean much.
    bool all_lamps, digits, bracket_errors, brace_errors;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

const char hex[] = "0123456789ABCDEFabcdef";

std::uint8_t non_frame_byte(std::mt19937& r) {
    for (;;) {
        const auto b = static_cast<std::uint8_t>(r() & 0xFF);
        if (b != '[' && b != ']' && b != '{' && b != '}') return b;
    }
}

std::string make_stream(const stream_case& c, std::size_t size) {
    std::mt19937 r(c.seed);
    std::string s;
    auto pick = [&](unsigned n) { return static_cast<unsigned>(r() % n); };
    auto hex_digit = [&] { return hex[pick(sizeof hex - 1)]; };
    while (s.size() < size) {
        switch (c.k) {
        case kind::valid:
            if (pick(3) == 0) {
                s += std::string("{") + hex_digit() + "0123456789ABCDEF"[pick(16)] + "}";
            } else {
                s += '[';
                for (int g = 0; g < 14; ++g) s += hex_digit();
                s += ']';
            }
            if (pick(4) == 0) s += "\r\n";
            break;
        case kind::cut_short:
            // Up to a whole frame and a digit too many; the next frame opens
            // at once, or a closer of either kind ends this one.
            s += '[';
            for (unsigned n = pick(16); n > 0; --n) s += hex_digit();
            if (pick(2)) s += "]}"[pick(2)];
            break;
        case kind::dtmf:
            s += '{';
            for (unsigned n = pick(5); n > 0; --n) s += static_cast<char>(non_frame_byte(r));
            if (pick(2)) s += "}]"[pick(2)];
            if (pick(3) == 0) s += "[0123456789ABCD]";
            break;
        case kind::any_byte:
            s += static_cast<char>(r() & 0xFF);
            break;
        case kind::any_digit:
            // Frames whose digits are any byte, 0xFF included, which the
            // panel loses so that the digits after it move up a group.
            s += '[';
            for (int g = 0; g < 14; ++g) s += static_cast<char>(pick(8) ? non_frame_byte(r) : 0xFF);
            s += ']';
            s += std::string("{") + static_cast<char>(non_frame_byte(r)) + static_cast<char>(non_frame_byte(r)) + "}";
            break;
        }
    }
    return s;
}

class model_vs_panel : public ::testing::TestWithParam<stream_case> {
protected:
    void SetUp() override {
        pc::test::reset();
        dos::window(2, 2, 80, 24);
        dos::gotoxy(1, 1);
        dos::cputs(std::string(title).c_str());
        // The decoder's state and tape outlive a screen reset: bring them to
        // a point the model can share.
        dos::process_sci_in(']');
        for (int i = 0; i < 60; ++i) both("{00}");
        pc::test::trace_writes(true);
    }
    void TearDown() override {
        pc::test::trace_writes(false);
        pc::test::reset();
    }

    void both(std::string_view bytes) {
        for (char c : bytes) {
            model.feed(static_cast<std::uint8_t>(c), {});
            if (static_cast<std::uint8_t>(c) != 0xFF) dos::process_sci_in(c);
        }
    }

    status::model model;
};

TEST_P(model_vs_panel, agrees_with_the_screen_after_every_byte) {
    const std::string s = make_stream(GetParam(), 100000);
    std::array<std::uint64_t, 2> messages{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        pc::test::take_writes();
        both(s.substr(i, 1));
        const std::string w = written(pc::test::take_writes());
        ASSERT_EQ(pc::test::row_text(2).substr(1, title.size()), title) << "the window scrolled at byte " << i;
        messages[0] += w.find("Error:  expected ']'") != std::string::npos;
        messages[1] += w.find("Error:  expected '}'") != std::string::npos;
        ASSERT_EQ(messages[0], model.frame_errors(status::frame_error::expected_bracket)) << "byte " << i;
        ASSERT_EQ(messages[1], model.frame_errors(status::frame_error::expected_brace)) << "byte " << i;
        for (int lamp = 0; lamp < status::lamp_count; ++lamp) {
            ASSERT_EQ(mark(lamp), model.state(lamp))
                << status::lamp_labels[static_cast<std::size_t>(lamp)] << " after byte " << i;
        }
        ASSERT_EQ(pc::test::row_text(ticker_row).substr(ticker_col - 1, 60), model.ticker()) << "byte " << i;
    }
    const stream_case& c = GetParam();
    int known = 0;
    for (int lamp = 0; lamp < status::lamp_count; ++lamp) known += model.state(lamp) != status::lamp_state::unknown;
    if (c.all_lamps) { EXPECT_EQ(known, status::lamp_count); }
    if (c.digits) { EXPECT_GT(model.dtmf_digits(), 60u + 100u); }  // 60 from the set-up
    if (c.bracket_errors) { EXPECT_GT(messages[0], 10u); }
    if (c.brace_errors) { EXPECT_GT(messages[1], 10u); }
}

INSTANTIATE_TEST_SUITE_P(streams, model_vs_panel,
                         ::testing::Values(stream_case{kind::valid, "valid", 1, true, true, false, false},
                                           stream_case{kind::cut_short, "cut_short", 2, true, false, true, false},
                                           stream_case{kind::dtmf, "dtmf", 3, true, true, false, true},
                                           stream_case{kind::any_byte, "any_byte", 4, true, true, true, true},
                                           stream_case{kind::any_byte, "any_byte_again", 5, true, true, true, true},
                                           stream_case{kind::any_digit, "any_digit", 6, true, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
